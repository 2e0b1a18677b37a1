// The engine against the PulseAudio daemon of scripts/test-env: null sinks "headphones" (default) and
// "virtual_cable", a sine source as microphone. What the engine plays is recorded from the sinks' monitors.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <limits>
#include <set>

#include "audio/devices.hpp"
#include "audio/engine.hpp"
#include "audio/pulse.hpp"
#include "pulse_helpers.hpp"
#include "voice_check.hpp"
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

// The test environment's sound server is PipeWire (through its PulseAudio server).
bool pipewire_server() {
  return qbtest::run({"pactl", "info"}).value_or("").find("on PipeWire") != std::string::npos;
}

// The id of the input named `name` (empty when there is none).
std::string input_id(DeviceLayer& layer, const std::string& name) {
  auto devices = list_devices(layer);
  if (!devices.ok()) return {};
  for (auto& d : *devices)
    if (d.kind == Direction::Input && d.name == name) return d.id;
  return {};
}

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

// No server listening where the clients look: listing, configuring and playing all say that the sound server is
// out of reach, in the member's words.
TEST(AudioPulse, NoSoundServerIsSaidSo) {
  qbtest::TempDir dir;
  const char* previous = std::getenv("PULSE_SERVER");
  const std::string saved = previous ? previous : "";
  setenv("PULSE_SERVER", ("unix:" + (dir.path() / "nobody-listens").string()).c_str(), 1);
  auto engine = AudioEngine::start();
  auto layer = make_pulse_layer();
  auto list = list_devices(*layer);
  auto configured = engine->configure(routing("disabled", "", ""));
  auto played = engine->play(PlayRequest{1, fixture("tone.wav"), 1.0f, false, true});
  if (previous) setenv("PULSE_SERVER", saved.c_str(), 1);
  else unsetenv("PULSE_SERVER");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), kSoundServerUnreachable);
  ASSERT_FALSE(configured.ok());
  EXPECT_EQ(configured.error(), kSoundServerUnreachable);
  ASSERT_FALSE(played.ok());
  EXPECT_EQ(played.error(), kSoundServerUnreachable);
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
  const std::string mic_id = input_id(*layer, source);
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

namespace {

// The amplitude of the `frequency` Hz component of `v` (Goertzel), over [from, from + count).
double tone_amplitude(const std::vector<float>& v, double frequency, std::size_t from, std::size_t count) {
  const double w = 2.0 * M_PI * frequency / qbtest::Capture::kRate;
  double s1 = 0, s2 = 0;
  for (std::size_t i = from; i < from + count && i < v.size(); ++i) {
    const double s = v[i] + 2.0 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2;
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(count);
}

// A tone's amplitude in each 50 ms window of a span: a dropout of a busy machine (a gap or a jump of phase, which
// spoils a measure over the whole span) only lowers the windows it falls in.
std::vector<double> tone_windows(const std::vector<float>& v, double frequency, std::size_t from, std::size_t count) {
  constexpr std::size_t kWindow = qbtest::Capture::kRate / 20;
  std::vector<double> amplitudes;
  for (std::size_t w = from; w + kWindow <= from + count; w += kWindow)
    amplitudes.push_back(tone_amplitude(v, frequency, w, kWindow));
  return amplitudes;
}

std::string listed(const std::vector<double>& values) {
  std::string out;
  for (double x : values) out += (out.empty() ? "" : " ") + std::to_string(x);
  return out;
}

// The level of a sound while it plays: the upper quartile of the 10 ms window RMS values where the signal is
// present, so that dropouts of a busy machine (which only lower windows) do not read as a quieter sound, while
// added noise still reads as a louder one.
std::optional<double> playing_level(const std::vector<float>& v, float threshold) {
  auto first = qbtest::first_above(v, threshold);
  if (!first) return std::nullopt;
  std::size_t last = *first;
  for (std::size_t i = *first; i < v.size(); ++i)
    if (std::fabs(v[i]) > threshold) last = i;
  std::vector<double> windows;
  for (std::size_t w = *first; w + 480 <= last; w += 480) {
    double sum = 0;
    for (std::size_t i = w; i < w + 480; ++i) sum += static_cast<double>(v[i]) * v[i];
    windows.push_back(std::sqrt(sum / 480.0));
  }
  if (windows.size() < 8) return std::nullopt;
  std::sort(windows.begin(), windows.end());
  return windows[windows.size() * 3 / 4];
}

// Samples at full scale (what a clip leaves on the sink: its own extreme values).
std::size_t at_full_scale(const std::vector<float>& v) {
  return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [](float x) { return std::fabs(x) >= 0.9999f; }));
}

}  // namespace

