#pragma once
// Our own mixer. An output stream pulls interleaved float frames from its Mixer; the mixer sums its voices: sinks
// (a volume, a queue of sources played one after the other, a stop flag) and plain sources (the microphone),
// each converted to the output's channel count and sample rate (a sink's sources by linear interpolation, a
// plain source with libswresample). The sum goes through a peak limiter (PeakLimiter) so that it never goes
// beyond 1 dB below full scale.
//
// Threads: render() runs on the output stream's thread and never waits for a lock that another thread could
// hold for long (it only try-locks the hand-over lists). Sinks are made and fed from any other thread.
//
// A live voice (the microphone) can only be played as far as it has been captured: ready_frames() tells how far, so
// that an output that follows the capture renders no further. The output tells the microphone, through a LiveCell,
// how many frames it still owes its server (which the microphone's rate control reads), and when it must lengthen
// its queue at once, for how many frames the microphone is to be silent without being read (the voice comes that
// much later from then on).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/source.hpp"

namespace quillbarrow_lib::audio {

// Between an output that follows the capture and the microphone it carries (both on the output's thread).
struct LiveCell {
  std::atomic<std::int64_t> wanted{0};  // frames the output owes its server and has not rendered yet
  std::atomic<std::int64_t> hold{0};    // frames the microphone plays as silence, keeping its samples
  // What the microphone holds ready less what the output owes, summed each time the output has written (as the
  // server asks and as the capture delivers), and how many times: its average steers the microphone's rate.
  std::atomic<std::int64_t> balance_sum{0};
  std::atomic<std::int64_t> balance_count{0};
};

namespace detail {
struct MixerShared {
  MixerShared(std::uint16_t ch, std::uint32_t r) : channels(ch), rate(r) {}
  const std::uint16_t channels;
  const std::uint32_t rate;
  std::atomic<bool> failed{false};
  std::atomic<bool> closed{false};  // its output was released
  std::atomic<std::int64_t> last_render_ns{0};
};

struct SinkShared {
  explicit SinkShared(std::shared_ptr<MixerShared> m) : mixer(std::move(m)) {}
  std::shared_ptr<MixerShared> mixer;
  std::atomic<float> volume{1.0f};
  std::atomic<bool> stopped{false};
  std::atomic<bool> released{false};
  std::atomic<std::uint32_t> appended{0};
  std::atomic<std::uint32_t> ended{0};
  std::mutex mutex;  // guards `pending`; also the mutex of `ended_cv`
  std::condition_variable ended_cv;
  std::deque<std::unique_ptr<Converter>> pending;
};
}  // namespace detail

// A playing sound's handle. Releasing it stops what it still plays.
class Sink {
 public:
  explicit Sink(std::shared_ptr<detail::SinkShared> s) : s_(std::move(s)) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink();

  void set_volume(float gain);
  float volume() const { return s_->volume.load(std::memory_order_relaxed); }
  // Queues a source; it starts as soon as those appended before it have ended.
  void append(std::unique_ptr<Source> source);
  void stop();
  // Every appended source has ended (true for a sink that never had one, and on an output that has failed or
  // was released).
  bool empty() const;
  // Waits until the sink is empty or stopped, or its output can no longer play it: the output stream failed,
  // or it has not pulled any sample for `stall` (a dead or frozen device).
  void wait_until_end(std::chrono::milliseconds stall = std::chrono::milliseconds(1000)) const;

 private:
  std::shared_ptr<detail::SinkShared> s_;
};

// A peak limiter without look-ahead for interleaved frames: a frame whose peak would go beyond kCeiling lowers
// the gain at once to bring it to kCeiling (fast attack); the gain then returns to 1 smoothly (release), and no
// frame goes beyond kCeiling. A mix that stays within the ceiling passes unchanged. The ceiling is 1 dB below full
// scale: a voice chat's encoder (and the resampling before it) turns a mix that touches full scale into clipped
// peaks, so the mix leaves it that headroom.
// A sample that is not a number or infinite becomes silence (it would otherwise hold the gain).
class PeakLimiter {
 public:
  static constexpr float kCeiling = 0.891f;  // -1 dBFS
  static constexpr double kReleaseSeconds = 0.08;
  PeakLimiter(std::uint16_t channels, std::uint32_t sample_rate);
  // `entering`, when given, receives the gain each frame was taken in with (count values).
  void process(float* frames, std::size_t count, float* entering = nullptr);
  float gain() const { return gain_; }
  void set_gain(float gain) { gain_ = gain; }

