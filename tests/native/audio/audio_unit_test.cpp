// Pure pieces of the audio engine: record decoding, device lookups (over the fake layer), the mixer and its
// conversions, the microphone's samples, queue and loop guard, and the decoder's errors.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <sys/stat.h>

#include "audio/channel.hpp"
#include "audio/decoder.hpp"
#include "audio/devices.hpp"
#include "audio/microphone.hpp"
#include "audio/pulse.hpp"
#include "audio/mixer.hpp"
#include "audio/realtime.hpp"
#include "audio/types.hpp"
#include "fake_layer.hpp"
#include "pulse_helpers.hpp"
#include "voice_check.hpp"
#include "test_app.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <atomic>
#include <thread>
#include <limits>

using framework::Json;
using namespace quillbarrow_lib::audio;

namespace {

std::string fixture(const std::string& name) { return std::string(QB_SOURCE_DIR) + "/tests/fixtures/audio/" + name; }

std::vector<float> drain(Source& s, std::size_t max_frames = 1 << 20) {
  std::vector<float> all;
  std::vector<float> buf(256 * s.channels());
  while (all.size() / s.channels() < max_frames) {
    auto n = s.read(buf.data(), 256);
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<long>(n * s.channels()));
    if (n < 256) break;
  }
  return all;
}

// The RMS of the middle half (codecs may ring at the edges).
float middle_rms(const std::vector<float>& v) {
  const std::size_t a = v.size() / 4, b = 3 * v.size() / 4;
  double sum = 0;
  for (std::size_t i = a; i < b; ++i) sum += static_cast<double>(v[i]) * v[i];
  return b > a ? static_cast<float>(std::sqrt(sum / static_cast<double>(b - a))) : 0.0f;
}

float peak(const std::vector<float>& v) {
  float p = 0;
  for (float x : v) p = std::max(p, std::fabs(x));
  return p;
}

// An endless sine of amplitude 0.5 on every channel, which counts the frames read from it.
class CountingSine final : public Source {
 public:
  CountingSine(double frequency, std::uint32_t rate, std::uint16_t channels, std::shared_ptr<std::uint64_t> read)
      : step_(2.0 * M_PI * frequency / rate), rate_(rate), channels_(channels), read_(std::move(read)) {}
  std::uint16_t channels() const override { return channels_; }
  std::uint32_t sample_rate() const override { return rate_; }
  std::size_t read(float* out, std::size_t frames) override {
    for (std::size_t f = 0; f < frames; ++f, ++*read_) {
      const auto v = static_cast<float>(0.5 * std::sin(step_ * static_cast<double>(*read_)));
      for (std::uint16_t c = 0; c < channels_; ++c) out[f * channels_ + c] = v;
    }
    return frames;
  }

 private:
  double step_;
  std::uint32_t rate_;
  std::uint16_t channels_;
  std::shared_ptr<std::uint64_t> read_;
};

// The sine of `frequency` Hz closest to one channel of interleaved frames [from, from + count) at `rate`
// (least squares over its sine and cosine parts): its amplitude, and the largest distance of a sample from it. A
// wrong pitch, a gap or a jump anywhere in the span shows as a large distance.
struct SineFit {
  double amplitude;
  double worst;
};
SineFit fit_sine(const std::vector<float>& v, std::size_t channels, std::size_t channel, double frequency,
                 double rate, std::size_t from, std::size_t count) {
  const double w = 2.0 * M_PI * frequency / rate;
  double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    const double s = std::sin(w * static_cast<double>(i)), c = std::cos(w * static_cast<double>(i));
    const double x = v[i * channels + channel];
    ss += s * s, cc += c * c, sc += s * c, xs += x * s, xc += x * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  double worst = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    const double fit = a * std::sin(w * static_cast<double>(i)) + b * std::cos(w * static_cast<double>(i));
    worst = std::max(worst, std::fabs(v[i * channels + channel] - fit));
  }
  return {std::hypot(a, b), worst};
}

}  // namespace

// ---- Records ---------------------------------------------------------------------------------------------

TEST(AudioRecords, PlayRequestDecoding) {
  struct Row {
    Json value;
    const char* error;  // nullptr: accepted
  };
  const Row rows[] = {
      {Json{{"soundId", 4}, {"path", "/a"}, {"volume", 1}, {"preview", false}, {"monitoring", true}}, nullptr},
      {Json{{"soundId", 4}, {"path", "/a"}, {"volume", 0.5}, {"preview", true}, {"monitoring", false}, {"name", "x"}},
       nullptr},
      {Json::array({4, "/a", 1.5, false, true}), nullptr},
      {Json{{"soundId", 4}, {"path", "/a"}, {"volume", 1}, {"preview", false}}, "missing field `monitoring`"},
      {Json{{"soundId", 3.5}, {"path", "/a"}, {"volume", 1}, {"preview", false}, {"monitoring", true}},
       "invalid type: floating point `3.5`, expected i64"},
      {Json{{"soundId", "3"}, {"path", "/a"}, {"volume", 1}, {"preview", false}, {"monitoring", true}},
       "invalid type: string \"3\", expected i64"},
      {Json{{"soundId", 9223372036854775808ull}, {"path", "/a"}, {"volume", 1}, {"preview", false}, {"monitoring", true}},
       "invalid value: integer `9223372036854775808`, expected i64"},
      {Json{{"soundId", 1}, {"path", 5}, {"volume", 1}, {"preview", false}, {"monitoring", true}},
       "invalid type: integer `5`, expected a string"},
      {Json{{"soundId", 1}, {"path", "/a"}, {"volume", 1}, {"preview", 0}, {"monitoring", true}},
       "invalid type: integer `0`, expected a boolean"},
      {Json::array({4, "/a", 1.5, false}), "invalid length 4, expected struct PlayRequest with 5 elements"},
  };
  for (const auto& r : rows) {
    auto d = decode_play_request(r.value);
    if (!r.error) {
      ASSERT_TRUE(d.ok()) << r.value.dump() << ": " << d.error();
      EXPECT_EQ(d->sound_id, 4);
      EXPECT_EQ(d->path, "/a");
    } else {
      ASSERT_FALSE(d.ok()) << r.value.dump();
      EXPECT_EQ(d.error(), r.error);
    }
  }
  auto one = decode_play_request(Json{{"soundId", 4}, {"path", "/a"}, {"volume", 1}, {"preview", false}, {"monitoring", true}});
  EXPECT_FLOAT_EQ(one->volume, 1.0f);
  EXPECT_TRUE(one->monitoring);
}

