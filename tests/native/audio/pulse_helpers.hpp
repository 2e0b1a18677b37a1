#pragma once
// Helpers for tests and benchmarks against the PulseAudio daemon of scripts/test-env: running pactl, capturing a
// source with parec, and finding a signal in a capture.
#include <algorithm>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qbtest {

// Runs a program (no shell) and returns its standard output, or none when it fails.
inline std::optional<std::string> run(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// The streams `pactl list <kind>` shows ("sink-inputs", "source-outputs"): for each, its properties by name
// (quotes removed) and its plain fields as "Corked", "Sink"... (text after the colon).
inline std::vector<std::map<std::string, std::string>> pactl_streams(const std::string& kind) {
  std::vector<std::map<std::string, std::string>> out;
  auto text = run({"pactl", "list", kind});
  if (!text) return out;
  std::size_t at = 0;
  while (at < text->size()) {
    std::size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line[0] != '\t' && line[0] != ' ') {
      out.emplace_back();
      // "Sink Input #12": the stream's index, as pactl's other commands take it.
      if (auto hash = line.find('#'); hash != std::string::npos) out.back()["index"] = line.substr(hash + 1);
      continue;
    }
    if (out.empty()) continue;
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    line = line.substr(first);
    if (auto eq = line.find(" = \""); eq != std::string::npos && line.back() == '"') {
      out.back()[line.substr(0, eq)] = line.substr(eq + 4, line.size() - eq - 5);
    } else if (auto colon = line.find(": "); colon != std::string::npos) {
      out.back()[line.substr(0, colon)] = line.substr(colon + 2);
    }
  }
  return out;
}

inline bool pulse_available() { return std::getenv("PULSE_SERVER") && run({"pactl", "info"}).has_value(); }

// A module loaded for one test, unloaded at the end unless the test unloaded it itself.
class Module {
 public:
  explicit Module(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"pactl", "load-module"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (auto out = run(argv)) index_ = std::stoi(*out);
  }
  ~Module() { unload(); }
  bool ok() const { return index_ >= 0; }
  void unload() {
    if (index_ >= 0) run({"pactl", "unload-module", std::to_string(index_)});
    index_ = -1;
  }

 private:
  int index_ = -1;
};

// The source tree, where scripts/mic-feed is: the tests' compile-time root, or $QB_SOURCE_ROOT.
inline std::string source_root() {
  if (const char* root = std::getenv("QB_SOURCE_ROOT")) return root;
#ifdef QB_SOURCE_DIR
  return QB_SOURCE_DIR;
#else
  return ".";
#endif
}

// How a microphone of a test delivers: blocks of `block_ms`, on a clock `drift_ppm` millionths fast (or slow).
struct FeedPace {
  double block_ms = 5;
  double drift_ppm = 0;
};

// A microphone of its own for one test: a pipe source (described by its name) fed a sine at half scale by
// scripts/mic-feed, in small blocks, in real time, on its own clock (as a sound card delivers them; real-time where
// the system allows it). Unlike PulseAudio's sine source module, this works on PipeWire's PulseAudio server as well.
// The source runs at `rate`.
class SineSource {
 public:
  SineSource(const std::string& name, int frequency, int rate = 48000, FeedPace pace = {}) {
    char dir[] = "/tmp/qb-sine.XXXXXX";
    if (!mkdtemp(dir)) return;
    dir_ = dir;
    fifo_ = dir_ + "/pipe";
    module_ = std::make_unique<Module>(std::vector<std::string>{
        "module-pipe-source", "source_name=" + name, "file=" + fifo_, "format=float32le",
        "rate=" + std::to_string(rate), "channels=1", "source_properties=device.description=" + name});
    if (!module_->ok()) return;
    // The server made the pipe and holds it open for reading: the writer's open does not block.
    int fd = open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fd, 1);
    const std::string feed = source_root() + "/scripts/mic-feed", freq = std::to_string(frequency),
                      rate_text = std::to_string(rate), block = std::to_string(pace.block_ms),
                      drift = std::to_string(pace.drift_ppm);
    const char* argv[] = {feed.c_str(), "--frequency", freq.c_str(), "--rate",  rate_text.c_str(),
                          "--block-ms", block.c_str(),  "--drift-ppm", drift.c_str(), "--lead-ms", "40", "--realtime",
                          nullptr};
    if (posix_spawn(&pid_, feed.c_str(), &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fd);
  }
  ~SineSource() { unload(); }
  bool ok() const { return module_ && module_->ok() && pid_ > 0; }
  // Removes the source (as a microphone unplugged) and stops its feed.
  void unload() {
    if (module_) module_->unload();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (!fifo_.empty()) unlink(fifo_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
    fifo_.clear();
    dir_.clear();
  }

 private:
  std::string dir_, fifo_;
  std::unique_ptr<Module> module_;
  pid_t pid_ = -1;
};

// Records one channel of a source (for example "virtual_cable.monitor") as float samples at 48 kHz: the front
// left channel (a mono source's only one), never a down-mix, whose level differs between sound servers
// (PulseAudio averages the channels, PipeWire adds them at -3 dB each).
class Capture {
 public:
  static constexpr int kRate = 48000;