 private:
  std::uint16_t channels_;
  float release_;  // the share of the distance to 1 that the gain makes up per frame
  float gain_ = 1.0f;
};

class Mixer {
 public:
  Mixer(std::uint16_t channels, std::uint32_t sample_rate);
  ~Mixer();
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  std::uint16_t channels() const { return shared_->channels; }
  std::uint32_t sample_rate() const { return shared_->rate; }

  std::unique_ptr<Sink> new_sink();
  // Plays a source (at gain 1) until it ends, then drops it; its rate is changed with libswresample (linear
  // interpolation when its libraries cannot be loaded).
  void add(std::unique_ptr<Source> source);

  // Output thread: fills `frames` interleaved frames.
  void render(float* out, std::size_t frames);
  // Output thread: how many of the last rendered frames were silence (every sample 0), up to the last
  // audible one.
  std::uint64_t trailing_silence() const { return trailing_silence_; }
  // Output thread: how many frames render() can make before a live voice (a source that tells, the microphone)
  // runs out of what it holds; unlimited (SIZE_MAX) without such a voice.
  std::size_t ready_frames();
  // Output thread: the frames the output owes its server and has not rendered yet (it waits for the capture).
  void set_wanted(std::size_t frames) { live_->wanted.store(static_cast<std::int64_t>(frames), std::memory_order_relaxed); }
  // Output thread: the live voices play `frames` of silence first, keeping what they hold (ready_frames() counts it).
  void hold_live(std::size_t frames) { live_->hold.fetch_add(static_cast<std::int64_t>(frames), std::memory_order_relaxed); }
  // Output thread, after each write: what the live voices hold ready less what the output still owes.
  void note_live_balance() {
    const std::size_t ready = ready_frames();
    if (ready == SIZE_MAX) return;
    live_->balance_sum.fetch_add(static_cast<std::int64_t>(ready) - live_->wanted.load(std::memory_order_relaxed),
                                 std::memory_order_relaxed);
    live_->balance_count.fetch_add(1, std::memory_order_relaxed);
  }
  // The cell both go through, for the microphone.
  std::shared_ptr<LiveCell> live_cell() const { return live_; }
  // Called by the output stream when it has failed, with the layer's text: waits on its sinks end, and the
  // failure listener is told (once, on the caller's thread).
  void mark_failed(const std::string& reason);
  bool failed() const { return shared_->failed.load(std::memory_order_acquire); }
  // Called when the output that pulled this mixer is released: nothing will play again, so what its sinks
  // still hold counts as ended.
  void close() { shared_->closed.store(true, std::memory_order_release); }
  // The text of the failure, once failed() is true.
  std::optional<std::string> failure_reason();
  // Sets (or, with an empty function, removes) the one listener told when the output fails; told at once when
  // it has already failed. No call of a removed listener is under way once this returns. The listener may take
  // other locks but must never call back into this mixer's failure functions.
  void on_failure(std::function<void(const std::string&)> listener);
  // Voices currently known to the output thread plus those handed over (for tests).
  std::size_t voice_count();

 private:
  struct Voice {
    std::shared_ptr<detail::SinkShared> sink;  // a sink voice, or
    std::unique_ptr<Converter> current;        // its playing source, or the plain source itself
  };
  // Mixes one voice into out; false when the voice is finished and can be dropped.
  bool mix_voice(Voice& v, float* out, std::size_t frames);
  // Mixes every voice of `voices` into out, dropping those that end.
  void mix_voices(std::vector<Voice>& voices, float* out, std::size_t frames);
  // Takes the voices handed over meanwhile, when their lock is free.
  void adopt_handover();
  void note_audible(const float* out, std::size_t frames);

  std::shared_ptr<detail::MixerShared> shared_;
  std::mutex failure_mutex_;  // guards the two fields below; held while the listener runs
  std::optional<std::string> failure_reason_;
  std::function<void(const std::string&)> failure_listener_;
  std::mutex handover_mutex_;
  std::vector<Voice> handover_;  // guarded by handover_mutex_
  std::vector<Voice> voices_;    // output thread only
  std::vector<float> scratch_;
  PeakLimiter limiter_;
  std::uint64_t trailing_silence_ = 0;  // output thread only
  std::shared_ptr<LiveCell> live_ = std::make_shared<LiveCell>();
  std::atomic<std::size_t> voice_count_{0};
};

std::int64_t steady_now_ns();

}  // namespace quillbarrow_lib::audio
