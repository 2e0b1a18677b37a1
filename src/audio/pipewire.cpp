#include "audio/pipewire.hpp"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "audio/pulse.hpp"
#include "audio/realtime.hpp"
#include "build_settings.hpp"
#include "framework/log.hpp"

namespace quillbarrow_lib::audio {

namespace {

using framework::fail;

constexpr auto kWait = std::chrono::seconds(3);
// The text of a stream whose device went away, the same as the PulseAudio layer's.
constexpr const char* kDeviceGone = "Entity killed";
constexpr const char* kClientName = "QuillBarrow";
// The quantum asked of the graph: an output that carries the microphone asks for about 5 ms (the voice waits one
// quantum for the capture and one for the device), any other output for about 10 ms (a press is heard within two
// quanta). The graph runs at the smallest quantum asked by any of its nodes.
constexpr std::uint32_t kLiveQuantum = 256;
// The real-time priority of the data thread: what PipeWire's configuration of real-time clients asks for.
constexpr int kDataThreadPriority = 83;
constexpr std::uint32_t kQuantum = 512;
constexpr std::uint32_t kQuantumRate = 48000;
// An output that has played nothing audible for this long leaves the graph until the next sound.
constexpr auto kRestAfterMs = 1000;

void init_pipewire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

const char* stream_name(StreamRole role) {
  switch (role) {
    case StreamRole::Monitoring: return "QuillBarrow — casque";
    case StreamRole::Virtual: return "QuillBarrow — sortie virtuelle";
    case StreamRole::Microphone: return "QuillBarrow — microphone";
  }
  return kClientName;
}

// PulseAudio's names of channel positions, as PipeWire's.
std::uint32_t position_of(const std::string& name, std::size_t index) {
  struct Pair {
    const char* name;
    std::uint32_t position;
  };
  static const Pair pairs[] = {
      {"mono", SPA_AUDIO_CHANNEL_MONO},          {"front-left", SPA_AUDIO_CHANNEL_FL},
      {"front-right", SPA_AUDIO_CHANNEL_FR},     {"front-center", SPA_AUDIO_CHANNEL_FC},
      {"lfe", SPA_AUDIO_CHANNEL_LFE},            {"rear-left", SPA_AUDIO_CHANNEL_RL},
      {"rear-right", SPA_AUDIO_CHANNEL_RR},      {"rear-center", SPA_AUDIO_CHANNEL_RC},
      {"side-left", SPA_AUDIO_CHANNEL_SL},       {"side-right", SPA_AUDIO_CHANNEL_SR},
      {"front-left-of-center", SPA_AUDIO_CHANNEL_FLC}, {"front-right-of-center", SPA_AUDIO_CHANNEL_FRC},
  };
  for (const auto& p : pairs)
    if (name == p.name) return p.position;
  return SPA_AUDIO_CHANNEL_AUX0 + static_cast<std::uint32_t>(index);
}

// The positions of a stream of `channels` on `device`: the device's own when it tells them, else the usual ones.
void fill_positions(spa_audio_info_raw& info, const Device& device, std::uint32_t channels) {
  auto named = device.positions();
  if (named.size() != channels) {
    named.clear();
    if (channels == 1) named = {"mono"};
    else if (channels == 2) named = {"front-left", "front-right"};
  }
  for (std::uint32_t i = 0; i < channels && i < SPA_AUDIO_MAX_CHANNELS; ++i)
    info.position[i] = i < named.size() ? position_of(named[i], i) : SPA_AUDIO_CHANNEL_AUX0 + i;
}

class PwStream;

// A thread loop, its context (whose data thread, real-time, runs the streams' processing) and its connection to
// the server. The live output and the capture made beside it share one; any other stream has its own. Owned by its
// streams: the last one to go ends it (never on its own threads).
class PwLoop {
 public:
  struct Lock {
    explicit Lock(pw_thread_loop* l) : l_(l) { pw_thread_loop_lock(l_); }
    ~Lock() { pw_thread_loop_unlock(l_); }
    pw_thread_loop* l_;
  };

  static framework::Result<std::shared_ptr<PwLoop>> connect() {
    std::shared_ptr<PwLoop> self(new PwLoop);
    if (auto s = self->start(); !s) return std::move(s).take_error();
    return self;
  }

  ~PwLoop() {
    if (!loop_) return;
    if (core_) {
      Lock lock(loop_);
      spa_hook_remove(&core_listener_);
      pw_core_disconnect(core_);
    }
    pw_thread_loop_stop(loop_);
    if (context_) pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
  }