  explicit Capture(const std::string& source) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    const std::string device = "--device=" + source;
    const char* argv[] = {"parec",        device.c_str(),      "--format=float32le", "--channels=1",
                          "--channel-map=front-left", "--rate=48000", "--latency-msec=10", "--raw", nullptr};
    if (posix_spawnp(&pid_, "parec", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] {
      std::vector<char> buf(4096);
      std::string pending;
      ssize_t n;
      while ((n = read(fd_, buf.data(), buf.size())) > 0) {
        const auto now = std::chrono::steady_clock::now();
        pending.append(buf.data(), static_cast<std::size_t>(n));
        const std::size_t whole = pending.size() / 4 * 4;
        std::lock_guard l(mutex_);
        const std::size_t before = samples_.size();
        samples_.resize(before + whole / 4);
        std::memcpy(samples_.data() + before, pending.data(), whole);
        pending.erase(0, whole);
        arrivals_.push_back({samples_.size(), now});
      }
    });
  }
  ~Capture() { stop(); }

  // Waits until the recorder delivers samples (the monitor streams silence while its sink runs).
  bool wait_started() {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard l(mutex_);
        if (samples_.size() > kRate / 20) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Records for a while longer, then stops and returns everything.
  std::vector<float> finish(std::chrono::milliseconds more) {
    std::this_thread::sleep_for(more);
    stop();
    std::lock_guard l(mutex_);
    return samples_;
  }

  // The arrival time of the sample at `index` (when the block that held it was read).
  std::optional<std::chrono::steady_clock::time_point> arrival_of(std::size_t index) {
    std::lock_guard l(mutex_);
    for (auto& [count, when] : arrivals_)
      if (count > index) return when;
    return std::nullopt;
  }

  std::size_t size() {
    std::lock_guard l(mutex_);
    return samples_.size();
  }
  std::vector<float> samples() {
    std::lock_guard l(mutex_);
    return samples_;
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<float> samples_;
  std::vector<std::pair<std::size_t, std::chrono::steady_clock::time_point>> arrivals_;
};

// The first sample above `threshold`, if any.
inline std::optional<std::size_t> first_above(const std::vector<float>& v, float threshold, std::size_t from = 0) {
  for (std::size_t i = from; i < v.size(); ++i)
    if (std::fabs(v[i]) > threshold) return i;
  return std::nullopt;
}

inline float peak_of(const std::vector<float>& v) {
  float p = 0;
  for (float x : v) p = std::max(p, std::fabs(x));
  return p;
}

// The level of the middle half of the stretch where the signal is present (none when there is no signal):
// the upper quartile of its 10 ms window RMS values, so that dropouts on a busy machine (which only lower
// windows, and under a full parallel run can reach half of them) do not read as a quieter sound, while a gain
// that is wrong throughout, or added noise, still reads as such.
inline std::optional<float> signal_rms(const std::vector<float>& v, float threshold = 0.01f) {
  auto first = first_above(v, threshold);
  if (!first) return std::nullopt;
  std::size_t last = *first;
  for (std::size_t i = *first; i < v.size(); ++i)
    if (std::fabs(v[i]) > threshold) last = i;
  const std::size_t len = last - *first;
  constexpr std::size_t kWindow = 480;
  if (len < 2 * kWindow) return std::nullopt;
  const std::size_t a = *first + len / 4, b = last - len / 4;
  std::vector<double> windows;
  for (std::size_t w = a; w + kWindow <= b || windows.empty(); w += kWindow) {
    double sum = 0;
    const std::size_t end = std::min(w + kWindow, b);
    for (std::size_t i = w; i < end; ++i) sum += static_cast<double>(v[i]) * v[i];
    windows.push_back(std::sqrt(sum / static_cast<double>(end - w)));
    if (end == b) break;
  }
  std::nth_element(windows.begin(), windows.begin() + windows.size() * 3 / 4, windows.end());
  return static_cast<float>(windows[windows.size() * 3 / 4]);
}

inline double db(double ratio) { return 20.0 * std::log10(ratio); }

// The header of a mono WAV file of `data_bytes` bytes of samples: PCM (format 1) or IEEE float (format 3).
inline void write_wav_header(std::ofstream& f, std::uint16_t format, std::uint16_t bits, int rate,
                             std::uint32_t data_bytes) {
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const std::uint16_t block = bits / 8;
  f.write("RIFF", 4);
  u32(36 + data_bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(format);
  u16(1);
  u32(static_cast<std::uint32_t>(rate));
  u32(static_cast<std::uint32_t>(rate) * block);
  u16(block);
  u16(bits);
  f.write("data", 4);
  u32(data_bytes);
}

// A mono 16-bit WAV file of a sine.
inline void write_wav(const std::string& path, double seconds, double frequency, double amplitude, int rate = 44100) {
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  std::ofstream f(path, std::ios::binary);
  write_wav_header(f, 1, 16, rate, frames * 2);
  for (std::uint32_t i = 0; i < frames; ++i) {
    auto s = static_cast<std::int16_t>(std::lround(amplitude * 32767.0 * std::sin(2.0 * M_PI * frequency * i / rate)));
    f.write(reinterpret_cast<const char*>(&s), 2);
  }
}

// A mono 32-bit float WAV file holding exactly `samples` (any value, NaN and infinities included).
inline void write_float_wav(const std::string& path, const std::vector<float>& samples, int rate = 48000) {
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 4);
  std::ofstream f(path, std::ios::binary);
  write_wav_header(f, 3, 32, rate, bytes);
  f.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(bytes));
}

}  // namespace qbtest
