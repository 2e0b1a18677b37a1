#include "audio/microphone.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/devices.hpp"
#include "framework/log.hpp"

namespace quillbarrow_lib::audio {

using framework::fail;

void set_current_thread_name(const std::string& name) {
  // Linux limits thread names to 15 bytes plus the terminator; a longer name fails with ERANGE.
  const std::string os_name = name.substr(0, 15);
  (void)pthread_setname_np(pthread_self(), os_name.c_str());
}

namespace {

bool ascii_iequal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool is_loop(const std::string& microphone_name, const std::optional<std::string>& monitor_of,
             const std::string& virtual_device_id) {
  const std::string virtual_name = strip_output_prefix(virtual_device_id);
  if (ascii_iequal(microphone_name, virtual_name)) return true;
  // Also refused: the monitor of the virtual output itself, which would send the output back into itself.
  return !virtual_device_id.empty() && monitor_of && *monitor_of == virtual_name;
}

float sample_at(const InputBlock& block, std::size_t i) {
  switch (block.format) {
    case SampleFormat::F32: return static_cast<const float*>(block.data)[i];
    case SampleFormat::I16: return static_cast<float>(static_cast<const std::int16_t*>(block.data)[i]) / 32768.0f;
    case SampleFormat::U16:
      return (static_cast<float>(static_cast<const std::uint16_t*>(block.data)[i]) - 32768.0f) / 32768.0f;
    default: return 0.0f;  // never registered for other formats
  }
}

std::vector<float> convert_block(const InputBlock& block) {
  std::vector<float> out(block.samples);
  for (std::size_t i = 0; i < block.samples; ++i) out[i] = sample_at(block, i);
  return out;
}

float block_level(const std::vector<float>& samples) {
  float peak = 0.0f;
  for (float s : samples) peak = std::max(peak, std::fabs(s));
  if (!(peak >= 0.0f)) return 0.0f;
  return std::min(peak, 1.0f);
}

void MicrophoneDataHandler::operator()(const InputBlock& block) {
  float peak = 0.0f;
  auto convert = [&](float* out, std::size_t count, std::size_t first) {
    if (block.format == SampleFormat::F32) {
      const float* in = static_cast<const float*>(block.data) + first;
      std::copy_n(in, count, out);
      for (std::size_t i = 0; i < count; ++i) peak = std::max(peak, std::fabs(in[i]));
      return;
    }
    for (std::size_t i = 0; i < count; ++i) {
      out[i] = sample_at(block, first + i);
      peak = std::max(peak, std::fabs(out[i]));
    }
  };
  const std::size_t written = block.samples ? sender_.queue().push(block.samples, convert) : 0;
  // The level counts the whole block, also what the queue had no room for.
  for (std::size_t i = written; i < block.samples; ++i) peak = std::max(peak, std::fabs(sample_at(block, i)));
  level_->raise(peak >= 0.0f ? std::min(peak, 1.0f) : 0.0f);
}

void on_microphone_stream_error(const StatusHandle& status, const std::string& text) {
  framework::log::get("quillbarrow_lib::audio")->error("Microphone stream: {}", text);
  std::lock_guard lock(status->mutex);
  status->value.bridge_active = false;
  status->value.last_error = kMicrophoneLost + text;
}

MicrophoneSource::MicrophoneSource(SampleReceiver receiver, std::shared_ptr<std::atomic<bool>> active,
                                   std::uint32_t sample_rate, float gain, std::uint16_t channels,
                                   std::size_t block_frames)
    : receiver_(std::move(receiver)), active_(std::move(active)), rate_(sample_rate), gain_(gain),
      channels_(channels), block_frames_(block_frames) {
  // Played a slack behind the capture from the start.
  refilling_ = slack_samples() > static_cast<std::size_t>(rate_) * kSlackMs / 1000 * std::max<std::uint16_t>(1, channels_);
}

std::size_t MicrophoneSource::longest_gap() const { return std::max({gap_, previous_gap_, block_frames_}); }

std::size_t MicrophoneSource::slack_samples() const {
  const std::size_t least = static_cast<std::size_t>(rate_) * kSlackMs / 1000;
  // One small block: a server that runs the capture and the output on one clock (PipeWire) hands both their
  // quantum at the same moment, and the output may ask first.
  const std::size_t small_block = block_frames_ <= static_cast<std::size_t>(rate_) * kSmallBlockMs / 1000 ? block_frames_ : 0;
  return std::max({least, small_block, block_frames_ / 4}) * std::max<std::uint16_t>(1, channels_);
}

std::optional<float> MicrophoneSource::next() {
  if (!active_->load(std::memory_order_relaxed)) return std::nullopt;
  auto& q = receiver_.queue();
  const bool producer_alive = q.producer_alive();  // read first: samples pushed before it closed are still taken
  float sample = 0.0f;
  if (q.pop(&sample, 1) == 1) return sample * gain_;
  if (!producer_alive) return std::nullopt;
  return 0.0f;
}

std::size_t MicrophoneSource::read(float* out, std::size_t frames) {
  if (!active_->load(std::memory_order_relaxed)) return 0;
  auto& q = receiver_.queue();
  const std::uint16_t ch = std::max<std::uint16_t>(1, channels_);
  const std::size_t wanted = frames * ch;
  const bool producer_alive = q.producer_alive();
  if (const auto arrivals = q.arrivals(); arrivals != arrivals_seen_) {
    arrivals_seen_ = arrivals;
    gap_ = std::max(gap_, since_arrival_);
    since_arrival_ = 0;
  }
  since_arrival_ += frames;
  if (refilling_ && producer_alive) {
    // Samples have come: hold them for the slack, so that the next block finds that much still waiting.
    if (q.size() >= ch) refilled_ += frames;
    if (refilled_ * ch < slack_samples()) {
      std::fill(out, out + wanted, 0.0f);
      return frames;
    }
  }
  refilling_ = false;
  refilled_ = 0;
  const std::size_t got = q.pop(out, wanted);
  for (std::size_t i = 0; i < got; ++i) out[i] *= gain_;
  if (got < wanted) {
    if (!producer_alive) return got / ch;  // the capture is gone: what was left has been played
    std::fill(out + got, out + wanted, 0.0f);
    // Ran dry although samples had come: the capture was later than the slack allowed. The source waits until
    // the slack is there again before it plays on.
    if (played_) refilling_ = true;
  }
  if (got) played_ = true;
  least_waiting_ = std::min(least_waiting_, q.size());
  window_frames_ += frames;
  const std::size_t window = std::max<std::size_t>(static_cast<std::size_t>(rate_) * kWindowMs / 1000, 2 * longest_gap());
  if (window_frames_ >= window) {
    const std::size_t slack = slack_samples();
    if (least_waiting_ > slack) q.pop(nullptr, least_waiting_ - slack);
    window_frames_ = 0;
    least_waiting_ = static_cast<std::size_t>(-1);
    previous_gap_ = gap_;
    gap_ = 0;
  }
  return frames;
}

void run_microphone_bridge(BridgeInputs in) {
  set_current_thread_name("quillbarrow-microphone");
  auto active = std::make_shared<std::atomic<bool>>(true);

  auto fail_with = [&](const std::string& text) {
    active->store(false);
    std::lock_guard lock(in.status->mutex);
    in.status->value.bridge_active = false;
    in.status->value.last_error = text;
    (void)in.startup.send(fail(text));
    in.startup.reset();
  };

  auto device = find_device(*in.layer, in.microphone_id, Direction::Input);
  if (!device) return fail_with(device.error());
  auto name = (*device)->name();
  if (!name) return fail_with(name.error());
  if (is_loop(*name, (*device)->monitor_of(), in.virtual_device_id)) return fail_with(kLoopBlocked);
  auto config = (*device)->default_input_config();
  if (!config) return fail_with(config.error());

  switch (config->format) {
    case SampleFormat::I16:
    case SampleFormat::U16:
    case SampleFormat::F32:
      break;
    default:
      return fail_with(std::string(kUnsupportedMicFormat) + format_name(config->format));
  }

  // The queue is sized once the stream tells how much it delivers at a time; no block arrives before start().
  auto handler = std::make_shared<std::unique_ptr<MicrophoneDataHandler>>();
  InputCallbacks callbacks;
  callbacks.on_data = [handler](const InputBlock& block) {
    if (*handler) (**handler)(block);
  };
  callbacks.on_error = [status = in.status](const std::string& text) { on_microphone_stream_error(status, text); };
  config->role = StreamRole::Microphone;
  auto stream = in.layer->build_input(*device, *config, std::move(callbacks));
  if (!stream) return fail_with(stream.error());
  const std::size_t block_frames = (*stream)->block_frames();
  const std::uint16_t channels = std::max<std::uint16_t>(1, config->channels);
  const std::size_t room = std::max<std::size_t>(config->sample_rate * kQueueLeastMs / 1000, 3 * block_frames);
  auto [tx, rx] = sample_channel(room * channels, channels);
  *handler = std::make_unique<MicrophoneDataHandler>(std::move(tx), in.level);
  if (auto s = (*stream)->start(); !s) {
    stream->reset();
    return fail_with(s.error());
  }

  const float gain = clamp_gain(in.microphone_volume / 100.0f, 2.0f);
  in.virtual_mixer->add(std::make_unique<MicrophoneSource>(std::move(rx), active, config->sample_rate, gain,
                                                           config->channels, block_frames));
  if (config->sample_rate)
    in.virtual_mixer->set_live_block(std::chrono::microseconds(block_frames * 1'000'000ull / config->sample_rate));
  (void)in.startup.send(framework::Status{});
  in.startup.reset();

  (void)in.stop.recv();  // a stop message, or the stop channel closed

  active->store(false);
  stream->reset();  // capture stops; the callbacks and the queue's sending end go with it
}

}  // namespace quillbarrow_lib::audio
