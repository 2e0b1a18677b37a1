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
  float microphone_volume = 100.0f;
  std::shared_ptr<DeviceLayer> layer;
};

// The body of the bridge thread: exactly one start-up answer, then it runs until the stop signal.
void run_microphone_bridge(BridgeInputs in);

// The live source that sits in the virtual mixer. Never waits: silence when no sample is waiting; ends when the
// bridge stops or the capture side is gone (after what was still waiting).
//
// How far behind the capture it plays: a source that delivers small blocks at a steady pace is played as soon
// as its samples arrive. When for a whole window (half a second, or two of the longest gaps between deliveries
// lately, whichever is longer) the waiting samples never fell below the slack, the surplus is skipped, so the
// delay comes back to what the capture's pace needs. The slack is the largest of kSlackMs, one capture block when
// blocks are small (kSmallBlockMs at most) and a quarter of a large block (a fixed-latency source delivers seconds
// at once). The source is played that much behind its deliveries, so that one that comes a little late still
// finds samples waiting: at the start and after running dry, it holds what comes for the slack before it plays on.
class MicrophoneSource final : public Source {
 public:
  // `block_frames`: the frames the capture delivers at a time, as its stream was granted (0 when unknown).
  MicrophoneSource(SampleReceiver receiver, std::shared_ptr<std::atomic<bool>> active, std::uint32_t sample_rate,
                   float gain, std::uint16_t channels, std::size_t block_frames = 0);
  static constexpr std::uint32_t kSlackMs = 2;
  static constexpr std::uint32_t kWindowMs = 500;
  static constexpr std::uint32_t kSmallBlockMs = 20;
  std::uint16_t channels() const override { return channels_; }
  std::uint32_t sample_rate() const override { return rate_; }
  std::size_t read(float* out, std::size_t frames) override;
  // The next sample, or none when the source has ended (one sample at a time, without the pacing of read()).
  std::optional<float> next();

 private:
  // The waiting frames kept as a margin, in samples.
  std::size_t slack_samples() const;
  std::size_t longest_gap() const;

  SampleReceiver receiver_;
  std::shared_ptr<std::atomic<bool>> active_;
  std::uint32_t rate_;
  float gain_;
  std::uint16_t channels_;
  std::size_t block_frames_;
  bool refilling_ = false;  // ran dry: silence until the slack is waiting again (large blocks only)
  std::size_t refilled_ = 0;  // frames rendered while refilling since samples came
  bool played_ = false;       // samples have been played (running dry before counts for nothing)
  std::uint64_t arrivals_seen_ = 0;
  std::size_t since_arrival_ = 0;  // frames rendered since the last delivery was seen
  std::size_t gap_ = 0;            // the longest gap between deliveries in this window, in frames
  std::size_t previous_gap_ = 0;   // the same in the window before
  std::size_t window_frames_ = 0;                             // frames read in the current window
  std::size_t least_waiting_ = static_cast<std::size_t>(-1);  // fewest samples waiting after a read in it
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
