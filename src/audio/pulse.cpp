#include "audio/pulse.hpp"

#include <pulse/pulseaudio.h>

#include "audio/realtime.hpp"
#include "build_settings.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace quillbarrow_lib::audio {

namespace {

using framework::fail;
using Clock = std::chrono::steady_clock;

constexpr auto kConnectTimeout = std::chrono::seconds(3);
constexpr auto kOperationTimeout = std::chrono::seconds(3);
constexpr const char* kClientName = "QuillBarrow";
// An output at rest (silence for this long, and no microphone on it) is corked, and its buffer asks for a long
// target in the meantime, so that neither it nor the sink it holds keeps the server awake.
constexpr auto kRestAfterMs = 1000;
constexpr auto kRestingBufferMs = 2000;
// A live output that waits for the capture beside it stops waiting after this long without a delivery (the sounds
// go on; the microphone is silent meanwhile).
constexpr int kCaptureWaitMs = 150;
// An output whose queue the server found empty asks for twice as much (up to kMostMs: a busy machine is learnt in
// a few cuts, not many); the server's next word within kSameLatenessMs tells of the same lateness. After
// kRelaxAfterS without that, it asks for kShrinkMs less again, down to its usual length.
constexpr int kSameLatenessMs = 100;
constexpr int kMostMs = 80;
constexpr int kShrinkMs = 2;
constexpr int kRelaxAfterS = 60;
// An underflow in the first moments of a capture (the live output waited for it to start), or of an output woken
// from rest, leaves the queue as it is.
constexpr int kSettleMs = 1000;

// The names a mixer shows for the three streams (the application's own name is the client's).
const char* stream_name(StreamRole role) {
  switch (role) {
    case StreamRole::Monitoring: return "QuillBarrow — casque";
    case StreamRole::Virtual: return "QuillBarrow — sortie virtuelle";
    case StreamRole::Microphone: return "QuillBarrow — microphone";
  }
  return kClientName;
}

// The id under which the server keeps a stream's volume, mute and device: the application's, and the stream's.
std::string restore_id(StreamRole role) {
  const char* kind = role == StreamRole::Microphone ? "source-output" : "sink-input";
  const char* which = role == StreamRole::Monitoring ? "monitoring" : role == StreamRole::Virtual ? "virtual" : "microphone";
  return std::string(kind) + "-by-application-id:" + build::kIdentifier + ":" + which;
}

// The application's identity, on the connection and on each stream. The role is "production" (a tool that
// makes sound on purpose): "event" would share the desktop's system-sounds volume, "music" and "video" are
// corked by the server while a call runs, "phone" and "game" share the volumes the server keeps for voice chats
// and games.
void set_identity(pa_proplist* p) {
  pa_proplist_sets(p, PA_PROP_APPLICATION_NAME, kClientName);
  pa_proplist_sets(p, PA_PROP_APPLICATION_ID, build::kIdentifier);
  pa_proplist_sets(p, PA_PROP_APPLICATION_ICON_NAME, build::kIdentifier);
  pa_proplist_sets(p, PA_PROP_MEDIA_ROLE, "production");
}

// What is particular to one stream: its name, and the id under which the server keeps its volume, mute and device
// (module-stream-restore): each stream keeps its own, so that turning the headphones down in a mixer never turns
// the virtual cable down too after a restart (the role alone would make them one entry).
void set_stream_identity(pa_proplist* p, StreamRole role) {
  pa_proplist_sets(p, PA_PROP_MEDIA_NAME, stream_name(role));
  pa_proplist_sets(p, "module-stream-restore.id", restore_id(role).c_str());
}

// The server's own texts, except a server out of reach, which the member reads in French (the page shows these
// texts as they come).
std::string pa_text(int err) {
  if (err == PA_ERR_CONNECTIONREFUSED || err == PA_ERR_CONNECTIONTERMINATED) return kSoundServerUnreachable;
  return pa_strerror(err);
}
std::string timeout_text() { return pa_strerror(PA_ERR_TIMEOUT); }

// ---- Devices -----------------------------------------------------------------------------------------------

struct PulseDevice final : Device {
  Direction dir;
  std::string pa_name;
  std::string description;
  pa_sample_spec spec{};
  pa_channel_map map{};
  std::optional<std::string> monitor;

