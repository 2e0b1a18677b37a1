// The engine against the PulseAudio daemon of scripts/test-env: null sinks "headphones" (default) and
// "virtual_cable", a sine source as microphone. What the engine plays is recorded from the sinks' monitors.
#include <gtest/gtest.h>

#include <future>

#include "audio/devices.hpp"
#include "audio/engine.hpp"
#include "audio/pulse.hpp"
#include "pulse_helpers.hpp"
#include "test_app.hpp"

using namespace quillbarrow_lib::audio;
using namespace std::chrono_literals;

namespace {

std::string fixture(const std::string& name) { return std::string(QB_SOURCE_DIR) + "/tests/fixtures/audio/" + name; }

#define REQUIRE_PULSE() \
  if (!qbtest::pulse_available()) GTEST_SKIP() << "no PulseAudio daemon (run inside scripts/test-env)"

AudioConfig routing(std::string mic, std::string monitoring, std::string virt, float volume = 100.0f) {
  return AudioConfig{std::move(mic), std::move(monitoring), std::move(virt), volume};
}

std::string unique(const std::string& base) { return base + "_" + std::to_string(getpid()); }

// An extra output that a test removes and returns: a null sink whose description is its name.
std::unique_ptr<qbtest::Module> null_sink(const std::string& name) {
  return std::make_unique<qbtest::Module>(std::vector<std::string>{
      "module-null-sink", "sink_name=" + name, "rate=48000", "sink_properties=device.description=" + name});
}

}  // namespace

TEST(AudioPulse, ListsTheTestDevicesWithTheirDefaults) {
  REQUIRE_PULSE();
  auto layer = make_pulse_layer();
  auto list = list_devices(*layer);
  ASSERT_TRUE(list.ok()) << list.error();
  int default_inputs = 0;
  bool headphones = false, cable = false, outputs_started = false;
  for (const auto& d : *list) {
    if (d.kind == Direction::Output) outputs_started = true;
    else EXPECT_FALSE(outputs_started) << "inputs come first";
    EXPECT_EQ(d.id, (d.kind == Direction::Input ? "input:" : "output:") + d.name);
    if (d.kind == Direction::Input) {
      EXPECT_EQ(d.name.find("Monitor of"), std::string::npos) << "monitors are not inputs";
      default_inputs += d.is_default;
    }
    if (d.id == "output:headphones") {
      headphones = true;
      EXPECT_TRUE(d.is_default);
    }
    if (d.id == "output:virtual_cable") {
      cable = true;
      EXPECT_FALSE(d.is_default);
    }
  }
  EXPECT_TRUE(headphones);
  EXPECT_TRUE(cable);
  EXPECT_EQ(default_inputs, 1);
  EXPECT_TRUE(device_available(*layer, "", Direction::Output));
  EXPECT_TRUE(device_available(*layer, "", Direction::Input));
  EXPECT_TRUE(device_available(*layer, "output:virtual_cable", Direction::Output));
  EXPECT_FALSE(device_available(*layer, "output:Virtual_cable", Direction::Output));
  EXPECT_FALSE(device_available(*layer, "input:virtual_cable.monitor", Direction::Input));
}

TEST(AudioPulse, EveryFormatIsHeardOnTheVirtualCableAtItsVolume) {
  REQUIRE_PULSE();
  auto engine = AudioEngine::start();
  ASSERT_TRUE(engine->configure(routing("disabled", "output:headphones", "output:virtual_cable")).ok());
  const float volume = 0.5f;
  const double expected = 0.5 * volume / std::sqrt(2.0);  // fixtures: sines at half of full scale
  for (const char* file : {"tone.wav", "tone.mp3", "tone.m4a", "tone.ogg", "tone.flac"}) {
    qbtest::Capture cable("virtual_cable.monitor"), phones("headphones.monitor");
    ASSERT_TRUE(cable.wait_started() && phones.wait_started());
    auto d = engine->play(PlayRequest{1, fixture(file), volume, false, false});
    ASSERT_TRUE(d.ok()) << file << ": " << d.error();
    EXPECT_NEAR(*d, 0.6, 0.05) << file;
    auto heard = cable.finish(900ms);
    auto elsewhere = phones.finish(0ms);
    auto rms = qbtest::signal_rms(heard);
    ASSERT_TRUE(rms.has_value()) << file << ": nothing heard on the virtual cable";
    EXPECT_NEAR(qbtest::db(*rms / expected), 0.0, 1.0) << file;
    EXPECT_LT(qbtest::peak_of(elsewhere), 0.01f) << file << ": monitoring is off";
  }

  // A preview: the monitoring output only.
  qbtest::Capture cable("virtual_cable.monitor"), phones("headphones.monitor");
  ASSERT_TRUE(cable.wait_started() && phones.wait_started());
  ASSERT_TRUE(engine->play(PlayRequest{2, fixture("tone.wav"), 1.0f, true, true}).ok());
  auto on_cable = cable.finish(900ms);
  auto on_phones = phones.finish(0ms);
  EXPECT_LT(qbtest::peak_of(on_cable), 0.01f);
  auto rms = qbtest::signal_rms(on_phones);
  ASSERT_TRUE(rms.has_value());
  EXPECT_NEAR(qbtest::db(*rms / (0.5 / std::sqrt(2.0))), 0.0, 1.0);
  engine->send(cmd::Shutdown{});
}