  pw_thread_loop* loop() const { return loop_; }
  pw_core* core() const { return core_; }
  Lock lock() const { return Lock(loop_); }

  // Under the lock: the streams told when the connection to the server fails.
  void attach(PwStream* s) { streams_.push_back(s); }
  void detach(PwStream* s) { std::erase(streams_, s); }

  // The context's data thread processes the streams once a cycle: it runs real-time where the system allows it (the
  // client configuration asks for that too, but not every system grants it that way). The thread tells its id at
  // its first cycle (note_data_thread, on that thread); make_data_thread_realtime waits a little for it (not on
  // the loop's threads).
  void note_data_thread() {
    if (data_tid_.load(std::memory_order_relaxed) == 0) {
      data_tid_.store(current_thread_id());
      notify();
    }
  }
  void make_data_thread_realtime() {
    if (!wait_for(std::chrono::milliseconds(500), [&] { return data_tid_.load() != 0; })) return;
    if (made_realtime_.exchange(true)) return;
    // A thread the client configuration already made real-time keeps what it was given there; otherwise it gets
    // the priority that configuration asks for (kDataThreadPriority, RealtimeKit's limit where it grants less):
    // the graph's cycle waits for it, so it runs above ordinary real-time programs, just below the server's own.
    const int policy = ::sched_getscheduler(data_tid_.load());
    if (policy == SCHED_FIFO || policy == SCHED_RR) return note_realtime_outcome({});
    note_realtime_outcome(make_thread_realtime(data_tid_.load(), kDataThreadPriority));
  }

  template <class Pred>
  bool wait_for(std::chrono::milliseconds timeout, Pred pred) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, pred);
  }
  void notify() {
    { std::lock_guard lock(mutex_); }
    cv_.notify_all();
  }

 private:
  PwLoop() = default;

  framework::Status start() {
    init_pipewire();
    loop_ = pw_thread_loop_new("qb-pipewire", nullptr);
    if (!loop_) return fail("PipeWire: out of memory");
    // The configuration of real-time clients: its data thread is made real-time (directly or through
    // RealtimeKit).
    pw_properties* props = pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", PW_KEY_APP_NAME, kClientName,
                                             PW_KEY_APP_ID, build::kIdentifier, PW_KEY_APP_ICON_NAME,
                                             build::kIdentifier, nullptr);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), props, 0);
    if (!context_) return fail(std::string("PipeWire: ") + std::strerror(errno));
    if (pw_thread_loop_start(loop_) < 0) return fail("PipeWire: cannot start the stream thread");
    Lock lock(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    if (!core_) return fail(kSoundServerUnreachable);
    static const pw_core_events events = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.error = &PwLoop::on_core_error;
      return e;
    }();
    pw_core_add_listener(core_, &core_listener_, &events, this);
    return {};
  }

  static void on_core_error(void* data, uint32_t id, int, int res, const char* message);

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  spa_hook core_listener_{};
  std::atomic<pid_t> data_tid_{0};
  std::atomic<bool> made_realtime_{false};
  std::vector<PwStream*> streams_;
  std::mutex mutex_;
  std::condition_variable cv_;
};

// One stream on a PwLoop.
class PwStream {
 public:
  virtual ~PwStream() = default;

  // The stream or the connection failed after it was ready: told once.
  void report_failure(const std::string& text) {
    if (!ready_.load()) return;
    if (failed_.exchange(true)) return;
    on_failure(text);
  }

 protected:
  virtual void on_process() = 0;
  virtual void on_failure(const std::string& text) = 0;