  Direction direction() const override { return dir; }
  framework::Result<std::string> name() const override { return description; }
  framework::Result<StreamConfig> default_output_config() const override {
    if (dir != Direction::Output) return fail("not an output device");
    return StreamConfig{spec.channels, spec.rate, SampleFormat::F32};
  }
  framework::Result<StreamConfig> default_input_config() const override {
    if (dir != Direction::Input) return fail("not an input device");
    // Signed 16-bit devices are captured as they are; everything else as floats (the server converts).
    const SampleFormat f =
        (spec.format == PA_SAMPLE_S16LE || spec.format == PA_SAMPLE_S16BE) ? SampleFormat::I16 : SampleFormat::F32;
    return StreamConfig{spec.channels, spec.rate, f};
  }
  std::optional<std::string> monitor_of() const override { return monitor; }
  std::string server_name() const override { return pa_name; }
  std::vector<std::string> positions() const override {
    std::vector<std::string> out;
    for (int i = 0; i < map.channels; ++i) out.push_back(pa_channel_position_to_string(map.map[i]));
    return out;
  }
};

// A sink or source as a device known by its description.
template <class Info>
std::shared_ptr<PulseDevice> device_from(const Info& i, Direction direction) {
  auto d = std::make_shared<PulseDevice>();
  d->dir = direction;
  d->pa_name = i.name ? i.name : "";
  d->description = i.description ? i.description : d->pa_name;
  d->spec = i.sample_spec;
  d->map = i.channel_map;
  return d;
}

struct Snapshot {
  std::string server_name;
  std::string default_sink;
  std::string default_source;
  std::vector<std::shared_ptr<PulseDevice>> sinks;
  std::vector<std::shared_ptr<PulseDevice>> sources;  // monitors included, marked
  std::vector<bool> source_is_monitor;
  std::vector<uint32_t> source_owner;                // the module that made each source
  std::vector<std::pair<uint32_t, std::string>> module_arguments;
};

// A connection driven on the caller's thread with a plain mainloop; each wait is bounded by one deadline.
class Query {
 public:
  Query() {
    loop_ = pa_mainloop_new();
    if (!loop_) return;
    pa_proplist* props = pa_proplist_new();
    set_identity(props);
    ctx_ = pa_context_new_with_proplist(pa_mainloop_get_api(loop_), kClientName, props);
    pa_proplist_free(props);
  }
  ~Query() {
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }

  // Connected and still usable for another snapshot.
  bool ready() const { return ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY; }

  // Connects on the first call; later calls ask again over the same connection.
  framework::Result<Snapshot> snapshot() {
    if (!ready()) {
      deadline_ = Clock::now() + kConnectTimeout;
      if (!ctx_) return fail("PulseAudio: out of memory");
      if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return fail(pa_text(pa_context_errno(ctx_)));
      bool connected = iterate_until([&] {
        auto st = pa_context_get_state(ctx_);
        return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
      });
      if (!connected) return fail(timeout_text());
      if (pa_context_get_state(ctx_) != PA_CONTEXT_READY) return fail(pa_text(pa_context_errno(ctx_)));
    }

    deadline_ = Clock::now() + kOperationTimeout;
    Snapshot snap;
    int pending = 4;
    struct Ctx {
      Snapshot* snap;
      int* pending;
    } c{&snap, &pending};
    pa_operation* ops[4];
    ops[0] = pa_context_get_server_info(
        ctx_,
        [](pa_context*, const pa_server_info* i, void* ud) {
          auto* c = static_cast<Ctx*>(ud);
          if (i) {
            c->snap->server_name = i->server_name ? i->server_name : "";
            c->snap->default_sink = i->default_sink_name ? i->default_sink_name : "";
            c->snap->default_source = i->default_source_name ? i->default_source_name : "";
          }
          --*c->pending;
        },
        &c);
    ops[1] = pa_context_get_sink_info_list(
        ctx_,
        [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
          auto* c = static_cast<Ctx*>(ud);
          if (eol) {
            --*c->pending;
            return;
          }
          if (i) c->snap->sinks.push_back(device_from(*i, Direction::Output));
        },
        &c);
    ops[2] = pa_context_get_source_info_list(
        ctx_,
        [](pa_context*, const pa_source_info* i, int eol, void* ud) {
          auto* c = static_cast<Ctx*>(ud);
          if (eol) {
            --*c->pending;
            return;
          }
          if (!i) return;
          auto d = device_from(*i, Direction::Input);
          // A monitor, or a source re-mapped from a monitor: it carries that sink's signal.
          bool monitor = i->monitor_of_sink != PA_INVALID_INDEX;
          std::string master;
          if (const char* m = pa_proplist_gets(i->proplist, "device.master_device")) master = m;
          if (monitor && i->monitor_of_sink_name) d->monitor = i->monitor_of_sink_name;
          else if (master.size() > 8 && master.ends_with(".monitor")) d->monitor = master.substr(0, master.size() - 8);
          c->snap->sources.push_back(std::move(d));
          c->snap->source_is_monitor.push_back(monitor);
          c->snap->source_owner.push_back(i->owner_module);
        },
        &c);
    ops[3] = pa_context_get_module_info_list(
        ctx_,
        [](pa_context*, const pa_module_info* i, int eol, void* ud) {
          auto* c = static_cast<Ctx*>(ud);
          if (eol) {
            --*c->pending;
            return;
          }
          if (i && i->argument) c->snap->module_arguments.emplace_back(i->index, i->argument);
        },
        &c);
    bool done = iterate_until([&] { return pending <= 0 || pa_context_get_state(ctx_) != PA_CONTEXT_READY; });
    for (auto* op : ops) {
      if (!op) continue;
      if (!done || pending > 0) pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    if (!done) return fail(timeout_text());
    if (pending > 0) return fail(pa_text(pa_context_errno(ctx_)));
    // A source re-mapped from a monitor by a module that PipeWire's server runs carries no master property:
    // its module's "master" argument names the monitor instead.
    for (std::size_t i = 0; i < snap.sources.size(); ++i) {
      auto& s = snap.sources[i];
      if (s->monitor || snap.source_owner[i] == PA_INVALID_INDEX) continue;
      for (auto& [index, arguments] : snap.module_arguments) {
        if (index != snap.source_owner[i]) continue;
        auto master = module_argument(arguments, "master");
        if (master && master->size() > 8 && master->ends_with(".monitor")) s->monitor = master->substr(0, master->size() - 8);
      }
    }
    // Monitors name the sink by its server name; devices are known by description.
    for (auto& s : snap.sources) {
      if (!s->monitor) continue;
      for (auto& k : snap.sinks)
        if (k->pa_name == *s->monitor) s->monitor = k->description;
    }
    return snap;
  }

 private:
  template <class Pred>
  bool iterate_until(Pred done) {
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return false;
      if (pa_mainloop_prepare(loop_, static_cast<int>(left)) < 0) return false;
      if (pa_mainloop_poll(loop_) < 0) return false;
      if (pa_mainloop_dispatch(loop_) < 0) return false;
    }
    return true;
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  Clock::time_point deadline_;
};

// ---- Streams -----------------------------------------------------------------------------------------------

class PulseStream;

// A threaded mainloop and its connection: the thread on which streams' callbacks run, real-time where the system
// allows it. The live output and the capture that feeds it share one, so that their callbacks never run at the
// same time and the output writes the moment the capture delivers; any other stream has its own. Owned by its
// streams: the last one to go stops it (never from its own thread: streams are released by the worker and the
// bridge). Waits for the server happen on the caller's thread with a deadline, on a condition variable that the
// callbacks signal; the callbacks never take the mainloop lock (they already run under it).
class PulseLoop {
 public:
  struct Lock {
    explicit Lock(pa_threaded_mainloop* l) : l_(l) { pa_threaded_mainloop_lock(l_); }
    ~Lock() { pa_threaded_mainloop_unlock(l_); }
    pa_threaded_mainloop* l_;
  };