TEST(AudioRecords, AudioConfigDecodingAndJson) {
  auto ok = decode_audio_config(Json::array({"disabled", "", "output:Cable", 150}));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->microphone_id, "disabled");
  EXPECT_EQ(ok->virtual_device_id, "output:Cable");
  EXPECT_FLOAT_EQ(ok->microphone_volume, 150.0f);
  EXPECT_EQ(decode_audio_config(Json::array({"", "", ""})).error(),
            "invalid length 3, expected struct AudioConfig with 4 elements");
  EXPECT_EQ(decode_audio_config(Json{{"microphoneId", ""}, {"monitoringDeviceId", ""}, {"virtualDeviceId", ""}}).error(),
            "missing field `microphoneVolume`");
  EXPECT_EQ(decode_audio_config(Json{{"microphoneId", 1}, {"monitoringDeviceId", ""}, {"virtualDeviceId", ""},
                                     {"microphoneVolume", 1}})
                .error(),
            "invalid type: integer `1`, expected a string");

  AudioDiagnostics d;
  d.microphone_level = 0.25f;
  Json j = to_json(d);
  EXPECT_TRUE(j.contains("lastError"));
  EXPECT_TRUE(j["lastError"].is_null());
  EXPECT_EQ(j["microphoneLevel"], 0.25);
  // The answer's text keeps the record's key order.
  d.microphone_level = 0.3f;
  d.last_error = "Le microphone a été déconnecté : x";
  EXPECT_EQ(diagnostics_text(to_json(d)),
            R"({"configured":false,"bridgeActive":false,"microphoneAvailable":false,"monitoringAvailable":false,)"
            R"("virtualAvailable":false,"microphoneLevel":0.3,"lastError":"Le microphone a été déconnecté : x"})");
  EXPECT_EQ(devices_text(Json::array({to_json(AudioDevice{"output:a\xff", "a\xff", true, Direction::Output})})),
            "[{\"id\":\"output:a\xef\xbf\xbd\",\"name\":\"a\xef\xbf\xbd\",\"isDefault\":true,\"kind\":\"output\"}]");
  d.last_error.reset();
  // A 32-bit level is written as its own shortest text, which the page reads back as the same value.
  for (float level : {0.3f, 0.1f, 0.7f, 1.0f / 3.0f, 0.0f, 1.0f}) {
    d.microphone_level = level;
    const std::string text = to_json(d).dump();
    char expected[32];
    auto end = std::to_chars(expected, expected + sizeof expected, level).ptr;
    std::string number(expected, end);
    if (number.find('.') == std::string::npos) number += ".0";  // how a whole double is written
    EXPECT_NE(text.find("\"microphoneLevel\":" + number + ","), std::string::npos) << text;
  }
  EXPECT_EQ(to_json(AudioDevice{"input:Mic", "Mic", true, Direction::Input}),
            (Json{{"id", "input:Mic"}, {"name", "Mic"}, {"isDefault", true}, {"kind", "input"}}));
}

TEST(AudioRecords, GainClamp) {
  EXPECT_FLOAT_EQ(clamp_gain(3.5f, 2.0f), 2.0f);
  EXPECT_FLOAT_EQ(clamp_gain(-1.0f, 2.0f), 0.0f);
  EXPECT_FLOAT_EQ(clamp_gain(std::nanf(""), 2.0f), 0.0f);
  EXPECT_FLOAT_EQ(clamp_gain(0.75f, 2.0f), 0.75f);
  EXPECT_FLOAT_EQ(clamp_gain(INFINITY, 2.0f), 2.0f);
}

// ---- Devices ---------------------------------------------------------------------------------------------

TEST(AudioDevices, ListsInputsFirstWithDefaultsByName) {
  auto l = std::make_shared<qbtest::FakeLayer>();
  l->add(Direction::Output, "Speakers [HD]: 1");
  l->default_input = l->add(Direction::Input, "Mic");
  l->default_output = l->add(Direction::Output, "Twin");
  l->add(Direction::Output, "Twin");
  auto list = list_devices(*l);
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].id, "input:Mic");
  EXPECT_TRUE((*list)[0].is_default);
  EXPECT_EQ((*list)[1].id, "output:Speakers [HD]: 1");
  EXPECT_FALSE((*list)[1].is_default);
  EXPECT_EQ((*list)[2].id, "output:Twin");
  EXPECT_TRUE((*list)[2].is_default);
  EXPECT_TRUE((*list)[3].is_default);  // same name as the default: also marked

  l->default_output = std::make_shared<qbtest::FakeDevice>(Direction::Output, "x", false);  // unreadable default
  list = list_devices(*l);
  ASSERT_TRUE(list.ok());
  for (auto& d : *list) EXPECT_FALSE(d.kind == Direction::Output && d.is_default) << d.id;

  l->add(Direction::Input, "broken", false);
  EXPECT_EQ(list_devices(*l).error(), "device name unreadable");
  l->enumeration_error = "server gone";
  EXPECT_EQ(list_devices(*l).error(), "server gone");

  qbtest::FakeLayer empty;
  ASSERT_TRUE(list_devices(empty).ok());
  EXPECT_TRUE(list_devices(empty)->empty());
}

TEST(AudioDevices, IdParsingOfTheLookups) {
  auto l = std::make_shared<qbtest::FakeLayer>();
  l->add(Direction::Input, "broken", false);  // passed over by the lookups
  l->add(Direction::Input, "Mic");
  auto first = l->add(Direction::Output, "Cable");
  first->config.channels = 1;
  l->add(Direction::Output, "Cable");  // a second device with the same name: never chosen
  l->add(Direction::Output, "");

  // open_output removes every leading "output:".
  auto opened = open_output(*l, "output:output:Cable");
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->mixer->channels(), 1);  // the first of the two in enumeration order
  EXPECT_EQ(open_output(*l, "output:cable").error(), kOutputNotFound);
  EXPECT_EQ(open_output(*l, "").error(), kOutputNotFound);  // no default output
  EXPECT_TRUE(open_output(*l, "output:").ok());              // the device with the empty name, not the default
  l->remove("");
  EXPECT_EQ(open_output(*l, "output:").error(), kOutputNotFound);

  // find_device and device_available read what follows the first colon.
  EXPECT_EQ(find_device(*l, "", Direction::Input).error(), kDefaultDeviceNotFound);
  EXPECT_TRUE(find_device(*l, "Mic", Direction::Input).ok());
  EXPECT_TRUE(find_device(*l, "output:Mic", Direction::Input).ok());
  EXPECT_EQ(find_device(*l, "input:", Direction::Input).error(), kSelectedDeviceUnavailable);
  EXPECT_EQ(find_device(*l, "input:Cable", Direction::Input).error(), kSelectedDeviceUnavailable);
  EXPECT_TRUE(device_available(*l, "output:Cable", Direction::Output));
  EXPECT_FALSE(device_available(*l, "output:output:Cable", Direction::Output));
  EXPECT_FALSE(device_available(*l, "", Direction::Output));
  l->default_output = first;
  EXPECT_TRUE(device_available(*l, "", Direction::Output));
  l->enumeration_error = "boom";
  EXPECT_FALSE(device_available(*l, "output:Cable", Direction::Output));
  EXPECT_EQ(find_device(*l, "Mic", Direction::Input).error(), "boom");
  EXPECT_EQ(open_output(*l, "output:Cable").error(), "boom");
}

// ---- Mixer -----------------------------------------------------------------------------------------------

