// The voice on the cable against the sound server's own loopback, in one run (inside scripts/test-env):
//   voice_bench <source root> breaks [--seconds S] [--drift PPM] [--block-ms MS] [--load N] [--mic NAME]
//     the microphone (the environment's, or with --drift/--block-ms a microphone of its own paced by its own clock)
//     carried by the engine's bridge to virtual_cable and by `module-loopback latency_msec=20` to a sink of its own,
//     both recorded from their monitors for S seconds; the breaks in each (cuts, jumps, dropped or repeated
//     samples) counted sample by sample.
//   voice_bench <source root> press [--load N]
//     30 presses with the bridge on (the microphone at volume 0): the milliseconds of each sound's start missing on
//     the cable, and how long each `play` held the worker (its answer's time), 300 presses at 10 a second.
//   voice_bench <source root> holes [--seconds S] [--load N]
//     a long tone on the headphones while short sounds are pressed 5 times a second: the breaks in the tone, against
//     `paplay` of the same tone into the same sink, under the same load.
// --load N keeps N busy loops running meanwhile (a game on every core). Prints one line of figures per run, and
// `<!-- qb-figure … -->` lines for the report.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "audio/engine.hpp"
#include "pulse_helpers.hpp"
#include "voice_check.hpp"

using namespace quillbarrow_lib::audio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string root;
  std::string mode = "breaks";
  double seconds = 60;
  double drift_ppm = 0;
  double block_ms = 0;  // 0: the environment's microphone
  int load = 0;
  std::string mic = "microphone";
  std::string label;
};

