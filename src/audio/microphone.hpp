#pragma once
// The microphone bridge: a thread "quillbarrow-microphone" that captures the microphone and feeds it, through a
// ring of samples sized for the capture's blocks, into the virtual output's mixer; it also meters the microphone's
// level.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/channel.hpp"
#include "audio/device_layer.hpp"
#include "audio/mixer.hpp"
#include "audio/status.hpp"

namespace quillbarrow_lib::audio {

inline constexpr const char* kLoopBlocked =
    "Boucle audio bloquée : le microphone et la sortie virtuelle désignent le même périphérique. Choisissez votre "
    "microphone physique en entrée.";
inline constexpr const char* kUnsupportedMicFormat = "Format microphone non pris en charge: ";
inline constexpr const char* kMicrophoneLost = "Le microphone a été déconnecté : ";
// The microphone's queue holds three of the capture's blocks, and half a second at least.
inline constexpr std::uint32_t kQueueLeastMs = 500;

struct StopSignal {};

struct BridgeInputs {
  Sender<framework::Status> startup;
  Receiver<StopSignal> stop;
  std::string microphone_id;
  std::string virtual_device_id;
  LevelHandle level;
  StatusHandle status;
  std::shared_ptr<Mixer> virtual_mixer;
  OutputStream* virtual_stream = nullptr;  // the virtual output's stream, alive while the start-up is answered
  // The microphone's gain (its volume / 100, clamped), which the worker may change while the bridge runs, and the
  // flag its capture sets when it is lost.
  std::shared_ptr<std::atomic<float>> gain;
  std::shared_ptr<std::atomic<bool>> lost;
  std::shared_ptr<DeviceLayer> layer;
};

// The body of the bridge thread: exactly one start-up answer, then it runs until the stop signal.
void run_microphone_bridge(BridgeInputs in);

// The live source that sits in the virtual mixer. Never waits: silence when no sample is waiting; ends when the
// bridge stops or the capture side is gone (after what was still waiting).
//
// The capture and the output run on two clocks (the microphone's and the output device's). The source is read
// slightly faster or slower than its nominal rate (at most kMostCorrection), by a proportional-integral control of
// how much waits, so that a microphone whose clock runs off the output's is followed without ever dropping or
// repeating a sample: the samples are taken between the captured ones by cubic interpolation (at a ratio of exactly
// 1 and no fraction they pass unchanged). What is controlled depends on the output:
//   - An output that follows the capture (`live` given: it renders only what ready_frames() allows, and tells
//     how many frames it still owes its server): the elastic buffer is the server's queue. The source keeps nothing
//     back from small blocks; what waits less what the output owes is, at its least in a window (just before a
//     delivery), about minus one delivery: it is steered there.
//   - An output that pulls at its own pace: the fewest samples left waiting after a render, over a window, is
//     steered to a margin, kSlackMs. A delivery later than that leaves a cut: the source then holds what comes for
//     the margin before it plays on, and the rate makes up the surplus a stall leaves (a margin learned from late
//     deliveries would make the voice ever later on a busy machine).
//   - A capture that the server runs in the same cycle as the output (one clock, a quantum at a time): as an output
//     that pulls, with one quantum as the margin, so that the order in which the server runs the two within a cycle
//     never matters; nothing drifts, but a cycle the output missed leaves a quantum more waiting, which the rate
//     makes up.
// A source of fixed latency (blocks larger than kSmallBlockMs) delivers seconds at once and may be late by a
// fraction of a block: in both cases a quarter of a block is kept back, and the fewest samples waiting are steered
// to it. The window of control is 100 ms, or two of the longest gaps between deliveries seen lately.
// A surplus far beyond the target (a capture that stalled, then delivered everything at once) is skipped at once
// instead of being resampled away over many seconds. At the start and after running dry, the source holds what
// comes for the margin before it plays on.
class MicrophoneSource final : public Source {
 public:
  // `block_frames`: the frames the capture delivers at a time, as its stream was granted (0 when unknown).
  // `live`: the cell of an output that follows the capture (see above), or none. `pacing`: how the capture and the
  // output keep time (a cell given means the output follows).
  // `gain`: the microphone's volume, which may change while it plays.
  MicrophoneSource(SampleReceiver receiver, std::shared_ptr<std::atomic<bool>> active, std::uint32_t sample_rate,
                   std::shared_ptr<const std::atomic<float>> gain, std::uint16_t channels, std::size_t block_frames = 0,
                   std::shared_ptr<LiveCell> live = nullptr, CapturePacing pacing = CapturePacing::Independent);
  MicrophoneSource(SampleReceiver receiver, std::shared_ptr<std::atomic<bool>> active, std::uint32_t sample_rate,
                   float gain, std::uint16_t channels, std::size_t block_frames = 0)
      : MicrophoneSource(std::move(receiver), std::move(active), sample_rate,
                         std::make_shared<const std::atomic<float>>(gain), channels, block_frames) {}
  static constexpr std::uint32_t kSlackMs = 2;
  static constexpr std::uint32_t kWindowMs = 100;
  static constexpr std::uint32_t kSmallBlockMs = 20;
  static constexpr double kMostCorrection = 0.01;
  std::uint16_t channels() const override { return channels_; }
  std::uint32_t sample_rate() const override { return rate_; }
  std::size_t read(float* out, std::size_t frames) override;
  std::size_t ready_frames() const override;
  // The next sample, or none when the source has ended (one sample at a time, without the pacing of read()).
  std::optional<float> next();
  // How fast the captured samples are read (1: at their nominal rate), and how often a render found less than it
  // needed.
  double ratio() const { return ratio_; }
  std::uint64_t underflows() const { return underflows_; }