// Float files whose samples are no numbers, infinite or far beyond full scale, played while another sound plays:
// the hostile file adds at most its own volume's share of full scale, and the other sound is heard as it is.
TEST(AudioPulse, HostileFloatFilesNeitherPassTheirVolumeNorSpoilTheMix) {
  REQUIRE_PULSE();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  qbtest::TempDir dir;
  const std::string other = (dir.path() / "other.wav").string();
  qbtest::write_wav(other, 3.0, 500.0, 0.3, 48000);
  struct Row {
    const char* name;
    std::vector<float> samples;  // repeated over one second
    float volume;
  };
  const Row rows[] = {
      {"nan-at-volume-0", {kNaN}, 0.0f},          {"nan", {kNaN}, 1.0f},
      {"inf", {kInf}, 1.0f},                      {"minus-inf", {-kInf}, 1.0f},
      {"huge-at-volume-0.01", {1000.0f}, 0.01f},  {"minus-huge", {-1e30f}, 0.01f},
      {"alternating-huge", {1e6f, -1e6f}, 0.01f}, {"mixed", {kNaN, 1000.0f, -kInf, 0.5f}, 0.01f},
  };
  auto engine = AudioEngine::start();
  ASSERT_TRUE(engine->configure(routing("disabled", "output:headphones", "output:virtual_cable")).ok());
  for (const auto& r : rows) {
    const std::string path = (dir.path() / (std::string(r.name) + ".wav")).string();
    std::vector<float> samples;
    while (samples.size() < 48000) samples.insert(samples.end(), r.samples.begin(), r.samples.end());
    qbtest::write_float_wav(path, samples);
    qbtest::Capture cable("virtual_cable.monitor");
    ASSERT_TRUE(cable.wait_started());
    ASSERT_TRUE(engine->play(PlayRequest{1, other, 1.0f, false, false}).ok());
    auto played = engine->play(PlayRequest{2, path, r.volume, false, false});
    ASSERT_TRUE(played.ok()) << r.name << ": " << played.error();
    auto heard = cable.finish(1500ms);
    engine->send(cmd::StopAll{});
    float loudest = 0.0f;  // what the file holds once read as samples: silence for no number, full scale at most
    for (float x : r.samples) loudest = std::max(loudest, std::isfinite(x) ? std::min(std::fabs(x), 1.0f) : 0.0f);
    EXPECT_LE(qbtest::peak_of(heard), 0.3f + r.volume * loudest + 0.02f) << r.name;
    EXPECT_EQ(at_full_scale(heard), 0u) << r.name;
    auto level = playing_level(heard, 0.05f);
    ASSERT_TRUE(level.has_value()) << r.name << ": the other sound is not heard";
    EXPECT_NEAR(qbtest::db(*level / (0.3 / std::sqrt(2.0))), 0.0, 1.0) << r.name;
  }
  engine->send(cmd::Shutdown{});
}

namespace {

// The level of each 10 ms window of [from, from + count).
std::vector<double> window_levels(const std::vector<float>& v, std::size_t from, std::size_t count) {
  constexpr std::size_t kWindow = qbtest::Capture::kRate / 100;
  std::vector<double> levels;
  for (std::size_t w = from; w + kWindow <= from + count && w + kWindow <= v.size(); w += kWindow) {
    double sum = 0;
    for (std::size_t i = w; i < w + kWindow; ++i) sum += static_cast<double>(v[i]) * v[i];
    levels.push_back(std::sqrt(sum / kWindow));
  }
  return levels;
}

// Records `source` until `count` samples from the first one above `threshold` on are there (however long a
// loaded machine takes to deliver them, within a minute); answers the recording and where the signal starts.
std::pair<std::vector<float>, std::optional<std::size_t>> record_from_onset(qbtest::Capture& capture, float threshold,
                                                                            std::size_t count, std::size_t from = 0) {
  std::optional<std::size_t> start;
  for (int i = 0; i < 3000; ++i) {
    auto so_far = capture.samples();
    start = qbtest::first_above(so_far, threshold, from);
    if (start && so_far.size() >= *start + count) break;
    std::this_thread::sleep_for(20ms);
  }
  return {capture.finish(0ms), start};
}

}  // namespace

// The test environment's microphone (PulseAudio's sine source delivers two seconds at a time, with the fragment
// asked for not in effect; PipeWire's pipe source small blocks) reaches the virtual cable whole: from 100 ms after
// it is first heard, a second and a half in a row where every 10 ms window holds the tone at its level (across a
// block's boundary on PulseAudio). A microphone whose blocks are dropped never gives that; a loaded machine that
// is late once in a while (a window cut here and there) is given eight seconds to.
TEST(AudioPulse, MicrophoneReachesTheCableWithoutGaps) {
  REQUIRE_PULSE();
  auto engine = AudioEngine::start();
  qbtest::Capture cable("virtual_cable.monitor");
  ASSERT_TRUE(cable.wait_started());
  ASSERT_TRUE(engine->configure(routing("", "output:headphones", "output:virtual_cable")).ok());
  constexpr std::size_t kSkip = qbtest::Capture::kRate / 10, kLongest = qbtest::Capture::kRate * 8;
  constexpr std::size_t kWhole = 150;  // windows of 10 ms
  const double expected = 0.5 / std::sqrt(2.0);  // a sine at half scale
  std::optional<std::size_t> start;
  std::vector<double> levels;
  std::size_t run = 0, longest = 0, low = 0;
  for (int i = 0; i < 3000 && longest < kWhole; ++i) {
    std::this_thread::sleep_for(20ms);
    const auto so_far = cable.samples();
    if (!start) start = qbtest::first_above(so_far, 0.1f);
    if (!start) continue;
    const std::size_t from = *start + kSkip;
    if (so_far.size() < from) continue;
    levels = window_levels(so_far, from, std::min(so_far.size() - from, kLongest));
    run = longest = low = 0;
    for (double l : levels) {
      run = l >= expected / 2 ? run + 1 : 0;
      if (run == 0) ++low;
      longest = std::max(longest, run);
    }
    if (levels.size() * 10 >= kLongest * 1000 / qbtest::Capture::kRate) break;
  }
  cable.stop();
  engine->send(cmd::Shutdown{});
  ASSERT_TRUE(start.has_value()) << "the microphone is not on the virtual output";
  EXPECT_GE(longest, kWhole) << "the longest stretch of the microphone without a cut: " << longest * 10 << " ms; "
                             << low << " of " << levels.size() << " windows of 10 ms without it";
}