  // Creates and connects the stream (under the lock), then waits until the server has linked it (or failed).
  framework::Status connect_stream(pw_properties* props, const char* name, spa_direction direction,
                                   const spa_audio_info_raw& format, bool inactive) {
    {
      auto lock = loop_->lock();
      stream_ = pw_stream_new(loop_->core(), name, props);
      if (!stream_) return fail(std::string("PipeWire: ") + std::strerror(errno));
      loop_->attach(this);
      static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = &PwStream::on_state_changed;
        e.process = [](void* data) {
          auto* self = static_cast<PwStream*>(data);
          self->loop_->note_data_thread();
          self->on_process();
        };
        return e;
      }();
      pw_stream_add_listener(stream_, &listener_, &events, this);
      std::uint8_t buffer[1024];
      spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
      spa_audio_info_raw info = format;
      const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
      auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_DONT_RECONNECT |
                                                (inactive ? PW_STREAM_FLAG_INACTIVE : 0));
      if (pw_stream_connect(stream_, direction, PW_ID_ANY, flags, params, 1) < 0)
        return fail(std::string("PipeWire: ") + std::strerror(errno));
    }
    const bool ok = loop_->wait_for(kWait, [&] {
      const int st = state_.load();
      return st == PW_STREAM_STATE_PAUSED || st == PW_STREAM_STATE_STREAMING || st == PW_STREAM_STATE_ERROR;
    });
    if (!ok) return fail("Timeout");
    if (state_.load() == PW_STREAM_STATE_ERROR) {
      auto lock = loop_->lock();
      return fail(error_.empty() ? std::string("PipeWire: the stream failed") : error_);
    }
    ready_.store(true);
    return {};
  }

  void teardown() {
    if (!loop_) return;
    {
      auto lock = loop_->lock();
      if (stream_) {
        loop_->detach(this);
        spa_hook_remove(&listener_);
        pw_stream_destroy(stream_);
        stream_ = nullptr;
      }
    }
    loop_.reset();
  }

  // A property list with what every stream of the application carries. The session manager keeps a stream's volume,
  // mute and device under the first of its role, application id, application name and media name that it carries:
  // the streams carry no role and no application id or name (their connection does, which mixers show), so that each
  // is kept under its own name, and turning the headphones down never turns the virtual cable down too.
  static pw_properties* stream_properties(StreamRole role, const Device& device, std::uint32_t quantum,
                                          std::uint32_t rate) {
    const bool capture = role == StreamRole::Microphone;
    return pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, capture ? "Capture" : "Playback",
                             PW_KEY_MEDIA_NAME, stream_name(role), PW_KEY_NODE_NAME, stream_name(role),
                             PW_KEY_NODE_DESCRIPTION, stream_name(role), PW_KEY_APP_ICON_NAME, build::kIdentifier,
                             PW_KEY_APP_PROCESS_ID, std::to_string(getpid()).c_str(), PW_KEY_TARGET_OBJECT,
                             device.server_name().c_str(), PW_KEY_NODE_DONT_RECONNECT, "true", PW_KEY_NODE_LATENCY,
                             (std::to_string(quantum * std::max<std::uint32_t>(rate, 1) / kQuantumRate) + "/" +
                              std::to_string(rate))
                                 .c_str(),
                             nullptr);
  }

  static void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* self = static_cast<PwStream*>(data);
    if (error) self->error_ = error;
    self->state_.store(state);
    // The device went away (the stream is not moved elsewhere): told as the PulseAudio layer tells it.
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) self->report_failure(kDeviceGone);
    self->loop_->notify();
  }

  std::shared_ptr<PwLoop> loop_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  std::atomic<int> state_{PW_STREAM_STATE_UNCONNECTED};
  std::atomic<bool> ready_{false};
  std::atomic<bool> failed_{false};
  std::string error_;  // under the loop's lock
};

void PwLoop::on_core_error(void* data, uint32_t id, int, int res, const char* message) {
  auto* self = static_cast<PwLoop*>(data);
  // The connection itself is gone (the server stopped): every stream on it has failed.
  if (id != PW_ID_CORE || res != -EPIPE) {
    framework::log::get("quillbarrow_lib::audio")->warn("PipeWire: {} ({})", message ? message : "error", spa_strerror(res));
    return;
  }
  const auto streams = self->streams_;
  for (auto* s : streams) s->report_failure(kSoundServerUnreachable);
  self->notify();
}

std::atomic<unsigned> group_counter{0};

class PwOutput final : public PwStream, public OutputStream {
 public:
  explicit PwOutput(std::shared_ptr<Mixer> mixer) : mixer_(std::move(mixer)) {}
  ~PwOutput() override {
    if (loop_) {
      auto lock = loop_->lock();
      rest_->stream = nullptr;
    }
    teardown();
  }

  framework::Status open(const Device& device, const StreamConfig& config) {
    auto loop = PwLoop::connect();
    if (!loop) return std::move(loop).take_error();
    loop_ = std::move(loop).value();
    live_ = config.live;
    channels_ = std::max<std::uint16_t>(config.channels, 1);
    rate_ = config.sample_rate;
    pw_properties* props = stream_properties(config.role, device, live_ ? kLiveQuantum : kQuantum, rate_);
    if (live_) {
      // The group the capture made beside it joins: one driver runs both in the same cycle.
      group_ = "quillbarrow-live-" + std::to_string(getpid()) + "-" + std::to_string(group_counter.fetch_add(1));
      pw_properties_set(props, PW_KEY_NODE_GROUP, group_.c_str());
    }
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = rate_;
    info.channels = channels_;
    fill_positions(info, device, channels_);
    auto status = connect_stream(props, stream_name(config.role), SPA_DIRECTION_OUTPUT, info, false);
    if (!status) return status;
    {
      auto lock = loop_->lock();
      rest_->stream = stream_;
    }
    loop_->make_data_thread_realtime();
    return status;
  }

