#pragma once
// Sources of samples for the mixer: the interface, the sine generator, an in-memory buffer, and the converter
// that adapts a source's channel count and sample rate to an output's.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quillbarrow_lib::audio {

class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint16_t channels() const = 0;
  virtual std::uint32_t sample_rate() const = 0;
  // The whole length when the source can tell it.
  virtual std::optional<std::chrono::nanoseconds> total_duration() const { return std::nullopt; }
  // Writes up to `frames` whole frames (channels() floats each) into `out`; fewer than asked means the source has
  // ended. Called on an output stream's thread: never waits.
  virtual std::size_t read(float* out, std::size_t frames) = 0;
  // A live source (the microphone): how many frames read() can give now before it would run out of what has been
  // captured. Unlimited for any other source.
  virtual std::size_t ready_frames() const { return SIZE_MAX; }
};

// A full-scale sine of `frequency` Hz at `sample_rate` (mono), limited to `duration`.
class SineSource final : public Source {
 public:
  SineSource(float frequency, std::uint32_t sample_rate, std::chrono::milliseconds duration);
  std::uint16_t channels() const override { return 1; }
  std::uint32_t sample_rate() const override { return rate_; }
  std::optional<std::chrono::nanoseconds> total_duration() const override { return duration_; }
  std::size_t read(float* out, std::size_t frames) override;

 private:
  double phase_step_;
  std::uint32_t rate_;
  std::chrono::nanoseconds duration_;
  std::uint64_t total_frames_;
  std::uint64_t position_ = 0;
};

// Interleaved samples held in memory (tests and benchmarks).
class BufferSource final : public Source {
 public:
  BufferSource(std::vector<float> samples, std::uint16_t channels, std::uint32_t rate)
      : samples_(std::move(samples)), channels_(channels), rate_(rate) {}
  std::uint16_t channels() const override { return channels_; }
  std::uint32_t sample_rate() const override { return rate_; }
  std::optional<std::chrono::nanoseconds> total_duration() const override;
  std::size_t read(float* out, std::size_t frames) override;

 private:
  std::vector<float> samples_;
  std::uint16_t channels_;
  std::uint32_t rate_;
  std::size_t position_ = 0;  // in samples
};

class Resampler;

// How a converter changes the rate: by linear interpolation, or with libswresample's filter (its FFmpeg
// libraries are loaded when the first such converter is made; when they cannot be, linear interpolation is
// used instead and the reason logged).
enum class Resampling { Linear, Filtered };

// Adapts a source to `channels` and `rate`: channels are mapped (mono is copied to every channel, several to
// mono are averaged, otherwise channel i takes source channel i, repeating the last ones), the rate is changed
// as `resampling` says when it differs. The source is read just in time: a request reads only the source frames
// its own output needs (a live source is thus never read ahead). All buffers are made here; none while reading
// by linear interpolation (libswresample sizes its own on its first conversions).
class Converter {
 public:
  Converter(std::unique_ptr<Source> source, std::uint16_t channels, std::uint32_t rate,
            Resampling resampling = Resampling::Linear);
  ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  std::uint16_t channels() const { return out_channels_; }
  // Same contract as Source::read, in the output's format.
  std::size_t read(float* out, std::size_t frames);
  // The source's ready_frames() in output frames (a little short rather than over).
  std::size_t ready_frames() const;
  bool ended() const { return ended_; }
  // The rate is changed with libswresample.
  bool filtered() const { return resampler_ != nullptr; }

 private:
  bool next_input_frame(float* frame);  // one frame mapped to the output's channels
  void map_channels(const float* in, float* out) const;
  std::size_t read_filtered(float* out, std::size_t frames);

  std::unique_ptr<Source> source_;
  std::uint16_t in_channels_;
  std::uint16_t out_channels_;
  bool same_rate_;
  double step_;
  double frac_ = 0.0;
  bool primed_ = false;
  bool ended_ = false;
  std::vector<float> in_block_;
  std::size_t in_frames_ = 0;
  std::size_t in_pos_ = 0;
  std::size_t in_wanted_ = 0;  // input frames the request under way still needs
  bool source_done_ = false;
  std::vector<float> prev_;
  std::vector<float> next_;
  // With libswresample: the resampled frames (at the source's channel count) and the delay's units, in 1/lcm
  // of the two rates seconds: one input frame, one output frame, and the resampler's look-ahead (learned: the
  // largest delay at which it could output nothing more).
  std::unique_ptr<Resampler> resampler_;
  std::vector<float> resampled_;
  std::int64_t delay_base_ = 1;
  std::int64_t in_unit_ = 1;
  std::int64_t out_unit_ = 1;
  std::int64_t lookahead_ = 0;
  bool flushed_ = false;
};

}  // namespace quillbarrow_lib::audio