// The microphone (a sine at half scale) and a sound at 200 % together would go beyond full scale: the mix is held at
// its ceiling, 1 dB below full scale, on what both sinks' monitors record (the microphone included on the cable), and
// both tones are there throughout, in every 50 ms window.
TEST(AudioPulse, MicrophoneAndALoudSoundAreHeldBelowTheCeiling) {
  REQUIRE_PULSE();
  qbtest::TempDir dir;
  const std::string loud = (dir.path() / "loud.wav").string();
  qbtest::write_wav(loud, 3.0, 1000.0, 0.9, 48000);
  auto engine = AudioEngine::start();
  ASSERT_TRUE(engine->configure(routing("", "output:headphones", "output:virtual_cable")).ok());
  qbtest::Capture cable("virtual_cable.monitor"), phones("headphones.monitor");
  ASSERT_TRUE(cable.wait_started() && phones.wait_started());
  // The microphone alone first: it is heard, below the ceiling.
  auto [mic_alone, mic_start] = record_from_onset(cable, 0.1f, qbtest::Capture::kRate / 2);
  ASSERT_TRUE(mic_start.has_value()) << "the microphone is not on the virtual output";
  qbtest::Capture mix("virtual_cable.monitor");
  ASSERT_TRUE(mix.wait_started());
  const std::size_t before_sound = mix.size();
  ASSERT_TRUE(engine->play(PlayRequest{1, loud, 2.0f, false, true}).ok());
  // From 0.1 s after the sound is first heard, 2 s of the two together.
  constexpr std::size_t kSkip = 4800, kWindow = qbtest::Capture::kRate / 20, kCount = 40 * kWindow;
  auto [heard, start] = record_from_onset(mix, 0.6f, kSkip + kCount, before_sound);
  auto on_phones = phones.finish(0ms);
  engine->send(cmd::Shutdown{});
  ASSERT_TRUE(start.has_value()) << "the loud sound is not heard";
  ASSERT_GE(heard.size(), *start + kSkip + kCount);
  // 1 dB below full scale; what a sink holds is 16-bit: one step of rounding more.
  const float ceiling = static_cast<float>(std::pow(10.0, -1.0 / 20.0)) + 1.0f / 32768.0f;
  EXPECT_LE(qbtest::peak_of(mic_alone), ceiling);
  EXPECT_LE(qbtest::peak_of(heard), ceiling) << "on the cable";
  EXPECT_GT(qbtest::peak_of(on_phones), 0.8f) << "the sound is not heard on the headphones";
  EXPECT_LE(qbtest::peak_of(on_phones), ceiling) << "on the headphones";
  const std::size_t from = *start + kSkip;
  const auto mic_tone = tone_windows(heard, 440.0, from, kCount), sound_tone = tone_windows(heard, 1000.0, from, kCount);
  std::size_t missing = 0;
  for (std::size_t w = 0; w < mic_tone.size(); ++w)
    if (!(mic_tone[w] > 0.05 && sound_tone[w] > 0.1)) ++missing;
  EXPECT_EQ(missing, 0u) << "the microphone's tone: " << listed(mic_tone) << "\nthe sound's tone: " << listed(sound_tone);
  EXPECT_LT(tone_amplitude(heard, 700.0, from, kCount), 0.05) << "a tone that is not played";
}

// What a mixer shows: the three streams named apart, with the application's identity and role.
TEST(AudioPulse, StreamsAreNamedForTheMixer) {
  REQUIRE_PULSE();
  auto engine = AudioEngine::start();
  ASSERT_TRUE(engine->configure(routing("", "output:headphones", "output:virtual_cable")).ok());
  auto ours = [](const std::string& kind) {
    std::map<std::string, std::map<std::string, std::string>> by_name;
    for (auto& s : qbtest::pactl_streams(kind))
      if (s["application.process.id"] == std::to_string(getpid())) by_name[s["media.name"]] = s;
    return by_name;
  };
  const auto outputs = ours("sink-inputs"), inputs = ours("source-outputs");
  engine->send(cmd::Shutdown{});
  const std::pair<const char*, const char*> expected[] = {{"QuillBarrow — casque", "headphones"},
                                                          {"QuillBarrow — sortie virtuelle", "virtual_cable"}};
  EXPECT_EQ(outputs.size(), 2u);
  EXPECT_EQ(inputs.size(), 1u);
  const auto sinks = qbtest::run({"pactl", "list", "short", "sinks"}).value_or("");
  for (auto& [name, device] : expected) {
    ASSERT_TRUE(outputs.count(name)) << name;
    // "Sink" is the sink's index: its line in the short list names it.
    const std::string line = "\n" + outputs.at(name).at("Sink") + "\t" + device + "\t";
    EXPECT_NE(("\n" + sinks).find(line), std::string::npos) << name << " is on sink " << outputs.at(name).at("Sink");
  }
  ASSERT_TRUE(inputs.count("QuillBarrow — microphone"));
  // Each stream is kept apart by the server's stream restore (volume, mute, device): its own restore id.
  std::set<std::string> restore_ids;
  for (const auto* streams : {&outputs, &inputs}) {
    for (auto& [name, s] : *streams) {
      EXPECT_EQ(s.count("application.icon_name") ? s.at("application.icon_name") : "", "fr.quillbarrow.desktop") << name;
      ASSERT_TRUE(s.count("module-stream-restore.id")) << name;
      restore_ids.insert(s.at("module-stream-restore.id"));
      if (pipewire_server()) {
        // PipeWire's session manager keeps a stream under its role, application id or name first: the streams
        // carry none of them (their connection does), so each is kept under its own name.
        EXPECT_EQ(s.count("media.role") + s.count("application.id") + s.count("application.name"), 0u) << name;
        EXPECT_EQ(s.at("module-stream-restore.id").find(name) != std::string::npos, true) << name;
      } else {
        EXPECT_EQ(s.count("application.name") ? s.at("application.name") : "", "QuillBarrow") << name;
        EXPECT_EQ(s.count("application.id") ? s.at("application.id") : "", "fr.quillbarrow.desktop") << name;
        EXPECT_EQ(s.count("media.role") ? s.at("media.role") : "", "production") << name;
      }
    }
  }
  EXPECT_EQ(restore_ids.size(), 3u);
}

