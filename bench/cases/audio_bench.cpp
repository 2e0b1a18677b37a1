// Audio benchmarks, each beside a baseline measured in the same run (inside scripts/test-env):
//   1. press-to-sound: a play request → the first non-silent sample captured on the virtual cable's monitor,
//      against paplay of the same file into the same sink (and, in 2a, the same with the microphone bridge on,
//      over the test environment's microphone and over a microphone of small blocks);
//   2. microphone bridge added latency: a burst appearing on the microphone → the same burst on the virtual
//      cable, against PulseAudio's module-loopback between the same two devices; then its curve: that latency and
//      the wake-ups and CPU of the engine and the sound server for a few timings of the bridge's streams;
//   3. mixer CPU for 16 simultaneous sounds (decoding, conversion to 48 kHz stereo and mixing), against
//      `sox -m` mixing the same 16 files.
// Prints one markdown section.
#include <pulse/error.h>
#include <pulse/simple.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "audio/decoder.hpp"
#include "audio/engine.hpp"
#include "audio/mixer.hpp"
#include "audio/pulse.hpp"
#include "framework/log.hpp"
#include "pulse_helpers.hpp"

using namespace quillbarrow_lib::audio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRate = 48000;
constexpr float kThreshold = 0.01f;
// A high tone's onset over the microphone's 440 Hz: a step between two samples that no tone of 440 Hz within full
// scale makes (at most 0.058), while a 6 kHz tone at half scale makes steps up to 0.38.
constexpr float kStepThreshold = 0.1f;

// Records a source in-process with 5 ms fragments and remembers when each block arrived.
class Recorder {
 public:
  explicit Recorder(const std::string& source) {
    pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, kRate, 1};
    pa_buffer_attr attr{static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                        static_cast<uint32_t>(-1), kFragmentBytes};
    // One channel of the source, never a down-mix (the servers mix channels down at different levels).
    pa_channel_map map{};
    map.channels = 1;
    map.map[0] = PA_CHANNEL_POSITION_FRONT_LEFT;
    int err = 0;
    s_ = pa_simple_new(nullptr, "quillbarrow-bench", PA_STREAM_RECORD, source.c_str(), "bench", &ss, &map, &attr,
                       &err);
    if (!s_) {
      std::cerr << "capture of " << source << ": " << pa_strerror(err) << "\n";
      return;
    }
    thread_ = std::thread([this] {
      std::vector<float> buf(kFragmentBytes / 4);
      while (!quit_.load()) {
        int err = 0;
        if (pa_simple_read(s_, buf.data(), kFragmentBytes, &err) < 0) break;
        const auto now = Clock::now();
        std::lock_guard l(mutex_);
        samples_.insert(samples_.end(), buf.begin(), buf.end());
        ends_.push_back({samples_.size(), now});
      }
    });
  }
  ~Recorder() {
    quit_.store(true);
    if (thread_.joinable()) thread_.join();
    if (s_) pa_simple_free(s_);
  }
  bool ok() const { return s_ != nullptr; }
  std::size_t size() {
    std::lock_guard l(mutex_);
    return samples_.size();
  }
  // The first sample above the threshold from `from` on, with the time it was captured (its block's arrival
  // less the samples that followed it in the block).
  // With `steps`, the first step between two samples above kStepThreshold instead (a high tone over the
  // microphone's tone).
  std::optional<std::pair<std::size_t, Clock::time_point>> onset(std::size_t from, bool steps = false) {
    std::lock_guard l(mutex_);
    for (std::size_t i = std::max<std::size_t>(from, 1); i < samples_.size(); ++i) {
      if (steps ? std::fabs(samples_[i] - samples_[i - 1]) <= kStepThreshold : std::fabs(samples_[i]) <= kThreshold)
        continue;
      for (auto& [end, when] : ends_)
        if (end > i) return std::make_pair(i, when - std::chrono::microseconds((end - 1 - i) * 1'000'000 / kRate));
    }
    return std::nullopt;
  }
  // The same, waiting up to `tries` times 2 ms for it.
  std::optional<std::pair<std::size_t, Clock::time_point>> wait_onset(std::size_t from, int tries) {
    auto hit = onset(from);
    for (int k = 0; k < tries && !hit; ++k) {
      std::this_thread::sleep_for(2ms);
      hit = onset(from);
    }
    return hit;
  }
  std::vector<std::pair<std::size_t, Clock::time_point>> onsets_after_silence(std::size_t silence) {
    std::vector<std::pair<std::size_t, Clock::time_point>> out;
    std::size_t quiet = silence;
    std::size_t i = 0;
    for (;;) {
      std::size_t n;
      {
        std::lock_guard l(mutex_);
        n = samples_.size();
      }
      if (i >= n) break;
      bool loud;
      {
        std::lock_guard l(mutex_);
        loud = std::fabs(samples_[i]) > kThreshold;
      }
      if (loud && quiet >= silence) {
        if (auto o = onset(i)) out.push_back(*o);
      }
      quiet = loud ? 0 : quiet + 1;
      ++i;
    }
    return out;
  }
  // Whether sample i is above the threshold (i below size()).
  bool loud(std::size_t i) {
    std::lock_guard l(mutex_);
    return std::fabs(samples_[i]) > kThreshold;
  }
  // When sample i (below size()) was captured: its block's arrival less the samples that followed it there.
  Clock::time_point captured(std::size_t i) {
    std::lock_guard l(mutex_);
    auto it = std::upper_bound(ends_.begin(), ends_.end(), i, [](std::size_t v, const auto& e) { return v < e.first; });
    return it->second - std::chrono::microseconds((it->first - 1 - i) * 1'000'000 / kRate);
  }
  bool wait_for_samples(std::size_t n) {
    for (int i = 0; i < 300; ++i) {
      if (size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  static constexpr uint32_t kFragmentBytes = kRate / 200 * 4;  // 5 ms
  pa_simple* s_ = nullptr;
  std::thread thread_;
  std::atomic<bool> quit_{false};
  std::mutex mutex_;
  std::vector<float> samples_;
  std::vector<std::pair<std::size_t, Clock::time_point>> ends_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double median = NAN, p95 = NAN;
  std::size_t n = 0;
};
Stats stats(std::vector<double> v) {
  Stats s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v[v.size() / 2];
  s.p95 = v[std::min(v.size() - 1, static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(v.size()))) - 1)];
  return s;
}