  // The loop and group a capture made beside this output joins (a live output only).
  std::shared_ptr<PwLoop> loop_for_capture() const { return live_ ? loop_ : nullptr; }
  const std::string& group() const { return group_; }

 private:
  void on_failure(const std::string& text) override { mixer_->mark_failed(text); }

  // A new sound: an output at rest comes back into the graph; it renders the sound from its first frame at its
  // next cycle. Never waits for the server.
  void start_new_sound() override {
    if (!rest_->resting.load() || failed_.load()) return;
    auto lock = loop_->lock();
    if (!stream_ || !rest_->resting.exchange(false)) return;
    pw_stream_set_active(stream_, true);
  }

  // The data thread, once a cycle: the mixer renders what the graph asks for.
  void on_process() override {
    pw_buffer* b = pw_stream_dequeue_buffer(stream_);
    if (!b) return;
    spa_data& d = b->buffer->datas[0];
    const std::uint32_t stride = sizeof(float) * channels_;
    if (!d.data || !d.chunk) {
      pw_stream_queue_buffer(stream_, b);
      return;
    }
    std::uint32_t frames = d.maxsize / stride;
    if (b->requested) frames = std::min<std::uint32_t>(frames, static_cast<std::uint32_t>(b->requested));
    mixer_->render(static_cast<float*>(d.data), frames);
    d.chunk->offset = 0;
    d.chunk->stride = static_cast<std::int32_t>(stride);
    d.chunk->size = frames * stride;
    pw_stream_queue_buffer(stream_, b);
    if (live_ || rest_->resting.load()) return;
    if (mixer_->trailing_silence() >= static_cast<std::uint64_t>(rate_) * kRestAfterMs / 1000) rest();
  }

  // Leaves the graph until the next sound. Asked of the loop's own thread (a stream is paused there, not on the
  // data thread); the request holds the shared state, which knows whether the stream is still there when it runs.
  void rest() {
    rest_->resting.store(true);
    auto* request = new std::shared_ptr<RestState>(rest_);
    pw_loop_invoke(
        pw_thread_loop_get_loop(loop_->loop()),
        [](spa_loop*, bool, uint32_t, const void*, size_t, void* user) -> int {
          std::unique_ptr<std::shared_ptr<RestState>> state(static_cast<std::shared_ptr<RestState>*>(user));
          if ((*state)->stream && (*state)->resting.load()) pw_stream_set_active((*state)->stream, false);
          return 0;
        },
        0, nullptr, 0, false, request);
  }

  // Between the data thread, the loop's thread and the worker: whether the output rests, and its stream (null once
  // it is gone; set and read under the loop's lock).
  struct RestState {
    pw_stream* stream = nullptr;
    std::atomic<bool> resting{false};
  };

  std::shared_ptr<Mixer> mixer_;
  bool live_ = false;
  std::uint16_t channels_ = 2;
  std::uint32_t rate_ = 48000;
  std::string group_;
  std::shared_ptr<RestState> rest_ = std::make_shared<RestState>();
};

class PwInput final : public PwStream, public InputStream {
 public:
  explicit PwInput(InputCallbacks callbacks) : callbacks_(std::move(callbacks)) {}
  ~PwInput() override { teardown(); }

  // `beside`: the live output this capture feeds (its loop and group), or null.
  framework::Status open(const Device& device, const StreamConfig& config, const PwOutput* beside) {
    if (config.format != SampleFormat::F32 && config.format != SampleFormat::I16)
      return fail(std::string("PipeWire: sample format ") + format_name(config.format) + " is not supported");
    if (beside) {
      loop_ = beside->loop_for_capture();
    } else {
      auto loop = PwLoop::connect();
      if (!loop) return std::move(loop).take_error();
      loop_ = std::move(loop).value();
    }
    channels_ = std::max<std::uint16_t>(config.channels, 1);
    same_cycle_ = beside != nullptr;
    block_ = static_cast<std::size_t>(kLiveQuantum) * config.sample_rate / kQuantumRate;
    // Captured as floats whatever the device's format (the server converts); the bridge reads floats.
    pw_properties* props = stream_properties(StreamRole::Microphone, device, kLiveQuantum, config.sample_rate);
    if (beside) pw_properties_set(props, PW_KEY_NODE_GROUP, beside->group().c_str());
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = config.sample_rate;
    info.channels = channels_;
    fill_positions(info, device, channels_);
    return connect_stream(props, stream_name(StreamRole::Microphone), SPA_DIRECTION_INPUT, info, true);
  }

