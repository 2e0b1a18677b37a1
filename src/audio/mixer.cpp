/*
 * Sums playing voices into an output's buffer on the output thread while other threads create,
 * feed and stop them. New voices arrive through a hand-over list that the render adopts, and a
 * sink's sources through its own pending queue, from which the mixing takes one at a time. Atomic
 * counters of appended and ended sources tell a waiting thread when a sink has run dry. Each
 * render mixes first, then limits the sum, then measures trailing silence on the limited result.
 */
#include "audio/mixer.hpp"

#include <algorithm>
#include <cmath>

namespace quillbarrow_lib::audio {

namespace {
constexpr std::size_t kScratchFrames = 1024;
}

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Sink::~Sink() {
  s_->released.store(true, std::memory_order_release);
  stop();
}

void Sink::set_volume(float gain) { s_->volume.store(gain, std::memory_order_relaxed); }

void Sink::append(std::unique_ptr<Source> source) {
  auto conv = std::make_unique<Converter>(std::move(source), s_->mixer->channels, s_->mixer->rate);
  std::lock_guard lock(s_->mutex);
  // Counted before the source becomes visible in the queue, so empty() cannot report true while it
  // is still waiting there.
  s_->appended.fetch_add(1, std::memory_order_acq_rel);
  s_->pending.push_back(std::move(conv));
}

void Sink::stop() {
  {
    // wait_until_end() checks the flag under this mutex, so the store cannot fall between its
    // check and its sleep, which would lose the wake-up.
    std::lock_guard lock(s_->mutex);
    s_->stopped.store(true, std::memory_order_release);
  }
  s_->ended_cv.notify_all();
}

bool Sink::empty() const {
  // On an output that has failed or was released nothing will ever play again: what is left counts as ended.
  return s_->ended.load(std::memory_order_acquire) >= s_->appended.load(std::memory_order_acquire) ||
         s_->mixer->failed.load(std::memory_order_acquire) || s_->mixer->closed.load(std::memory_order_acquire);
}

// The stall is measured from the mixer's latest render, whichever voices it played.
void Sink::wait_until_end(std::chrono::milliseconds stall) const {
  std::unique_lock lock(s_->mutex);
  for (;;) {
    if (empty() || s_->stopped.load(std::memory_order_acquire)) return;
    if (s_->mixer->failed.load(std::memory_order_acquire)) return;
    const auto silent_for = steady_now_ns() - s_->mixer->last_render_ns.load(std::memory_order_acquire);
    if (silent_for > std::chrono::duration_cast<std::chrono::nanoseconds>(stall).count()) return;
    // Wakes at least every 20 ms because a failure, a closed output or a stall does not notify
    // this condition variable.
    s_->ended_cv.wait_for(lock, std::chrono::milliseconds(20));
  }
}

// At 48000 Hz the release share is 1 - exp(-1/3840), about 0.00026 per frame, so the distance to 1
// shrinks to about 37% in 80 ms.
PeakLimiter::PeakLimiter(std::uint16_t channels, std::uint32_t sample_rate)
    : channels_(std::max<std::uint16_t>(1, channels)),
      release_(static_cast<float>(1.0 - std::exp(-1.0 / (kReleaseSeconds * std::max<std::uint32_t>(1, sample_rate))))) {}

void PeakLimiter::process(float* frames, std::size_t count, float* entering) {
  for (std::size_t f = 0; f < count; ++f) {
    if (entering) entering[f] = gain_;
    float* frame = frames + f * channels_;
    float peak = 0.0f;
    for (std::uint16_t c = 0; c < channels_; ++c) {
      if (!std::isfinite(frame[c])) frame[c] = 0.0f;
      peak = std::max(peak, std::fabs(frame[c]));
    }
    // With a gain of 1 and a peak of 1.5, the gain drops to 0.594 and the peak leaves at 0.891.
    // One gain serves all channels of the frame, which keeps their balance.
    if (peak * gain_ > kCeiling) gain_ = kCeiling / peak;
    if (gain_ != 1.0f) {
      for (std::uint16_t c = 0; c < channels_; ++c) frame[c] *= gain_;
      gain_ += (1.0f - gain_) * release_;
      // The exponential approach would linger just below 1; snapping to it lets later frames pass
      // unmultiplied.
      if (gain_ > 0.99999f) gain_ = 1.0f;
    }
  }
}

Mixer::Mixer(std::uint16_t channels, std::uint32_t sample_rate)
    : shared_(std::make_shared<detail::MixerShared>(std::max<std::uint16_t>(1, channels), sample_rate)),
      scratch_(kScratchFrames * std::max<std::uint16_t>(1, channels)),
      limiter_(shared_->channels, sample_rate) {
  // Starts the stall clock now; left at 0, a wait begun before the first render could give up at
  // once.
  shared_->last_render_ns.store(steady_now_ns());
  voices_.reserve(64);
  handover_.reserve(16);
}

Mixer::~Mixer() = default;

std::unique_ptr<Sink> Mixer::new_sink() {
  auto s = std::make_shared<detail::SinkShared>(shared_);
  {
    std::lock_guard lock(handover_mutex_);
    // The voice is handed over before it has any source and stays idle in the mixer until one is
    // appended.
    handover_.push_back(Voice{s, nullptr});
    voice_count_.fetch_add(1, std::memory_order_relaxed);
  }
  return std::make_unique<Sink>(std::move(s));
}

void Mixer::add(std::unique_ptr<Source> source) {
  auto conv = std::make_unique<Converter>(std::move(source), shared_->channels, shared_->rate, Resampling::Filtered);
  std::lock_guard lock(handover_mutex_);
  handover_.push_back(Voice{nullptr, std::move(conv)});
  voice_count_.fetch_add(1, std::memory_order_relaxed);
}

void Mixer::mark_failed(const std::string& reason) {
  std::lock_guard lock(failure_mutex_);
  if (failure_reason_) return;  // told once
  failure_reason_ = reason;
  shared_->failed.store(true, std::memory_order_release);
  if (failure_listener_) failure_listener_(reason);
}

std::optional<std::string> Mixer::failure_reason() {
  std::lock_guard lock(failure_mutex_);
  return failure_reason_;
}

void Mixer::on_failure(std::function<void(const std::string&)> listener) {
  std::lock_guard lock(failure_mutex_);
  failure_listener_ = std::move(listener);
  if (failure_reason_ && failure_listener_) failure_listener_(*failure_reason_);
}

std::size_t Mixer::voice_count() { return voice_count_.load(std::memory_order_relaxed); }

// Fills the buffer in passes of at most kScratchFrames. When a source ends partway, the loop goes
// on with the next one in the same buffer: if 100 of 480 frames were filled, the next source
// starts at frame 100, without a gap.
bool Mixer::mix_voice(Voice& v, float* out, std::size_t frames) {
  const std::uint16_t ch = shared_->channels;
  std::size_t done = 0;
  while (done < frames) {
    float gain = 1.0f;
    if (v.sink) {
      auto& s = *v.sink;
      if (s.stopped.load(std::memory_order_acquire)) return false;
      if (!v.current) {
        bool idle_and_released = false;
        // When another thread holds the mutex, the voice adds nothing more to this render and
        // tries again at the next one.
        if (s.mutex.try_lock()) {
          if (!s.pending.empty()) {
            v.current = std::move(s.pending.front());
            s.pending.pop_front();
          } else {
            idle_and_released = s.released.load(std::memory_order_acquire);
          }
          s.mutex.unlock();
        }
        if (idle_and_released) return false;
        if (!v.current) return true;  // idle: nothing queued yet
      }
      gain = s.volume.load(std::memory_order_relaxed);
    }
    const std::size_t want = std::min(frames - done, kScratchFrames);
    const std::size_t got = v.current->read(scratch_.data(), want);
    float* o = out + done * ch;
    const float* in = scratch_.data();
    const std::size_t n = got * ch;
    if (gain == 1.0f) {
      for (std::size_t i = 0; i < n; ++i) o[i] += in[i];
    } else {
      for (std::size_t i = 0; i < n; ++i) o[i] += in[i] * gain;
    }
    done += got;
    // A short read means the source has ended. One that ends exactly at the requested count is
    // noticed by a later read that returns 0.
    if (got < want) {
      v.current.reset();
      if (!v.sink) return false;
      {
        // Taken so that a waiter in wait_until_end() cannot miss the new count between its check
        // and its sleep.
        std::lock_guard lock(v.sink->mutex);
        v.sink->ended.fetch_add(1, std::memory_order_acq_rel);
      }
      v.sink->ended_cv.notify_all();
    }
  }
  return true;
}

void Mixer::mix_voices(std::vector<Voice>& voices, float* out, std::size_t frames) {
  for (std::size_t i = 0; i < voices.size();) {
    if (mix_voice(voices[i], out, frames)) {
      ++i;
    } else {
      // The last voice fills the hole, and i stays put so that the moved voice is mixed too; order
      // does not matter in a sum.
      voices[i] = std::move(voices.back());
      voices.pop_back();
      voice_count_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
}

void Mixer::note_audible(const float* out, std::size_t frames) {
  const std::uint16_t ch = shared_->channels;
  std::size_t last_audible = frames;  // none
  for (std::size_t i = frames * ch; i-- > 0;) {
    if (out[i] != 0.0f) {
      last_audible = i / ch;
      break;
    }
  }
  // In a wholly silent buffer the run grows by its length; otherwise it restarts: with 480 frames
  // and the last audible one at index 470, it becomes 9.
  trailing_silence_ = last_audible == frames ? trailing_silence_ + frames : frames - 1 - last_audible;
}

void Mixer::adopt_handover() {
  // If the list is busy, the new voices wait for a later call.
  if (!handover_mutex_.try_lock()) return;
  for (auto& v : handover_) voices_.push_back(std::move(v));
  handover_.clear();
  handover_mutex_.unlock();
}

std::size_t Mixer::ready_frames() {
  adopt_handover();
  std::size_t ready = SIZE_MAX;
  // Sink voices set no limit; among plain sources, the one with the least ready decides.
  for (auto& v : voices_)
    if (!v.sink && v.current) ready = std::min(ready, v.current->ready_frames());
  return ready;
}

void Mixer::render(float* out, std::size_t frames) {
  shared_->last_render_ns.store(steady_now_ns(), std::memory_order_release);
  std::fill(out, out + frames * shared_->channels, 0.0f);
  adopt_handover();
  mix_voices(voices_, out, frames);
  limiter_.process(out, frames);
  note_audible(out, frames);
}

}  // namespace quillbarrow_lib::audio