// The headphones stream turned down to 30 % in a mixer: after the program starts again, the headphones come back at
// 30 % and the virtual cable at its full volume (PulseAudio with its stream-restore module, PipeWire with its
// session manager).
TEST(AudioPulse, EachOutputKeepsItsOwnSavedVolume) {
  REQUIRE_PULSE();
  std::unique_ptr<qbtest::Module> restore;
  if (!pipewire_server()) {
    restore = std::make_unique<qbtest::Module>(std::vector<std::string>{"module-stream-restore", "restore_device=false"});
    ASSERT_TRUE(restore->ok());
  }
  auto volume_of = [](const std::string& media_name) -> std::optional<int> {
    auto text = qbtest::run({"pactl", "list", "sink-inputs"});
    if (!text) return std::nullopt;
    for (auto& s : qbtest::pactl_streams("sink-inputs")) {
      if (s["application.process.id"] != std::to_string(getpid()) || s["media.name"] != media_name) continue;
      const auto percent = s["Volume"].find('%');
      if (percent == std::string::npos) return std::nullopt;
      const auto start = s["Volume"].rfind(' ', percent);
      return std::atoi(s["Volume"].substr(start + 1, percent - start - 1).c_str());
    }
    return std::nullopt;
  };
  // This process's stream only: the e2e tests running beside this one have streams of the same names.
  auto index_of = [](const std::string& media_name) -> std::string {
    for (auto& s : qbtest::pactl_streams("sink-inputs"))
      if (s["application.process.id"] == std::to_string(getpid()) && s["media.name"] == media_name) return s["index"];
    return {};
  };
  const auto config = routing("disabled", "output:headphones", "output:virtual_cable");
  // Whatever happens below, the headphones end back at full volume, and saved so: the tests after this one (on the
  // same server) hear them.
  struct SavedVolumeReset {
    std::function<void()> reset;
    ~SavedVolumeReset() { reset(); }
  } reset_at_end{[&] {
    auto engine = AudioEngine::start();
    if (!engine->configure(config).ok()) return;
    std::string index;
    for (int i = 0; i < 500 && index.empty(); ++i) {
      index = index_of("QuillBarrow — casque");
      if (index.empty()) std::this_thread::sleep_for(10ms);
    }
    if (!index.empty()) {
      qbtest::run({"pactl", "set-sink-input-volume", index, "100%"});
      for (int i = 0; i < 1500 && volume_of("QuillBarrow — casque") != 100; ++i) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(1500ms);  // the session manager saves the volume after a second
    }
    engine->send(cmd::Shutdown{});
  }};
  {
    auto engine = AudioEngine::start();
    ASSERT_TRUE(engine->configure(config).ok());
    const auto index = index_of("QuillBarrow — casque");
    ASSERT_FALSE(index.empty());
    ASSERT_TRUE(qbtest::run({"pactl", "set-sink-input-volume", index, "30%"}).has_value());
    std::optional<int> now;
    // (A loaded machine may take seconds to carry the change through the server.)
    for (int i = 0; i < 1500 && now != 30; ++i) {
      now = volume_of("QuillBarrow — casque");
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(now, 30);
    std::this_thread::sleep_for(1500ms);  // the session manager saves the volume after a second
    engine->send(cmd::Shutdown{});
  }
  auto engine = AudioEngine::start();
  ASSERT_TRUE(engine->configure(config).ok());
  std::optional<int> phones, cable;
  for (int i = 0; i < 1500 && phones != 30; ++i) {
    phones = volume_of("QuillBarrow — casque");
    cable = volume_of("QuillBarrow — sortie virtuelle");
    std::this_thread::sleep_for(10ms);
  }
  engine->send(cmd::Shutdown{});
  engine.reset();
  EXPECT_EQ(phones, 30);
  EXPECT_EQ(cable, 100);
}

// At rest (nothing played for a while, no microphone) the outputs are corked: no stream of ours keeps the server
// awake. A press from rest is heard on the virtual cable, and the outputs rest again afterwards; a bridge keeps the
// virtual output running.
TEST(AudioPulse, OutputsRestWhenSilentAndAPressFromRestIsHeard) {
  REQUIRE_PULSE();
  qbtest::TempDir dir;
  const std::string sound = (dir.path() / "tone.wav").string();
  qbtest::write_wav(sound, 0.3, 700.0, 0.3, 48000);
  auto running = [] {
    std::size_t ours = 0, uncorked = 0;
    for (auto& s : qbtest::pactl_streams("sink-inputs")) {
      if (s["application.process.id"] != std::to_string(getpid())) continue;
      ++ours;
      if (s["Corked"] != "yes") ++uncorked;
    }
    return std::make_pair(ours, uncorked);
  };
  // Waits (a minute at most) until `want` of our outputs run, and answers how many do.
  auto wait_running = [&](std::size_t want) {
    std::pair<std::size_t, std::size_t> now;
    for (int i = 0; i < 600; ++i) {
      now = running();
      if (now.first == 2 && now.second == want) break;
      std::this_thread::sleep_for(100ms);
    }
    return now;
  };
  auto engine = AudioEngine::start();
  ASSERT_TRUE(engine->configure(routing("disabled", "output:headphones", "output:virtual_cable")).ok());
  EXPECT_EQ(wait_running(0), std::make_pair(std::size_t{2}, std::size_t{0})) << "(outputs, running) at rest";

  qbtest::Capture cable("virtual_cable.monitor");
  ASSERT_TRUE(cable.wait_started());
  const std::size_t before = cable.size();
  ASSERT_TRUE(engine->play(PlayRequest{1, sound, 1.0f, false, false}).ok());
  auto [heard, start] = record_from_onset(cable, 0.1f, qbtest::Capture::kRate / 10, before);
  ASSERT_TRUE(start.has_value()) << "the press from rest is not heard on the virtual cable";
  auto rms = qbtest::signal_rms(std::vector<float>(heard.begin() + static_cast<long>(*start), heard.end()));
  ASSERT_TRUE(rms.has_value());
  EXPECT_NEAR(qbtest::db(*rms / (0.3 / std::sqrt(2.0))), 0.0, 1.0);
  EXPECT_EQ(wait_running(0), std::make_pair(std::size_t{2}, std::size_t{0})) << "(outputs, running) after the sound";

  // The test tone from rest ends and is heard too.
  qbtest::Capture tone("virtual_cable.monitor");
  ASSERT_TRUE(tone.wait_started());
  ASSERT_TRUE(engine->test_output("virtual").ok());
  EXPECT_TRUE(qbtest::signal_rms(tone.finish(300ms)).has_value()) << "the test tone from rest is not heard";

  // With the microphone bridge, the virtual output runs; the monitoring output rests.
  ASSERT_TRUE(engine->configure(routing("", "output:headphones", "output:virtual_cable")).ok());
  EXPECT_EQ(wait_running(1), std::make_pair(std::size_t{2}, std::size_t{1})) << "(outputs, running) with the bridge";

  // A microphone that cannot be opened fails the configuration and leaves no output running for it.
  EXPECT_FALSE(engine->configure(routing("input:absent", "output:headphones", "output:virtual_cable")).ok());
  EXPECT_EQ(wait_running(0), std::make_pair(std::size_t{2}, std::size_t{0})) << "(outputs, running) without the microphone";
  engine->send(cmd::Shutdown{});
}

// Settings › Audio reads the microphone's level a few times a second: each reading is the peak since the previous
// one, whatever the size of the capture blocks.
TEST(AudioPulse, MicrophoneMeterReadsThePeakOfTheSteadyTone) {
  REQUIRE_PULSE();
  qbtest::Capture reference("microphone");
  ASSERT_TRUE(reference.wait_started());
  const float mic_peak = qbtest::peak_of(reference.finish(200ms));
  ASSERT_GT(mic_peak, 0.1f);
  auto engine = AudioEngine::start();
  ASSERT_TRUE(engine->configure(routing("", "", "output:virtual_cable")).ok());
  int readings = 0;
  for (int i = 0; i < 1000 && readings < 5; ++i) {
    std::this_thread::sleep_for(20ms);
    const float level = engine->status_snapshot().microphone_level;
    if (level == 0.0f) continue;  // no block since the previous reading
    EXPECT_NEAR(level, mic_peak, 0.02f);
    ++readings;
  }
  EXPECT_EQ(readings, 5);
  engine->send(cmd::Shutdown{});
}

// A microphone at 44.1 kHz on the 48 kHz virtual output: the engine changes its rate on the way, so its tone is
// heard at its own pitch and level (taken at the output's rate it would sound 8.8 % higher).
TEST(AudioPulse, MicrophoneAtAnotherRateIsHeardAtItsPitchAndLevel) {
  REQUIRE_PULSE();
  const std::string source = unique("qb_mic_44k");
  qbtest::SineSource mic(source, 1000, 44100);
  ASSERT_TRUE(mic.ok());
  auto layer = make_pulse_layer();
  const std::string mic_id = input_id(*layer, source);
  ASSERT_FALSE(mic_id.empty());
  auto device = find_device(*layer, mic_id, Direction::Input);
  ASSERT_TRUE(device.ok());
  auto config = (*device)->default_input_config();
  ASSERT_TRUE(config.ok());
  ASSERT_EQ(config->sample_rate, 44100u) << "the microphone is not captured at its own rate";

  auto engine = AudioEngine::start();
  qbtest::Capture cable("virtual_cable.monitor");
  ASSERT_TRUE(cable.wait_started());
  ASSERT_TRUE(engine->configure(routing(mic_id, "", "output:virtual_cable")).ok());
  // Half a second of the microphone on the cable, however long it takes to come: on a busy machine its source can
  // pause, so what is counted is the 10 ms windows that hold it. Its level is their upper quartile (a window cut by
  // a pause reads lower), its pitch the median time between two rising zero crossings (48 samples at 1 kHz; 44.1
  // at the output's rate); neither is spoilt by a pause, a lost block or a jump of phase, while a wrong gain or
  // rate reads as such throughout.
  constexpr std::size_t kWindow = 480;
  constexpr std::size_t kWindows = 50;
  auto held = [](const std::vector<float>& v, std::size_t from) {
    std::vector<double> levels;
    for (std::size_t w = from; w + kWindow <= v.size(); w += kWindow) {
      double sum = 0;
      for (std::size_t i = w; i < w + kWindow; ++i) sum += static_cast<double>(v[i]) * v[i];
      const double rms = std::sqrt(sum / kWindow);
      if (rms > 0.01) levels.push_back(rms);
    }
    return levels;
  };
  std::optional<std::size_t> first;
  for (int i = 0; i < 1000; ++i) {
    const auto samples = cable.samples();
    first = qbtest::first_above(samples, 0.1f);
    if (first && held(samples, *first + kWindow).size() >= kWindows) break;
    std::this_thread::sleep_for(20ms);
  }
  const auto heard = cable.finish(0ms);
  ASSERT_TRUE(first.has_value()) << "the microphone is not on the virtual output";
  auto levels = held(heard, *first + kWindow);
  ASSERT_GE(levels.size(), kWindows);
  const auto quartile = levels.begin() + static_cast<std::ptrdiff_t>(levels.size() * 3 / 4);
  std::nth_element(levels.begin(), quartile, levels.end());
  EXPECT_NEAR(qbtest::db(*quartile / (0.5 / std::sqrt(2.0))), 0.0, 1.0);
  const std::vector<float> tone(heard.begin() + static_cast<std::ptrdiff_t>(*first + kWindow), heard.end());
  std::vector<std::size_t> periods;
  std::optional<std::size_t> last_rise;
  for (std::size_t i = 1; i < tone.size(); ++i) {
    if (!(tone[i - 1] < 0.0f && tone[i] >= 0.0f)) continue;
    if (last_rise) periods.push_back(i - *last_rise);
    last_rise = i;
  }
  ASSERT_GT(periods.size(), 100u);
  std::nth_element(periods.begin(), periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2), periods.end());
  EXPECT_EQ(periods[periods.size() / 2], 48u);
  engine->send(cmd::Shutdown{});
}