  static framework::Result<std::shared_ptr<PulseLoop>> connect() {
    std::shared_ptr<PulseLoop> self(new PulseLoop);
    if (auto s = self->start(); !s) return std::move(s).take_error();
    return self;
  }

  ~PulseLoop() {
    if (!loop_) return;
    if (started_) pa_threaded_mainloop_lock(loop_);
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (started_) {
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);
    }
    pa_threaded_mainloop_free(loop_);
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return ctx_; }
  Lock lock() const { return Lock(loop_); }

  // Under the lock: the streams told when the connection fails.
  void attach(PulseStream* s) { streams_.push_back(s); }
  void detach(PulseStream* s) { std::erase(streams_, s); }

  // Under the lock, on the loop's thread: what a live output does when the capture beside it delivers (writes what
  // the microphone now covers).
  std::function<void()> after_capture;

  template <class Pred>
  bool wait_for(std::chrono::milliseconds timeout, Pred pred) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, pred);
  }
  void notify() {
    { std::lock_guard lock(mutex_); }
    cv_.notify_all();
  }
  framework::Error locked_error() {
    auto l = lock();
    return fail(pa_text(pa_context_errno(ctx_)));
  }

 private:
  PulseLoop() = default;

  framework::Status start() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return fail("PulseAudio: out of memory");
    pa_threaded_mainloop_set_name(loop_, "qb-pulse");
    pa_proplist* props = pa_proplist_new();
    set_identity(props);
    ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), kClientName, props);
    pa_proplist_free(props);
    if (!ctx_) return fail("PulseAudio: out of memory");
    pa_context_set_state_callback(ctx_, &PulseLoop::on_context_state, this);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return fail(pa_text(pa_context_errno(ctx_)));
    if (pa_threaded_mainloop_start(loop_) < 0) return fail("PulseAudio: cannot start the stream thread");
    started_ = true;
    make_realtime();
    const bool ok = wait_for(kConnectTimeout, [&] {
      auto st = context_state_.load();
      return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(static_cast<pa_context_state_t>(st));
    });
    if (!ok) return fail(timeout_text());
    if (context_state_.load() != PA_CONTEXT_READY) return locked_error();
    return {};
  }

  // The loop's thread renders and captures the audio: it runs real-time where the system allows it (a busy
  // machine would otherwise make it late). Its id is asked of the thread itself; failure is logged once and the
  // streams run at normal priority.
  void make_realtime() {
    {
      // Asked under the lock: the request is queued on the loop, which may run it at once, so asking outside the
      // lock races with the loop thread (which then aborts on a half-made event).
      auto l = lock();
      pa_threaded_mainloop_once_unlocked(
          loop_,
          [](pa_threaded_mainloop*, void* ud) {
            auto* self = static_cast<PulseLoop*>(ud);
            self->thread_id_.store(current_thread_id());
            self->notify();
          },
          this);
    }
    if (!wait_for(kOperationTimeout, [&] { return thread_id_.load() != 0; })) return;
    note_realtime_outcome(make_thread_realtime(thread_id_.load()));
  }

  static void on_context_state(pa_context* c, void* ud);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
  std::atomic<int> context_state_{PA_CONTEXT_UNCONNECTED};
  std::atomic<pid_t> thread_id_{0};
  std::vector<PulseStream*> streams_;
  std::mutex mutex_;
  std::condition_variable cv_;
};