TEST(AudioMixer, ChannelAndRateConversion) {
  {
    Converter c(std::make_unique<BufferSource>(std::vector<float>{0.1f, 0.2f}, 1, 48000), 2, 48000);
    float out[8];
    ASSERT_EQ(c.read(out, 4), 2u);
    EXPECT_FLOAT_EQ(out[0], 0.1f);
    EXPECT_FLOAT_EQ(out[1], 0.1f);
    EXPECT_FLOAT_EQ(out[3], 0.2f);
  }
  {
    Converter c(std::make_unique<BufferSource>(std::vector<float>{0.2f, 0.6f}, 2, 48000), 1, 48000);
    float out[2];
    ASSERT_EQ(c.read(out, 2), 1u);
    EXPECT_FLOAT_EQ(out[0], 0.4f);
  }
  {
    // 24 kHz to 48 kHz: every other frame is the midpoint.
    Converter c(std::make_unique<BufferSource>(std::vector<float>{0.0f, 1.0f, 0.0f}, 1, 24000), 1, 48000);
    float out[16];
    auto n = c.read(out, 16);
    ASSERT_GE(n, 4u);
    EXPECT_FLOAT_EQ(out[0], 0.0f);
    EXPECT_FLOAT_EQ(out[1], 0.5f);
    EXPECT_FLOAT_EQ(out[2], 1.0f);
    EXPECT_FLOAT_EQ(out[3], 0.5f);
  }
  {
    // 44.1 kHz to 48 kHz keeps a 1 kHz sine's amplitude and its length.
    std::vector<float> s(44100);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.5f * std::sin(2.0 * M_PI * 1000.0 * i / 44100.0);
    Converter c(std::make_unique<BufferSource>(s, 1, 44100), 2, 48000);
    std::vector<float> out(2 * 50000);
    auto n = c.read(out.data(), 50000);
    EXPECT_NEAR(static_cast<double>(n), 48000.0, 2.0);
    EXPECT_NEAR(peak(out), 0.5f, 0.01f);
  }
}

// A plain source (the microphone) at another rate than the output is resampled with libswresample, reading the
// source just in time: renders of odd sizes give one unbroken sine of the same pitch and level (a gap, a jump
// or a wrong rate would leave the fitted sine), and after every render the frames taken from the source are
// those it played plus less than 1 ms (the resampler's look-ahead), never a block ahead.
TEST(AudioMixer, PlainSourceAtAnotherRateIsResampledJustInTime) {
  struct Row {
    std::uint32_t rate;
    std::uint16_t in_channels;
    std::uint16_t out_channels;
  };
  const Row rows[] = {{44100, 1, 2}, {44100, 2, 2}, {32000, 1, 2}, {96000, 2, 2}, {22050, 2, 1}, {88200, 1, 1}};
  constexpr double kFrequency = 5000.0;
  const std::size_t renders[] = {96, 1, 441, 7, 1024, 240, 13, 480, 2, 1000};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.rate) + " Hz, " + std::to_string(r.in_channels) + " to " +
                 std::to_string(r.out_channels) + " channels");
    auto read = std::make_shared<std::uint64_t>(0);
    Mixer mixer(r.out_channels, 48000);
    mixer.add(std::make_unique<CountingSine>(kFrequency, r.rate, r.in_channels, read));
    std::vector<float> heard;
    const double ratio = r.rate / 48000.0;
    for (std::size_t i = 0; heard.size() < 48000u * r.out_channels; ++i) {
      const std::size_t frames = renders[i % std::size(renders)];
      std::vector<float> out(frames * r.out_channels);
      mixer.render(out.data(), frames);
      heard.insert(heard.end(), out.begin(), out.end());
      const double played = static_cast<double>(heard.size() / r.out_channels) * ratio;
      ASSERT_GE(static_cast<double>(*read), played - ratio) << "render " << i;
      ASSERT_LE(static_cast<double>(*read), played + r.rate / 1000.0) << "render " << i;
    }
    const std::size_t frames = heard.size() / r.out_channels;
    for (std::uint16_t c = 0; c < r.out_channels; ++c) {
      // From the first millisecond on (the resampler's filter starts on the sine's edge).
      const auto fit = fit_sine(heard, r.out_channels, c, kFrequency, 48000.0, 48, frames - 48);
      EXPECT_NEAR(fit.amplitude, 0.5, 0.002) << "channel " << c;
      EXPECT_LT(fit.worst, 0.001) << "channel " << c;
    }
  }
}

// A source that ends: what the resampler still holds is played, the length follows the ratio of the rates, and
// the converter then ends.
TEST(AudioMixer, ResampledSourceKeepsItsLengthAndEnds) {
  const std::uint32_t rates[] = {44100, 32000, 96000, 11025};
  for (const auto rate : rates) {
    std::vector<float> samples(2 * rate);  // 1 s of stereo
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i / 2) / rate));
    Converter c(std::make_unique<BufferSource>(std::move(samples), 2, rate), 2, 48000, Resampling::Filtered);
    EXPECT_TRUE(c.filtered()) << rate;
    std::vector<float> out(2 * 1024);
    std::size_t total = 0;
    for (std::size_t frames = 1;; frames = frames % 997 + 13) {
      const auto n = c.read(out.data(), frames);
      total += n;
      if (n < frames) break;
    }
    EXPECT_TRUE(c.ended()) << rate;
    EXPECT_NEAR(static_cast<double>(total), 48000.0, 2.0) << rate;
    EXPECT_EQ(c.read(out.data(), 10), 0u) << rate;
  }
}

TEST(AudioMixer, SinksSumWithVolumesStopAndEnd) {
  Mixer m(1, 48000);
  auto a = m.new_sink();
  a->set_volume(0.5f);
  a->append(std::make_unique<BufferSource>(std::vector<float>(10, 0.8f), 1, 48000));
  auto b = m.new_sink();
  b->set_volume(2.0f);
  b->append(std::make_unique<BufferSource>(std::vector<float>(4, 0.2f), 1, 48000));
  b->append(std::make_unique<BufferSource>(std::vector<float>(2, -0.2f), 1, 48000));  // after the first
  EXPECT_FALSE(a->empty());
  float out[12];
  m.render(out, 12);
  EXPECT_FLOAT_EQ(out[0], 0.8f);   // 0.4 + 0.4 (within the limiter's ceiling)
  EXPECT_FLOAT_EQ(out[4], 0.0f);   // 0.4 - 0.4
  EXPECT_FLOAT_EQ(out[6], 0.4f);   // a alone
  EXPECT_FLOAT_EQ(out[10], 0.0f);  // both ended
  EXPECT_TRUE(a->empty());
  EXPECT_TRUE(b->empty());
  a->wait_until_end();  // returns at once

  auto c = m.new_sink();
  c->append(std::make_unique<BufferSource>(std::vector<float>(100, 0.8f), 1, 48000));
  m.render(out, 2);
  EXPECT_FLOAT_EQ(out[0], 0.8f);
  c->stop();
  m.render(out, 2);
  EXPECT_FLOAT_EQ(out[0], 0.0f);
  c->wait_until_end();  // a stopped sink does not wait
  c.reset();
  a.reset();
  b.reset();
  m.render(out, 1);
  EXPECT_EQ(m.voice_count(), 0u);  // released sinks leave the mixer

  auto sine = SineSource(660.0f, 48000, std::chrono::milliseconds(350));
  auto samples = drain(sine);
  EXPECT_EQ(samples.size(), 16800u);
  EXPECT_NEAR(peak(samples), 1.0f, 0.001f);
}