// Files of every length and format, played on the virtual cable, are heard whole: as many frames as they hold, the
// last ones too (a float file played on PulseAudio once lost its last 5 ms), each file's first and last samples
// where they belong.
TEST(AudioPulse, SoundsAreHeardWholeToTheirLastFrame) {
  REQUIRE_PULSE();
  qbtest::TempDir dir;
  struct Row {
    const char* name;
    std::size_t frames;
    bool floats;
  };
  const Row rows[] = {{"float, 100 ms", 4800, true},   {"float, 1 s", 48000, true},   {"float, 7 ms", 333, true},
                      {"16-bit, 100 ms", 4800, false}, {"16-bit, 1 s", 48000, false}};
  auto engine = AudioEngine::start();
  ASSERT_TRUE(engine->configure(routing("disabled", "output:headphones", "output:virtual_cable")).ok());
  for (const auto& r : rows) {
    // A tone at half scale that never crosses zero between its first and last sample: every frame it holds is heard
    // as a sample above 0.1.
    std::vector<float> samples(r.frames);
    for (std::size_t i = 0; i < r.frames; ++i)
      samples[i] = 0.3f + 0.2f * static_cast<float>(std::sin(2.0 * M_PI * 100.0 * static_cast<double>(i) / 48000.0));
    const std::string path = (dir.path() / (std::string(r.floats ? "f" : "s") + std::to_string(r.frames) + ".wav")).string();
    if (r.floats) {
      qbtest::write_float_wav(path, samples);
    } else {
      std::ofstream f(path, std::ios::binary);
      qbtest::write_wav_header(f, 1, 16, 48000, static_cast<std::uint32_t>(r.frames * 2));
      for (float x : samples) {
        const auto v = static_cast<std::int16_t>(std::lround(x * 32767.0f));
        f.write(reinterpret_cast<const char*>(&v), 2);
      }
    }
    qbtest::Capture cable("virtual_cable.monitor");
    ASSERT_TRUE(cable.wait_started());
    const std::size_t before = cable.size();
    ASSERT_TRUE(engine->play(PlayRequest{1, path, 1.0f, false, false}).ok()) << r.name;
    auto [heard, start] = record_from_onset(cable, 0.05f, r.frames + 4800, before);
    ASSERT_TRUE(start.has_value()) << r.name << ": not heard";
    std::size_t held = 0;
    for (std::size_t i = *start; i < heard.size() && heard[i] > 0.05f; ++i) ++held;
    EXPECT_EQ(held, r.frames) << r.name;
    EXPECT_NEAR(heard[*start], samples.front(), 0.002) << r.name << ": its first sample";
    EXPECT_NEAR(heard[*start + held - 1], samples.back(), 0.002) << r.name << ": its last sample";
  }
  engine->send(cmd::Shutdown{});
}