// One stream on a PulseLoop.
class PulseStream {
 public:
  virtual ~PulseStream() = default;

  // The stream or its connection failed after it was ready: told once, on the loop's thread.
  void report_failure(const std::string& text) {
    if (!ready_.load()) return;  // before ready, the waiting caller reports it
    if (failed_.exchange(true)) return;
    on_failure(text);
  }

 protected:
  virtual void install_callbacks() = 0;
  virtual void on_failure(const std::string& text) = 0;

  // Creates and connects the stream (under the lock), then waits until it is ready or failed.
  template <class Connect>
  framework::Status connect_stream(const pa_sample_spec& spec, const pa_channel_map* map, Connect connect,
                                   const std::string& device, StreamRole role) {
    {
      auto lock = loop_->lock();
      pa_proplist* props = pa_proplist_new();
      set_identity(props);
      set_stream_identity(props, role);
      stream_ = pa_stream_new_with_proplist(loop_->context(), stream_name(role), &spec,
                                            map && pa_channel_map_valid(map) ? map : nullptr, props);
      pa_proplist_free(props);
      if (!stream_) return fail(pa_text(pa_context_errno(loop_->context())));
      loop_->attach(this);
      pa_stream_set_state_callback(stream_, &PulseStream::on_stream_state, this);
      install_callbacks();
      if (connect(stream_) < 0) return fail(pa_text(pa_context_errno(loop_->context())));
    }
    const bool ok = loop_->wait_for(kOperationTimeout, [&] {
      auto st = stream_state_.load();
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(static_cast<pa_stream_state_t>(st));
    });
    if (!ok) return fail(timeout_text());
    if (stream_state_.load() != PA_STREAM_READY) return loop_->locked_error();
    // Some servers attach a stream for an unknown device to the default one: make sure it is ours.
    auto lock = loop_->lock();
    const char* attached = pa_stream_get_device_name(stream_);
    if (!attached || device != attached) return fail("PulseAudio: the stream was attached to another device");
    ready_.store(true);
    return {};
  }