TEST(AudioPulse, TestToneReachesTheChosenOutput) {
  REQUIRE_PULSE();
  auto engine = AudioEngine::start();
  ASSERT_TRUE(engine->configure(routing("disabled", "", "output:virtual_cable")).ok());
  for (std::string target : {"virtual", "monitor"}) {
    qbtest::Capture cable("virtual_cable.monitor"), phones("headphones.monitor");
    ASSERT_TRUE(cable.wait_started() && phones.wait_started());
    ASSERT_TRUE(engine->test_output(target).ok());
    auto on_cable = cable.finish(300ms);
    auto on_phones = phones.finish(0ms);
    auto& hit = target == "virtual" ? on_cable : on_phones;
    auto& miss = target == "virtual" ? on_phones : on_cable;
    auto rms = qbtest::signal_rms(hit);
    ASSERT_TRUE(rms.has_value()) << target;
    EXPECT_NEAR(qbtest::db(*rms / (kToneVolume / std::sqrt(2.0))), 0.0, 1.0) << target;
    EXPECT_LT(qbtest::peak_of(miss), 0.01f) << target;
  }
  engine->send(cmd::Shutdown{});
}

TEST(AudioPulse, MicrophoneIsHeardAtItsGainAndItsLossIsReported) {
  REQUIRE_PULSE();
  const std::string source = unique("qb_mic");
  qbtest::SineSource mic(source, 880);
  ASSERT_TRUE(mic.ok());
  qbtest::Capture reference(source);
  ASSERT_TRUE(reference.wait_started());
  auto mic_rms = qbtest::signal_rms(reference.finish(200ms));
  ASSERT_TRUE(mic_rms.has_value());

  auto layer = make_pulse_layer();
  auto devices = list_devices(*layer);
  ASSERT_TRUE(devices.ok());
  std::string mic_id;
  for (auto& d : *devices)
    if (d.kind == Direction::Input && d.name == source) mic_id = d.id;
  ASSERT_FALSE(mic_id.empty());

  auto engine = AudioEngine::start();
  qbtest::Capture cable("virtual_cable.monitor");
  ASSERT_TRUE(cable.wait_started());
  ASSERT_TRUE(engine->configure(routing(mic_id, "", "output:virtual_cable", 50)).ok());
  auto heard = cable.finish(600ms);
  auto rms = qbtest::signal_rms(heard);
  ASSERT_TRUE(rms.has_value()) << "the microphone is not on the virtual output";
  EXPECT_NEAR(qbtest::db(*rms / (*mic_rms * 0.5)), 0.0, 1.0);
  auto diag = engine->status_snapshot();
  EXPECT_TRUE(diag.bridge_active);
  EXPECT_GT(diag.microphone_level, 0.0f);

  // Unplug the microphone: the loss is reported and sounds keep playing.
  mic.unload();
  std::optional<std::string> error;
  for (int i = 0; i < 300 && !error; ++i) {
    std::this_thread::sleep_for(10ms);
    error = engine->status_snapshot().last_error;
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->rfind("Le microphone a été déconnecté : ", 0), 0u) << *error;
  diag = engine->status_snapshot();
  EXPECT_FALSE(diag.bridge_active);
  EXPECT_FALSE(diag.microphone_available);
  qbtest::Capture after("virtual_cable.monitor");
  ASSERT_TRUE(after.wait_started());
  ASSERT_TRUE(engine->play(PlayRequest{1, fixture("tone.wav"), 1.0f, false, false}).ok());
  EXPECT_TRUE(qbtest::signal_rms(after.finish(900ms)).has_value());
  engine->send(cmd::Shutdown{});
}

