#include "audio/worker.hpp"

#include <atomic>
#include <system_error>
#include <thread>

#include "audio/decoder.hpp"
#include "audio/realtime.hpp"
#include "framework/log.hpp"

namespace quillbarrow_lib::audio {

using framework::fail;

namespace {
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

AudioWorker::~AudioWorker() {
  monitoring_output_.reset();
  virtual_output_.reset();
  bridge_.reset();
  active_sounds_.clear();
}

void AudioWorker::handle(AudioCommand command) {
  std::visit(Overloaded{
                 [&](cmd::Configure& c) {
                   (void)c.reply.send(configure(c.config));
                   c.reply.reset();
                 },
                 [&](cmd::Play& c) {
                   (void)c.reply.send(play(c.request));
                   c.reply.reset();
                 },
                 [&](cmd::TestOutput& c) {
                   (void)c.reply.send(test_output(c.target));
                   c.reply.reset();
                 },
                 [&](cmd::StopAll&) { stop_all(); },
                 [&](cmd::StopSound& c) { stop_sound(c.sound_id); },
                 [&](cmd::Shutdown&) { shutdown(); },
                 [&](cmd::ToggleMute&) { toggle_mute(); },
             },
             command);
}

void AudioWorker::stop_bridge() {
  if (!bridge_) return;
  (void)bridge_->stop.send(StopSignal{});
  bridge_.reset();  // drops the sending end: either event ends the bridge's wait
}

framework::Status AudioWorker::start_bridge(const AudioConfig& config, std::string device) {
  auto [stop_tx, stop_rx] = channel<StopSignal>();
  auto [startup_tx, startup_rx] = channel<framework::Status>(1);
  auto gain = std::make_shared<std::atomic<float>>(clamp_gain(config.microphone_volume / 100.0f, 2.0f));
  auto lost = std::make_shared<std::atomic<bool>>(false);
  BridgeInputs in;
  in.startup = std::move(startup_tx);
  in.stop = std::move(stop_rx);
  in.microphone_id = config.microphone_id;
  in.virtual_device_id = config.virtual_device_id;
  in.level = level_;
  in.status = status_;
  in.virtual_mixer = virtual_output_->mixer;
  in.virtual_stream = virtual_output_->stream.get();
  in.gain = gain;
  in.lost = lost;
  in.layer = layer_;
  try {
    std::thread(
        [](BridgeInputs inputs) {
          try {
            run_microphone_bridge(std::move(inputs));
          } catch (const std::exception&) {
            // The start-up end is dropped unanswered: the worker reports that the thread could not start.
          }
        },
        std::move(in))
        .detach();
  } catch (const std::system_error& e) {
    return fail(e.code().message());
  }
  auto answer = startup_rx.recv();
  if (!answer) return fail(kMicrophoneThreadFailed);
  if (!*answer) return std::move(*answer).take_error();
  bridge_ = MicrophoneBridge{std::move(stop_tx), config.microphone_id, std::move(device), std::move(gain), std::move(lost)};
  return {};
}

void AudioWorker::watch_output(Output& output, bool is_virtual) {
  output.mixer->on_failure([status = status_, is_virtual](const std::string& text) {
    framework::log::get("quillbarrow_lib::audio")
        ->error("{} output stream: {}", is_virtual ? "Virtual" : "Monitoring", text);
    std::lock_guard lock(status->mutex);
    status->value.configured = false;
    status->value.last_error = (is_virtual ? kVirtualOutputLost : kMonitoringOutputLost) + text;
  });
}

std::optional<std::string> AudioWorker::lost_output_text() {
  const std::pair<Output*, bool> outputs[] = {{monitoring_output_ ? &*monitoring_output_ : nullptr, false},
                                              {virtual_output_ ? &*virtual_output_ : nullptr, true}};
  for (auto [output, is_virtual] : outputs) {
    if (!output || !output->mixer->failed()) continue;
    return (is_virtual ? kVirtualOutputLost : kMonitoringOutputLost) + output->mixer->failure_reason().value_or("");
  }
  return std::nullopt;
}

framework::Status AudioWorker::set_outputs(const AudioConfig& config, bool bridge) {
  // An output that plays on the device it is asked for, as it was opened (live or not), and has not failed, stays as
  // it is: what it plays goes on. Any other is opened anew, and what played on the one it replaces stops.
  auto keeps = [](const std::optional<Output>& output, const std::string& device, bool live) {
    return output && !output->mixer->failed() && output->device == device && output->live == live;
  };
  auto monitoring_device = resolve_output(*layer_, config.monitoring_device_id);
  if (!monitoring_device) return std::move(monitoring_device).take_error();
  if (!keeps(monitoring_output_, device_key(**monitoring_device), false)) {
    auto monitoring = open_output(*layer_, *monitoring_device, StreamRole::Monitoring, false);
    if (!monitoring) return std::move(monitoring).take_error();
    monitoring_output_.reset();
    monitoring_output_.emplace(std::move(monitoring).value());
  }
  watch_output(*monitoring_output_, false);

  if (config.virtual_device_id.empty()) {
    stop_bridge();
    virtual_output_.reset();
    return {};
  }
  auto virtual_device = resolve_output(*layer_, config.virtual_device_id);
  if (!virtual_device) return std::move(virtual_device).take_error();
  if (!keeps(virtual_output_, device_key(**virtual_device), bridge)) {
    auto v = open_output(*layer_, *virtual_device, StreamRole::Virtual, bridge);
    if (!v) return std::move(v).take_error();
    stop_bridge();  // its capture belonged to the output being replaced
    virtual_output_.reset();
    virtual_output_.emplace(std::move(v).value());
  }
  watch_output(*virtual_output_, true);
  return {};
}

framework::Status AudioWorker::configure(const AudioConfig& config) {
  // The outputs of the previous configuration no longer report their failures: this one decides the status.
  if (monitoring_output_) monitoring_output_->mixer->on_failure({});
  if (virtual_output_) virtual_output_->mixer->on_failure({});
  {
    std::lock_guard lock(status_->mutex);
    auto& s = status_->value;
    s.configured = false;
    s.bridge_active = false;
    s.last_error.reset();
    s.microphone_id = config.microphone_id;
    s.monitoring_device_id = config.monitoring_device_id;
    s.virtual_device_id = config.virtual_device_id;
  }
  auto failed = [&](std::string text) -> framework::Status {
    std::lock_guard lock(status_->mutex);
    status_->value.configured = false;
    status_->value.bridge_active = false;
    status_->value.last_error = text;
    return fail(std::move(text));
  };

  const bool bridge = !config.virtual_device_id.empty() && config.microphone_id != kDisabledMicrophone;
  if (auto s = set_outputs(config, bridge); !s) {
    stop_bridge();
    return failed(s.error());
  }

  if (!bridge) {
    stop_bridge();
  } else {
    // The microphone's device now (the default input may have changed); a bridge on the same microphone, on the
    // same virtual output, whose capture still runs, stays: only its volume follows the configuration.
    auto mic = find_device(*layer_, config.microphone_id, Direction::Input);
    const std::string mic_device = mic ? device_key(**mic) : std::string();
    const bool keep = bridge_ && bridge_->microphone_id == config.microphone_id && bridge_->device == mic_device &&
                      !bridge_->lost->load();
    if (keep) {
      bridge_->gain->store(clamp_gain(config.microphone_volume / 100.0f, 2.0f));
    } else {
      stop_bridge();
      if (auto s = start_bridge(config, mic_device); !s) {
        // Without its microphone the virtual output plays sounds only: opened again as such, it rests when silent
        // instead of keeping the bridge's pace for nothing until the next configuration.
        if (auto v = open_output(*layer_, config.virtual_device_id, StreamRole::Virtual, false)) {
          virtual_output_.reset();
          virtual_output_.emplace(std::move(v).value());
          watch_output(*virtual_output_, true);
        }
        return failed(s.error());
      }
    }
  }

  // An output whose device went away while this configuration was under way must not be reported as
  // configured. The check and the update happen under the status lock: a failure after it is reported by the
  // output's listener, which takes the same lock.
  bool lost = false;
  {
    std::lock_guard lock(status_->mutex);
    lost = monitoring_output_->mixer->failed() || (virtual_output_ && virtual_output_->mixer->failed());
    if (!lost) {
      status_->value.configured = true;
      status_->value.bridge_active = true;
    }
  }
  if (lost) {
    stop_bridge();
    return failed(lost_output_text().value_or(std::string()));  // always a text: a failed mixer stays failed
  }
  framework::log::get("quillbarrow_lib::audio")
      ->info("Audio configured (microphone selected: {}, virtual output: {})", !config.microphone_id.empty(),
             !config.virtual_device_id.empty());
  return {};
}

framework::Result<double> AudioWorker::play(const PlayRequest& request) {
  if (muted_) return 0.0;
  std::erase_if(active_sounds_, [](const ActiveSound& a) { return a.sink->empty(); });

  std::vector<Output*> targets;
  if (request.preview) {
    if (monitoring_output_) targets.push_back(&*monitoring_output_);
  } else if (virtual_output_) {
    targets.push_back(&*virtual_output_);
    if (request.monitoring && monitoring_output_) targets.push_back(&*monitoring_output_);
  } else if (monitoring_output_) {
    targets.push_back(&*monitoring_output_);
  }
  if (targets.empty()) {
    // Nothing could be configured because the sound server is out of reach: say so, not that nothing is set.
    if (auto devices = layer_->devices(); !devices && devices.error() == kSoundServerUnreachable)
      return fail(kSoundServerUnreachable);
    return fail(kNoOutputConfigured);
  }
  // Outputs whose server went away play nothing: the play fails with that reason instead of looking accepted.
  for (Output* target : targets)
    if (target->mixer->failed() && target->mixer->failure_reason() == kSoundServerUnreachable)
      return fail(kSoundServerUnreachable);

  const float volume = clamp_gain(request.volume, 2.0f);
  double duration = 0.0;
  for (Output* target : targets) {
    auto file = open_for_reading(request.path);
    if (!file) return std::move(file).take_error();
    auto decoder = make_decoder(std::move(file).value());
    if (!decoder) return std::move(decoder).take_error();
    if (duration == 0.0) {
      if (auto d = (*decoder)->total_duration()) duration = static_cast<double>(d->count()) / 1e9;
    }
    auto sink = target->mixer->new_sink();
    sink->set_volume(volume);
    sink->append(std::move(decoder).value());
    active_sounds_.push_back(ActiveSound{request.sound_id, std::move(sink)});
    if (target->stream) target->stream->start_new_sound();
  }
  return duration;
}

framework::Status AudioWorker::test_output(const std::string& target) {
  const bool is_virtual = target == "virtual";
  Output* output = is_virtual ? (virtual_output_ ? &*virtual_output_ : nullptr)
                              : (monitoring_output_ ? &*monitoring_output_ : nullptr);
  if (!output) return fail(is_virtual ? kVirtualNotConfigured : kMonitoringNotConfigured);
  auto sink = output->mixer->new_sink();
  sink->set_volume(kToneVolume);
  sink->append(
      std::make_unique<SineSource>(kToneFrequency, kToneRate, std::chrono::milliseconds(kToneMilliseconds)));
  if (output->stream) output->stream->start_new_sound();  // an output at rest starts again
  // Ends with the tone, or earlier when the output has failed or stopped pulling samples.
  sink->wait_until_end();
  sink.reset();
  return {};
}

void AudioWorker::stop_all() {
  for (auto& a : active_sounds_) a.sink->stop();
  active_sounds_.clear();
}

void AudioWorker::stop_sound(std::int64_t id) {
  std::erase_if(active_sounds_, [&](ActiveSound& a) {
    if (a.sound_id != id) return false;
    a.sink->stop();
    return true;
  });
}

void AudioWorker::shutdown() {
  stop_bridge();
  stop_all();
  virtual_output_.reset();
  monitoring_output_.reset();
  muted_ = false;
  level_->store(0.0f);
  std::lock_guard lock(status_->mutex);
  status_->value.configured = false;
  status_->value.bridge_active = false;
  status_->value.last_error.reset();
}

void AudioWorker::toggle_mute() {
  muted_ = !muted_;
  if (muted_) stop_all();
}

void run_audio_worker(AudioWorker& worker, Receiver<AudioCommand> receiver) {
  for (;;) {
    auto command = receiver.recv();
    if (!command) return;
    try {
      worker.handle(std::move(*command));
    } catch (const std::exception& e) {
      // Out of memory or a system failure inside one command: its reply end is dropped unanswered (the
      // requester reports that the engine did not answer) and the worker goes on with the next command.
      framework::log::get("quillbarrow_lib::audio")->error("Audio command failed: {}", e.what());
    }
  }
}

void audio_worker_thread_main(Receiver<AudioCommand> receiver, StatusHandle status, LevelHandle level,
                              std::shared_ptr<DeviceLayer> layer) {
  set_current_thread_name("quillbarrow-audio");
  if (auto raised = raise_thread_priority(current_thread_id(), kWorkerNiceLevel); !raised)
    framework::log::get("quillbarrow_lib::audio")
        ->info("The audio worker runs at normal priority ({}): presses may answer late on a busy machine",
               raised.error());
  {
    AudioWorker worker(std::move(status), std::move(level), std::move(layer));
    run_audio_worker(worker, std::move(receiver));
  }
}

}  // namespace quillbarrow_lib::audio