// Presses while the microphone bridge runs on the test environment's microphone (small blocks, in real time), its
// volume at 0 so that the cable carries only the sounds: each sound reaches the cable from its very first sample
// (a sound that starts a few milliseconds in begins with a click), sample for sample. 30 presses.
TEST(AudioPulse, APressWithTheBridgeOnReachesTheCableFromItsFirstSample) {
  REQUIRE_PULSE();
  qbtest::TempDir dir;
  const std::string sound = (dir.path() / "start.wav").string();
  std::vector<float> samples(4800);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<float>(0.6 * std::cos(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0));
  qbtest::write_float_wav(sound, samples);
  auto engine = AudioEngine::start();
  ASSERT_TRUE(engine->configure(routing("", "output:headphones", "output:virtual_cable", 0.0f)).ok());
  ASSERT_TRUE(engine->status_snapshot().bridge_active);
  ASSERT_TRUE(engine->play(PlayRequest{2, sound, 1.0f, true, true}).ok());  // FFmpeg loaded before the presses
  std::size_t whole = 0;
  std::string seen;
  constexpr int kPresses = 30;
  for (int press = 0; press < kPresses; ++press) {
    qbtest::Capture cable("virtual_cable.monitor");
    ASSERT_TRUE(cable.wait_started());
    const std::size_t at = cable.size();
    ASSERT_TRUE(engine->play(PlayRequest{1, sound, 1.0f, false, false}).ok());
    auto [heard, start] = record_from_onset(cable, 0.05f, samples.size(), at);
    ASSERT_TRUE(start.has_value()) << "press " << press << " is not heard";
    // Its first 10 ms, sample for sample (a break later in the sound is the other tests' to count).
    double worst = 0;
    for (std::size_t i = 0; i < 480; ++i)
      worst = std::max(worst, std::fabs(static_cast<double>(heard[*start + i]) - samples[i]));
    if (worst < 0.002) ++whole;
    else seen += "\n  press " + std::to_string(press) + ": first sample " + std::to_string(heard[*start]) +
                 ", farthest from the file by " + std::to_string(worst);
  }
  engine->send(cmd::Shutdown{});
  // A server late by more than the queue, on a machine busy with other tests, may break the cable anywhere, a
  // press's first 10 ms too, once in a while (measured: 1 press in 30, on PulseAudio, beside a full test run). The
  // fault this is about, a press that loses its start to what the output held queued, lost 5 presses in 30.
  EXPECT_GE(whole, static_cast<std::size_t>(kPresses - 1)) << "presses heard from their first sample:" << seen;
}

