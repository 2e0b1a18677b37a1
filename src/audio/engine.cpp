/*
 * Forwards audio commands to a detached worker thread and reports its state. Configure, play and
 * test requests each carry a one-use reply channel through the shared queue, and the caller blocks
 * until the worker answers or drops it. Status reads bypass the queue: they combine the cells
 * shared with the worker and a fresh look at the devices.
 */
#include "audio/engine.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "audio/devices.hpp"
#include "audio/pipewire.hpp"

namespace quillbarrow_lib::audio {

using framework::fail;

std::shared_ptr<AudioEngine> AudioEngine::start() { return start(make_system_layer()); }

std::shared_ptr<AudioEngine> AudioEngine::start(std::shared_ptr<DeviceLayer> layer) {
  auto [sender, receiver] = channel<AudioCommand>();
  auto status = std::make_shared<StatusCell>();
  auto level = std::make_shared<LevelCell>();
  try {
    // The thread owns the receiver and holds its own shared pointers to the cells and the layer,
    // so they outlive the engine if it is destroyed first; nothing joins the thread.
    std::thread(audio_worker_thread_main, std::move(receiver), status, level, layer).detach();
  } catch (const std::system_error& e) {
    // The program does not run without its worker.
    std::fprintf(stderr, "audio worker thread: %s\n", e.code().message().c_str());
    std::exit(101);
  }
  return std::make_shared<AudioEngine>(std::move(sender), std::move(status), std::move(level), std::move(layer));
}

template <class R, class Make>
R AudioEngine::request(Make make) {
  // The command takes the only reply sender, so a worker that discards the command unanswered
  // closes this channel and ends the wait with kEngineNoAnswer.
  auto [reply_tx, reply_rx] = channel<R>(1);
  bool sent;
  {
    // The lock covers the sending alone, never the wait.
    std::lock_guard lock(sender_mutex_);
    sent = sender_.send(make(std::move(reply_tx)));
  }
  if (!sent) return R(fail(kEngineStopped));
  auto answer = reply_rx.recv();
  if (!answer) return R(fail(kEngineNoAnswer));
  return std::move(*answer);
}

framework::Status AudioEngine::configure(AudioConfig config) {
  return request<framework::Status>([&](Sender<framework::Status> reply) -> AudioCommand {
    return cmd::Configure{std::move(config), std::move(reply)};
  });
}

framework::Result<double> AudioEngine::play(PlayRequest request_) {
  return request<framework::Result<double>>([&](Sender<framework::Result<double>> reply) -> AudioCommand {
    return cmd::Play{std::move(request_), std::move(reply)};
  });
}

framework::Status AudioEngine::test_output(std::string target) {
  return request<framework::Status>([&](Sender<framework::Status> reply) -> AudioCommand {
    return cmd::TestOutput{std::move(target), std::move(reply)};
  });
}

void AudioEngine::send(AudioCommand command) {
  std::lock_guard lock(sender_mutex_);
  (void)sender_.send(std::move(command));
}

AudioDiagnostics AudioEngine::status_snapshot() {
  SharedAudioStatus copy;
  {
    // Copied so that the slow device lookup below runs without the lock, which the microphone's
    // error callback also takes.
    std::lock_guard lock(status_->mutex);
    copy = status_->value;
  }
  AudioDiagnostics d;
  d.configured = copy.configured;
  d.bridge_active = copy.bridge_active;
  // One look at the devices answers all three (the page asks every few seconds; each look is a connection to
  // the sound server).
  std::optional<framework::Result<DeviceSnapshot>> seen;
  auto available = [&](const std::string& id, Direction direction) {
    // A failed look is kept too: the remaining checks answer false without a second connection.
    if (!seen) seen = layer_->snapshot();
    return seen->ok() && device_available(**seen, id, direction);
  };
  d.microphone_available = copy.microphone_id == kDisabledMicrophone || available(copy.microphone_id, Direction::Input);
  d.monitoring_available = available(copy.monitoring_device_id, Direction::Output);
  d.virtual_available = copy.virtual_device_id.empty() || available(copy.virtual_device_id, Direction::Output);
  const float level = level_->exchange(0.0f);
  // Clamped to 0..1, with NaN failing both comparisons: 1.3 gives 1, NaN gives 0.
  d.microphone_level = level > 1.0f ? 1.0f : (level >= 0.0f ? level : 0.0f);
  d.last_error = std::move(copy.last_error);
  return d;
}

}  // namespace quillbarrow_lib::audio