TEST(AudioMixer, WaitEndsWhenTheOutputFailsOrStopsPulling) {
  Mixer failed(2, 48000);
  auto s = failed.new_sink();
  s->append(std::make_unique<SineSource>(660.0f, 48000, std::chrono::milliseconds(350)));
  std::vector<std::string> told;
  failed.on_failure([&](const std::string& text) { told.push_back("first: " + text); });
  failed.on_failure([&](const std::string& text) { told.push_back("second: " + text); });  // replaces the first
  failed.mark_failed("Entity killed");
  failed.mark_failed("Bad state");  // a second report of the same failure is not told again
  s->wait_until_end();  // would never end otherwise: nobody renders
  EXPECT_TRUE(s->empty());  // nothing will ever play there
  EXPECT_EQ(told, std::vector<std::string>{"second: Entity killed"});
  EXPECT_EQ(failed.failure_reason(), "Entity killed");
  // A listener set after the failure is told at once; a removed one never.
  failed.on_failure([&](const std::string& text) { told.push_back("late: " + text); });
  EXPECT_EQ(told.back(), "late: Entity killed");
  Mixer quiet(2, 48000);
  quiet.on_failure([&](const std::string& text) { told.push_back("removed: " + text); });
  quiet.on_failure({});
  quiet.mark_failed("Entity killed");
  EXPECT_EQ(told.size(), 2u);
  EXPECT_TRUE(quiet.failed());

  Mixer stalled(2, 48000);
  auto t = stalled.new_sink();
  t->append(std::make_unique<SineSource>(660.0f, 48000, std::chrono::milliseconds(350)));
  t->wait_until_end(std::chrono::milliseconds(50));
  EXPECT_FALSE(t->empty());
}

TEST(AudioMixer, LimiterKeepsTheSumWithinFullScaleAndLeavesAQuietMixAlone) {
  auto sine = [](float amplitude, double frequency, std::size_t frames) {
    std::vector<float> s(frames);
    for (std::size_t i = 0; i < frames; ++i)
      s[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / 48000.0));
    return s;
  };
  struct Row {
    float a, b;  // amplitudes of two sines played together
    bool limited;
  };
  // Quiet enough: the sum stays within -1 dBFS (0.891); louder: held there, full scale never reached.
  const Row rows[] = {{0.4f, 0.45f, false}, {0.3f, 0.5f, false}, {0.45f, 0.5f, true}, {0.5f, 0.9f, true},
                      {1.0f, 1.0f, true}};
  for (const auto& r : rows) {
    const std::size_t frames = 48000;
    auto a = sine(r.a, 440.0, frames), b = sine(r.b, 1000.0, frames);
    Mixer m(2, 48000);
    auto sa = m.new_sink(), sb = m.new_sink();
    sa->append(std::make_unique<BufferSource>(a, 1, 48000));
    sb->append(std::make_unique<BufferSource>(b, 1, 48000));
    std::vector<float> out(frames * 2);
    for (std::size_t f = 0; f < frames; f += 480) m.render(out.data() + f * 2, 480);
    std::size_t changed = 0, at_full_scale = 0;
    for (std::size_t f = 0; f < frames; ++f) {
      const float sum = a[f] + b[f];
      if (out[f * 2] != sum) ++changed;
      if (std::fabs(out[f * 2]) >= 1.0f) ++at_full_scale;
    }
    EXPECT_LE(peak(out), PeakLimiter::kCeiling + 1e-6f) << r.a << "+" << r.b;
    EXPECT_EQ(at_full_scale, 0u) << r.a << "+" << r.b;
    if (!r.limited) {
      EXPECT_EQ(changed, 0u) << r.a << "+" << r.b;
      continue;
    }
    EXPECT_GT(changed, 0u);
    EXPECT_LE(peak(out), PeakLimiter::kCeiling + 1e-6f);
    // Not a hard clip: the gain falls and recovers smoothly, so the shape of the sum is kept; only a few
    // samples rising past the ceiling before a new peak sit flat on it.
    std::size_t flat = 0;
    for (std::size_t f = 1; f < frames; ++f)
      if (std::fabs(out[f * 2]) > 0.85f && out[f * 2] == out[(f - 1) * 2]) ++flat;
    EXPECT_LT(flat, frames / 50) << r.a << "+" << r.b;
  }
  // Values that are no number never reach the output nor stick in the gain.
  PeakLimiter limiter(1, 48000);
  float frames[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.5f};
  limiter.process(frames, 3);
  EXPECT_EQ(frames[0], 0.0f);
  EXPECT_EQ(frames[1], 0.0f);
  EXPECT_EQ(frames[2], 0.5f);
  EXPECT_EQ(limiter.gain(), 1.0f);
}

TEST(AudioMixer, ReleasedOutputsSinksCountAsEnded) {
  auto m = std::make_shared<Mixer>(1, 48000);
  auto s = m->new_sink();
  s->append(std::make_unique<BufferSource>(std::vector<float>(100, 0.1f), 1, 48000));
  EXPECT_FALSE(s->empty());
  {
    Output out;
    out.mixer = m;
  }  // released without a frame rendered
  EXPECT_TRUE(s->empty());
}

// ---- Microphone ------------------------------------------------------------------------------------------

TEST(AudioMicrophone, LevelIsThePeakSinceThePreviousReading) {
  auto level = std::make_shared<LevelCell>();
  auto [tx, rx] = sample_channel(1024);
  MicrophoneDataHandler handler(std::move(tx), level);
  auto block = [&](std::vector<float> samples) {
    handler(InputBlock{SampleFormat::F32, samples.data(), samples.size()});
  };
  struct Row {
    std::vector<std::vector<float>> blocks;
    float reading;
  };
  const Row rows[] = {
      {{{0.5f, -0.2f}, {0.1f}, {0.0f}}, 0.5f},  // a loud block followed by quieter ones
      {{{0.1f}, {-0.7f}, {0.3f}}, 0.7f},
      {{}, 0.0f},                               // nothing since the previous reading
      {{{}, {0.25f}}, 0.25f},                   // an empty block changes nothing
      {{{2.0f}}, 1.0f},                         // clamped to full scale
  };
  for (const auto& r : rows) {
    for (const auto& b : r.blocks) block(b);
    EXPECT_FLOAT_EQ(level->exchange(0.0f), r.reading);
    rx.queue().pop(nullptr, rx.queue().size());
  }
}


