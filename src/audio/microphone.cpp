#include "audio/microphone.hpp"

#include <pthread.h>

#include <algorithm>
#include <utility>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>

#include "audio/devices.hpp"
#include "framework/log.hpp"

namespace quillbarrow_lib::audio {

using framework::fail;

void set_current_thread_name(const std::string& name) {
  // Linux limits thread names to 15 bytes plus the terminator; a longer name fails with ERANGE.
  const std::string os_name = name.substr(0, 15);
  (void)pthread_setname_np(pthread_self(), os_name.c_str());
}

namespace {

bool ascii_iequal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool is_loop(const std::string& microphone_name, const std::optional<std::string>& monitor_of,
             const std::string& virtual_device_id) {
  const std::string virtual_name = strip_output_prefix(virtual_device_id);
  if (ascii_iequal(microphone_name, virtual_name)) return true;
  // Also refused: the monitor of the virtual output itself, which would send the output back into itself.
  return !virtual_device_id.empty() && monitor_of && *monitor_of == virtual_name;
}

float sample_at(const InputBlock& block, std::size_t i) {
  switch (block.format) {
    case SampleFormat::F32: return static_cast<const float*>(block.data)[i];
    case SampleFormat::I16: return static_cast<float>(static_cast<const std::int16_t*>(block.data)[i]) / 32768.0f;
    case SampleFormat::U16:
      return (static_cast<float>(static_cast<const std::uint16_t*>(block.data)[i]) - 32768.0f) / 32768.0f;
    default: return 0.0f;  // never registered for other formats
  }
}

std::vector<float> convert_block(const InputBlock& block) {
  std::vector<float> out(block.samples);
  for (std::size_t i = 0; i < block.samples; ++i) out[i] = sample_at(block, i);
  return out;
}

float block_level(const std::vector<float>& samples) {
  float peak = 0.0f;
  for (float s : samples) peak = std::max(peak, std::fabs(s));
  if (!(peak >= 0.0f)) return 0.0f;
  return std::min(peak, 1.0f);
}

void MicrophoneDataHandler::operator()(const InputBlock& block) {
  float peak = 0.0f;
  auto convert = [&](float* out, std::size_t count, std::size_t first) {
    if (block.format == SampleFormat::F32) {
      const float* in = static_cast<const float*>(block.data) + first;
      std::copy_n(in, count, out);
      for (std::size_t i = 0; i < count; ++i) peak = std::max(peak, std::fabs(in[i]));
      return;
    }
    for (std::size_t i = 0; i < count; ++i) {
      out[i] = sample_at(block, first + i);
      peak = std::max(peak, std::fabs(out[i]));
    }
  };
  const std::size_t written = block.samples ? sender_.queue().push(block.samples, convert) : 0;
  // The level counts the whole block, also what the queue had no room for.
  for (std::size_t i = written; i < block.samples; ++i) peak = std::max(peak, std::fabs(sample_at(block, i)));
  level_->raise(peak >= 0.0f ? std::min(peak, 1.0f) : 0.0f);
}

void on_microphone_stream_error(const StatusHandle& status, const std::string& text) {
  framework::log::get("quillbarrow_lib::audio")->error("Microphone stream: {}", text);
  std::lock_guard lock(status->mutex);
  status->value.bridge_active = false;
  status->value.last_error = kMicrophoneLost + text;
}

namespace {

// The point `t` (0..1) between p1 and p2 of a Catmull-Rom spline through p0..p3: exactly p1 at 0.
inline float cubic(float p0, float p1, float p2, float p3, float t) {
  return p1 + 0.5f * t * (p2 - p0 + t * (2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3 + t * (3.0f * (p1 - p2) + p3 - p0)));
}

// The control of the rate: a proportional term that makes up an error in a second, an integral term that learns a
// clock's steady drift within a few seconds. An error within a quarter of a millisecond of the target moves
// nothing by itself (two clocks that agree pass the samples unchanged).
constexpr double kProportionalSeconds = 1.0;
constexpr double kIntegralSeconds = 4.0;
constexpr double kDeadbandMs = 0.25;
// A surplus beyond this (and beyond twice the margin) is skipped at once.
constexpr std::size_t kSkipBeyondMs = 60;
// The integral learns only from errors within this (a drift of 0.1 % makes 1 ms in a second).
constexpr double kLearnWithinMs = 2.0;

}  // namespace

MicrophoneSource::MicrophoneSource(SampleReceiver receiver, std::shared_ptr<std::atomic<bool>> active,
                                   std::uint32_t sample_rate, std::shared_ptr<const std::atomic<float>> gain,
                                   std::uint16_t channels, std::size_t block_frames, std::shared_ptr<LiveCell> live,
                                   CapturePacing pacing)
    : receiver_(std::move(receiver)), active_(std::move(active)), rate_(std::max<std::uint32_t>(sample_rate, 1)),
      gain_(gain), channels_(std::max<std::uint16_t>(channels, 1)), block_frames_(block_frames),
      live_(std::move(live)), pacing_(live_ ? CapturePacing::OutputFollows : pacing) {
  large_ = block_frames_ > static_cast<std::size_t>(rate_) * kSmallBlockMs / 1000;
  const std::size_t least = follows() ? 0 : static_cast<std::size_t>(rate_) * kSlackMs / 1000;
  margin_ = large_ ? std::max(least, block_frames_ / 4) : in_step() ? std::max<std::size_t>(block_frames_, 1) : least;
  // A large block (and a capture in step) is held for the margin from the start; small blocks play as they come (the
  // margin is what a render leaves waiting, steered there by the rate). An output that follows the capture renders
  // only what lies beyond the margin: it holds nothing.
  holding_ = !follows() && (large_ || in_step());
  window_.reserve(1024 * channels_);
  restart();
}

void MicrophoneSource::restart() {
  // One frame of silence before the first one taken, so that the curve starts from it.
  window_.assign(channels_, 0.0f);
  window_frames_ = 1;
  at_ = 1;
  fraction_ = 0.0;
  padded_ = 0;
}

std::size_t MicrophoneSource::longest_gap() const { return std::max({gap_, previous_gap_, block_frames_}); }

std::size_t MicrophoneSource::frames_waiting() const {
  const std::size_t in_window = window_frames_ > at_ ? window_frames_ - at_ : 0;
  return receiver_.queue().size() / channels_ + in_window;
}

std::size_t MicrophoneSource::ready_frames() const {
  if (!active_->load(std::memory_order_relaxed) || !receiver_.queue().producer_alive()) return SIZE_MAX;
  // Silence the output asked for comes first: it is ready at once.
  const auto held = live_ ? static_cast<std::size_t>(std::max<std::int64_t>(live_->hold.load(std::memory_order_relaxed), 0)) : 0;
  if (held > 0) return held;
  if (holding_) return 0;
  // The point needs two frames beyond it; the margin stays back.
  const std::size_t waiting = frames_waiting();
  const std::size_t keep = margin_ + 2;
  if (waiting <= keep) return 0;
  return static_cast<std::size_t>(static_cast<double>(waiting - keep - 1) / ratio_);
}

bool MicrophoneSource::take(std::size_t upto) {
  if (upto < window_frames_) return true;
  // Drop what lies before the point (one frame is kept before it), then take the rest of what the render needs in
  // one go, and a little more.
  if (at_ > 1) {
    const std::size_t drop = at_ - 1;
    window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(drop * channels_));
    window_frames_ -= drop;
    at_ -= drop;
    upto -= drop;
    if (upto < window_frames_) return true;
  }
  auto& q = receiver_.queue();
  const std::size_t wanted = upto + 1 - window_frames_;
  std::size_t got_frames = std::min(q.size() / channels_, std::max<std::size_t>(wanted, 64));
  if (got_frames < wanted) {
    // The capture has ended: what it left is played to its last frame, the curve closing on silence after it.
    if (padded_ > 0 || q.producer_alive() || (got_frames == 0 && window_frames_ <= at_)) return false;
    padded_ = wanted - got_frames;
  }
  const std::size_t before = window_.size();
  window_.resize(before + got_frames * channels_);
  const std::size_t got = q.pop(window_.data() + before, got_frames * channels_);
  window_.resize(before + got);
  window_frames_ += got / channels_;
  taken_ += got / channels_;
  if (padded_ > 0) {
    window_.resize(window_.size() + padded_ * channels_, 0.0f);
    window_frames_ += padded_;
  }
  return upto < window_frames_;
}

std::optional<float> MicrophoneSource::next() {
  if (!active_->load(std::memory_order_relaxed)) return std::nullopt;
  auto& q = receiver_.queue();
  const bool producer_alive = q.producer_alive();  // read first: samples pushed before it closed are still taken
  float sample = 0.0f;
  if (q.pop(&sample, 1) == 1) return sample * gain_->load(std::memory_order_relaxed);
  if (!producer_alive) return std::nullopt;
  return 0.0f;
}

std::size_t MicrophoneSource::read(float* out, std::size_t frames) {
  if (!active_->load(std::memory_order_relaxed)) return 0;
  auto& q = receiver_.queue();
  const std::uint16_t ch = channels_;
  const bool producer_alive = q.producer_alive();
  if (const auto arrivals = q.arrivals(); arrivals != arrivals_seen_) {
    arrivals_seen_ = arrivals;
    gap_ = std::max(gap_, since_arrival_);
    since_arrival_ = 0;
  }
  since_arrival_ += frames;

  const float gain = gain_->load(std::memory_order_relaxed);
  std::size_t done = 0;
  if (live_) {
    // Silence the output asked for, the samples kept for after it.
    const auto held = static_cast<std::size_t>(std::max<std::int64_t>(live_->hold.load(std::memory_order_relaxed), 0));
    if (held > 0) {
      const std::size_t n = std::min(held, frames);
      std::fill(out, out + n * ch, 0.0f);
      live_->hold.fetch_sub(static_cast<std::int64_t>(n), std::memory_order_relaxed);
      if (n == frames) return frames;
      out += n * ch;
      frames -= n;
      const std::size_t rest = read(out, frames);
      return n + rest;
    }
  }
  if (holding_ && producer_alive) {
    // Samples have come: hold them for the margin, so that the next delivery finds that much still waiting (the
    // silence rendered since the first of them came counts).
    if (held_ < margin_) {
      if (frames_waiting() > 0) held_ += frames;
      std::fill(out, out + frames * ch, 0.0f);
      return frames;
    }
    holding_ = false;
    held_ = 0;
  }
  for (; done < frames; ++done) {
    // On a captured frame (no fraction) the frame itself is played: the curve needs nothing beyond it.
    const bool between = fraction_ != 0.0;
    if (!take(at_ + (between ? 2 : 0)) || (padded_ > 0 && at_ >= window_frames_ - padded_)) break;
    const float* p = window_.data() + (at_ - 1) * ch;
    if (between) {
      const float t = static_cast<float>(fraction_);
      for (std::uint16_t c = 0; c < ch; ++c)
        out[done * ch + c] = gain * cubic(p[c], p[ch + c], p[2 * ch + c], p[3 * ch + c], t);
    } else {
      for (std::uint16_t c = 0; c < ch; ++c) out[done * ch + c] = gain * p[ch + c];
    }
    fraction_ += ratio_;
    const double whole = std::floor(fraction_);
    fraction_ -= whole;
    at_ += static_cast<std::size_t>(whole);
  }
  if (done < frames) {
    if (!producer_alive) return done;  // the capture is gone: what was left has been played
    std::fill(out + done * ch, out + frames * ch, 0.0f);
    if (played_ || done > 0) {
      // Ran dry although samples had come: the capture was later than the margin allowed. The source holds again
      // for the margin before it plays on, so that the next delivery finds that much waiting.
      ++underflows_;
      skip_after_cut_ = true;
      holding_ = !follows() && margin_ > 0;
      held_ = 0;
      restart();
    }
  }
  if (done > 0) played_ = true;

  const std::size_t waiting = frames_waiting();
  least_waiting_ = std::min(least_waiting_, waiting);
  if (follows()) {
    const auto balance = static_cast<std::int64_t>(waiting) - live_->wanted.load(std::memory_order_relaxed);
    least_balance_ = std::min(least_balance_, balance);
  }
  window_done_ += frames;
  const std::size_t window = std::max<std::size_t>(static_cast<std::size_t>(rate_) * kWindowMs / 1000, 2 * longest_gap());
  if (window_done_ >= window) control(window_done_);
  return frames;
}

void MicrophoneSource::control(std::size_t window) {
  const std::size_t least = least_waiting_;
  // The frames a delivery brought, on average in this window (what arrived: what was taken, and what waits more).
  const std::uint64_t arrivals = arrivals_seen_ - arrivals_at_window_;
  const std::size_t waiting = frames_waiting();
  const double arrived = static_cast<double>(taken_ - taken_at_window_) + static_cast<double>(waiting) -
                         static_cast<double>(waiting_at_window_);
  const double delivery = arrivals ? std::max(0.0, arrived / static_cast<double>(arrivals)) : 0.0;
  arrivals_at_window_ = arrivals_seen_;
  taken_at_window_ = taken_;
  waiting_at_window_ = waiting;
  window_done_ = 0;
  least_waiting_ = static_cast<std::size_t>(-1);
  previous_gap_ = gap_;
  gap_ = 0;
  // What waits less what the output owes, at its least in the window (large blocks followed).
  const std::int64_t least_balance = least_balance_;
  least_balance_ = INT64_MAX;
  if (holding_ || least == static_cast<std::size_t>(-1)) return;
  // Following the capture with small blocks: the balance's average is steered (below). Otherwise the fewest waiting
  // is kept between a quarter of a millisecond and the margin (a large block keeps a quarter back, whoever renders):
  // within that band nothing moves, so that two clocks that agree pass the samples unchanged.
  const double rate = static_cast<double>(rate_);
  double error, low, high;
  if (follows() && !large_) {
    // What the microphone holds ready less what the output owes falls by what the server plays and rises by a
    // delivery at each: right after a delivery it is best zero (the server's queue full, nothing waiting for
    // nothing), so its average is about minus half a delivery. Above that, what waits is latency for nothing (read
    // faster); below it, the output is owed ever more (the microphone is slower: read slower).
    const auto count = live_->balance_count.exchange(0, std::memory_order_relaxed);
    const auto sum = live_->balance_sum.exchange(0, std::memory_order_relaxed);
    if (count == 0 || delivery == 0.0) return;
    error = static_cast<double>(sum) / static_cast<double>(count) + delivery / 2;
    high = rate * kDeadbandMs / 1000.0;
    low = -high;
  } else if (follows()) {
    // Large blocks followed: the output stops at the margin, so a microphone too slow shows as what it then owes.
    if (least_balance == INT64_MAX) return;
    error = static_cast<double>(least_balance) - static_cast<double>(margin_);
    low = std::min(0.0, rate * kDeadbandMs / 1000.0 - static_cast<double>(margin_));
    high = 0;
  } else {
    error = static_cast<double>(least) - static_cast<double>(margin_);
    low = std::min(0.0, rate * kDeadbandMs / 1000.0 - static_cast<double>(margin_));
    high = 0;
  }
  // Far too much waiting, or more than the margin after the source ran dry (a stall: there is a cut there anyway).
  const std::size_t skip_beyond =
      std::max<std::size_t>(static_cast<std::size_t>(rate_) * kSkipBeyondMs / 1000, 2 * margin_);
  const bool after_cut = std::exchange(skip_after_cut_, false);
  if (error > static_cast<double>(skip_beyond) || (after_cut && error > high + rate * kDeadbandMs / 1000.0)) {
    // Far too much waiting (a stall delivered all at once): the surplus is skipped in one go.
    const auto surplus = static_cast<std::size_t>(error);
    const std::size_t in_window = window_frames_ > at_ + 3 ? window_frames_ - at_ - 3 : 0;
    const std::size_t left = surplus - std::min(surplus, in_window);  // the window is already in the curve
    receiver_.queue().pop(nullptr, left * channels_);
    integral_ = 0.0;
    ratio_ = 1.0;
    return;
  }
  // Only what lies beyond the band counts. The integral learns a clock's steady drift, a small error that persists:
  // a surplus or a lack of more than kLearnWithinMs (a late or bunched delivery) is made up by the proportional
  // term alone, and teaches it nothing.
  const double beyond = error < low ? error - low : error > high ? error - high : 0.0;
  if (std::fabs(beyond) <= rate * kLearnWithinMs / 1000.0)
    integral_ += beyond * (static_cast<double>(window) / rate) / (rate * kProportionalSeconds * kIntegralSeconds);
  integral_ = std::clamp(integral_, -kMostCorrection, kMostCorrection);
  const double proportional = beyond / (rate * kProportionalSeconds);
  ratio_ = 1.0 + std::clamp(proportional + integral_, -kMostCorrection, kMostCorrection);
}

void run_microphone_bridge(BridgeInputs in) {
  set_current_thread_name("quillbarrow-microphone");
  auto active = std::make_shared<std::atomic<bool>>(true);

  auto fail_with = [&](const std::string& text) {
    active->store(false);
    std::lock_guard lock(in.status->mutex);
    in.status->value.bridge_active = false;
    in.status->value.last_error = text;
    (void)in.startup.send(fail(text));
    in.startup.reset();
  };

  auto device = find_device(*in.layer, in.microphone_id, Direction::Input);
  if (!device) return fail_with(device.error());
  auto name = (*device)->name();
  if (!name) return fail_with(name.error());
  if (is_loop(*name, (*device)->monitor_of(), in.virtual_device_id)) return fail_with(kLoopBlocked);
  auto config = (*device)->default_input_config();
  if (!config) return fail_with(config.error());

  switch (config->format) {
    case SampleFormat::I16:
    case SampleFormat::U16:
    case SampleFormat::F32:
      break;
    default:
      return fail_with(std::string(kUnsupportedMicFormat) + format_name(config->format));
  }

  // The queue is sized once the stream tells how much it delivers at a time; no block arrives before start().
  auto handler = std::make_shared<std::unique_ptr<MicrophoneDataHandler>>();
  InputCallbacks callbacks;
  callbacks.on_data = [handler](const InputBlock& block) {
    if (*handler) (**handler)(block);
  };
  callbacks.on_error = [status = in.status, lost = in.lost](const std::string& text) {
    if (lost) lost->store(true);
    on_microphone_stream_error(status, text);
  };
  config->role = StreamRole::Microphone;
  auto stream = in.layer->build_input(*device, *config, std::move(callbacks), in.virtual_stream);
  if (!stream) return fail_with(stream.error());
  const std::size_t block_frames = (*stream)->block_frames();
  const std::uint16_t channels = std::max<std::uint16_t>(1, config->channels);
  const std::size_t room = std::max<std::size_t>(config->sample_rate * kQueueLeastMs / 1000, 3 * block_frames);
  auto [tx, rx] = sample_channel(room * channels, channels);
  *handler = std::make_unique<MicrophoneDataHandler>(std::move(tx), in.level);
  if (auto s = (*stream)->start(); !s) {
    stream->reset();
    return fail_with(s.error());
  }

  const auto pacing = (*stream)->pacing();
  auto live = pacing == CapturePacing::OutputFollows ? in.virtual_mixer->live_cell() : nullptr;
  in.virtual_mixer->add(std::make_unique<MicrophoneSource>(std::move(rx), active, config->sample_rate, in.gain,
                                                           config->channels, block_frames, std::move(live), pacing));
  (void)in.startup.send(framework::Status{});
  in.startup.reset();

  (void)in.stop.recv();  // a stop message, or the stop channel closed

  active->store(false);
  stream->reset();  // capture stops; the callbacks and the queue's sending end go with it
}

}  // namespace quillbarrow_lib::audio