  // The graph hands the capture a quantum a cycle; beside the live output, in the cycle that output renders.
  std::size_t block_frames() const override { return block_; }
  CapturePacing pacing() const override { return same_cycle_ ? CapturePacing::SameCycle : CapturePacing::Independent; }

  framework::Status start() override {
    auto lock = loop_->lock();
    if (!stream_) return fail("PipeWire: the stream failed");
    if (pw_stream_set_active(stream_, true) < 0) return fail("PipeWire: the capture cannot start");
    return {};
  }

 private:
  void on_failure(const std::string& text) override {
    if (callbacks_.on_error) callbacks_.on_error(text);
  }

  void on_process() override {
    pw_buffer* b = pw_stream_dequeue_buffer(stream_);
    if (!b) return;
    const spa_data& d = b->buffer->datas[0];
    if (d.data && d.chunk && callbacks_.on_data) {
      const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
      const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
      const std::size_t samples = size / sizeof(float) / channels_ * channels_;
      if (samples) callbacks_.on_data(InputBlock{SampleFormat::F32, static_cast<const std::uint8_t*>(d.data) + offset, samples});
    }
    pw_stream_queue_buffer(stream_, b);
  }

  InputCallbacks callbacks_;
  std::uint16_t channels_ = 1;
  bool same_cycle_ = false;
  std::size_t block_ = 0;
};

class PwLayer final : public DeviceLayer {
 public:
  explicit PwLayer(std::shared_ptr<DeviceLayer> devices) : devices_(std::move(devices)) {}

  DevicePtr default_device(Direction direction) override { return devices_->default_device(direction); }
  framework::Result<std::vector<DevicePtr>> devices() override { return devices_->devices(); }
  framework::Result<DeviceSnapshot> snapshot() override { return devices_->snapshot(); }

  framework::Result<std::unique_ptr<OutputStream>> open_output(const DevicePtr& device, const StreamConfig& config,
                                                               std::shared_ptr<Mixer> mixer) override {
    if (!device || device->server_name().empty()) return fail("PipeWire: unknown device");
    auto out = std::make_unique<PwOutput>(std::move(mixer));
    if (auto s = out->open(*device, config); !s) return std::move(s).take_error();
    return std::unique_ptr<OutputStream>(std::move(out));
  }

  framework::Result<std::unique_ptr<InputStream>> build_input(const DevicePtr& device, const StreamConfig& config,
                                                              InputCallbacks callbacks,
                                                              OutputStream* alongside) override {
    if (!device || device->server_name().empty()) return fail("PipeWire: unknown device");
    const auto* live = dynamic_cast<const PwOutput*>(alongside);
    if (live && !live->loop_for_capture()) live = nullptr;
    StreamConfig captured = config;
    captured.format = SampleFormat::F32;
    auto in = std::make_unique<PwInput>(std::move(callbacks));
    if (auto s = in->open(*device, captured, live); !s) return std::move(s).take_error();
    return std::unique_ptr<InputStream>(std::move(in));
  }

 private:
  std::shared_ptr<DeviceLayer> devices_;
};

}  // namespace

std::shared_ptr<DeviceLayer> make_pipewire_layer(std::shared_ptr<DeviceLayer> devices) {
  auto probe = PwLoop::connect();
  if (!probe) {
    framework::log::get("quillbarrow_lib::audio")->info("PipeWire's own interface is not used: {}", probe.error());
    return nullptr;
  }
  return std::make_shared<PwLayer>(std::move(devices));
}

std::shared_ptr<DeviceLayer> make_system_layer() {
  auto pulse = make_pulse_layer();
  const auto server = pulse_server_name();
  if (server && server->find("PipeWire") != std::string::npos) {
    if (auto pw = make_pipewire_layer(pulse)) {
      framework::log::get("quillbarrow_lib::audio")->info("Sound server: {}; streams through PipeWire's own interface", *server);
      return pw;
    }
  }
  return pulse;
}

}  // namespace quillbarrow_lib::audio