TEST(AudioMicrophone, SampleConversionAndLevel) {
  const std::int16_t i16[] = {-32768, 32767, 0};
  auto c = convert_block({SampleFormat::I16, i16, 3});
  EXPECT_FLOAT_EQ(c[0], -1.0f);
  EXPECT_NEAR(c[1], 0.999969f, 1e-6);
  EXPECT_FLOAT_EQ(block_level(c), 1.0f);
  const std::uint16_t u16[] = {0, 32768, 65535};
  c = convert_block({SampleFormat::U16, u16, 3});
  EXPECT_FLOAT_EQ(c[0], -1.0f);
  EXPECT_FLOAT_EQ(c[1], 0.0f);
  EXPECT_NEAR(c[2], 0.999969f, 1e-6);
  const float stereo[] = {0.0f, 0.5f, 0.0f, -0.25f};
  EXPECT_FLOAT_EQ(block_level(convert_block({SampleFormat::F32, stereo, 4})), 0.5f);
  const float loud[] = {1.5f};
  c = convert_block({SampleFormat::F32, loud, 1});
  EXPECT_FLOAT_EQ(c[0], 1.5f);  // unchanged; only the level is clamped
  EXPECT_FLOAT_EQ(block_level(c), 1.0f);
  EXPECT_FLOAT_EQ(block_level(convert_block({SampleFormat::F32, nullptr, 0})), 0.0f);
}