  // Under the loop's lock: the stream is disconnected and no callback of it runs again.
  void disconnect_locked() {
    if (!stream_) return;
    loop_->detach(this);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  void teardown() {
    if (!loop_) return;
    {
      auto lock = loop_->lock();
      disconnect_locked();
    }
    loop_.reset();
  }

  static void on_stream_state(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    const auto st = pa_stream_get_state(s);
    self->stream_state_.store(st);
    if (!PA_STREAM_IS_GOOD(st)) self->report_failure(pa_text(pa_context_errno(pa_stream_get_context(s))));
    self->loop_->notify();
  }

  std::shared_ptr<PulseLoop> loop_;
  pa_stream* stream_ = nullptr;
  std::atomic<int> stream_state_{PA_STREAM_UNCONNECTED};
  std::atomic<bool> ready_{false};
  std::atomic<bool> failed_{false};
};

void PulseLoop::on_context_state(pa_context* c, void* ud) {
  auto* self = static_cast<PulseLoop*>(ud);
  const auto st = pa_context_get_state(c);
  self->context_state_.store(st);
  if (!PA_CONTEXT_IS_GOOD(st)) {
    const std::string text = pa_text(pa_context_errno(c));
    const auto streams = self->streams_;  // a stream's failure may detach it
    for (auto* s : streams) s->report_failure(text);
  }
  self->notify();
}

std::size_t bytes_for_us(const pa_sample_spec& spec, std::int64_t us) {
  return pa_usec_to_bytes(static_cast<pa_usec_t>(std::max<std::int64_t>(us, 0)), &spec);
}
std::size_t bytes_for_ms(const pa_sample_spec& spec, int ms) { return bytes_for_us(spec, std::int64_t{ms} * 1000); }

pa_buffer_attr playback_attr(const pa_sample_spec& spec, int buffer_ms, int request_ms) {
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(bytes_for_ms(spec, buffer_ms));
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(bytes_for_ms(spec, request_ms));
  attr.fragsize = static_cast<uint32_t>(-1);
  return attr;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

class PulseOutput final : public PulseStream, public OutputStream {
 public:
  PulseOutput(std::shared_ptr<Mixer> mixer, const PulseTiming& timing) : mixer_(std::move(mixer)), timing_(timing) {}
  ~PulseOutput() override {
    if (!loop_) return;
    {
      auto lock = loop_->lock();
      if (live_) loop_->after_capture = nullptr;
      if (wait_timer_) {
        pa_threaded_mainloop_get_api(loop_->loop())->time_free(wait_timer_);
        wait_timer_ = nullptr;
      }
      disconnect_locked();
    }
    loop_.reset();
  }

  framework::Status open(const PulseDevice& device, const StreamConfig& config) {
    auto loop = PulseLoop::connect();
    if (!loop) return std::move(loop).take_error();
    loop_ = std::move(loop).value();
    spec_ = pa_sample_spec{PA_SAMPLE_FLOAT32NE, config.sample_rate, static_cast<uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&spec_)) return fail(pa_text(PA_ERR_INVALID));
    live_ = config.live;
    buffer_ms_ = usual_buffer_ms();
    woke_ns_ = now_ns();
    pa_buffer_attr attr = playback_attr(spec_, buffer_ms_, request_ms());
    requested_attr_ = attr;
    const pa_channel_map* map = device.map.channels == config.channels ? &device.map : nullptr;
    auto status = connect_stream(
        spec_, map,
        [&](pa_stream* s) {
          auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
          return pa_stream_connect_playback(s, device.pa_name.c_str(), &attr, flags, nullptr, nullptr);
        },
        device.pa_name, config.role);
    if (!status) return status;
    auto lock = loop_->lock();
    if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_)) running_attr_ = *granted;
    if (live_) loop_->after_capture = [this] {
      last_capture_ns_ = now_ns();
      if (first_capture_ns_ == 0) first_capture_ns_ = last_capture_ns_;
      write_available();
    };
    return status;
  }

  // The loop a capture made alongside this output runs on (a live output only).
  std::shared_ptr<PulseLoop> loop_for_capture() const { return live_ ? loop_ : nullptr; }

 private:
  void install_callbacks() override {
    pa_stream_set_write_callback(stream_, &PulseOutput::on_write, this);
    pa_stream_set_underflow_callback(stream_, &PulseOutput::on_underflow, this);
  }
  void on_failure(const std::string& text) override { mixer_->mark_failed(text); }

  // A new sound on an output that is not live replaces what is queued ahead of the device's read position with a
  // fresh render that holds it, when all of it is silence (otherwise, another sound being audible there, it follows
  // as usual); an output at rest gets its running buffer back and is uncorked after that render. The rendered
  // frames go where the server will read next (PA_SEEK_RELATIVE_ON_READ): the sink takes them after what it has
  // already taken, nothing is rewound, and the sound starts whole. A live output carries the sound in its next write
  // (it keeps little queued). Runs on the worker's thread, under the loop's lock, so the mixer is never rendered
  // from two threads at once; never waits for the server.
  void start_new_sound() override {
    if (!ready_.load() || failed_.load() || live_) return;
    auto lock = loop_->lock();
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
    const std::size_t frame_bytes = pa_frame_size(&spec_);
    const pa_buffer_attr& attr = running_attr_;
    // At most the target length and one request are queued; the rewrite covers the target length.
    const std::size_t queued_bound = (attr.tlength + attr.minreq) / frame_bytes;
    if (!resting_ && mixer_->trailing_silence() < queued_bound) return;
    if (resting_) pa_operation_unref(pa_stream_set_buffer_attr(stream_, &requested_attr_, nullptr, nullptr));
    void* data = nullptr;
    size_t n = attr.tlength;
    if (pa_stream_begin_write(stream_, &data, &n) < 0 || !data) return;
    const std::size_t frames = std::min<std::size_t>(n, attr.tlength) / frame_bytes;
    if (frames == 0) {
      pa_stream_cancel_write(stream_);
      return;
    }
    mixer_->render(static_cast<float*>(data), frames);
    if (pa_stream_write(stream_, data, frames * frame_bytes, nullptr, 0, PA_SEEK_RELATIVE_ON_READ) < 0)
      return write_failed();
    if (resting_) {
      resting_ = false;
      woke_ns_ = now_ns();
      pa_operation_unref(pa_stream_cork(stream_, 0, nullptr, nullptr));
    }
  }

  static void on_write(pa_stream*, size_t, void* ud) { static_cast<PulseOutput*>(ud)->write_available(); }

  // Writes what the server asks for. A live output renders the microphone only as far as it has been captured: the
  // rest of the request waits for the next delivery (which calls here through the loop's after_capture), so the
  // voice is carried sample for sample whatever the two threads' timing, and the server's queue absorbs the
  // jitter. A capture that delivers nothing for kCaptureWaitMs no longer holds the output (the sounds go on, the
  // microphone is silent meanwhile). On the loop's thread.
  void write_available() {
    if (!stream_ || resting_) return;
    const std::size_t frame_bytes = pa_frame_size(&spec_);
    const std::size_t writable = pa_stream_writable_size(stream_);
    if (writable == static_cast<std::size_t>(-1)) return;
    const std::size_t wanted = writable / frame_bytes;
    std::size_t allowed = wanted;
    if (live_) {
      const std::size_t ready = mixer_->ready_frames();
      if (ready < wanted && now_ns() - last_capture_ns_ < std::int64_t{kCaptureWaitMs} * 1'000'000) {
        allowed = ready;
        arm_wait_timer();
      }
    }
    // What stays owed after this write, told before the render: the microphone's rate control reads it there.
    if (live_) mixer_->set_wanted(wanted - allowed);
    std::size_t left = allowed * frame_bytes;
    while (left >= frame_bytes) {
      void* data = nullptr;
      size_t n = left;
      if (pa_stream_begin_write(stream_, &data, &n) < 0) return write_failed();
      if (!data) return;
      const std::size_t frames = std::min(n, left) / frame_bytes;
      if (frames == 0) {
        pa_stream_cancel_write(stream_);
        return;
      }
      mixer_->render(static_cast<float*>(data), frames);
      if (pa_stream_write(stream_, data, frames * frame_bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0)
        return write_failed();
      left -= frames * frame_bytes;
    }
    relax_buffer();
    if (live_) return mixer_->note_live_balance();
    // Everything queued is silence, and has been for a while: rest.
    const std::size_t rest_after =
        std::max<std::size_t>((running_attr_.tlength + running_attr_.minreq) / frame_bytes,
                              static_cast<std::size_t>(spec_.rate) * kRestAfterMs / 1000);
    if (mixer_->trailing_silence() >= rest_after) rest();
  }

  // While the output waits for the capture, a timer makes sure it does not wait longer than kCaptureWaitMs.
  void arm_wait_timer() {
    const pa_usec_t at = pa_rtclock_now() + pa_usec_t{kCaptureWaitMs} * 1000 + 1000;
    if (wait_timer_) {
      pa_context_rttime_restart(loop_->context(), wait_timer_, at);
      return;
    }
    wait_timer_ = pa_context_rttime_new(
        loop_->context(), at, [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) {
          static_cast<PulseOutput*>(ud)->write_available();
        },
        this);
  }

  // The server ran out of what the output queued: the system made the server (or this process) late by more than
  // the queue. The queue doubles, so that the sound (and the voice) holds the next time, and comes back down
  // slowly once that has not happened for a while.
  static void on_underflow(pa_stream*, void* ud) {
    auto* self = static_cast<PulseOutput*>(ud);
    const auto now = now_ns();
    // The first moments of a capture (the stream waited for it to start), or of an output woken from rest, tell
    // nothing of the system's lateness.
    const std::int64_t since = self->live_ ? self->first_capture_ns_ : self->woke_ns_;
    if (self->live_ && since == 0) return;
    if (now - since < std::int64_t{kSettleMs} * 1'000'000) return;
    self->last_underflow_ns_ = now;
    if (self->buffer_ms_ >= kMostMs || now - self->last_resize_ns_ < std::int64_t{kSameLatenessMs} * 1'000'000) return;
    const int before = self->buffer_ms_;
    self->set_buffer(std::min(kMostMs, before * 2));
    if (!self->live_) return;
    // The longer queue is filled at once, the microphone silent meanwhile (there is a cut here anyway): the voice
    // comes that much later from now on, instead of the server waiting that long for the capture to fill it.
    self->mixer_->hold_live(static_cast<std::size_t>(self->buffer_ms_ - before) * self->spec_.rate / 1000);
    self->write_available();
  }
  void relax_buffer() {
    if (buffer_ms_ <= usual_buffer_ms()) return;
    const auto now = now_ns();
    if (now - std::max(last_underflow_ns_, last_resize_ns_) < std::int64_t{kRelaxAfterS} * 1'000'000'000) return;
    set_buffer(std::max(usual_buffer_ms(), buffer_ms_ - kShrinkMs));
  }
  int usual_buffer_ms() const { return live_ ? timing_.live_buffer_ms : timing_.buffer_ms; }
  int request_ms() const { return live_ ? timing_.live_request_ms : timing_.request_ms; }
  // A new length for the queue. The server would otherwise wait, when the queue grows, until the new length is
  // queued before it plays on (a gap of its own): it plays on as soon as one request's worth is there. An output at
  // rest takes it when it wakes.
  void set_buffer(int ms) {
    buffer_ms_ = ms;
    last_resize_ns_ = now_ns();
    requested_attr_ = playback_attr(spec_, ms, request_ms());
    requested_attr_.prebuf = requested_attr_.minreq;
    running_attr_ = requested_attr_;
    if (!resting_) pa_operation_unref(pa_stream_set_buffer_attr(stream_, &requested_attr_, nullptr, nullptr));
  }

  void rest() {
    resting_ = true;
    pa_operation_unref(pa_stream_cork(stream_, 1, nullptr, nullptr));
    const pa_buffer_attr relaxed = playback_attr(spec_, kRestingBufferMs, kRestingBufferMs / 4);
    pa_operation_unref(pa_stream_set_buffer_attr(stream_, &relaxed, nullptr, nullptr));
  }

  // The server refused a write: the stream is no longer usable (its state change usually follows).
  void write_failed() { report_failure(pa_text(pa_context_errno(loop_->context()))); }

  std::shared_ptr<Mixer> mixer_;
  PulseTiming timing_;
  pa_sample_spec spec_{};
  bool live_ = false;
  // Loop thread, or under the loop's lock: the buffer asked for while running, and what the server granted.
  pa_buffer_attr requested_attr_{};
  pa_buffer_attr running_attr_{};
  bool resting_ = false;
  // The queue asked for now and when the server last ran out; an output at rest: when it last woke; live outputs:
  // when the capture first and last delivered, and the timer that ends a wait for it.
  int buffer_ms_ = 0;
  std::int64_t woke_ns_ = 0;
  std::int64_t last_underflow_ns_ = 0;
  std::int64_t last_resize_ns_ = 0;
  std::int64_t first_capture_ns_ = 0;
  std::int64_t last_capture_ns_ = 0;
  pa_time_event* wait_timer_ = nullptr;
};

class PulseInput final : public PulseStream, public InputStream {
 public:
  PulseInput(InputCallbacks callbacks, const PulseTiming& timing) : callbacks_(std::move(callbacks)), timing_(timing) {}
  ~PulseInput() override { teardown(); }

  // `shared`: the loop of the live output this capture feeds, or null for a loop of its own.
  framework::Status open(const PulseDevice& device, const StreamConfig& config, std::shared_ptr<PulseLoop> shared) {
    paces_ = shared != nullptr;
    if (shared) {
      loop_ = std::move(shared);
    } else {
      auto loop = PulseLoop::connect();
      if (!loop) return std::move(loop).take_error();
      loop_ = std::move(loop).value();
    }
    pa_sample_format_t format;
    switch (config.format) {
      case SampleFormat::I16: format = PA_SAMPLE_S16NE; break;
      case SampleFormat::F32: format = PA_SAMPLE_FLOAT32NE; break;
      default: return fail(std::string("PulseAudio: sample format ") + format_name(config.format) + " is not supported");
    }
    format_ = config.format;
    sample_bytes_ = config.format == SampleFormat::I16 ? 2 : 4;
    pa_sample_spec spec{format, config.sample_rate, static_cast<uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&spec)) return fail(pa_text(PA_ERR_INVALID));
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(bytes_for_ms(spec, timing_.capture_fragment_ms));
    const pa_channel_map* map = device.map.channels == config.channels ? &device.map : nullptr;
    auto status = connect_stream(
        spec, map,
        [&](pa_stream* s) {
          auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                      PA_STREAM_START_CORKED);
          return pa_stream_connect_record(s, device.pa_name.c_str(), &attr, flags);
        },
        device.pa_name, config.role);
    if (!status) return status;
    // A source of fixed latency (a Bluetooth headset, PulseAudio's sine source) delivers that latency at once:
    // the server grants it as the fragment, whatever was asked.
    auto lock = loop_->lock();
    if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_))
      block_frames_ = granted->fragsize / pa_frame_size(&spec);
    return status;
  }

  std::size_t block_frames() const override { return block_frames_; }
  CapturePacing pacing() const override { return paces_ ? CapturePacing::OutputFollows : CapturePacing::Independent; }

  framework::Status start() override {
    pa_operation* op;
    {
      auto lock = loop_->lock();
      op = pa_stream_cork(
          stream_, 0,
          [](pa_stream*, int success, void* ud) {
            auto* self = static_cast<PulseInput*>(ud);
            self->cork_result_.store(success ? 1 : 0);
            self->loop_->notify();
          },
          this);
      if (!op) return fail(pa_text(pa_context_errno(loop_->context())));
    }
    const bool done = loop_->wait_for(kOperationTimeout, [&] { return cork_result_.load() >= 0 || failed_.load(); });
    auto lock = loop_->lock();
    if (!done || cork_result_.load() < 0) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!done) return fail(timeout_text());
    if (cork_result_.load() != 1) return fail(pa_text(pa_context_errno(loop_->context())));
    return {};
  }

 private:
  void install_callbacks() override { pa_stream_set_read_callback(stream_, &PulseInput::on_read, this); }
  void on_failure(const std::string& text) override {
    if (callbacks_.on_error) callbacks_.on_error(text);
  }

  static void on_read(pa_stream* s, size_t, void* ud) {
    auto* self = static_cast<PulseInput*>(ud);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0) return;
      if (n == 0) return;
      if (data && self->callbacks_.on_data)  // a hole (no data) is skipped
        self->callbacks_.on_data(InputBlock{self->format_, data, n / self->sample_bytes_});
      pa_stream_drop(s);
    }
    // The live output beside it writes what the delivery now covers.
    if (self->loop_->after_capture) self->loop_->after_capture();
  }

  InputCallbacks callbacks_;
  PulseTiming timing_;
  std::size_t block_frames_ = 0;
  bool paces_ = false;
  SampleFormat format_ = SampleFormat::F32;
  std::size_t sample_bytes_ = 4;
  std::atomic<int> cork_result_{-1};
};

