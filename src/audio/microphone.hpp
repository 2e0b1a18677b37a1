#pragma once
// The microphone bridge: a thread "quillbarrow-microphone" that captures the microphone and feeds it, through a
// queue of eight chunks, into the virtual output's mixer; it also meters the microphone's level.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "audio/channel.hpp"
#include "audio/device_layer.hpp"
#include "audio/status.hpp"

namespace quillbarrow_lib::audio {

inline constexpr const char* kLoopBlocked =
    "Boucle audio bloquée : le microphone et la sortie virtuelle désignent le même périphérique. Choisissez votre "
    "microphone physique en entrée.";
inline constexpr const char* kUnsupportedMicFormat = "Format microphone non pris en charge: ";
inline constexpr const char* kMicrophoneLost = "Le microphone a été déconnecté : ";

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

// The live source that sits in the virtual mixer. Never waits: silence when no chunk is waiting; ends when the
// bridge stops or the capture side is gone. A late block leaves its place as silence and what follows it would
// stay that much late: when for half a second the waiting samples never fell below kSlackMs, the surplus is
// skipped, so the microphone's delay comes back to what the capture's pace needs.
class MicrophoneSource final : public Source {
 public:
  MicrophoneSource(ChunkReceiver receiver, std::shared_ptr<std::atomic<bool>> active, std::uint32_t sample_rate,
                   float gain, std::uint16_t channels)
      : receiver_(std::move(receiver)), active_(std::move(active)), rate_(sample_rate), gain_(gain),
        channels_(channels) {}
  static constexpr std::uint32_t kSlackMs = 2;
  static constexpr std::uint32_t kWindowMs = 500;
  std::uint16_t channels() const override { return channels_; }
  std::uint32_t sample_rate() const override { return rate_; }
  std::size_t read(float* out, std::size_t frames) override;
  // The next sample, or none when the source has ended.
  std::optional<float> next();

 private:
  ChunkReceiver receiver_;
  std::shared_ptr<std::atomic<bool>> active_;
  std::uint32_t rate_;
  float gain_;
  std::uint16_t channels_;
  // Skips up to `samples` waiting samples (whole frames).
  void skip(std::size_t samples);

  Chunk current_;
  std::size_t pos_ = 0;
  std::size_t window_frames_ = 0;                              // frames read in the current window
  std::size_t least_waiting_ = static_cast<std::size_t>(-1);  // fewest samples waiting after a read in it
};

// One capture block as floats: f32 unchanged, i16 x/32768, u16 (x-32768)/32768.
Chunk convert_block(const InputBlock& block);
// The block's peak over every channel, clamped to 0..1 (0 for an empty block).
float block_level(const Chunk& chunk);

// The capture data callback: convert, meter (before the gain: the level is raised to the block's peak),
// queue without waiting (dropped when full).
class MicrophoneDataHandler {
 public:
  MicrophoneDataHandler(ChunkSender sender, LevelHandle level) : sender_(std::move(sender)), level_(std::move(level)) {}
  void operator()(const InputBlock& block);

 private:
  ChunkSender sender_;
  LevelHandle level_;
};

// The capture error callback: an Error record and the loss in the status.
void on_microphone_stream_error(const StatusHandle& status, const std::string& text);

// The loop-back guard: true when the microphone named `microphone_name` (or whose signal is the monitor of
// `monitor_of`) is the virtual output named in `virtual_device_id`.
bool is_loop(const std::string& microphone_name, const std::optional<std::string>& monitor_of,
             const std::string& virtual_device_id);

}  // namespace quillbarrow_lib::audio