// The queue keeps what fits in its room, whatever the size of the blocks, and drops the rest; the source plays
// what waits, silence when nothing does, and never waits itself.
TEST(AudioMicrophone, QueueKeepsWhatFitsAndSourceNeverWaits) {
  auto level = std::make_shared<LevelCell>();
  auto [tx, rx] = sample_channel(8);
  auto active = std::make_shared<std::atomic<bool>>(true);
  MicrophoneDataHandler handler(std::move(tx), level);
  MicrophoneSource source(std::move(rx), active, 48000, 1.5f, 1);

  EXPECT_FLOAT_EQ(*source.next(), 0.0f);  // nothing waiting: silence, still running
  const std::vector<float> block{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  handler(InputBlock{SampleFormat::F32, block.data(), block.size()});
  const float loud[] = {0.7f, 0.9f, 0.8f};
  handler(InputBlock{SampleFormat::F32, loud, 3});     // two fit
  EXPECT_FLOAT_EQ(level->load(), 0.9f);                 // the level counts every sample, kept or not
  for (int i = 1; i <= 6; ++i) EXPECT_NEAR(*source.next(), 0.1f * static_cast<float>(i) * 1.5f, 1e-6) << i;
  EXPECT_NEAR(*source.next(), 0.7f * 1.5f, 1e-6);
  EXPECT_NEAR(*source.next(), 0.9f * 1.5f, 1e-6);
  EXPECT_FLOAT_EQ(*source.next(), 0.0f);  // 0.8 found no room

  handler(InputBlock{SampleFormat::F32, nullptr, 0});  // an empty block adds nothing
  EXPECT_FLOAT_EQ(level->load(), 0.9f);                // the peak since the last reading stays
  EXPECT_FLOAT_EQ(*source.next(), 0.0f);

  const float over[] = {1.5f};
  handler(InputBlock{SampleFormat::F32, over, 1});
  EXPECT_FLOAT_EQ(*source.next(), 2.25f);  // reaches the mixer as 1.5 x gain

  handler(InputBlock{SampleFormat::F32, over, 1});
  active->store(false);
  EXPECT_FALSE(source.next().has_value());  // stopped: a waiting sample is never played
}

TEST(AudioMicrophone, SourceEndsWhenCaptureIsGone) {
  auto [tx, rx] = sample_channel(64, 2);
  MicrophoneSource source(std::move(rx), std::make_shared<std::atomic<bool>>(true), 48000, 1.0f, 2);
  {
    MicrophoneDataHandler handler(std::move(tx), std::make_shared<LevelCell>());
    const float s[] = {0.5f, 0.25f, 0.125f};
    handler(InputBlock{SampleFormat::F32, s, 3});
  }
  float out[8];
  EXPECT_EQ(source.read(out, 4), 1u);  // the whole frame, then the closed queue ends the source
  EXPECT_FLOAT_EQ(out[1], 0.25f);
}

// The output pulls 2 ms at a time while the capture delivers 5 ms blocks at the same pace: each render takes only
// the captured frames it plays, so the microphone reaches the mix as one unbroken run (a render that read ahead
// of the capture would find the queue short and fill the rest with silence, and stay that much late).
TEST(AudioMicrophone, CapturedBlocksReachTheMixWithoutGaps) {
  constexpr std::size_t kBlock = 240, kRender = 96, kBlocks = 10;
  auto [tx, rx] = sample_channel(48000, 2);
  MicrophoneDataHandler handler(std::move(tx), std::make_shared<LevelCell>());
  Mixer mixer(2, 48000);
  mixer.add(std::make_unique<MicrophoneSource>(std::move(rx), std::make_shared<std::atomic<bool>>(true), 48000,
                                               1.0f, 2));
  auto sample = [](std::size_t i) { return 0.01f + 0.0005f * static_cast<float>(i % 1000); };
  std::vector<float> heard;
  std::size_t captured = 0;
  // Capture at 0, 5, 10… ms; render at 1, 3, 5… ms (in half milliseconds below).
  for (int t = 0; captured < kBlocks * kBlock * 2 || heard.size() < captured; ++t) {
    if (t % 10 == 0 && captured < kBlocks * kBlock * 2) {
      std::vector<float> block(kBlock * 2);
      for (auto& v : block) v = sample(captured++);
      handler(InputBlock{SampleFormat::F32, block.data(), block.size()});
    }
    if (t % 4 == 2) {
      std::vector<float> out(kRender * 2);
      mixer.render(out.data(), kRender);
      heard.insert(heard.end(), out.begin(), out.end());
    }
  }
  ASSERT_GE(heard.size(), captured);
  for (std::size_t i = 0; i < captured; ++i) ASSERT_FLOAT_EQ(heard[i], sample(i)) << "sample " << i;
}

// A 44.1 kHz microphone on a 48 kHz output: 5 ms capture blocks (220 or 221 frames), each 1.5 ms before the
// render that needs its first frame, and 2 ms renders at the same pace. Each render takes only what it plays
// (plus the resampler's look-ahead, well under those 1.5 ms), so it never finds the queue short: the microphone
// is one unbroken sine of its pitch and level (a render that read ahead would play silence in its place).
TEST(AudioMicrophone, ResampledBlocksReachTheMixWithoutGaps) {
  constexpr std::uint32_t kRate = 44100;
  constexpr double kFrequency = 1000.0;
  auto [tx, rx] = sample_channel(44100);
  MicrophoneDataHandler handler(std::move(tx), std::make_shared<LevelCell>());
  Mixer mixer(2, 48000);
  mixer.add(std::make_unique<MicrophoneSource>(std::move(rx), std::make_shared<std::atomic<bool>>(true), kRate,
                                               1.0f, 1));
  std::size_t captured = 0, blocks = 0;
  auto capture = [&] {
    const std::size_t end = ++blocks * kRate / 200;
    std::vector<float> block;
    for (; captured < end; ++captured)
      block.push_back(static_cast<float>(0.5 * std::sin(2.0 * M_PI * kFrequency * captured / kRate)));
    handler(InputBlock{SampleFormat::F32, block.data(), block.size()});
  };
  std::vector<float> heard;
  // Half milliseconds: captures at -1.5, 3.5, 8.5… ms, renders at 1, 3, 5… ms, for one second.
  capture();
  for (int t = 0; t < 2000; ++t) {
    if (t % 10 == 7) capture();
    if (t % 4 == 2) {
      std::vector<float> out(96 * 2);
      mixer.render(out.data(), 96);
      heard.insert(heard.end(), out.begin(), out.end());
    }
  }
  ASSERT_EQ(heard.size(), 48000u * 2);
  for (std::size_t c = 0; c < 2; ++c) {
    const auto fit = fit_sine(heard, 2, c, kFrequency, 48000.0, 48, 48000 - 48);
    EXPECT_NEAR(fit.amplitude, 0.5, 0.002) << "channel " << c;
    EXPECT_LT(fit.worst, 0.001) << "channel " << c;
  }
}

// A capture that stalls for 15 ms, then delivers the late blocks at once: the renders meanwhile play silence, and
// the microphone would stay 15 ms late from then on. Within six seconds the rate has made up the surplus: the delay
// between capture and mix comes back to what the two paces need (at most a block, less a render) plus the slack.
// Before the stall it is never more than that either (the source takes its slack once, at the start).
TEST(AudioMicrophone, DelayLeftByALateBlockIsWonBack) {
  constexpr std::size_t kBlock = 240, kRender = 96;
  auto [tx, rx] = sample_channel(48000, 2);
  MicrophoneDataHandler handler(std::move(tx), std::make_shared<LevelCell>());
  Mixer mixer(2, 48000);
  mixer.add(std::make_unique<MicrophoneSource>(std::move(rx), std::make_shared<std::atomic<bool>>(true), 48000,
                                               1.0f, 2));
  // Every sample tells its place in the capture.
  auto sample = [](std::size_t i) { return 0.01f + 1e-6f * static_cast<float>(i); };
  std::size_t captured = 0;
  std::vector<std::vector<float>> held;
  std::size_t worst_delay_before = 0, worst_delay_after = 0;
  for (int t = 0; t < 14000; ++t) {  // half milliseconds: 7 s
    if (t % 10 == 0) {
      std::vector<float> block(kBlock * 2);
      for (auto& v : block) v = sample(captured++);
      held.push_back(std::move(block));
      if (t < 400 || t >= 430) {  // the capture stalls from 200 to 215 ms
        for (auto& b : held) handler(InputBlock{SampleFormat::F32, b.data(), b.size()});
        held.clear();
      }
    }
    if (t % 4 == 2) {
      std::vector<float> out(kRender * 2);
      mixer.render(out.data(), kRender);
      const float last = out[out.size() - 2];
      if (last == 0.0f) continue;
      const auto heard = static_cast<std::size_t>(std::lround((last - 0.01f) * 1e6f)) + 2;
      const std::size_t delay = (captured - heard) / 2;  // frames captured and not yet heard
      if (t < 400) worst_delay_before = std::max(worst_delay_before, delay);
      if (t >= 12000) worst_delay_after = std::max(worst_delay_after, delay);
    }
  }
  EXPECT_LE(worst_delay_before, kBlock + 48000 * MicrophoneSource::kSlackMs / 1000);
  EXPECT_LE(worst_delay_after, kBlock + 48000 * MicrophoneSource::kSlackMs / 1000);
  EXPECT_GT(worst_delay_after, 0u);
}

// A source of fixed latency delivers two seconds at once (in pieces of a third of a second, all within a
// millisecond), and a delivery can come late on a busy machine: every sample captured reaches the mix, in order and
// without a gap, once the first one is heard; the queue is sized as the bridge sizes it. Renders take 10 ms.
TEST(AudioMicrophone, LargeBlocksReachTheMixWhole) {
  constexpr std::size_t kRate = 48000, kBlock = 2 * kRate, kPiece = kRate / 3, kRender = 480;
  auto [tx, rx] = sample_channel(std::max<std::size_t>(kRate * kQueueLeastMs / 1000, 3 * kBlock), 1);
  MicrophoneDataHandler handler(std::move(tx), std::make_shared<LevelCell>());
  Mixer mixer(2, kRate);
  mixer.add(std::make_unique<MicrophoneSource>(std::move(rx), std::make_shared<std::atomic<bool>>(true), kRate,
                                               1.0f, 1, kBlock));
  auto sample = [](std::size_t i) { return 0.01f + 1e-7f * static_cast<float>(i); };  // tells its place
  std::size_t captured = 0;
  std::vector<float> heard;
  // Deliveries at 0, 2, 4… s; the one at 6 s comes 150 ms late, the one at 10 s 40 ms late.
  auto due = [](std::size_t k) { return k * 200 + (k == 3 ? 15 : 0) + (k == 5 ? 4 : 0); };  // in 10 ms steps
  std::size_t next = 0;
  for (std::size_t t = 0; t < 1400; ++t) {  // 14 s of 10 ms renders
    while (due(next) <= t) {
      std::vector<float> block(kBlock);
      for (auto& v : block) v = sample(captured++);
      for (std::size_t at = 0; at < kBlock; at += kPiece)
        handler(InputBlock{SampleFormat::F32, block.data() + at, std::min(kPiece, kBlock - at)});
      ++next;
    }
    std::vector<float> out(kRender * 2);
    mixer.render(out.data(), kRender);
    for (std::size_t f = 0; f < kRender; ++f) heard.push_back(out[f * 2]);
  }
  auto first = std::find_if(heard.begin(), heard.end(), [](float v) { return v != 0.0f; });
  ASSERT_NE(first, heard.end());
  const std::size_t start = static_cast<std::size_t>(first - heard.begin());
  EXPECT_LE(start, kRate * 3 / 4) << "the microphone waits far longer than its slack";
  std::size_t expected = 0;
  for (std::size_t i = start; i < heard.size(); ++i, ++expected)
    ASSERT_FLOAT_EQ(heard[i], sample(expected)) << "frame " << i << " (" << (i - start) * 1000 / kRate << " ms in)";
}

// An output that follows the capture, against a simulated server: the server plays 48,000 frames a second from a
// queue it keeps at `queue` frames, asking for more each time `request` frames have gone; the output writes what
// it is asked for, as far as the microphone has been captured (Mixer::ready_frames), when the server asks and each
// time the microphone delivers. The microphone delivers `block` frames of a 440 Hz sine at a time on its own clock
// (`drift` in millionths), each delivery late by up to `jitter_us` now and then. Answers the voice as the server
// played it, how often the server found its queue empty, and the shortest and longest queue after the first
// seconds.
struct FollowRun {
  std::vector<float> played;
  std::size_t empty = 0;
  std::size_t least_queue = SIZE_MAX, most_queue = 0;
  double ratio = 1.0;
};
FollowRun follow_capture(double seconds, double drift, std::size_t block, long jitter_us = 0) {
  constexpr double kRate = 48000.0;
  constexpr std::size_t kQueue = 480, kRequest = 96;
  auto [tx, rx] = sample_channel(48000, 1);
  MicrophoneDataHandler handler(std::move(tx), std::make_shared<LevelCell>());
  Mixer mixer(1, 48000);
  auto mic = std::make_unique<MicrophoneSource>(std::move(rx), std::make_shared<std::atomic<bool>>(true), 48000,
                                                std::make_shared<const std::atomic<float>>(1.0f), 1, block,
                                                mixer.live_cell());
  const MicrophoneSource* source = mic.get();
  mixer.add(std::move(mic));
  FollowRun run;
  std::size_t queue = 0, captured = 0, played_at_start = 0;
  bool playing = false;  // the server plays once its queue is full (and again after it ran empty)
  std::vector<float> out;
  auto write = [&] {
    const std::size_t wanted = kQueue - std::min(queue, kQueue);
    const std::size_t allowed = std::min(wanted, mixer.ready_frames());
    mixer.set_wanted(wanted - allowed);
    if (allowed > 0) {
      out.resize(allowed);
      mixer.render(out.data(), allowed);
      queue += allowed;
    }
    mixer.note_live_balance();
    if (allowed == 0) return;
    run.played.insert(run.played.end(), out.begin(), out.end());
    if (queue >= kQueue) playing = true;
  };
  std::uint64_t lcg = 12345;
  auto late = [&] {
    lcg = lcg * 6364136223846793005ull + 1442695040888963407ull;
    return jitter_us && (lcg >> 60) == 0 ? static_cast<long>((lcg >> 20) % static_cast<std::uint64_t>(jitter_us)) : 0L;
  };
  const double period_us = static_cast<double>(block) / kRate / (1.0 + drift * 1e-6) * 1e6;
  double next_capture_us = 0, consumed = 0;
  long capture_late_us = 0;
  std::size_t since_request = 0;
  const auto end_us = static_cast<long>(seconds * 1e6);
  for (long t = 0; t < end_us; t += 125) {
    if (static_cast<double>(t) >= next_capture_us + static_cast<double>(capture_late_us)) {
      std::vector<float> samples(block);
      for (auto& v : samples) v = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(captured++) / kRate));
      handler(InputBlock{SampleFormat::F32, samples.data(), samples.size()});
      write();
      next_capture_us += period_us;
      capture_late_us = late();
    }
    if (!playing) continue;
    consumed += kRate * 125e-6;
    const auto n = static_cast<std::size_t>(consumed);
    consumed -= static_cast<double>(n);
    if (n > queue) {
      ++run.empty;
      playing = false;
      queue = 0;
    } else {
      queue -= n;
    }
    since_request += n;
    if (since_request >= kRequest) {
      since_request = 0;
      write();
    }
    if (t > 5'000'000 && played_at_start == 0) played_at_start = run.played.size();
    if (t > 5'000'000) {
      run.least_queue = std::min(run.least_queue, queue);
      run.most_queue = std::max(run.most_queue, queue);
    }
  }
  run.ratio = source->ratio();
  return run;
}

