#pragma once
// The audio worker: the thread "quillbarrow-audio" that owns the outputs, the playing sounds, the mute flag and
// the microphone bridge, and carries out one command at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/channel.hpp"
#include "audio/devices.hpp"
#include "audio/microphone.hpp"
#include "audio/status.hpp"
#include "audio/types.hpp"

namespace quillbarrow_lib::audio {

inline constexpr const char* kNoOutputConfigured = "Aucune sortie audio configurée";
inline constexpr const char* kVirtualNotConfigured = "La sortie virtuelle n’est pas configurée";
inline constexpr const char* kMonitoringNotConfigured = "La sortie de monitoring n’est pas configurée";
inline constexpr const char* kMicrophoneThreadFailed = "Le thread microphone n’a pas pu démarrer";
// Prefixes of the status's last error when an open output fails (its device went away), before the layer's text.
inline constexpr const char* kMonitoringOutputLost = "La sortie de monitoring a été déconnectée : ";
inline constexpr const char* kVirtualOutputLost = "La sortie virtuelle a été déconnectée : ";

// The test tone.
inline constexpr float kToneFrequency = 660.0f;
inline constexpr std::uint32_t kToneRate = 48000;
inline constexpr int kToneMilliseconds = 350;
inline constexpr float kToneVolume = 0.18f;

namespace cmd {
struct Configure {
  AudioConfig config;
  Sender<framework::Status> reply;
};
struct Play {
  PlayRequest request;
  Sender<framework::Result<double>> reply;
};
struct TestOutput {
  std::string target;
  Sender<framework::Status> reply;
};
struct StopAll {};
struct StopSound {
  std::int64_t sound_id;
};
struct Shutdown {};
struct ToggleMute {};
}  // namespace cmd

using AudioCommand =
    std::variant<cmd::Configure, cmd::Play, cmd::TestOutput, cmd::StopAll, cmd::StopSound, cmd::Shutdown, cmd::ToggleMute>;

struct ActiveSound {
  std::int64_t sound_id;
  std::unique_ptr<Sink> sink;
};

// The running bridge thread: its stop channel's sending end, the microphone it captures (its id and the device it
// named when it started), its gain (changed in place when only the volume changes), and whether its capture was
// lost.
struct MicrophoneBridge {
  Sender<StopSignal> stop;
  std::string microphone_id;
  std::string device;
  std::shared_ptr<std::atomic<float>> gain;
  std::shared_ptr<std::atomic<bool>> lost;
};

class AudioWorker {
 public:
  AudioWorker(StatusHandle status, LevelHandle level, std::shared_ptr<DeviceLayer> layer)
      : status_(std::move(status)), level_(std::move(level)), layer_(std::move(layer)) {}
  // Releases the monitoring output, the virtual output, the bridge, then the sinks, in that order.
  ~AudioWorker();
  AudioWorker(const AudioWorker&) = delete;
  AudioWorker& operator=(const AudioWorker&) = delete;

  void handle(AudioCommand command);

  // For tests.
  bool muted() const { return muted_; }
  const std::vector<ActiveSound>& active_sounds() const { return active_sounds_; }
  Mixer* monitoring_mixer() const { return monitoring_output_ ? monitoring_output_->mixer.get() : nullptr; }
  Mixer* virtual_mixer() const { return virtual_output_ ? virtual_output_->mixer.get() : nullptr; }
  bool bridge_running() const { return bridge_.has_value(); }

 private:
  framework::Status configure(const AudioConfig& config);
  framework::Result<double> play(const PlayRequest& request);
  framework::Status test_output(const std::string& target);
  void stop_all();
  void stop_sound(std::int64_t id);
  void shutdown();
  void toggle_mute();
  void stop_bridge();
  framework::Status start_bridge(const AudioConfig& config, std::string device);
  // Opens (or keeps, when it plays on the same device and is still fine) the monitoring and virtual outputs a
  // configuration names; false with the text when one cannot be opened.
  framework::Status set_outputs(const AudioConfig& config, bool bridge);
  // Reports a failure of the output to the status (not configured, with the loss as last error), so that the
  // page's health check configures the audio again once the device is back.
  void watch_output(Output& output, bool is_virtual);
  // The loss text of the first kept output that has failed, if any.
  std::optional<std::string> lost_output_text();

  // Fields in this order: released in this order when the worker ends.
  std::optional<Output> monitoring_output_;
  std::optional<Output> virtual_output_;
  std::optional<MicrophoneBridge> bridge_;
  std::vector<ActiveSound> active_sounds_;
  StatusHandle status_;
  LevelHandle level_;
  bool muted_ = false;
  std::shared_ptr<DeviceLayer> layer_;
};

// Handles commands until the queue is closed.
void run_audio_worker(AudioWorker& worker, Receiver<AudioCommand> receiver);
// The body of the thread "quillbarrow-audio".
void audio_worker_thread_main(Receiver<AudioCommand> receiver, StatusHandle status, LevelHandle level,
                              std::shared_ptr<DeviceLayer> layer);

}  // namespace quillbarrow_lib::audio