// The default device of a direction in a snapshot, or null.
DevicePtr default_in(const Snapshot& snap, Direction direction) {
  if (direction == Direction::Output) {
    for (auto& d : snap.sinks)
      if (d->pa_name == snap.default_sink) return d;
    return nullptr;
  }
  for (std::size_t i = 0; i < snap.sources.size(); ++i) {
    if (snap.sources[i]->pa_name != snap.default_source) continue;
    if (snap.source_is_monitor[i]) return nullptr;  // a monitor is no microphone
    return snap.sources[i];
  }
  return nullptr;
}

// The devices of a snapshot: sources that are no monitors, then sinks.
std::vector<DevicePtr> listed_in(const Snapshot& snap) {
  std::vector<DevicePtr> out;
  for (std::size_t i = 0; i < snap.sources.size(); ++i)
    if (!snap.source_is_monitor[i]) out.push_back(snap.sources[i]);
  for (auto& d : snap.sinks) out.push_back(d);
  return out;
}

class PulseLayer final : public DeviceLayer {
 public:
  explicit PulseLayer(PulseTiming timing) : timing_(timing) {}

  DevicePtr default_device(Direction direction) override {
    Query q;
    auto snap = q.snapshot();
    if (!snap) return nullptr;
    return default_in(*snap, direction);
  }