// A microphone on a clock 0.1 % fast or slow, delivering 5 ms blocks (now and then up to 3 ms late), carried by an
// output that follows the capture for two minutes: the voice the server plays is one unbroken sine (nothing dropped
// or repeated, no cut), the server never finds its queue empty once it plays, and the queue stays where it began
// (less a block, a request and the lateness): the source is read at the microphone's rate, not the output's.
TEST(AudioMicrophone, AMicrophoneOnItsOwnClockIsFollowedWithoutABreak) {
  struct Row {
    double drift;
    long jitter_us;
  };
  for (const Row r : {Row{0, 0}, Row{1000, 0}, Row{-1000, 0}, Row{1000, 3000}, Row{-1000, 3000}}) {
    const auto run = follow_capture(120, r.drift, 240, r.jitter_us);
    const auto breaks = qbtest::count_voice_breaks(run.played, 24000, run.played.size());
    EXPECT_EQ(breaks.breaks, 0u) << "drift " << r.drift << ", jitter " << r.jitter_us << ": " << breaks.describe();
    EXPECT_EQ(run.empty, 0u) << "drift " << r.drift << ", jitter " << r.jitter_us;
    const std::size_t late = static_cast<std::size_t>(r.jitter_us) * 48 / 1000;
    EXPECT_GE(run.least_queue + 240 + 96 + late, 480u) << "drift " << r.drift << ", jitter " << r.jitter_us;
    EXPECT_NEAR(run.ratio, 1.0 + r.drift * 1e-6, 2e-4) << "drift " << r.drift << ", jitter " << r.jitter_us;
  }
}

TEST(AudioMicrophone, LoopGuard) {
  struct Row {
    const char* mic;
    std::optional<std::string> monitor_of;
    const char* virtual_id;
    bool loop;
  };
  const Row rows[] = {
      {"CABLE Output", std::nullopt, "output:cable output", true},
      {"Cable", std::nullopt, "output:output:Cable", true},
      {"Cable ", std::nullopt, "output:Cable", false},
      {"Câble", std::nullopt, "output:CÂBLE", false},  // only ASCII letters ignore case
      {"Cable", std::nullopt, "Cable", true},
      {"Monitor of Cable", std::string("Cable"), "output:Cable", true},
      {"Monitor of Headset", std::string("Headset"), "output:Cable", false},
      {"Mic", std::nullopt, "", false},
  };
  for (const auto& r : rows) EXPECT_EQ(is_loop(r.mic, r.monitor_of, r.virtual_id), r.loop) << r.mic;
}

