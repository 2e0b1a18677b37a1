#include "audio/source.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>

#include "audio/ffmpeg.hpp"
#include "framework/log.hpp"

namespace quillbarrow_lib::audio {

namespace {
constexpr std::size_t kInputBlockFrames = 512;
}

SineSource::SineSource(float frequency, std::uint32_t sample_rate, std::chrono::milliseconds duration)
    : phase_step_(2.0 * std::numbers::pi * frequency / sample_rate),
      rate_(sample_rate),
      duration_(duration),
      total_frames_(static_cast<std::uint64_t>(duration.count()) * sample_rate / 1000) {}

std::size_t SineSource::read(float* out, std::size_t frames) {
  std::size_t n = 0;
  for (; n < frames && position_ < total_frames_; ++n, ++position_)
    out[n] = static_cast<float>(std::sin(phase_step_ * static_cast<double>(position_)));
  return n;
}

std::optional<std::chrono::nanoseconds> BufferSource::total_duration() const {
  if (channels_ == 0 || rate_ == 0) return std::nullopt;
  const auto frames = samples_.size() / channels_;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(frames * 1'000'000'000ull / rate_));
}

std::size_t BufferSource::read(float* out, std::size_t frames) {
  const std::size_t available = (samples_.size() - position_) / channels_;
  const std::size_t n = std::min(frames, available);
  std::memcpy(out, samples_.data() + position_, n * channels_ * sizeof(float));
  position_ += n * channels_;
  return n;
}

Converter::Converter(std::unique_ptr<Source> source, std::uint16_t channels, std::uint32_t rate,
                     Resampling resampling)
    : source_(std::move(source)),
      in_channels_(std::max<std::uint16_t>(1, source_->channels())),
      out_channels_(std::max<std::uint16_t>(1, channels)),
      same_rate_(source_->sample_rate() == rate || source_->sample_rate() == 0 || rate == 0),
      step_(same_rate_ ? 1.0 : static_cast<double>(source_->sample_rate()) / rate),
      in_block_(kInputBlockFrames * in_channels_),
      prev_(out_channels_, 0.0f),
      next_(out_channels_, 0.0f) {
  if (same_rate_ || resampling != Resampling::Filtered) return;
  const std::uint32_t in_rate = source_->sample_rate();
  auto resampler = Resampler::make(in_channels_, in_rate, rate);
  if (!resampler) {
    framework::log::get("quillbarrow_lib::audio")
        ->warn("Resampling {} Hz to {} Hz by linear interpolation: {}", in_rate, rate, resampler.error());
    return;
  }
  resampler_ = std::move(resampler).value();
  resampled_.resize(kInputBlockFrames * in_channels_);
  const std::int64_t g = std::gcd<std::int64_t>(in_rate, rate);
  in_unit_ = rate / g;
  out_unit_ = in_rate / g;
  delay_base_ = static_cast<std::int64_t>(in_rate) * in_unit_;
}

Converter::~Converter() = default;

void Converter::map_channels(const float* in, float* out) const {
  if (in_channels_ == out_channels_) {
    std::memcpy(out, in, out_channels_ * sizeof(float));
  } else if (in_channels_ == 1) {
    std::fill(out, out + out_channels_, in[0]);
  } else if (out_channels_ == 1) {
    float sum = 0.0f;
    for (std::uint16_t c = 0; c < in_channels_; ++c) sum += in[c];
    out[0] = sum / static_cast<float>(in_channels_);
  } else {
    for (std::uint16_t c = 0; c < out_channels_; ++c) out[c] = in[std::min<std::uint16_t>(c, in_channels_ - 1)];
  }
}

bool Converter::next_input_frame(float* frame) {
  if (in_pos_ == in_frames_) {
    if (source_done_) return false;
    // No more than the current request still needs: a live source (the microphone) is then read at the moment
    // its samples are played, never ahead of it.
    const std::size_t ask = std::clamp<std::size_t>(in_wanted_, 1, kInputBlockFrames);
    in_frames_ = source_->read(in_block_.data(), ask);
    in_pos_ = 0;
    if (in_frames_ < ask) source_done_ = true;
    if (in_frames_ == 0) return false;
  }
  map_channels(in_block_.data() + in_pos_ * in_channels_, frame);
  ++in_pos_;
  return true;
}

std::size_t Converter::read_filtered(float* out, std::size_t frames) {
  std::size_t n = 0;
  while (n < frames) {
    const std::size_t want = std::min(frames - n, kInputBlockFrames);
    // The resampler outputs a frame once it holds more than its look-ahead beyond it: the source frames that
    // bring it there for the last frame wanted, and not one more. Until the look-ahead is learned (the first
    // request) it is taken short, and the loop asks again for what is still missing.
    std::size_t ask = 0;
    if (!source_done_) {
      const std::int64_t short_of = static_cast<std::int64_t>(want - 1) * out_unit_ + lookahead_ -
                                    resampler_->delay(delay_base_);
      ask = short_of < 0 ? 1 : static_cast<std::size_t>(short_of / in_unit_) + 1;
      ask = std::min(ask, kInputBlockFrames);
    }
    const std::size_t got = ask ? source_->read(in_block_.data(), ask) : 0;
    if (got < ask) source_done_ = true;
    float* resampled = resampled_.data();
    int made = resampler_->convert(in_block_.data(), got, resampled, want);
    if (made >= 0 && static_cast<std::size_t>(made) < want) {
      if (!source_done_) {
        lookahead_ = std::max(lookahead_, resampler_->delay(delay_base_));
      } else if (!flushed_) {
        // The source has ended: what the resampler still holds is the end of the sound.
        flushed_ = true;
        const int rest = resampler_->convert(nullptr, 0, resampled + static_cast<std::size_t>(made) * in_channels_,
                                             want - static_cast<std::size_t>(made));
        made = rest < 0 ? rest : made + rest;
      }
    }
    if (made < 0) {  // libswresample failed (out of memory): the voice ends
      ended_ = true;
      return n;
    }
    for (std::size_t f = 0; f < static_cast<std::size_t>(made); ++f)
      map_channels(resampled + f * in_channels_, out + (n + f) * out_channels_);
    n += static_cast<std::size_t>(made);
    if (source_done_ && static_cast<std::size_t>(made) < want) {
      ended_ = true;
      return n;
    }
  }
  return n;
}

std::size_t Converter::ready_frames() const {
  const std::size_t source = source_->ready_frames();
  if (source == SIZE_MAX) return SIZE_MAX;
  const std::size_t buffered = in_frames_ - in_pos_;
  if (same_rate_) return source + buffered;
  if (resampler_) {
    // Output frames come out of what the resampler holds and the source frames added, less its look-ahead.
    const std::int64_t units = static_cast<std::int64_t>(source) * in_unit_ + resampler_->delay(delay_base_) - lookahead_;
    return units <= 0 ? 0 : static_cast<std::size_t>(units / out_unit_);
  }
  // Linear interpolation holds one frame ahead.
  const double frames = static_cast<double>(source + buffered) / step_ - 1.0;
  return frames <= 0 ? 0 : static_cast<std::size_t>(frames);
}

std::size_t Converter::read(float* out, std::size_t frames) {
  if (ended_) return 0;
  if (resampler_) return read_filtered(out, frames);
  std::size_t n = 0;
  if (same_rate_) {
    for (; n < frames; ++n) {
      if (in_pos_ == in_frames_) in_wanted_ = frames - n;
      if (!next_input_frame(out + n * out_channels_)) {
        ended_ = true;
        break;
      }
    }
    return n;
  }
  // The input frames this request consumes, rounded up, and the one ahead that the interpolation holds.
  in_wanted_ = static_cast<std::size_t>(std::ceil(frac_ + static_cast<double>(frames) * step_)) + 1;
  if (!primed_) {
    primed_ = true;
    if (!next_input_frame(prev_.data())) {
      ended_ = true;
      return 0;
    }
    if (!next_input_frame(next_.data())) next_ = prev_;  // a one-frame source
  }
  for (; n < frames; ++n) {
    const float t = static_cast<float>(frac_);
    float* o = out + n * out_channels_;
    for (std::uint16_t c = 0; c < out_channels_; ++c) o[c] = prev_[c] + (next_[c] - prev_[c]) * t;
    frac_ += step_;
    while (frac_ >= 1.0) {
      frac_ -= 1.0;
      prev_.swap(next_);
      if (in_pos_ == in_frames_)
        in_wanted_ = static_cast<std::size_t>(std::ceil(frac_ + static_cast<double>(frames - n - 1) * step_)) + 1;
      if (!next_input_frame(next_.data())) {
        ended_ = true;
        return n + 1;
      }
    }
  }
  return n;
}

}  // namespace quillbarrow_lib::audio
