// The audio worker and the engine handle over the fake device layer, and the audio commands through the
// dispatcher.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <future>
#include <sstream>

#include "audio/engine.hpp"
#include "audio/worker.hpp"
#include "fake_layer.hpp"
#include "pulse_helpers.hpp"
#include "framework/log.hpp"
#include "lib/commands.hpp"
#include "lib/dispatcher.hpp"
#include "lib/state.hpp"
#include "test_app.hpp"

using framework::Json;
using namespace quillbarrow_lib::audio;

namespace {

std::string fixture(const std::string& name) { return std::string(QB_SOURCE_DIR) + "/tests/fixtures/audio/" + name; }

// Records the log lines written meanwhile.
struct LogCapture {
  std::ostringstream out;
  LogCapture() {
    framework::log::set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)}, spdlog::level::info);
  }
  ~LogCapture() { framework::log::set_sinks({}, spdlog::level::info); }
  std::string text() { return out.str(); }
};

struct WorkerFixture {
  std::shared_ptr<qbtest::FakeLayer> layer = qbtest::standard_layer();
  StatusHandle status = std::make_shared<StatusCell>();
  LevelHandle level = std::make_shared<LevelCell>();
  AudioWorker worker{status, level, layer};

  framework::Status configure(AudioConfig c) {
    auto [tx, rx] = channel<framework::Status>(1);
    worker.handle(cmd::Configure{std::move(c), std::move(tx)});
    return std::move(*rx.recv());
  }
  framework::Result<double> play(PlayRequest r) {
    auto [tx, rx] = channel<framework::Result<double>>(1);
    worker.handle(cmd::Play{std::move(r), std::move(tx)});
    return std::move(*rx.recv());
  }
  framework::Status test(std::string target) {
    auto [tx, rx] = channel<framework::Status>(1);
    worker.handle(cmd::TestOutput{std::move(target), std::move(tx)});
    return std::move(*rx.recv());
  }
  SharedAudioStatus snapshot() {
    std::lock_guard l(status->mutex);
    return status->value;
  }
  std::size_t voices(Mixer* m) { return m ? m->voice_count() : 0; }
};

PlayRequest request(std::int64_t id, bool preview = false, bool monitoring = false, float volume = 1.0f) {
  return PlayRequest{id, fixture("tone.wav"), volume, preview, monitoring};
}

AudioConfig config(std::string mic, std::string monitoring, std::string virt, float volume = 100.0f) {
  return AudioConfig{std::move(mic), std::move(monitoring), std::move(virt), volume};
}

}  // namespace

TEST(AudioWorker, TargetSelection) {
  struct Row {
    bool with_virtual;
    bool preview;
    bool monitoring;
    std::size_t on_virtual;
    std::size_t on_monitoring;
  };
  const Row rows[] = {
      {true, true, true, 0, 1},   {true, true, false, 0, 1},   {true, false, true, 1, 1},
      {true, false, false, 1, 0}, {false, false, false, 0, 1}, {false, false, true, 0, 1},
      {false, true, false, 0, 1},
  };
  for (const auto& r : rows) {
    WorkerFixture f;
    ASSERT_TRUE(f.configure(config("disabled", "", r.with_virtual ? "output:Cable" : "")).ok());
    auto d = f.play(request(1, r.preview, r.monitoring));
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_NEAR(*d, 0.6, 0.01);
    EXPECT_EQ(f.voices(f.worker.virtual_mixer()), r.on_virtual);
    EXPECT_EQ(f.voices(f.worker.monitoring_mixer()), r.on_monitoring);
    EXPECT_EQ(f.worker.active_sounds().size(), r.on_virtual + r.on_monitoring);
  }
}

TEST(AudioWorker, PlayFailuresAndVolumeClamp) {
  WorkerFixture f;
  EXPECT_EQ(f.play(request(1)).error(), kNoOutputConfigured);
  ASSERT_TRUE(f.configure(config("disabled", "", "output:Cable")).ok());

  const std::pair<float, float> volumes[] = {{3.5f, 2.0f}, {-1.0f, 0.0f}, {std::nanf(""), 0.0f}, {0.75f, 0.75f}};
  for (auto [asked, got] : volumes) {
    ASSERT_TRUE(f.play(request(2, false, false, asked)).ok());
    EXPECT_FLOAT_EQ(f.worker.active_sounds().back().sink->volume(), got) << asked;
  }

  auto missing = request(3);
  missing.path = "/nonexistent/sound.audio";
  EXPECT_EQ(f.play(missing).error(), "No such file or directory");
  auto unknown = request(3);
  unknown.path = fixture("not-audio.txt");
  EXPECT_EQ(f.play(unknown).error(), "Unrecognized format");
  auto no_duration = request(4);
  no_duration.path = fixture("tone.aac");
  EXPECT_EQ(*f.play(no_duration), 0.0);
}

