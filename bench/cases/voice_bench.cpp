// The voice on the cable against the sound server's own loopback, in one run (inside scripts/test-env):
//   voice_bench <source root> breaks [--seconds S] [--drift PPM] [--block-ms MS] [--load N] [--mic NAME]
//     the microphone (the environment's, or with --drift/--block-ms a microphone of its own paced by its own clock)
//     carried by the engine's bridge to virtual_cable and by `module-loopback latency_msec=20` to a sink of its own,
//     both recorded from their monitors for S seconds; the breaks in each (cuts, jumps, dropped or repeated
//     samples) counted sample by sample.
// --load N keeps N busy loops running meanwhile (a game on every core). Prints one line of figures per run, and
// `<!-- qb-figure … -->` lines for the report.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "audio/engine.hpp"
#include "pulse_helpers.hpp"
#include "voice_check.hpp"

using namespace quillbarrow_lib::audio;
using namespace std::chrono_literals;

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
  std::cerr << "voice_bench: unknown mode " << o.mode << "\n";
  return 2;
}