// N busy loops at normal priority, stopped when this goes.
class Load {
 public:
  explicit Load(int n) {
    for (int i = 0; i < n; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        volatile unsigned long x = 0;
        for (;;) x = x + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Load() {
    for (pid_t p : pids_) kill(p, SIGKILL);
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

int run_breaks(const Options& o) {
  std::unique_ptr<qbtest::SineSource> fed;
  std::string mic = o.mic;
  if (o.block_ms > 0 || o.drift_ppm != 0) {
    mic = "qb_fed_microphone";
    fed = std::make_unique<qbtest::SineSource>(mic, 440, 48000,
                                               qbtest::FeedPace{o.block_ms > 0 ? o.block_ms : 5.0, o.drift_ppm});
    if (!fed->ok()) {
      std::cerr << "voice_bench: the fed microphone could not be made\n";
      return 1;
    }
  }
  qbtest::ServerLoopback loopback(mic);
  if (!loopback.ok()) {
    std::cerr << "voice_bench: the loopback could not be made\n";
    return 1;
  }
  auto engine = AudioEngine::start();
  auto configured = engine->configure(AudioConfig{"input:" + mic, "output:headphones", "output:virtual_cable", 100.0f});
  if (!configured.ok()) {
    std::cerr << "voice_bench: configure: " << configured.error() << "\n";
    return 1;
  }
  std::this_thread::sleep_for(3s);
  std::vector<std::vector<float>> recorded;
  {
    Load load(o.load);
    recorded = qbtest::record_together({"virtual_cable.monitor", qbtest::ServerLoopback::kMonitor, mic}, o.seconds);
  }
  engine->send(cmd::Shutdown{});
  if (recorded.size() != 3) {
    std::cerr << "voice_bench: the recorders did not start\n";
    return 1;
  }
  const auto mine = qbtest::breaks_in(recorded[0]), loop = qbtest::breaks_in(recorded[1]),
             own = qbtest::breaks_in(recorded[2]);
  std::cout << (o.label.empty() ? std::string("run") : o.label) << ": load " << o.load << ", drift " << o.drift_ppm
            << " ppm, mic " << mic << "\n  QuillBarrow: " << mine.describe() << "\n  loopback:    " << loop.describe()
            << "\n  microphone:  " << own.describe() << "\n";
  if (!o.label.empty()) {
    std::cout << "<!-- qb-figure " << o.label << " " << mine.per_minute() << " " << loop.per_minute() << " -->\n";
  }
  return 0;
}


// A mono float file of `samples` at 48 kHz in `dir`.
std::string write_sound(const std::string& dir, const std::string& name, const std::vector<float>& samples) {
  const std::string path = dir + "/" + name;
  qbtest::write_float_wav(path, samples);
  return path;
}

// A tone of `seconds` at `frequency` and `amplitude`, faded in and out over 10 ms (the fades read as no break).
std::vector<float> faded_tone(double seconds, double frequency, double amplitude) {
  std::vector<float> s(static_cast<std::size_t>(seconds * 48000));
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double edge = std::min(1.0, std::min(static_cast<double>(i), static_cast<double>(s.size() - 1 - i)) / 480.0);
    s[i] = static_cast<float>(amplitude * (0.5 - 0.5 * std::cos(M_PI * edge)) *
                              std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / 48000.0));
  }
  return s;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

int run_press(const Options& o) {
  char dir_template[] = "/tmp/qb-voice.XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  std::vector<float> start(4800);
  for (std::size_t i = 0; i < start.size(); ++i)
    start[i] = static_cast<float>(0.6 * std::cos(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0));
  const std::string sound = write_sound(dir, "start.wav", start);
  auto engine = AudioEngine::start();
  if (!engine->configure(AudioConfig{"input:" + o.mic, "output:headphones", "output:virtual_cable", 0.0f}).ok()) {
    std::cerr << "voice_bench: configure failed\n";
    return 1;
  }
  (void)engine->play(PlayRequest{2, sound, 1.0f, true, true});  // FFmpeg loaded before the presses
  std::this_thread::sleep_for(3s);
  Load load(o.load);
  // The start of each sound: how many of its first samples are missing where it is heard on the cable.
  std::vector<double> missing_ms;
  for (int press = 0; press < 30; ++press) {
    qbtest::Capture cable("virtual_cable.monitor");
    if (!cable.wait_started()) return 1;
    const std::size_t at = cable.size();
    if (!engine->play(PlayRequest{1, sound, 1.0f, false, false}).ok()) return 1;
    std::optional<std::size_t> onset;
    std::vector<float> heard;
    for (int i = 0; i < 3000; ++i) {
      heard = cable.samples();
      onset = qbtest::first_above(heard, 0.05f, at);
      if (onset && heard.size() >= *onset + 480) break;
      std::this_thread::sleep_for(20ms);
    }
    cable.stop();
    if (!onset) {
      missing_ms.push_back(100);
      continue;
    }
    // The offset into the file at which what was heard matches it best, over its first 10 ms.
    std::size_t best = 0;
    double best_error = 1e9;
    for (std::size_t k = 0; k + 480 < start.size() && k < 2400; ++k) {
      double e = 0;
      for (std::size_t i = 0; i < 480; ++i) e = std::max(e, std::fabs(static_cast<double>(heard[*onset + i]) - start[k + i]));
      if (e < best_error) best_error = e, best = k;
    }
    missing_ms.push_back(static_cast<double>(best) / 48.0);
  }
  // How long `play` holds the worker: its answer's time, 300 presses at 10 a second.
  std::vector<double> held_ms;
  for (int i = 0; i < 300; ++i) {
    const auto t0 = Clock::now();
    if (!engine->play(PlayRequest{1, sound, 1.0f, false, true}).ok()) return 1;
    held_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(100ms);
  }
  engine->send(cmd::Shutdown{});
  std::filesystem::remove_all(dir);
  const double worst_missing = *std::max_element(missing_ms.begin(), missing_ms.end());
  std::cout << "press: load " << o.load << ": a sound's start missing on the cable, worst of 30: " << worst_missing
            << " ms; play's hold on the worker: median " << percentile(held_ms, 0.5) << " ms, p99 "
            << percentile(held_ms, 0.99) << " ms\n";
  if (!o.label.empty()) {
    std::cout << "<!-- qb-figure " << o.label << "-missing " << worst_missing << " -->\n";
    std::cout << "<!-- qb-figure " << o.label << "-hold " << percentile(held_ms, 0.99) << " " << percentile(held_ms, 0.5)
              << " -->\n";
  }
  return 0;
}

int run_holes(const Options& o) {
  char dir_template[] = "/tmp/qb-voice.XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string tone = write_sound(dir, "tone.wav", faded_tone(o.seconds + 4, 440.0, 0.4));
  const std::string pad = write_sound(dir, "pad.wav", faded_tone(0.15, 1000.0, 0.3));
  qbtest::VoiceBreaks ours, theirs;
  {
    auto engine = AudioEngine::start();
    if (!engine->configure(AudioConfig{"disabled", "output:headphones", "output:virtual_cable", 100.0f}).ok()) return 1;
    (void)engine->play(PlayRequest{2, pad, 1.0f, true, true});
    std::this_thread::sleep_for(1s);
    Load load(o.load);
    if (!engine->play(PlayRequest{1, tone, 1.0f, true, true}).ok()) return 1;
    std::atomic<bool> done{false};
    std::thread pressing([&] {
      while (!done.load()) {
        (void)engine->play(PlayRequest{3, pad, 1.0f, false, true});
        std::this_thread::sleep_for(200ms);
      }
    });
    std::this_thread::sleep_for(1s);
    auto recorded = qbtest::record_together({"headphones.monitor"}, o.seconds);
    done.store(true);
    pressing.join();
    engine->send(cmd::Shutdown{});
    if (recorded.size() != 1) return 1;
    ours = qbtest::breaks_in(recorded[0], {440.0, 1000.0});
  }
  {
    Load load(o.load);
    pid_t pid = -1;
    const std::string device = "--device=headphones";
    const char* argv[] = {"paplay", device.c_str(), tone.c_str(), nullptr};
    if (posix_spawnp(&pid, "paplay", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return 1;
    std::this_thread::sleep_for(2s);
    auto recorded = qbtest::record_together({"headphones.monitor"}, o.seconds);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    if (recorded.size() != 1) return 1;
    theirs = qbtest::breaks_in(recorded[0], {440.0});
  }
  std::filesystem::remove_all(dir);
  std::cout << "holes: load " << o.load << "\n  QuillBarrow (pads pressed): " << ours.describe() << "\n  paplay:      "
            << theirs.describe() << "\n";
  if (!o.label.empty())
    std::cout << "<!-- qb-figure " << o.label << " " << ours.per_minute() << " " << theirs.per_minute() << " -->\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: voice_bench <source root> breaks [--seconds S] [--drift PPM] [--block-ms MS] [--load N] "
                 "[--mic NAME] [--label ID]\n";
    return 2;
  }
  Options o;
  o.root = argv[1];
  o.mode = argv[2];
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--seconds") o.seconds = std::stod(v);
    else if (k == "--drift") o.drift_ppm = std::stod(v);
    else if (k == "--block-ms") o.block_ms = std::stod(v);
    else if (k == "--load") o.load = std::stoi(v);
    else if (k == "--mic") o.mic = v;
    else if (k == "--label") o.label = v;
  }
  if (!qbtest::pulse_available()) {
    std::cerr << "voice_bench: no sound server (run inside scripts/test-env)\n";
    return 1;
  }
  if (o.mode == "breaks") return run_breaks(o);
  if (o.mode == "press") return run_press(o);
  if (o.mode == "holes") return run_holes(o);
  std::cerr << "voice_bench: unknown mode " << o.mode << "\n";
  return 2;
}