  framework::Result<std::vector<DevicePtr>> devices() override {
    Query q;
    auto snap = q.snapshot();
    if (!snap) return std::move(snap).take_error();
    return listed_in(*snap);
  }

  // One look at the devices and both defaults (the diagnostics ask for all three every few seconds), listed
  // afresh each time over a connection kept between looks: connecting anew every few seconds (a client
  // configuration read, a shared memory pool mapped, the handshake) woke the server and this process for nothing.
  // A kept connection that fails (the server restarted) is dropped and the look is made once more on a new one,
  // so its answer is what a fresh connection says.
  framework::Result<DeviceSnapshot> snapshot() override {
    std::lock_guard lock(kept_mutex_);
    framework::Result<Snapshot> snap = fail("PulseAudio: no snapshot");
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool reused = kept_ && kept_->ready();
      if (!reused) kept_ = std::make_unique<Query>();
      snap = kept_->snapshot();
      if (snap) break;
      kept_.reset();
      if (!reused) break;
    }
    if (!snap) return std::move(snap).take_error();
    return DeviceSnapshot{listed_in(*snap), default_in(*snap, Direction::Input), default_in(*snap, Direction::Output)};
  }

  framework::Result<std::unique_ptr<OutputStream>> open_output(const DevicePtr& device, const StreamConfig& config,
                                                               std::shared_ptr<Mixer> mixer) override {
    auto* pd = dynamic_cast<const PulseDevice*>(device.get());
    if (!pd) return fail("PulseAudio: unknown device");
    auto out = std::make_unique<PulseOutput>(std::move(mixer), timing_);
    if (auto s = out->open(*pd, config); !s) return std::move(s).take_error();
    return std::unique_ptr<OutputStream>(std::move(out));
  }

  framework::Result<std::unique_ptr<InputStream>> build_input(const DevicePtr& device, const StreamConfig& config,
                                                              InputCallbacks callbacks,
                                                              OutputStream* alongside) override {
    auto* pd = dynamic_cast<const PulseDevice*>(device.get());
    if (!pd) return fail("PulseAudio: unknown device");
    std::shared_ptr<PulseLoop> shared;
    if (auto* live = dynamic_cast<PulseOutput*>(alongside)) shared = live->loop_for_capture();
    auto in = std::make_unique<PulseInput>(std::move(callbacks), timing_);
    if (auto s = in->open(*pd, config, std::move(shared)); !s) return std::move(s).take_error();
    return std::unique_ptr<InputStream>(std::move(in));
  }

 private:
  PulseTiming timing_;
  std::mutex kept_mutex_;
  std::unique_ptr<Query> kept_;  // the look at the devices' connection, between looks
};

}  // namespace