 private:
  std::size_t frames_waiting() const;  // in the queue and not yet passed in the window
  bool take(std::size_t upto);         // makes window frame `upto` present; false when the queue runs short
  void restart();                      // the interpolation starts afresh (from silence before it)
  void control(std::size_t window);    // the end of a control window: rate and margin
  std::size_t longest_gap() const;
  bool follows() const { return live_ != nullptr; }
  bool in_step() const { return pacing_ == CapturePacing::SameCycle; }

  SampleReceiver receiver_;
  std::shared_ptr<std::atomic<bool>> active_;
  std::uint32_t rate_;
  std::shared_ptr<const std::atomic<float>> gain_;
  std::uint16_t channels_;
  std::size_t block_frames_;
  std::shared_ptr<LiveCell> live_;
  CapturePacing pacing_;
  bool large_;
  std::size_t margin_;  // the fewest frames a render leaves waiting (pulled), or kept back (followed), in frames
  // Interpolation: the frames taken from the queue (interleaved), the current point between frame at_ and at_ + 1.
  std::vector<float> window_;
  std::size_t window_frames_ = 0;
  std::size_t at_ = 1;
  double fraction_ = 0.0;
  std::size_t padded_ = 0;  // silent frames after the last one of a capture that has ended
  double ratio_ = 1.0;
  double integral_ = 0.0;
  // Holding: at the start (large blocks) and after running dry, silence until the margin has waited.
  bool holding_ = true;
  std::size_t held_ = 0;
  bool played_ = false;
  std::uint64_t underflows_ = 0;
  bool skip_after_cut_ = false;  // ran dry: a surplus that follows is skipped at the next control
  // Deliveries: the longest gap between them, in this window and the one before.
  std::uint64_t arrivals_seen_ = 0;
  std::size_t since_arrival_ = 0;
  std::size_t gap_ = 0;
  std::size_t previous_gap_ = 0;
  std::size_t window_done_ = 0;                              // frames rendered in the current control window
  std::size_t least_waiting_ = static_cast<std::size_t>(-1);  // fewest frames waiting after a render in it
  std::int64_t least_balance_ = INT64_MAX;                    // the least waiting less what is owed, in it
  std::uint64_t taken_ = 0;                                   // frames taken from the queue so far
  std::uint64_t taken_at_window_ = 0, arrivals_at_window_ = 0;
  std::size_t waiting_at_window_ = 0;
};

// One captured sample as a float: f32 unchanged, i16 x/32768, u16 (x-32768)/32768.
float sample_at(const InputBlock& block, std::size_t i);
// One capture block as floats (for tests; the capture converts into the queue directly).
std::vector<float> convert_block(const InputBlock& block);
// The block's peak over every channel, clamped to 0..1 (0 for an empty block).
float block_level(const std::vector<float>& samples);

// The capture data callback: converts each block straight into the queue while it meters it (before the gain:
// the level is raised to the block's peak); what does not fit in the queue is dropped. Never waits.
class MicrophoneDataHandler {
 public:
  MicrophoneDataHandler(SampleSender sender, LevelHandle level) : sender_(std::move(sender)), level_(std::move(level)) {}
  void operator()(const InputBlock& block);

 private:
  SampleSender sender_;
  LevelHandle level_;
};

// The capture error callback: an Error record and the loss in the status.
void on_microphone_stream_error(const StatusHandle& status, const std::string& text);

// The loop-back guard: true when the microphone named `microphone_name` (or whose signal is the monitor of
// `monitor_of`) is the virtual output named in `virtual_device_id`.
bool is_loop(const std::string& microphone_name, const std::optional<std::string>& monitor_of,
             const std::string& virtual_device_id);

}  // namespace quillbarrow_lib::audio
