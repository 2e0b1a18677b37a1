#pragma once
// FFmpeg's libraries, loaded with dlopen when first needed rather than with the executable, and the resampler
// over libswresample that the microphone path uses.
//
// Two stages: libavutil and libswresample (enough to resample), then libavcodec and libavformat (to decode).
// Each stage is loaded once; its answer is an empty text, or why it cannot be used (the library or the function
// that is missing), and stays the same for the life of the process.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/result.hpp"

struct SwrContext;

namespace quillbarrow_lib::audio {

// libavutil and libswresample.
const std::string& load_ffmpeg_resampler();
// All four libraries (the resampler's first).
const std::string& load_ffmpeg_decoder();

// A libswresample context that changes the rate of interleaved float frames, channels unchanged.
class Resampler {
 public:
  // Loads the libraries if needed; fails with the loader's or libswresample's text.
  static framework::Result<std::unique_ptr<Resampler>> make(std::uint16_t channels, std::uint32_t in_rate,
                                                             std::uint32_t out_rate);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // Takes `in_frames` frames (all of them: what cannot be output yet is held) and writes up to `out_capacity`
  // frames; the count written, negative on an error. A null `in` flushes what is held (the end).
  int convert(const float* in, std::size_t in_frames, float* out, std::size_t out_capacity);
  // The input taken and not yet output, in 1/base seconds (exact for a common multiple of the two rates).
  std::int64_t delay(std::int64_t base) const;

 private:
  explicit Resampler(SwrContext* swr) : swr_(swr) {}
  SwrContext* swr_;
};

}  // namespace quillbarrow_lib::audio