std::shared_ptr<DeviceLayer> make_pulse_layer(PulseTiming timing) { return std::make_shared<PulseLayer>(timing); }

std::optional<std::string> pulse_server_name() {
  Query q;
  auto snap = q.snapshot();
  if (!snap) return std::nullopt;
  return snap->server_name;
}

std::optional<std::string> module_argument(std::string_view arguments, std::string_view key) {
  std::size_t i = 0;
  const std::size_t n = arguments.size();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < n) {
    while (i < n && space(arguments[i])) ++i;
    const std::size_t name_start = i;
    while (i < n && arguments[i] != '=' && !space(arguments[i])) ++i;
    const std::string_view name = arguments.substr(name_start, i - name_start);
    if (i >= n || arguments[i] != '=') continue;  // a bare word: no value
    ++i;
    std::string value;
    if (i < n && (arguments[i] == '\'' || arguments[i] == '"')) {
      const char quote = arguments[i++];
      while (i < n && arguments[i] != quote) {
        if (arguments[i] == '\\' && i + 1 < n) ++i;
        value += arguments[i++];
      }
      if (i < n) ++i;  // the closing quote
    } else {
      while (i < n && !space(arguments[i])) {
        if (arguments[i] == '\\' && i + 1 < n) ++i;
        value += arguments[i++];
      }
    }
    if (name == key) return value;
  }
  return std::nullopt;
}

}  // namespace quillbarrow_lib::audio