TEST(AudioPulse, LosingAnOutputNeverHangsACommand) {
  REQUIRE_PULSE();
  qbtest::TempDir dir;
  const std::string long_sound = (dir.path() / "long.wav").string();
  qbtest::write_wav(long_sound, 5.0, 500.0, 0.3);
  const std::string sink = unique("qb_out");
  auto engine = AudioEngine::start();

  // Unplugged while a sound plays on it.
  auto module = null_sink(sink);
  ASSERT_TRUE(module->ok());
  ASSERT_TRUE(engine->configure(routing("disabled", "output:" + sink, "output:" + sink)).ok());
  ASSERT_TRUE(engine->play(PlayRequest{1, long_sound, 1.0f, false, true}).ok());
  module->unload();
  EXPECT_TRUE(engine->test_output("virtual").ok());  // ends although nothing pulls the tone
  EXPECT_TRUE(engine->play(PlayRequest{2, long_sound, 1.0f, false, true}).ok());
  EXPECT_FALSE(engine->status_snapshot().virtual_available);
  EXPECT_EQ(engine->configure(routing("disabled", "output:" + sink, "")).error(), kOutputNotFound);

  // Unplugged during a test tone.
  module = null_sink(sink);
  ASSERT_TRUE(module->ok());
  ASSERT_TRUE(engine->configure(routing("disabled", "output:" + sink, "")).ok());
  auto tone = std::async(std::launch::async, [&] { return engine->test_output("monitor"); });
  std::this_thread::sleep_for(100ms);
  module->unload();
  EXPECT_TRUE(tone.get().ok());
  engine->send(cmd::StopAll{});
  engine->send(cmd::Shutdown{});
  EXPECT_EQ(engine->play(PlayRequest{3, long_sound, 1.0f, false, false}).error(), kNoOutputConfigured);
}

// The virtual output's sink removed and loaded again at once, before anyone looked: the killed stream leaves the
// engine not configured, and configuring again (what the page's health check then does) is heard on the sink.
TEST(AudioPulse, AnOutputRemovedAndReturnedIsReportedAndHeardAfterConfiguringAgain) {
  REQUIRE_PULSE();
  qbtest::TempDir dir;
  const std::string sound = (dir.path() / "tone.wav").string();
  qbtest::write_wav(sound, 0.5, 700.0, 0.3);
  const std::string sink = unique("qb_flap");
  auto module = null_sink(sink);
  ASSERT_TRUE(module->ok());
  auto engine = AudioEngine::start();
  const auto config = routing("disabled", "", "output:" + sink);
  ASSERT_TRUE(engine->configure(config).ok());
  ASSERT_TRUE(engine->status_snapshot().configured);

  module->unload();
  module = null_sink(sink);
  ASSERT_TRUE(module->ok());
  AudioDiagnostics d;
  for (int i = 0; i < 300; ++i) {  // the server tells the stream of its end asynchronously
    d = engine->status_snapshot();
    if (!d.configured) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(d.configured);
  EXPECT_TRUE(d.virtual_available);
  ASSERT_TRUE(d.last_error.has_value());
  EXPECT_EQ(*d.last_error, std::string(kVirtualOutputLost) + "Entity killed");

  ASSERT_TRUE(engine->configure(config).ok());
  EXPECT_TRUE(engine->status_snapshot().configured);
  qbtest::Capture heard(sink + ".monitor");
  ASSERT_TRUE(heard.wait_started());
  ASSERT_TRUE(engine->play(PlayRequest{1, sound, 1.0f, false, false}).ok());
  EXPECT_TRUE(qbtest::signal_rms(heard.finish(900ms)).has_value()) << "nothing heard on the returned sink";
  engine->send(cmd::Shutdown{});
}

TEST(AudioPulse, MicrophoneMadeFromTheVirtualCableIsRefusedAsALoop) {
  REQUIRE_PULSE();
  const std::string name = unique("qb_cable_mic");
  qbtest::Module remap({"module-remap-source", "source_name=" + name, "master=virtual_cable.monitor",
                        "source_properties=device.description=" + name});
  ASSERT_TRUE(remap.ok());
  auto engine = AudioEngine::start();
  EXPECT_EQ(engine->configure(routing("input:" + name, "", "output:virtual_cable")).error(), kLoopBlocked);
  auto d = engine->status_snapshot();
  EXPECT_FALSE(d.configured);
  EXPECT_FALSE(d.bridge_active);
  EXPECT_EQ(d.last_error, kLoopBlocked);
  // The same source with another virtual output is an ordinary microphone.
  EXPECT_TRUE(engine->configure(routing("input:" + name, "", "output:headphones")).ok());
  engine->send(cmd::Shutdown{});
}