// A sound server out of reach: a play says so, whether its outputs were lost with the server's connection or
// could never be opened; outputs lost with their device alone keep the usual answers.
TEST(AudioWorker, PlayWithoutTheSoundServerSaysSo) {
  struct Row {
    const char* what;
    bool configured;         // configured before the server went away
    std::string lost_with;   // the failure of both outputs ("" none)
    bool server_gone;        // enumerations fail too
    std::string answer;      // "" : the play is accepted
  };
  const Row rows[] = {
      {"outputs lost with the server", true, kSoundServerUnreachable, true, kSoundServerUnreachable},
      {"nothing configured, server gone", false, "", true, kSoundServerUnreachable},
      {"nothing configured, server there", false, "", false, kNoOutputConfigured},
      {"outputs lost with their device", true, "Entity killed", false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    WorkerFixture f;
    if (r.configured) {
      ASSERT_TRUE(f.configure(config("disabled", "", "output:Cable")).ok());
    }
    if (!r.lost_with.empty()) {
      f.layer->output("Cable")->fail(r.lost_with);
      f.layer->output("Headset")->fail(r.lost_with);
    }
    if (r.server_gone) f.layer->enumeration_error = kSoundServerUnreachable;
    auto played = f.play(request(1, false, true));
    if (r.answer.empty()) {
      EXPECT_TRUE(played.ok());
    } else {
      ASSERT_FALSE(played.ok());
      EXPECT_EQ(played.error(), r.answer);
    }
  }
}

TEST(AudioWorker, MuteStopSoundAndStopAll) {
  WorkerFixture f;
  ASSERT_TRUE(f.configure(config("disabled", "", "output:Cable")).ok());
  ASSERT_TRUE(f.play(request(7, false, true)).ok());
  ASSERT_TRUE(f.play(request(8, false, false)).ok());
  ASSERT_EQ(f.worker.active_sounds().size(), 3u);
  EXPECT_EQ(f.worker.active_sounds()[0].sound_id, 7);  // the virtual output's entry first
  f.worker.handle(cmd::StopSound{99});
  EXPECT_EQ(f.worker.active_sounds().size(), 3u);
  f.worker.handle(cmd::StopSound{7});  // both outputs
  ASSERT_EQ(f.worker.active_sounds().size(), 1u);
  EXPECT_EQ(f.worker.active_sounds()[0].sound_id, 8);

  f.worker.handle(cmd::ToggleMute{});  // muting stops everything
  EXPECT_TRUE(f.worker.active_sounds().empty());
  EXPECT_EQ(*f.play(request(9)), 0.0);
  EXPECT_TRUE(f.worker.active_sounds().empty());
  EXPECT_TRUE(f.test("virtual").ok());  // the tone ignores the mute
  f.worker.handle(cmd::ToggleMute{});
  ASSERT_TRUE(f.play(request(9)).ok());
  EXPECT_EQ(f.worker.active_sounds().size(), 1u);
  f.worker.handle(cmd::StopAll{});
  EXPECT_TRUE(f.worker.active_sounds().empty());
  EXPECT_FALSE(f.worker.muted());

  // Shutdown clears the mute.
  f.worker.handle(cmd::ToggleMute{});
  f.worker.handle(cmd::Shutdown{});
  EXPECT_FALSE(f.worker.muted());
  ASSERT_TRUE(f.configure(config("disabled", "", "")).ok());
  EXPECT_GT(*f.play(request(1)), 0.0);
}

TEST(AudioWorker, ConfigureFailuresKeepWhatWasOpen) {
  LogCapture log;
  WorkerFixture f;
  f.layer->add(Direction::Output, "Speakers");
  ASSERT_TRUE(f.configure(config("", "output:Headset", "output:Cable", 50)).ok());
  EXPECT_TRUE(f.worker.bridge_running());
  EXPECT_TRUE(f.snapshot().configured);
  EXPECT_TRUE(f.snapshot().bridge_active);
  EXPECT_NE(log.text().find("Audio configured (microphone selected: false, virtual output: true)"), std::string::npos);
  ASSERT_TRUE(f.play(request(1, false, true)).ok());
  Mixer* old_virtual = f.worker.virtual_mixer();
  Mixer* old_monitoring = f.worker.monitoring_mixer();

  // Another monitoring output that cannot be opened: both old outputs stay, the bridge is stopped.
  f.layer->failing_outputs = {"Speakers"};
  EXPECT_EQ(f.configure(config("", "output:Speakers", "output:Cable")).error(), "cannot open Speakers");
  EXPECT_EQ(f.worker.monitoring_mixer(), old_monitoring);
  EXPECT_EQ(f.worker.virtual_mixer(), old_virtual);
  EXPECT_FALSE(f.worker.bridge_running());
  auto s = f.snapshot();
  EXPECT_FALSE(s.configured);
  EXPECT_FALSE(s.bridge_active);
  EXPECT_EQ(s.last_error, "cannot open Speakers");
  EXPECT_EQ(s.monitoring_device_id, "output:Speakers");

  // Another virtual output that cannot be opened: the monitoring output is kept, the old virtual one keeps its sound.
  EXPECT_EQ(f.configure(config("", "", "output:Speakers")).error(), "cannot open Speakers");
  EXPECT_EQ(f.worker.monitoring_mixer(), old_monitoring);
  EXPECT_EQ(f.worker.virtual_mixer(), old_virtual);
  EXPECT_EQ(f.worker.active_sounds().size(), 2u);
  EXPECT_GE(f.voices(old_virtual), 1u);
  EXPECT_EQ(f.layer->alive_outputs.load(), 2);

  // The bridge fails: no bridge, its text everywhere, the virtual output opened again without the bridge (its address
  // may be the old one's), without its sound.
  f.layer->failing_outputs.clear();
  EXPECT_EQ(f.configure(config("input:Nope", "", "output:Cable")).error(), kSelectedDeviceUnavailable);
  EXPECT_EQ(f.voices(f.worker.virtual_mixer()), 0u);
  EXPECT_FALSE(f.worker.bridge_running());
  EXPECT_EQ(f.snapshot().last_error, kSelectedDeviceUnavailable);
  EXPECT_EQ(f.layer->alive_outputs.load(), 2);

  // No bridge needed: bridge_active is true.
  ASSERT_TRUE(f.configure(config("disabled", "", "output:Cable")).ok());
  EXPECT_FALSE(f.worker.bridge_running());
  EXPECT_TRUE(f.snapshot().bridge_active);
  ASSERT_TRUE(f.configure(config("", "", "")).ok());
  EXPECT_FALSE(f.worker.bridge_running());
  EXPECT_TRUE(f.snapshot().bridge_active);
  EXPECT_NE(log.text().find("Audio configured (microphone selected: true, virtual output: true)"), std::string::npos);
  EXPECT_NE(log.text().find("Audio configured (microphone selected: false, virtual output: false)"), std::string::npos);
}

// What a configuration changes is only what it changes: the same configuration again keeps both outputs and the
// bridge (a new volume reaches the running microphone); another monitoring output leaves the virtual output, the
// sound it plays and the microphone as they are, and the reverse; a default output that moved, or a microphone that
// was lost, is opened again.
TEST(AudioWorker, AConfigurationChangesOnlyWhatItChanges) {
  WorkerFixture f;
  auto speakers = f.layer->add(Direction::Output, "Speakers");
  ASSERT_TRUE(f.configure(config("Mic", "", "output:Cable", 50)).ok());
  ASSERT_TRUE(f.play(request(1, false, true)).ok());
  Mixer* virtual_mixer = f.worker.virtual_mixer();
  Mixer* monitoring_mixer = f.worker.monitoring_mixer();
  const auto inputs = f.layer->inputs_built;
  const auto opened = f.layer->opened.size();

  ASSERT_TRUE(f.configure(config("Mic", "", "output:Cable", 80)).ok());
  EXPECT_EQ(f.layer->opened.size(), opened);
  EXPECT_EQ(f.worker.virtual_mixer(), virtual_mixer);
  EXPECT_EQ(f.worker.monitoring_mixer(), monitoring_mixer);
  EXPECT_EQ(f.layer->inputs_built, inputs);
  EXPECT_TRUE(f.worker.bridge_running());

  // Another monitoring output: the virtual output, its sound and the bridge stay.
  ASSERT_TRUE(f.configure(config("Mic", "output:Speakers", "output:Cable", 80)).ok());
  EXPECT_EQ(f.worker.virtual_mixer(), virtual_mixer);
  EXPECT_GE(f.voices(virtual_mixer), 1u);
  EXPECT_NE(f.worker.monitoring_mixer(), monitoring_mixer);
  EXPECT_EQ(f.layer->inputs_built, inputs);
  EXPECT_TRUE(f.snapshot().configured);

  // Another virtual output: the monitoring output stays; the bridge follows the new one.
  monitoring_mixer = f.worker.monitoring_mixer();
  ASSERT_TRUE(f.configure(config("Mic", "output:Speakers", "output:Headset", 80)).ok());
  EXPECT_EQ(f.worker.monitoring_mixer(), monitoring_mixer);
  EXPECT_EQ(f.layer->inputs_built, inputs + 1);
  EXPECT_TRUE(f.worker.bridge_running());

  // The system's default output moves: an output configured on the default is opened on the new one.
  ASSERT_TRUE(f.configure(config("Mic", "", "output:Headset", 80)).ok());
  monitoring_mixer = f.worker.monitoring_mixer();
  f.layer->default_output = speakers;
  ASSERT_TRUE(f.configure(config("Mic", "", "output:Headset", 80)).ok());
  EXPECT_NE(f.worker.monitoring_mixer(), monitoring_mixer);

  // The microphone is lost: the next configuration captures it again.
  ASSERT_TRUE(f.layer->input_error("Entity killed"));
  ASSERT_TRUE(f.configure(config("Mic", "", "output:Headset", 80)).ok());
  EXPECT_EQ(f.layer->inputs_built, inputs + 2);
  EXPECT_TRUE(f.worker.bridge_running());
}

TEST(AudioWorker, BridgeStartFailures) {
  struct Row {
    std::function<void(qbtest::FakeLayer&)> setup;
    std::string microphone_id;
    std::string error;
  };
  const Row rows[] = {
      {[](auto& l) { l.default_input = nullptr; }, "", kDefaultDeviceNotFound},
      {[](auto& l) { l.list[0]->config.format = SampleFormat::I24; }, "",
       std::string(kUnsupportedMicFormat) + "I24"},
      {[](auto& l) { l.add(Direction::Input, "CABLE"); }, "input:CABLE", kLoopBlocked},
      {[](auto& l) { l.add(Direction::Input, "Monitor of Cable")->monitor = "Cable"; }, "input:Monitor of Cable",
       kLoopBlocked},
      {[](auto& l) { l.input_build_error = "busy"; }, "", "busy"},
      {[](auto& l) { l.input_start_error = "cannot start"; }, "", "cannot start"},
  };
  for (const auto& r : rows) {
    WorkerFixture f;
    r.setup(*f.layer);
    EXPECT_EQ(f.configure(config(r.microphone_id, "", "output:Cable")).error(), r.error);
    EXPECT_FALSE(f.worker.bridge_running());
    EXPECT_EQ(f.snapshot().last_error, r.error);
    EXPECT_EQ(f.layer->alive_inputs.load(), 0) << r.error;  // no capture stream remains
    EXPECT_EQ(f.voices(f.worker.virtual_mixer()), 0u);       // and no source
  }
}

TEST(AudioWorker, TestToneTargetsAndFailedOutputs) {
  WorkerFixture f;
  EXPECT_EQ(f.test("virtual").error(), kVirtualNotConfigured);
  EXPECT_EQ(f.test("monitor").error(), kMonitoringNotConfigured);
  ASSERT_TRUE(f.configure(config("disabled", "", "output:Cable")).ok());
  f.layer->output("Headset")->take_peak();
  ASSERT_TRUE(f.test("anything").ok());  // any other text: the monitoring output
  EXPECT_NEAR(f.layer->output("Headset")->take_peak(), kToneVolume, 0.01f);
  EXPECT_EQ(f.layer->output("Cable")->take_peak(), 0.0f);
  EXPECT_TRUE(f.worker.active_sounds().empty());

  f.layer->output("Cable")->fail();  // a vanished device: the tone ends instead of waiting forever
  EXPECT_TRUE(f.test("virtual").ok());
  // Sounds started on the dead output count as ended, so the next play releases them (and their files).
  ASSERT_TRUE(f.play(request(5)).ok());
  ASSERT_TRUE(f.play(request(6)).ok());
  ASSERT_EQ(f.worker.active_sounds().size(), 1u);
  EXPECT_EQ(f.worker.active_sounds()[0].sound_id, 6);
  f.layer->output("Headset")->stall();  // a device that stopped pulling
  EXPECT_TRUE(f.test("monitor").ok());
}

// A device that goes away and comes back between two health checks of the page: the failed stream makes the
// engine report itself not configured, so the next check configures again and the returned device is heard.
TEST(AudioWorker, AFailedOutputIsReportedAndTheNextConfigureUsesTheReturnedDevice) {
  LogCapture log;
  auto layer = qbtest::standard_layer();
  auto engine = AudioEngine::start(layer);
  const auto routing = config("", "", "output:Cable");
  ASSERT_TRUE(engine->configure(routing).ok());
  ASSERT_TRUE(engine->play(request(1, false, true)).ok());

  struct Loss {
    std::string device;
    std::string text;
  };
  for (const auto& [device, text] : {Loss{"Cable", std::string(kVirtualOutputLost) + "Entity killed"},
                                     Loss{"Headset", std::string(kMonitoringOutputLost) + "Entity killed"}}) {
    SCOPED_TRACE(device);
    qbtest::FakeOutput* dead = layer->output(device);
    ASSERT_NE(dead, nullptr);
    dead->fail();  // removed and already back: every device is present again
    auto d = engine->status_snapshot();
    EXPECT_FALSE(d.configured);
    EXPECT_TRUE(d.bridge_active);  // the microphone is still captured
    EXPECT_TRUE(d.monitoring_available && d.virtual_available && d.microphone_available);
    EXPECT_EQ(d.last_error, text);
    // What the health check then does: configure again, onto a new stream that is heard.
    ASSERT_TRUE(engine->configure(routing).ok());
    d = engine->status_snapshot();
    EXPECT_TRUE(d.configured);
    EXPECT_FALSE(d.last_error.has_value());
    ASSERT_NE(layer->output(device), dead);
    layer->output(device)->take_peak();
    ASSERT_TRUE(engine->test_output(device == "Cable" ? "virtual" : "monitor").ok());
    EXPECT_GT(layer->output(device)->take_peak(), 0.1f);
  }
  EXPECT_NE(log.text().find("Virtual output stream: Entity killed"), std::string::npos);
  EXPECT_NE(log.text().find("Monitoring output stream: Entity killed"), std::string::npos);

  // Gone again, and gone once more while the configuration opens it again (after its stream opened): never
  // reported as configured.
  layer->output("Cable")->fail();
  layer->vanishing_outputs = {"Cable"};
  EXPECT_EQ(engine->configure(routing).error(), std::string(kVirtualOutputLost) + "Entity killed");
  auto d = engine->status_snapshot();
  EXPECT_FALSE(d.configured);
  EXPECT_FALSE(d.bridge_active);
  layer->vanishing_outputs.clear();
  ASSERT_TRUE(engine->configure(routing).ok());

  // An output kept from an earlier configuration after a failed one does not overwrite that failure.
  layer->output("Cable")->fail();
  layer->failing_outputs = {"Cable"};
  EXPECT_EQ(engine->configure(routing).error(), "cannot open Cable");
  layer->output("Cable")->fail();
  EXPECT_EQ(engine->status_snapshot().last_error, "cannot open Cable");
  engine->send(cmd::Shutdown{});
}

// Sounds of outputs that a second configuration released (it names other devices) count as ended at the next play;
// the sounds of the kept configuration stay listed while they play.
TEST(AudioWorker, SoundsOfReleasedOutputsArePrunedAtTheNextPlay) {
  qbtest::TempDir dir;
  const std::string long_sound = (dir.path() / "long.wav").string();
  qbtest::write_wav(long_sound, 60.0, 500.0, 0.3, 8000);  // plays throughout the test, however slow the machine
  auto long_request = [&](std::int64_t id, bool preview = false, bool monitoring = false) {
    return PlayRequest{id, long_sound, 1.0f, preview, monitoring};
  };
  WorkerFixture f;
  f.layer->add(Direction::Output, "Speakers");
  ASSERT_TRUE(f.configure(config("disabled", "", "output:Cable")).ok());
  ASSERT_TRUE(f.play(long_request(1, false, true)).ok());  // virtual and monitoring
  ASSERT_EQ(f.worker.active_sounds().size(), 2u);
  ASSERT_TRUE(f.configure(config("disabled", "output:Speakers", "output:Headset")).ok());
  ASSERT_TRUE(f.play(long_request(2)).ok());
  ASSERT_EQ(f.worker.active_sounds().size(), 1u);
  EXPECT_EQ(f.worker.active_sounds()[0].sound_id, 2);
  ASSERT_TRUE(f.play(long_request(3, true)).ok());
  EXPECT_EQ(f.worker.active_sounds().size(), 2u);
}

TEST(AudioWorker, MicrophoneLevelLossAndShutdown) {
  LogCapture log;
  auto layer = qbtest::standard_layer();
  auto engine = AudioEngine::start(layer);
  ASSERT_TRUE(engine->configure(config("", "", "output:Cable", 150)).ok());
  ASSERT_TRUE(engine->play(request(1, false, true)).ok());

  const std::int16_t block[] = {0, -16384, 8192, 0};
  ASSERT_TRUE(layer->push(SampleFormat::I16, block, 4));
  auto d = engine->status_snapshot();
  EXPECT_FLOAT_EQ(d.microphone_level, 0.5f);
  EXPECT_FLOAT_EQ(engine->status_snapshot().microphone_level, 0.0f);  // taken by the previous query
  EXPECT_TRUE(d.configured);
  EXPECT_TRUE(d.bridge_active);

  ASSERT_TRUE(layer->input_error("Entity killed"));
  d = engine->status_snapshot();
  EXPECT_FALSE(d.bridge_active);
  EXPECT_TRUE(d.configured);
  EXPECT_EQ(d.last_error, "Le microphone a été déconnecté : Entity killed");
  EXPECT_NE(log.text().find("Microphone stream: Entity killed"), std::string::npos);
  EXPECT_NE(log.text().find("quillbarrow_lib::audio"), std::string::npos);
  // Sounds keep playing and new ones start.
  EXPECT_GT(*engine->play(request(2)), 0.0);

  ASSERT_TRUE(layer->push(SampleFormat::I16, block, 4));
  engine->send(cmd::Shutdown{});
  (void)engine->test_output("virtual");  // answered after the Shutdown
  d = engine->status_snapshot();
  EXPECT_FALSE(d.configured);
  EXPECT_FALSE(d.bridge_active);
  EXPECT_FALSE(d.last_error.has_value());
  EXPECT_EQ(d.microphone_level, 0.0f);
  EXPECT_EQ(layer->alive_outputs.load(), 0);
  {
    std::lock_guard l(engine->status()->mutex);
    EXPECT_EQ(engine->status()->value.virtual_device_id, "output:Cable");  // the ids stay
  }
  EXPECT_EQ(engine->play(request(3)).error(), kNoOutputConfigured);
}

TEST(AudioEngine, DiagnosticsBeforeConfigure) {
  auto layer = qbtest::standard_layer();
  auto engine = AudioEngine::start(layer);
  auto d = engine->status_snapshot();
  EXPECT_FALSE(d.configured);
  EXPECT_FALSE(d.bridge_active);
  EXPECT_TRUE(d.virtual_available);
  EXPECT_TRUE(d.microphone_available);
  EXPECT_TRUE(d.monitoring_available);
  EXPECT_EQ(d.microphone_level, 0.0f);
  EXPECT_FALSE(d.last_error.has_value());

  layer->default_input = nullptr;
  layer->default_output = nullptr;
  d = engine->status_snapshot();
  EXPECT_FALSE(d.microphone_available);
  EXPECT_FALSE(d.monitoring_available);

  // "disabled" is answered without asking; "Disabled" is an ordinary id.
  EXPECT_FALSE(engine->configure(config("disabled", "output:Gone", "output:Gone2")).ok());
  d = engine->status_snapshot();
  EXPECT_TRUE(d.microphone_available);
  EXPECT_FALSE(d.monitoring_available);
  EXPECT_FALSE(d.virtual_available);
  EXPECT_EQ(d.last_error, kOutputNotFound);
  EXPECT_FALSE(engine->configure(config("Disabled", "output:Headset", "output:Cable")).ok());
  const int enumerations = layer->enumerations;
  d = engine->status_snapshot();
  EXPECT_FALSE(d.microphone_available);
  EXPECT_TRUE(d.monitoring_available);
  EXPECT_TRUE(d.virtual_available);
  // The three devices are looked up with one enumeration (the page's health check asks every 3 s).
  EXPECT_EQ(layer->enumerations - enumerations, 1);
}

TEST(AudioEngine, CommandsWaitBehindTheToneDiagnosticsDoNot) {
  auto layer = qbtest::standard_layer();
  auto engine = AudioEngine::start(layer);
  ASSERT_TRUE(engine->configure(config("disabled", "", "output:Cable")).ok());

  std::mutex m;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard l(m);
    order.push_back(std::move(what));
  };
  auto tone = std::async(std::launch::async, [&] {
    auto r = engine->test_output("virtual");
    note("tone");
    return r;
  });
  // Wait until the worker is inside the tone, then hold the output still so the tone lasts until the worker
  // notices (about a second).
  while (layer->output("Cable")->mixer().voice_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  layer->output("Cable")->stall();
  auto play = std::async(std::launch::async, [&] {
    auto r = engine->play(request(5));
    note("play");
    return r;
  });
  (void)engine->status_snapshot();
  note("diagnostics");
  ASSERT_TRUE(tone.get().ok());
  ASSERT_TRUE(play.get().ok());
  EXPECT_EQ(order, (std::vector<std::string>{"diagnostics", "tone", "play"}));
}

TEST(AudioEngine, StoppedAndSilentWorkers) {
  auto status = std::make_shared<StatusCell>();
  auto level = std::make_shared<LevelCell>();
  {
    auto [tx, rx] = channel<AudioCommand>();
    rx.reset();  // the worker has ended
    AudioEngine engine(std::move(tx), status, level, qbtest::standard_layer());
    EXPECT_EQ(engine.play(request(1)).error(), kEngineStopped);
    EXPECT_EQ(engine.configure(config("", "", "")).error(), kEngineStopped);
    EXPECT_EQ(engine.test_output("virtual").error(), kEngineStopped);
    engine.send(cmd::StopAll{});  // never fails
  }
  {
    auto [tx, rx] = channel<AudioCommand>();
    std::thread dropper([rx = std::move(rx)]() mutable {
      while (auto c = rx.recv()) {
      }  // takes every command and drops it unanswered
    });
    {
      AudioEngine engine(std::move(tx), status, level, qbtest::standard_layer());
      EXPECT_EQ(engine.play(request(1)).error(), kEngineNoAnswer);
      EXPECT_EQ(engine.test_output("x").error(), kEngineNoAnswer);
    }
    dropper.join();  // the engine's end closed the queue
  }
}

// ---- Commands ----------------------------------------------------------------------------------------------

namespace {

// Keeps the JSON text of an answer given as text (as the page's bridge writes it).
class TextResponder final : public qbtest::WaitingResponder {
 public:
  std::string text;

 protected:
  void deliver_json_text(std::string t) override {
    text = t;
    deliver(true, Json::parse(t));
  }
};

qbtest::Reply call(framework::AppHandle app, const std::string& name, Json args, std::string* text = nullptr) {
  auto r = std::make_shared<TextResponder>();
  framework::Invoke inv{name, std::move(args), nullptr, "main", r};
  EXPECT_TRUE(quillbarrow_lib::dispatch_command(inv, app));
  auto reply = r->wait();
  if (text) *text = r->text;
  return reply;
}

}  // namespace

TEST(AudioCommands, ArgumentsAnswersAndTray) {
  qbtest::TestApp t;
  auto state = std::make_shared<quillbarrow_lib::State>();
  auto layer = qbtest::standard_layer();
  state->audio_engine = AudioEngine::start(layer);
  // A play reads only a file directly inside the cache's audio folder.
  qbtest::TempDir cache;
  state->cache_paths.audio_dir = cache.path();
  const std::string cached = (cache.path() / "3-tone.audio").string();
  std::filesystem::copy_file(fixture("tone.wav"), cached);
  t.app.manage(state);

  struct Refused {
    const char* command;
    Json args;
    const char* key;
    const char* reason;
  };
  const Refused refused[] = {
      {"play_sound", Json{{"request", {{"soundId", 3.5}, {"path", "/a"}, {"volume", 1}, {"preview", false}, {"monitoring", false}}}},
       "request", "expected i64"},
      {"play_sound", Json{{"request", {{"soundId", 3}, {"path", "/a"}, {"volume", 1}, {"preview", false}}}}, "request",
       "missing field `monitoring`"},
      {"play_sound", Json{{"request", Json::array({1, "/a"})}}, "request", "struct PlayRequest with 5 elements"},
      {"play_sound", Json::object(), "request", ""},
      {"configure_audio", Json{{"config", Json::array({"", ""})}}, "config", "struct AudioConfig with 4 elements"},
      {"configure_audio", Json{{"config", "x"}}, "config", ""},
      {"test_audio_output", Json{{"target", 1}}, "target", ""},
      {"stop_sound", Json{{"soundId", 12.0}}, "soundId", ""},
  };
  for (const auto& r : refused) {
    auto reply = call(t.app, r.command, r.args);
    EXPECT_FALSE(reply.ok) << r.command;
    EXPECT_NE(reply.error().find(r.key), std::string::npos) << reply.error();
    EXPECT_NE(reply.error().find(r.command), std::string::npos) << reply.error();
    EXPECT_NE(reply.error().find(r.reason), std::string::npos) << reply.error();
  }

  std::string devices_text;
  auto devices = call(t.app, "list_audio_devices", Json::object(), &devices_text);
  ASSERT_TRUE(devices.ok) << devices.error();
  EXPECT_EQ(devices_text.rfind(R"([{"id":"input:Mic","name":"Mic","isDefault":true,"kind":"input"},)", 0), 0u)
      << devices_text;
  EXPECT_EQ(devices.value[0], (Json{{"id", "input:Mic"}, {"name", "Mic"}, {"isDefault", true}, {"kind", "input"}}));
  EXPECT_EQ(devices.value.size(), 3u);

  auto played = call(t.app, "play_sound",
                     Json{{"request", {{"soundId", 3}, {"path", cached}, {"volume", 1}, {"preview", false}, {"monitoring", false}}}});
  EXPECT_EQ(played.error(), "Aucune sortie audio configurée");
  auto configured = call(t.app, "configure_audio",
                         Json{{"config", {{"microphoneId", "disabled"}, {"monitoringDeviceId", ""}, {"virtualDeviceId", "output:Cable"}, {"microphoneVolume", 100}}}});
  ASSERT_TRUE(configured.ok) << configured.error();
  EXPECT_TRUE(configured.value.is_null());
  played = call(t.app, "play_sound", Json{{"request", Json::array({3, cached, 1, false, false})}});
  ASSERT_TRUE(played.ok) << played.error();
  EXPECT_NEAR(played.value.get<double>(), 0.6, 0.01);

  quillbarrow_lib::commands::tray_toggle_mute(*state);
  played = call(t.app, "play_sound", Json{{"request", Json::array({3, cached, 1, false, false})}});
  EXPECT_EQ(played.value, 0.0);
  quillbarrow_lib::commands::tray_toggle_mute(*state);
  quillbarrow_lib::commands::tray_stop_all(*state);

  auto tone = call(t.app, "test_audio_output", Json{{"target", "virtual"}});
  EXPECT_TRUE(tone.ok) << tone.error();
  std::string diag_text;
  auto diag = call(t.app, "audio_diagnostics", Json::object(), &diag_text);
  ASSERT_TRUE(diag.ok);
  EXPECT_EQ(diag_text,
            R"({"configured":true,"bridgeActive":true,"microphoneAvailable":true,"monitoringAvailable":true,)"
            R"("virtualAvailable":true,"microphoneLevel":0.0,"lastError":null})");
  EXPECT_EQ(diag.value["configured"], true);
  EXPECT_TRUE(diag.value["lastError"].is_null());
  for (const char* name : {"stop_all", "shutdown_audio"}) EXPECT_TRUE(call(t.app, name, Json::object()).ok);
  EXPECT_TRUE(call(t.app, "stop_sound", Json{{"soundId", 12}}).ok);
  auto tone_after = call(t.app, "test_audio_output", Json{{"target", "monitor"}});  // handled after the shutdown
  EXPECT_EQ(tone_after.error(), "La sortie de monitoring n’est pas configurée");
  diag = call(t.app, "audio_diagnostics", Json::object());
  EXPECT_EQ(diag.value["configured"], false);
}
