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

// A microphone of its own: a pipe source fed by scripts/mic-feed (small blocks, its own clock).
class FedMicrophone {
 public:
  FedMicrophone(const std::string& root, const std::string& name, double block_ms, double drift_ppm) {
    char dir[] = "/tmp/qb-mic.XXXXXX";
    if (!mkdtemp(dir)) return;
    dir_ = dir;
    const std::string fifo = dir_ + "/pipe";
    module_ = std::make_unique<qbtest::Module>(std::vector<std::string>{
        "module-pipe-source", "source_name=" + name, "file=" + fifo, "format=float32le", "rate=48000", "channels=1",
        "source_properties=device.description=" + name});
    if (!module_->ok()) return;
    const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fd, 1);
    const std::string feed = root + "/scripts/mic-feed", block = std::to_string(block_ms),
                      drift = std::to_string(drift_ppm);
    const char* argv[] = {feed.c_str(), "--block-ms", block.c_str(), "--drift-ppm", drift.c_str(), "--lead-ms", "40", "--realtime",
                          nullptr};
    if (posix_spawn(&pid_, feed.c_str(), &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fd);
  }
  ~FedMicrophone() {
    if (module_) module_->unload();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ok() const { return module_ && module_->ok() && pid_ > 0; }

 private:
  std::string dir_;
  std::unique_ptr<qbtest::Module> module_;
  pid_t pid_ = -1;
};

int run_breaks(const Options& o) {
  std::unique_ptr<FedMicrophone> fed;
  std::string mic = o.mic;
  if (o.block_ms > 0 || o.drift_ppm != 0) {
    mic = "qb_fed_microphone";
    fed = std::make_unique<FedMicrophone>(o.root, mic, o.block_ms > 0 ? o.block_ms : 5.0, o.drift_ppm);
    if (!fed->ok()) {
      std::cerr << "voice_bench: the fed microphone could not be made\n";
      return 1;
    }
  }
  qbtest::Module sink({"module-null-sink", "sink_name=loopback_check", "rate=48000",
                       "sink_properties=device.description=loopback_check"});
  qbtest::Module loopback({"module-loopback", "source=" + mic, "sink=loopback_check", "latency_msec=20",
                           "source_dont_move=true", "sink_dont_move=true"});
  if (!sink.ok() || !loopback.ok()) {
    std::cerr << "voice_bench: the loopback could not be made\n";
    return 1;
  }
  auto engine = AudioEngine::start();
  auto configured = engine->configure(AudioConfig{"input:" + mic, "output:headphones", "output:virtual_cable", 100.0f});
  if (!configured.ok()) {
    std::cerr << "voice_bench: configure: " << configured.error() << "\n";
    return 1;
  }
  qbtest::Capture ours("virtual_cable.monitor"), theirs("loopback_check.monitor"), source(mic);
  if (!ours.wait_started() || !theirs.wait_started() || !source.wait_started()) {
    std::cerr << "voice_bench: the recorders did not start\n";
    return 1;
  }
  std::this_thread::sleep_for(1s);
  std::vector<float> a, b, c;
  {
    Load load(o.load);
    const std::size_t ours_from = ours.size(), theirs_from = theirs.size(), source_from = source.size();
    const auto wanted = static_cast<std::size_t>(o.seconds * qbtest::Capture::kRate);
    // Until both recordings hold the length asked for (a loaded machine delivers them late).
    for (int i = 0; i < 100000 && (ours.size() < ours_from + wanted || theirs.size() < theirs_from + wanted); ++i)
      std::this_thread::sleep_for(50ms);
    a = ours.samples();
    b = theirs.samples();
    c = source.samples();
    c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(std::min(source_from, c.size())));
    c.resize(std::min(c.size(), wanted));
    a.erase(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(ours_from));
    b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(theirs_from));
    a.resize(std::min(a.size(), wanted));
    b.resize(std::min(b.size(), wanted));
  }
  ours.stop();
  theirs.stop();
  source.stop();
  engine->send(cmd::Shutdown{});
  // The whole recording is the voice: looked at from end to end (less 10 ms at each edge).
  const auto mine = qbtest::count_voice_breaks(a, 480, a.size() - 480);
  const auto loop = qbtest::count_voice_breaks(b, 480, b.size() - 480);
  const auto own = qbtest::count_voice_breaks(c, 480, c.size() - 480);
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