// The breaks allowed beyond the server's loopback in half a minute. The goal (no more than the loopback and one a
// minute) is the benchmark's, measured over minutes on both servers, idle and with every core busy; a test running
// beside others on a busy machine allows a few (a bridge that breaks as the old one did, 12 to 20 times in that half
// minute on an idle machine, and hundreds on a busy one, still fails).
constexpr std::size_t kBreaksAllowed = 6;

// The test environment's microphone (small blocks delivered in real time, as USB and built-in microphones deliver
// them) carried to the virtual cable for half a minute, beside the sound server's own loopback on the same
// microphone to a sink of its own: the voice on the cable breaks (a cut, a jump, a dropped or repeated sample) about
// as often as the loopback's (kBreaksAllowed). Counted sample by sample in both recordings, once both have settled.
namespace {

// The microphone `mic` on the cable and through the server's own loopback for half a minute, both recorded
// together once settled: the cable's breaks are no more than the loopback's and kBreaksAllowed.
void expect_voice_as_clean_as_the_loopback(const std::string& mic, std::size_t allowed = kBreaksAllowed) {
  qbtest::ServerLoopback loopback(mic);
  ASSERT_TRUE(loopback.ok());
  auto engine = AudioEngine::start();
  ASSERT_TRUE(engine->configure(routing("input:" + mic, "output:headphones", "output:virtual_cable")).ok());
  std::this_thread::sleep_for(3s);  // both settled (a busy machine has made each find the queue it needs)
  auto recorded = qbtest::record_together({"virtual_cable.monitor", qbtest::ServerLoopback::kMonitor}, 30);
  engine->send(cmd::Shutdown{});
  ASSERT_EQ(recorded.size(), 2u);
  const auto ours = qbtest::breaks_in(recorded[0]), theirs = qbtest::breaks_in(recorded[1]);
  ASSERT_GT(qbtest::peak_of(recorded[0]), 0.4f) << "the microphone is not on the cable";
  EXPECT_LE(ours.breaks, theirs.breaks + allowed) << "QuillBarrow: " << ours.describe() << "\nloopback: " << theirs.describe();
}

}  // namespace

TEST(AudioPulse, TheVoiceOnTheCableBreaksNoMoreThanTheServersLoopback) {
  REQUIRE_PULSE();
  expect_voice_as_clean_as_the_loopback("microphone");
}

// A microphone whose clock runs 0.1 % fast, then one 0.1 % slow (the writer feeding it is paced by its own clock), for
// half a minute each: long enough for the difference to cross every buffer on the way several times (15 ms each).
// The bridge follows the microphone's rate: the voice on the cable breaks about as often as the server's loopback
// on the same microphone (which follows it too; kBreaksAllowed).
TEST(AudioPulse, AMicrophoneOnItsOwnClockIsFollowedWithoutBreaks) {
  REQUIRE_PULSE();
  for (double drift : {1000.0, -1000.0}) {
    SCOPED_TRACE(drift);
    const std::string name = unique("qb_drifting_mic");
    qbtest::SineSource mic(name, 440, 48000, qbtest::FeedPace{5, drift});
    ASSERT_TRUE(mic.ok());
    // Twice the allowance: on PipeWire, with e2e applications starting beside this test, the rate control was
    // measured breaking 7 to 9 times beyond the loopback in a burst of two seconds where the loopback broke too.
    // The engine that did not follow the microphone broke 100 to 126 times on PulseAudio; the goal (no more than
    // the loopback) is the benchmark's.
    expect_voice_as_clean_as_the_loopback(name, 2 * kBreaksAllowed);
  }
}

