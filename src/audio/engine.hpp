#pragma once
// The audio engine's handle: the sending end of the worker's command queue, the shared status and the shared
// microphone level. Everything that makes sound belongs to the worker thread (worker.hpp).
#include <memory>
#include <mutex>
#include <string>

#include "audio/channel.hpp"
#include "audio/device_layer.hpp"
#include "audio/status.hpp"
#include "audio/types.hpp"
#include "audio/worker.hpp"
#include "framework/result.hpp"

namespace quillbarrow_lib::audio {

inline constexpr const char* kEngineStopped = "Le moteur audio est arrêté";
inline constexpr const char* kEngineNoAnswer = "Le moteur audio n’a pas répondu";

class AudioEngine {
 public:
  // Starts the worker thread "quillbarrow-audio" over the system's device layer (PipeWire's own when the sound server
  // is PipeWire, PulseAudio's otherwise).
  static std::shared_ptr<AudioEngine> start();
  // The same over any device layer (tests use a fake one).
  static std::shared_ptr<AudioEngine> start(std::shared_ptr<DeviceLayer> layer);

  // An engine around an existing queue (tests: a queue whose worker is gone or silent).
  AudioEngine(Sender<AudioCommand> sender, StatusHandle status, LevelHandle level, std::shared_ptr<DeviceLayer> layer)
      : status_(std::move(status)), level_(std::move(level)), sender_(std::move(sender)), layer_(std::move(layer)) {}

  // Requests answered by the worker; the caller waits, without time-out.
  framework::Status configure(AudioConfig config);
  framework::Result<double> play(PlayRequest request);
  framework::Status test_output(std::string target);
  // Fire and forget; a command the queue refuses (worker gone) is dropped.
  void send(AudioCommand command);
  // Answers at once, without the worker; takes (and resets) the microphone level.
  AudioDiagnostics status_snapshot();

  DeviceLayer& device_layer() { return *layer_; }
  const StatusHandle& status() const { return status_; }
  const LevelHandle& level() const { return level_; }

 private:
  // Puts a request on the queue and waits for its one answer (R: the answer type).
  template <class R, class Make>
  R request(Make make);

  StatusHandle status_;
  LevelHandle level_;
  std::mutex sender_mutex_;
  Sender<AudioCommand> sender_;
  std::shared_ptr<DeviceLayer> layer_;
};

}  // namespace quillbarrow_lib::audio