// What the loop guard reads from the module that re-mapped a source (PipeWire's server sets no master property).
TEST(AudioMicrophone, ModuleArgumentOfARemappedSource) {
  struct Row {
    const char* arguments;
    const char* key;
    std::optional<std::string> value;
  };
  const Row rows[] = {
      {"source_name=m master=virtual_cable.monitor", "master", "virtual_cable.monitor"},
      {"master='my cable.monitor' source_name=m", "master", "my cable.monitor"},
      {"source_properties=\"device.description='a b'\" master=\"x\\\"y.monitor\"", "master", "x\"y.monitor"},
      {"  master=a   master=b", "master", "a"},
      {"remaster=a.monitor", "master", std::nullopt},
      {"master", "master", std::nullopt},
      {"master=", "master", ""},
      {"", "master", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(module_argument(r.arguments, r.key), r.value) << r.arguments;
}

TEST(AudioChannel, ClosesWhenSendersAreGoneAndRefusesWithoutReceiver) {
  auto [tx, rx] = channel<int>();
  auto tx2 = tx;
  EXPECT_TRUE(tx.send(1));
  tx.reset();
  EXPECT_EQ(*rx.recv(), 1);
  EXPECT_FALSE(rx.closed());
  tx2.reset();
  EXPECT_FALSE(rx.recv().has_value());

  auto [tx3, rx3] = channel<int>(1);
  EXPECT_TRUE(tx3.send(1));
  EXPECT_FALSE(tx3.send(2));  // room for one
  rx3.reset();
  EXPECT_FALSE(tx3.send(3));
}

// ---- Decoder ---------------------------------------------------------------------------------------------

TEST(AudioDecoder, DecodesEveryFormatWithItsDuration) {
  struct Row {
    const char* file;
    bool has_duration;
  };
  const Row rows[] = {{"tone.wav", true}, {"tone.mp3", true}, {"tone.m4a", true},
                      {"tone.ogg", true}, {"tone.flac", true}, {"tone.aac", false}};
  for (const auto& r : rows) {
    auto file = open_for_reading(fixture(r.file));
    ASSERT_TRUE(file.ok()) << file.error();
    auto d = make_decoder(std::move(file).value());
    ASSERT_TRUE(d.ok()) << r.file << ": " << d.error();
    EXPECT_EQ((*d)->channels(), 1) << r.file;
    EXPECT_EQ((*d)->sample_rate(), 44100u) << r.file;
    auto duration = (*d)->total_duration();
    EXPECT_EQ(duration.has_value(), r.has_duration) << r.file;
    if (duration) {
      EXPECT_NEAR(static_cast<double>(duration->count()) / 1e9, 0.6, 0.05) << r.file;
    }
    auto samples = drain(**d);
    EXPECT_NEAR(static_cast<double>(samples.size()) / 44100.0, 0.6, 0.08) << r.file;
    EXPECT_NEAR(20 * std::log10(middle_rms(samples) / (0.5f / std::sqrt(2.0f))), 0.0, 0.5) << r.file;
  }
}

// Whether a library whose file name starts with `prefix` is mapped into this process.
bool library_mapped(const std::string& prefix) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.rfind('/');
    if (slash != std::string::npos && line.compare(slash + 1, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

// FFmpeg's libraries stay out of the process until a file is decoded (each test runs in a process of its own).
TEST(AudioDecoder, FfmpegIsLoadedWithTheFirstDecode) {
  const char* libraries[] = {"libavformat.so", "libavcodec.so", "libswresample.so", "libavutil.so"};
  for (const char* lib : libraries) EXPECT_FALSE(library_mapped(lib)) << lib << " mapped before any decode";
  auto file = open_for_reading(fixture("tone.wav"));
  ASSERT_TRUE(file.ok()) << file.error();
  auto d = make_decoder(std::move(file).value());
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_GT(drain(**d).size(), 0u);
  for (const char* lib : libraries) EXPECT_TRUE(library_mapped(lib)) << lib << " not mapped after a decode";
}

TEST(AudioDecoder, SamplesAreFiniteAndWithinFullScale) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Row {
    const char* name;
    float value;
    float decoded;
  };
  const Row rows[] = {{"nan", kNaN, 0.0f},     {"inf", kInf, 0.0f},       {"minus-inf", -kInf, 0.0f},
                      {"huge", 1000.0f, 1.0f}, {"minus-huge", -1e30f, -1.0f}, {"quiet", 0.25f, 0.25f}};
  qbtest::TempDir dir;
  for (const auto& r : rows) {
    const auto path = (dir.path() / (std::string(r.name) + ".wav")).string();
    qbtest::write_float_wav(path, std::vector<float>(4800, r.value));
    auto file = open_for_reading(path);
    ASSERT_TRUE(file.ok());
    auto d = make_decoder(std::move(file).value());
    ASSERT_TRUE(d.ok()) << r.name << ": " << d.error();
    auto samples = drain(**d);
    ASSERT_EQ(samples.size(), 4800u) << r.name;
    for (float x : samples) ASSERT_EQ(x, r.decoded) << r.name;
  }
}

// A valid first frame followed by hundreds of megabytes without another one: opening reads a bounded prefix
// (seen on the file's offset, shared with a duplicate of its descriptor), then refuses or starts; playing it to
// its end reads a bounded amount too.
TEST(AudioDecoder, OpeningReadsABoundedPrefix) {
  qbtest::TempDir dir;
  const auto path = (dir.path() / "frame-then-zeros.mp3").string();
  {
    std::ifstream in(fixture("tone.mp3"), std::ios::binary);
    std::vector<char> head(2048);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream out(path, std::ios::binary);
    out.write(head.data(), in.gcount());
  }
  ASSERT_EQ(truncate(path.c_str(), 300LL * 1024 * 1024), 0);  // sparse: zeros that take no disk space
  auto file = open_for_reading(path);
  ASSERT_TRUE(file.ok());
  const int watch = dup(file->fd());
  ASSERT_GE(watch, 0);
  constexpr off_t kOpenBound = 8 * 1024 * 1024 + 64 * 1024;  // the bound before the first block, plus a buffer
  auto d = make_decoder(std::move(file).value());
  const off_t after_open = lseek(watch, 0, SEEK_CUR);
  EXPECT_LE(after_open, kOpenBound);
  if (d.ok()) {
    drain(**d);
    EXPECT_LE(lseek(watch, 0, SEEK_CUR), kOpenBound + 1024 * 1024);
  } else {
    EXPECT_FALSE(d.error().empty());
  }
  close(watch);
}

TEST(AudioDecoder, ErrorTexts) {
  qbtest::TempDir dir;
  const auto empty = (dir.path() / "empty.audio").string();
  std::ofstream(empty).close();
  const auto fifo = (dir.path() / "fifo.audio").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Row {
    std::string path;
    const char* error;
  };
  const Row rows[] = {
      {fifo, "Unrecognized format"},  // never blocks
      {fixture("not-audio.txt"), "Unrecognized format"},
      {fixture("tone.mka"), "Unrecognized format"},  // a container outside the allow-list
      {fixture("video-only.mp4"), "No streams"},
      {empty, "Unrecognized format"},
      {dir.path().string(), "Is a directory"},
  };
  for (const auto& r : rows) {
    auto file = open_for_reading(r.path);
    ASSERT_TRUE(file.ok()) << r.path;
    auto d = make_decoder(std::move(file).value());
    ASSERT_FALSE(d.ok()) << r.path;
    EXPECT_EQ(d.error(), r.error) << r.path;
  }
  EXPECT_EQ(open_for_reading((dir.path() / "missing.audio").string()).error(), "No such file or directory");
}

// The web view makes its own message threads real-time where it can (root, or a real-time priority limit) and,
// under a burst of the page's calls, one can run a long while without blocking. Making a stream's thread
// real-time the direct way must not put a limit on that time: passing it kills the whole process, silently.
// A child process makes one of its threads real-time as the streams do, then another as the web view does, which
// runs for 400 ms of CPU without blocking: the child ends on its own, not killed.
TEST(AudioRealtime, TheDirectWayLeavesOtherRealtimeThreadsTheirTime) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<pid_t> stream_tid{0};
    std::atomic<bool> stop{false};
    std::thread stream([&] {
      stream_tid = current_thread_id();
      while (!stop) ::usleep(1000);
    });
    while (stream_tid == 0) ::usleep(100);
    if (!make_thread_realtime(stream_tid)) ::_exit(77);  // not allowed here (neither root nor RealtimeKit)
    int outcome = 0;
    std::thread busy([&] {
      sched_param p{};
      p.sched_priority = 1;
      if (::sched_setscheduler(0, SCHED_RR, &p) != 0) {
        outcome = 78;
        return;
      }
      timespec start{}, now{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
      volatile std::uint64_t spin = 0;
      do {
        for (int i = 0; i < 100000; ++i) spin = spin + 1;
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
      } while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < 400);
    });
    busy.join();
    stop = true;
    stream.join();
    ::_exit(outcome);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "real-time scheduling is not allowed here";
  ASSERT_FALSE(WIFSIGNALED(status)) << "the process was killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
