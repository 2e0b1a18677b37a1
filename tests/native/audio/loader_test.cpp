// FFmpeg's loader when libswresample cannot be used: these tests run with a libswresample that lacks its
// functions found first (LD_LIBRARY_PATH, see CMakeLists.txt).
#include <gtest/gtest.h>

#include <cmath>

#include "audio/decoder.hpp"
#include "audio/mixer.hpp"

using namespace quillbarrow_lib::audio;

// The microphone keeps working, resampled by linear interpolation; decoding a sound fails with the loader's text.
TEST(AudioLoader, WithoutLibswresampleTheMicrophoneIsResampledLinearlyAndSoundsFailClearly) {
  std::vector<float> samples(44100);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 44100.0));
  Converter converter(std::make_unique<BufferSource>(samples, 1, 44100), 2, 48000, Resampling::Filtered);
  EXPECT_FALSE(converter.filtered());

  Mixer mixer(2, 48000);
  mixer.add(std::make_unique<BufferSource>(std::move(samples), 1, 44100));
  std::vector<float> out(2 * 480);
  std::size_t frames = 0;
  float peak = 0.0f;
  for (; frames < 48000 + 480 && mixer.voice_count() > 0; frames += 480) {
    mixer.render(out.data(), 480);
    for (float x : out) peak = std::max(peak, std::fabs(x));
  }
  EXPECT_NEAR(peak, 0.5f, 0.01f);
  EXPECT_NEAR(static_cast<double>(frames), 48000.0, 480.0);

  auto file = open_for_reading(std::string(QB_SOURCE_DIR) + "/tests/fixtures/audio/tone.wav");
  ASSERT_TRUE(file.ok()) << file.error();
  auto decoder = make_decoder(std::move(file).value());
  ASSERT_FALSE(decoder.ok());
  EXPECT_EQ(decoder.error(), "cannot load FFmpeg: swr_alloc_set_opts2 is missing");
}