// The monitoring output is moved to another device while a sound plays on the virtual cable with the microphone:
// on the cable, the voice and the sound go on without a gap (the sound to its end), and the same the other way round
// on the headphones when the virtual output is moved.
TEST(AudioPulse, ChangingOneOutputLeavesTheOtherAndTheVoiceAlone) {
  REQUIRE_PULSE();
  qbtest::TempDir dir;
  const std::string tone = (dir.path() / "tone.wav").string();
  {
    // 6 s of 1 kHz at a third of full scale, faded in and out over 20 ms (the fades do not read as breaks).
    std::vector<float> s(6 * 48000);
    for (std::size_t i = 0; i < s.size(); ++i) {
      const double edge = std::min(1.0, std::min(static_cast<double>(i), static_cast<double>(s.size() - 1 - i)) / 960.0);
      s[i] = static_cast<float>(0.33 * (0.5 - 0.5 * std::cos(M_PI * edge)) * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0));
    }
    qbtest::write_float_wav(tone, s);
  }
  auto other = null_sink(unique("qb_other"));
  ASSERT_TRUE(other->ok());
  const std::string other_id = "output:" + unique("qb_other");
  struct Row {
    const char* moved;
    AudioConfig before, after;
    const char* kept;  // the sink whose recording must go on
    bool with_voice;
  };
  const Row rows[] = {
      {"the headphones", routing("input:microphone", "output:headphones", "output:virtual_cable"),
       routing("input:microphone", other_id, "output:virtual_cable"), "virtual_cable.monitor", true},
      {"the virtual cable", routing("disabled", "output:headphones", "output:virtual_cable"),
       routing("disabled", "output:headphones", other_id), "headphones.monitor", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.moved);
    auto engine = AudioEngine::start();
    ASSERT_TRUE(engine->configure(r.before).ok());
    qbtest::Capture kept(r.kept);
    ASSERT_TRUE(kept.wait_started());
    std::this_thread::sleep_for(3000ms);  // the bridge settled
    const std::size_t pressed = kept.size();
    ASSERT_TRUE(engine->play(PlayRequest{1, tone, 1.0f, false, true}).ok());
    std::this_thread::sleep_for(1500ms);
    const std::size_t moved = kept.size();
    ASSERT_TRUE(engine->configure(r.after).ok());
    // The rest of the sound, and a second more (however late a busy machine delivers the recording).
    for (int i = 0; i < 3000 && kept.size() < pressed + 7 * qbtest::Capture::kRate; ++i) std::this_thread::sleep_for(20ms);
    const auto heard = kept.finish(0ms);
    engine->send(cmd::Shutdown{});
    ASSERT_GE(heard.size(), pressed + 7 * qbtest::Capture::kRate);
    // The sound begins a little after the press, where its 1 kHz rises above half its level.
    std::size_t start = pressed;
    while (start + 480 < heard.size() && tone_amplitude(heard, 1000.0, start, 480) < 0.165) start += 48;
    ASSERT_LT(start, moved) << "the sound is not on " << r.kept;
    // From a second before the change to the sound's last 20 ms (its fade), not a break.
    std::vector<double> tones{1000.0};
    if (r.with_voice) tones.push_back(440.0);
    // (A machine busy with other tests may break the voice now and then on PulseAudio, whatever is changed: the
    // same allowance as the voice's own tests. The old engine took it off the cable for a second and more, and
    // stopped the sound.)
    const auto breaks = qbtest::count_voice_breaks(heard, std::max(start + 960, moved - qbtest::Capture::kRate),
                                                   start + 6 * 48000 - 960, tones);
    EXPECT_LE(breaks.breaks, kBreaksAllowed) << breaks.describe();
    EXPECT_LE(breaks.silent, 960u) << breaks.describe();
    // The sound played to its end: its last second is there at its level.
    // (On a failure, the sound's level in each 50 ms from its start, and the 440 Hz voice's, say whether it ended
    // early, skipped, or played at another level or pitch.)
    EXPECT_NEAR(tone_amplitude(heard, 1000.0, start + 5 * 48000 - 4800, 4800), 0.33, 0.05)
        << "the sound: " << listed(tone_windows(heard, 1000.0, start, 6 * 48000)) << "\nthe voice: "
        << listed(tone_windows(heard, 440.0, start, 6 * 48000)) << "\npressed at " << pressed << ", heard from "
        << start << ", changed at " << moved;
  }
}

// Presses while the microphone runs on the cable at its full volume (ten sounds of 200 ms, faded in and out over
// 10 ms, 300 ms apart), beside the server's own loopback on the same microphone: the voice goes on through the
// sounds without more breaks than the loopback's (the sounds themselves, a second tone, do not read as breaks).
TEST(AudioPulse, PressesWithTheBridgeOnLeaveTheVoiceUnbroken) {
  REQUIRE_PULSE();
  qbtest::TempDir dir;
  const std::string sound = (dir.path() / "press.wav").string();
  {
    std::vector<float> s(9600);
    for (std::size_t i = 0; i < s.size(); ++i) {
      const double edge = std::min(1.0, std::min(static_cast<double>(i), static_cast<double>(s.size() - 1 - i)) / 480.0);
      s[i] = static_cast<float>(0.3 * (0.5 - 0.5 * std::cos(M_PI * edge)) * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0));
    }
    qbtest::write_float_wav(sound, s);
  }
  qbtest::ServerLoopback loopback("microphone");
  ASSERT_TRUE(loopback.ok());
  auto engine = AudioEngine::start();
  ASSERT_TRUE(engine->configure(routing("input:microphone", "output:headphones", "output:virtual_cable")).ok());
  std::this_thread::sleep_for(3s);  // both settled
  auto pressing = std::async(std::launch::async, [&] {
    for (int i = 0; i < 10; ++i) {
      if (!engine->play(PlayRequest{1, sound, 1.0f, false, false}).ok()) return false;
      std::this_thread::sleep_for(300ms);
    }
    return true;
  });
  auto recorded = qbtest::record_together({"virtual_cable.monitor", qbtest::ServerLoopback::kMonitor}, 4);
  ASSERT_TRUE(pressing.get());
  engine->send(cmd::Shutdown{});
  ASSERT_EQ(recorded.size(), 2u);
  const auto ours = qbtest::breaks_in(recorded[0], {440.0, 1000.0}), theirs = qbtest::breaks_in(recorded[1]);
  double loudest = 0;  // the sounds' tone, in the 10 ms window where it is strongest
  for (std::size_t w = 0; w + 480 <= recorded[0].size(); w += 480)
    loudest = std::max(loudest, tone_amplitude(recorded[0], 1000.0, w, 480));
  EXPECT_GT(loudest, 0.25) << "the sounds are not on the cable";
  EXPECT_LE(ours.breaks, theirs.breaks + kBreaksAllowed) << "QuillBarrow: " << ours.describe() << "\nloopback: " << theirs.describe();
}