std::string fmt(double v, int decimals = 1) {
  if (std::isnan(v)) return "n/a";
  char b[32];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

void stop_process(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// ---- 1. Press-to-sound ---------------------------------------------------------------------------------

void press_to_sound(const std::string& file, int plays) {
  auto engine = AudioEngine::start();
  if (auto s = engine->configure(AudioConfig{"disabled", "output:headphones", "output:virtual_cable", 100}); !s) {
    std::cout << "press-to-sound: configuration failed: " << s.error() << "\n\n";
    return;
  }
  Recorder rec("virtual_cable.monitor");
  if (!rec.ok() || !rec.wait_for_samples(kRate / 10)) return;

  std::vector<double> ours, baseline;
  for (int i = 0; i < plays; ++i) {
    // Ours.
    std::this_thread::sleep_for(150ms);
    std::size_t from = rec.size();
    auto t0 = Clock::now();
    auto played = engine->play(PlayRequest{1, file, 1.0f, false, false});
    if (!played) {
      std::cout << "play failed: " << played.error() << "\n";
      return;
    }
    if (auto hit = rec.wait_onset(from, 200)) ours.push_back(ms(hit->second - t0));
    engine->send(cmd::StopAll{});

    // paplay, the same file into the same sink.
    std::this_thread::sleep_for(150ms);
    from = rec.size();
    t0 = Clock::now();
    pid_t pid = spawn({"paplay", "--device=virtual_cable", file});
    if (auto hit = rec.wait_onset(from, 500)) baseline.push_back(ms(hit->second - t0));
    stop_process(pid);
  }
  engine->send(cmd::Shutdown{});
  auto a = stats(ours), b = stats(baseline);
  std::cout << "### Press-to-sound latency\n\n"
            << "Play request → first non-silent sample recorded from `virtual_cable.monitor` (5 ms capture "
               "fragments), "
            << plays << " plays of a 0.6 s WAV each.\n\n"
            << "| | median (ms) | p95 (ms) | samples |\n|---|---|---|---|\n"
            << "| QuillBarrow `play_sound` | " << fmt(a.median) << " | " << fmt(a.p95) << " | " << a.n << " |\n"
            << "| `paplay` (baseline) | " << fmt(b.median) << " | " << fmt(b.p95) << " | " << b.n << " |\n\n"
            << "Ratio of the medians, QuillBarrow / paplay: " << fmt(a.median / b.median, 2) << ". "
            << "Goal: median < 30 ms and faster than paplay: "
            << (a.median < 30.0 && a.median < b.median ? "met" : "NOT met") << ".\n\n"
            << "<!-- qb-figure press " << fmt(a.median, 2) << " " << fmt(b.median, 2) << " -->\n";
}

// ---- 2. Microphone bridge ------------------------------------------------------------------------------

// Plays bursts into a null sink whose monitor, re-mapped as an ordinary source, is the microphone; measures
// how much later each burst reaches the virtual cable than the microphone.
std::vector<double> bridge_delays(const std::string& bursts_file, const std::string& sink, const std::string& mic) {
  Recorder at_mic(mic), at_cable("virtual_cable.monitor");
  if (!at_mic.ok() || !at_cable.ok() || !at_mic.wait_for_samples(kRate / 10) ||
      !at_cable.wait_for_samples(kRate / 10))
    return {};
  std::this_thread::sleep_for(200ms);
  const std::size_t mic_from = at_mic.size(), cable_from = at_cable.size();
  (void)cable_from;
  qbtest::run({"paplay", "--device=" + sink, bursts_file});
  std::this_thread::sleep_for(400ms);
  auto in = at_mic.onsets_after_silence(kRate / 10);
  auto out = at_cable.onsets_after_silence(kRate / 10);
  std::vector<double> delays;
  for (auto& [idx, t_in] : in) {
    if (idx < mic_from) continue;
    for (auto& [jdx, t_out] : out) {
      if (t_out >= t_in && t_out - t_in < 500ms) {
        delays.push_back(ms(t_out - t_in));
        break;
      }
    }
  }
  return delays;
}

// The bench's microphone: a null sink whose monitor, re-mapped as an ordinary source (one of dynamic latency, as
// most real microphones), carries the bursts played into the sink.
struct BurstMicrophone {
  std::string sink = "qb_bench_src_" + std::to_string(getpid());
  std::string mic = "qb_bench_mic_" + std::to_string(getpid());
  std::string bursts;
  std::unique_ptr<qbtest::Module> src, remap;

  explicit BurstMicrophone(const std::string& dir) {
    src = std::make_unique<qbtest::Module>(std::vector<std::string>{
        "module-null-sink", "sink_name=" + sink, "rate=48000", "sink_properties=device.description=" + sink});
    remap = std::make_unique<qbtest::Module>(std::vector<std::string>{
        "module-remap-source", "source_name=" + mic, "master=" + sink + ".monitor",
        "source_properties=device.description=" + mic});
    // 20 bursts of 40 ms, 400 ms apart.
    bursts = dir + "/bursts.wav";
    qbtest::write_wav(dir + "/burst.wav", 0.04, 1000.0, 0.5, 48000);
    qbtest::write_wav(dir + "/gap.wav", 0.36, 1000.0, 0.0, 48000);
    std::vector<std::string> argv{"sox"};
    for (int i = 0; i < 20; ++i) {
      argv.push_back(dir + "/burst.wav");
      argv.push_back(dir + "/gap.wav");
    }
    argv.push_back(bursts);
    if (!qbtest::run(argv)) bursts.clear();
  }
  bool ok() const { return src->ok() && remap->ok() && !bursts.empty(); }
  std::vector<double> delays() { return bridge_delays(bursts, sink, mic); }
};

// The bridge's latency over the bench's microphone with the engine's streams timed as `timing`, or none.
std::vector<double> bridge_latency(BurstMicrophone& mic, const PulseTiming& timing) {
  auto engine = AudioEngine::start(make_pulse_layer(timing));
  std::vector<double> ours;
  if (auto s = engine->configure(AudioConfig{"input:" + mic.mic, "output:headphones", "output:virtual_cable", 100}); s)
    ours = mic.delays();
  else
    std::cout << "microphone bridge: configuration failed: " << s.error() << "\n\n";
  engine->send(cmd::Shutdown{});
  (void)engine->test_output("virtual");  // waits until the shutdown is done
  return ours;
}

std::vector<double> loopback_latency(BurstMicrophone& mic) {
  qbtest::Module loop({"module-loopback", "source=" + mic.mic, "sink=virtual_cable", "latency_msec=20",
                       "source_dont_move=true", "sink_dont_move=true"});
  if (!loop.ok()) return {};
  std::this_thread::sleep_for(500ms);
  return mic.delays();
}

void microphone_bridge(const std::string& dir) {
  BurstMicrophone mic(dir);
  if (!mic.ok()) {
    std::cout << "microphone bridge: cannot load the test devices (or sox is missing)\n\n";
    return;
  }
  auto ours = bridge_latency(mic, PulseTiming{});
  auto loopback = loopback_latency(mic);
  auto a = stats(ours), b = stats(loopback);
  std::cout << "### Microphone bridge added latency\n\n"
            << "A burst recorded on the microphone → the same burst recorded on `virtual_cable.monitor` (the "
               "capture latency cancels out), 20 bursts.\n\n"
            << "| | median (ms) | p95 (ms) | samples |\n|---|---|---|---|\n"
            << "| QuillBarrow microphone bridge | " << fmt(a.median) << " | " << fmt(a.p95) << " | " << a.n << " |\n"
            << "| `module-loopback latency_msec=20` (baseline) | " << fmt(b.median) << " | " << fmt(b.p95) << " | "
            << b.n << " |\n\n"
            << "Ratio of the medians, QuillBarrow / module-loopback: " << fmt(a.median / b.median, 2) << ". "
            << "Goal: median ≤ 1.25x the baseline: " << (a.median <= 1.25 * b.median ? "met" : "NOT met") << ".\n\n"
            << "<!-- qb-figure microphone " << fmt(a.median, 2) << " " << fmt(b.median, 2) << " -->\n";
}

// ---- 2a. Press-to-sound with the microphone bridge on ----------------------------------------------------

// The press → the sound's first sample on the cable while the bridge carries `microphone_id` (an audible tone at
// 440 Hz) there, and paplay of the same file into the same sink meanwhile. The sound is a 6 kHz tone, found over
// the microphone by its steps. Answers the two series of delays (ms).
std::pair<std::vector<double>, std::vector<double>> press_with_bridge(const std::string& microphone_id,
                                                                      const std::string& file, int plays) {
  std::vector<double> ours, baseline;
  auto engine = AudioEngine::start();
  if (auto s = engine->configure(AudioConfig{microphone_id, "output:headphones", "output:virtual_cable", 100}); !s) {
    std::cout << "press-to-sound with the bridge: configuration failed: " << s.error() << "\n\n";
    return {};
  }
  Recorder rec("virtual_cable.monitor");
  if (!rec.ok() || !rec.wait_for_samples(kRate / 10)) return {};
  std::this_thread::sleep_for(3s);  // the live output follows the microphone's blocks meanwhile
  auto wait_onset = [&](std::size_t from, int ms_at_most) {
    std::optional<std::pair<std::size_t, Clock::time_point>> hit;
    for (int k = 0; k < ms_at_most / 2 && !(hit = rec.onset(from, true)); ++k) std::this_thread::sleep_for(2ms);
    return hit;
  };
  for (int i = 0; i < plays; ++i) {
    std::this_thread::sleep_for(150ms);
    std::size_t from = rec.size();
    auto t0 = Clock::now();
    if (auto played = engine->play(PlayRequest{1, file, 1.0f, false, false}); !played) {
      std::cout << "play failed: " << played.error() << "\n";
      break;
    }
    if (auto hit = wait_onset(from, 3000)) ours.push_back(ms(hit->second - t0));
    std::this_thread::sleep_for(300ms);  // the sound (0.2 s) has ended on the cable
    engine->send(cmd::StopAll{});

    std::this_thread::sleep_for(150ms);
    from = rec.size();
    t0 = Clock::now();
    pid_t pid = spawn({"paplay", "--device=virtual_cable", file});
    if (auto hit = wait_onset(from, 3000)) baseline.push_back(ms(hit->second - t0));
    stop_process(pid);
  }
  engine->send(cmd::Shutdown{});
  (void)engine->test_output("virtual");  // waits until the shutdown is done
  return {ours, baseline};
}

void press_to_sound_with_bridge(const std::string& dir, int plays) {
  const std::string sound = dir + "/high.wav", hum = dir + "/hum.wav";
  qbtest::write_wav(sound, 0.2, 6000.0, 0.5, kRate);
  qbtest::write_wav(hum, 120.0, 440.0, 0.5, kRate);
  struct Row {
    std::string name, id, figure;
    std::pair<std::vector<double>, std::vector<double>> delays;
  };
  std::vector<Row> rows;
  rows.push_back({"the test environment's (PulseAudio: its sine source, 2 s blocks; PipeWire: a pipe source)",
                  "", "press-bridge", press_with_bridge("", sound, plays)});
  {
    BurstMicrophone mic(dir);  // small blocks, fed a steady tone meanwhile
    pid_t feed = mic.ok() ? spawn({"paplay", "--device=" + mic.sink, hum}) : -1;
    if (feed > 0)
      rows.push_back({"the bench's (a re-mapped monitor: small blocks)", "input:" + mic.mic, "press-bridge-small",
                      press_with_bridge("input:" + mic.mic, sound, plays)});
    stop_process(feed);
  }
  std::cout << "### Press-to-sound with the microphone bridge on\n\n"
            << "Play request → the sound's first sample recorded from `virtual_cable.monitor` while the bridge "
               "carries the microphone (a 440 Hz tone) there; the sound a 0.2 s tone of 6 kHz, found over the "
               "microphone by the size of its steps; against paplay of the same file into the same sink with the "
               "bridge on, "
            << plays << " plays each.\n\n"
            << "| microphone | QuillBarrow median (p95) ms | paplay median (p95) ms | samples | ratio |\n"
               "|---|---|---|---|---|\n";
  for (auto& r : rows) {
    const auto a = stats(r.delays.first), b = stats(r.delays.second);
    std::cout << "| " << r.name << " | " << fmt(a.median) << " (" << fmt(a.p95) << ") | " << fmt(b.median) << " ("
              << fmt(b.p95) << ") | " << a.n << " / " << b.n << " | " << fmt(a.median / b.median, 2) << "x |\n";
  }
  std::cout << "\n";
  for (auto& r : rows) {
    const auto a = stats(r.delays.first), b = stats(r.delays.second);
    std::cout << "<!-- qb-figure " << r.figure << " " << fmt(a.median, 2) << " " << fmt(b.median, 2) << " -->\n";
  }
  std::cout << "\n";
}

// ---- 2b. The bridge's curve: latency against wake-ups and CPU ----------------------------------------------

// CPU time (s) and context switches of processes, read from /proc: every thread's voluntary switches (each one a
// thread going to sleep, so a wake-up to come) and involuntary ones.
struct Cost {
  double cpu = 0;
  std::uint64_t wakeups = 0;
};
Cost cost_of(const std::vector<pid_t>& pids) {
  Cost c;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (pid_t pid : pids) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto paren = text.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(text.substr(paren + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    if (fields.size() > 12) c.cpu += (std::stod(fields[11]) + std::stod(fields[12])) / tick;
    std::error_code ec;
    for (auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream status(task.path() / "status");
      std::string line;
      while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) c.wakeups += std::stoull(line.substr(24));
    }
  }
  return c;
}

// The sound server's processes: the list scripts/test-env keeps, or those that run with our runtime folder.
std::vector<pid_t> server_pids() {
  std::vector<pid_t> pids;
  if (const char* list = std::getenv("QB_SOUND_SERVER_PIDS")) {
    std::ifstream f(list);
    for (pid_t pid; f >> pid;) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::getline(comm, name);
      if (!name.empty() && name != "sox") pids.push_back(pid);
    }
    if (!pids.empty()) return pids;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime) return pids;
  const std::string wanted = std::string("XDG_RUNTIME_DIR=") + runtime;
  for (auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string c;
    std::getline(comm, c);
    if (c != "pulseaudio" && c != "pipewire" && c != "pipewire-pulse" && c != "wireplumber") continue;
    std::ifstream env(entry.path() / "environ");
    std::string text((std::istreambuf_iterator<char>(env)), {});
    std::istringstream vars(text);
    for (std::string var; std::getline(vars, var, '\0');)
      if (var == wanted) pids.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return pids;
}

struct Rate {
  double cpu_percent = NAN, wakeups = NAN;
};
Rate measure(const std::vector<pid_t>& pids, std::chrono::seconds span) {
  const auto a = cost_of(pids);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(span);
  const auto b = cost_of(pids);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return {100.0 * (b.cpu - a.cpu) / secs, static_cast<double>(b.wakeups - a.wakeups) / secs};
}

// The bridge's cost (this process, whose only audio work is the engine's, plus the sound server) and latency for
// a few timings of its streams, beside module-loopback's, over the bench's microphone (small blocks) and over the
// test environment's own (PulseAudio's sine source: two seconds at a time). QB_BENCH_CURVE_SECONDS (10) sets the
// span of each cost measure.
void bridge_curve(const std::string& dir) {
  BurstMicrophone mic(dir);
  if (!mic.ok()) {
    std::cout << "bridge curve: cannot load the test devices (or sox is missing)\n\n";
    return;
  }
  const auto span = std::chrono::seconds(std::getenv("QB_BENCH_CURVE_SECONDS") ? std::atoi(std::getenv("QB_BENCH_CURVE_SECONDS")) : 10);
  const auto server = server_pids();
  const std::vector<pid_t> self{getpid()};
  auto both = [&](const std::vector<pid_t>& extra) {
    auto all = server;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  const auto idle = measure(both(self), span);
  auto loop_cost = [&](const std::string& source) {
    qbtest::Module loop({"module-loopback", "source=" + source, "sink=virtual_cable", "latency_msec=20",
                         "source_dont_move=true", "sink_dont_move=true"});
    std::this_thread::sleep_for(2s);
    return measure(both(self), span);
  };
  auto bridge_cost = [&](const std::string& microphone_id, const PulseTiming& timing) {
    auto engine = AudioEngine::start(make_pulse_layer(timing));
    Rate r;
    if (engine->configure(AudioConfig{microphone_id, "output:headphones", "output:virtual_cable", 100})) {
      std::this_thread::sleep_for(3s);  // the monitoring output goes to rest meanwhile
      r = measure(both(self), span);
    }
    engine->send(cmd::Shutdown{});
    (void)engine->test_output("virtual");
    return r;
  };
  auto less_idle = [&](Rate r) { return Rate{r.cpu_percent - idle.cpu_percent, r.wakeups - idle.wakeups}; };

  struct Point {
    int fragment, buffer, request;
  };
  const Point points[] = {{5, 10, 2}, {5, 12, 2}, {10, 12, 2}, {5, 16, 3}, {10, 20, 4}, {10, 30, 5}, {20, 40, 8}};
  const auto loop = less_idle(loop_cost(mic.mic));
  const auto loop_latency = stats(loopback_latency(mic));
  std::cout << "### Microphone bridge: latency against wake-ups and CPU\n\n"
            << "Over the bench's microphone (a re-mapped monitor: dynamic latency, small blocks), for timings of the "
               "bridge's streams: its added latency (as above, 20 bursts) and, with the microphone silent, the CPU "
               "and the wake-ups (voluntary context switches of every thread, from /proc) of this process (its "
               "only audio work is the engine's) and the sound server's processes, less their idle ("
            << fmt(idle.cpu_percent, 2) << " %, " << fmt(idle.wakeups, 0) << " /s), over " << span.count()
            << " s each. The monitoring output rests meanwhile.\n\n"
            << "| capture fragment (ms) | live buffer / request (ms) | latency median (ms) | vs loopback | wake-ups/s | "
               "CPU % of a core |\n|---|---|---|---|---|---|\n";
  const PulseTiming chosen{};
  for (const auto& p : points) {
    PulseTiming t;
    t.capture_fragment_ms = p.fragment;
    t.live_buffer_ms = p.buffer;
    t.live_request_ms = p.request;
    const auto lat = stats(bridge_latency(mic, t));
    const auto c = less_idle(bridge_cost("input:" + mic.mic, t));
    const bool is_chosen = p.fragment == chosen.capture_fragment_ms && p.buffer == chosen.live_buffer_ms &&
                           p.request == chosen.live_request_ms;
    std::cout << "| " << p.fragment << " | " << p.buffer << " / " << p.request << (is_chosen ? " (chosen)" : "") << " | "
              << fmt(lat.median) << " | " << fmt(lat.median / loop_latency.median, 2) << "x | " << fmt(c.wakeups, 0)
              << " | " << fmt(c.cpu_percent, 2) << " |\n";
  }
  std::cout << "| `module-loopback latency_msec=20` | | " << fmt(loop_latency.median) << " | 1.00x | "
            << fmt(loop.wakeups, 0) << " | " << fmt(loop.cpu_percent, 2) << " |\n\n";

  // The test environment's microphone: on PulseAudio a sine source of fixed latency (two seconds a block).
  if (qbtest::run({"pactl", "list", "short", "sources"}).value_or("").find("\tmicrophone\t") != std::string::npos) {
    const auto loop2 = less_idle(loop_cost("microphone"));
    const auto ours = less_idle(bridge_cost("", chosen));
    std::cout << "Over the test environment's microphone (PulseAudio: the sine source, two seconds a block, so the "
                 "virtual output follows the blocks; PipeWire: a pipe source fed in small blocks), with the chosen "
                 "timing: the bridge "
              << fmt(ours.wakeups, 0) << " wake-ups/s and " << fmt(ours.cpu_percent, 2) << " % of a core, "
              << "`module-loopback latency_msec=20` from the same source " << fmt(loop2.wakeups, 0) << " /s and "
              << fmt(loop2.cpu_percent, 2) << " % (" << fmt(ours.wakeups / loop2.wakeups, 2) << "x / "
              << fmt(ours.cpu_percent / loop2.cpu_percent, 2) << "x).\n\n";
  }
}

// ---- 3. Mixer CPU --------------------------------------------------------------------------------------

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double children_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void mixer_cpu(const std::string& dir) {
  constexpr int kSounds = 16;
  constexpr double kSeconds = 10.0;
  std::vector<std::string> files;
  for (int i = 0; i < kSounds; ++i) {
    files.push_back(dir + "/mix" + std::to_string(i) + ".wav");
    qbtest::write_wav(files.back(), kSeconds, 200.0 + 50.0 * i, 0.05);
  }
  Mixer mixer(2, kRate);
  std::vector<std::unique_ptr<Sink>> sinks;
  for (auto& f : files) {
    auto file = open_for_reading(f);
    auto dec = make_decoder(std::move(file).value());
    if (!dec) {
      std::cout << "mixer: " << dec.error() << "\n";
      return;
    }
    auto sink = mixer.new_sink();
    sink->set_volume(0.8f);
    sink->append(std::move(dec).value());
    sinks.push_back(std::move(sink));
  }
  std::vector<float> out(2 * 480);
  const double c0 = thread_cpu_seconds();
  std::size_t frames = 0;
  while (!std::all_of(sinks.begin(), sinks.end(), [](auto& s) { return s->empty(); })) {
    mixer.render(out.data(), 480);
    frames += 480;
  }
  const double ours = thread_cpu_seconds() - c0;

  double baseline = NAN;
  std::vector<std::string> argv{"sox", "-m"};
  for (auto& f : files) argv.push_back(f);
  for (const char* a : {"-r", "48000", "-c", "2", "-t", "f32", "/dev/null"}) argv.push_back(a);
  const double s0 = children_cpu_seconds();
  if (qbtest::run(argv)) baseline = children_cpu_seconds() - s0;

  const double audio_seconds = static_cast<double>(frames) / kRate;
  std::cout << "### Mixer CPU, 16 simultaneous sounds\n\n"
            << "16 WAV files of " << kSeconds << " s at 44.1 kHz mono, decoded, converted to 48 kHz stereo and mixed "
               "(one core).\n\n"
            << "| | CPU time (ms) | % of one core while playing |\n|---|---|---|\n"
            << "| QuillBarrow mixer | " << fmt(ours * 1000) << " | " << fmt(100.0 * ours / audio_seconds) << " |\n"
            << "| `sox -m` of the same files (baseline) | " << fmt(baseline * 1000) << " | "
            << fmt(100.0 * baseline / kSeconds) << " |\n\n"
            << "Ratio of the CPU times, QuillBarrow / sox: " << fmt(ours / baseline, 2) << ".\n\n";
}

// ---- Onsets for another program's measure ----------------------------------------------------------------

// `audio_bench --onsets <source>`: records the source with the recorder above and prints "ready" once samples
// arrive, then "onset <CLOCK_MONOTONIC ns>" for every sound that starts after at least 100 ms of silence, until
// its standard input closes. bench/cases/idle.mjs times the plays it starts against these lines.
int print_onsets(const std::string& source) {
  Recorder rec(source);
  if (!rec.ok() || !rec.wait_for_samples(kRate / 100)) return 1;
  std::cout << "ready" << std::endl;
  std::atomic<bool> done{false};
  std::thread watch([&] {
    char c;
    while (read(0, &c, 1) > 0) {
    }
    done.store(true);
  });
  constexpr std::size_t kSilence = kRate / 10;
  std::size_t quiet = kSilence, next = rec.size();
  while (!done.load()) {
    std::this_thread::sleep_for(1ms);
    for (const std::size_t end = rec.size(); next < end; ++next) {
      if (!rec.loud(next)) {
        ++quiet;
        continue;
      }
      if (quiet >= kSilence)
        std::cout << "onset "
                  << std::chrono::duration_cast<std::chrono::nanoseconds>(rec.captured(next).time_since_epoch()).count()
                  << std::endl;
      quiet = 0;
    }
  }
  watch.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Standard output is the report: the engine's log records go to standard error.
  framework::log::set_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()}, spdlog::level::info);
  if (argc > 2 && std::string(argv[1]) == "--onsets") return print_onsets(argv[2]);
  const auto info = qbtest::run({"pactl", "info"});
  const bool pipewire = info && info->find("on PipeWire") != std::string::npos;
  std::cout << (pipewire ? "## Audio on PipeWire\n\n" : "## Audio\n\n");
  if (!qbtest::pulse_available()) {
    std::cout << "Skipped: no PulseAudio daemon (run through `make bench`, which uses scripts/test-env).\n\n";
    return 0;
  }
  const std::string source_dir = argc > 1 ? argv[1] : ".";
  const std::string wav = source_dir + "/tests/fixtures/audio/tone.wav";
  char tmpl[] = "/tmp/qb-audio-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  // An optional second argument runs one measure only: "press", "press-bridge", "microphone", "bridge-curve" or
  // "mixer".
  const std::string only = argc > 2 ? argv[2] : "";
  if (only.empty() || only == "press") press_to_sound(wav, 50);
  if (only.empty() || only == "press-bridge") press_to_sound_with_bridge(dir, 30);
  if (only.empty() || only == "microphone") microphone_bridge(dir);
  if (only.empty() || only == "bridge-curve") bridge_curve(dir);
  if ((only.empty() && !pipewire) || only == "mixer") mixer_cpu(dir);  // the mixer's own work does not depend on the sound server
  std::filesystem::remove_all(dir);
  return 0;
}
