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

Chunk convert_block(const InputBlock& block) {
  Chunk chunk(block.samples);
  switch (block.format) {
    case SampleFormat::F32:
      if (block.samples) std::memcpy(chunk.data(), block.data, block.samples * sizeof(float));
      break;
    case SampleFormat::I16: {
      const auto* in = static_cast<const std::int16_t*>(block.data);
      for (std::size_t i = 0; i < block.samples; ++i) chunk[i] = static_cast<float>(in[i]) / 32768.0f;
      break;
    }
    case SampleFormat::U16: {
      const auto* in = static_cast<const std::uint16_t*>(block.data);
      for (std::size_t i = 0; i < block.samples; ++i)
        chunk[i] = (static_cast<float>(in[i]) - 32768.0f) / 32768.0f;
      break;
    }
    default:
      std::fill(chunk.begin(), chunk.end(), 0.0f);  // never registered for other formats
      break;
  }
  return chunk;
}

float block_level(const Chunk& chunk) {
  float peak = 0.0f;
  for (float s : chunk) peak = std::max(peak, std::fabs(s));
  if (!(peak >= 0.0f)) return 0.0f;
  return std::min(peak, 1.0f);
}

void MicrophoneDataHandler::operator()(const InputBlock& block) {
  Chunk chunk = convert_block(block);
  level_->raise(block_level(chunk));
  (void)sender_.try_send(std::move(chunk));  // full or closed: the block is dropped
}

void on_microphone_stream_error(const StatusHandle& status, const std::string& text) {
  framework::log::get("quillbarrow_lib::audio")->error("Microphone stream: {}", text);
  std::lock_guard lock(status->mutex);
  status->value.bridge_active = false;
  status->value.last_error = kMicrophoneLost + text;
}

std::optional<float> MicrophoneSource::next() {
  if (!active_->load(std::memory_order_relaxed)) return std::nullopt;
  if (pos_ < current_.size()) return current_[pos_++] * gain_;
  Chunk chunk;
  switch (receiver_.try_recv(chunk)) {
    case ChunkQueue::Pop::Chunk:
      current_ = std::move(chunk);
      if (current_.empty()) {
        pos_ = 0;
        return 0.0f * gain_;
      }
      pos_ = 1;
      return current_[0] * gain_;
    case ChunkQueue::Pop::Empty:
      return 0.0f;
    case ChunkQueue::Pop::Closed:
      break;
  }
  return std::nullopt;
}

std::size_t MicrophoneSource::read(float* out, std::size_t frames) {
  const std::uint16_t ch = std::max<std::uint16_t>(1, channels_);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::uint16_t c = 0; c < ch; ++c) {
      auto s = next();
      if (!s) return f;
      out[f * ch + c] = *s;
    }
  }
  const std::size_t waiting = (current_.size() - pos_) + receiver_.queued_samples();
  least_waiting_ = std::min(least_waiting_, waiting);
  window_frames_ += frames;
  if (window_frames_ >= static_cast<std::size_t>(rate_) * kWindowMs / 1000) {
    const std::size_t slack = static_cast<std::size_t>(rate_) * kSlackMs / 1000 * ch;
    if (least_waiting_ > slack) skip(least_waiting_ - slack);
    window_frames_ = 0;
    least_waiting_ = static_cast<std::size_t>(-1);
  }
  return frames;
}

void MicrophoneSource::skip(std::size_t samples) {
  const std::size_t ch = std::max<std::uint16_t>(1, channels_);
  samples -= samples % ch;
  while (samples > 0) {
    if (pos_ < current_.size()) {
      const std::size_t n = std::min(samples, current_.size() - pos_);
      pos_ += n;
      samples -= n;
      continue;
    }
    Chunk chunk;
    if (receiver_.try_recv(chunk) != ChunkQueue::Pop::Chunk) return;
    current_ = std::move(chunk);
    pos_ = 0;
  }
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

  auto [chunk_tx, chunk_rx] = chunk_channel();
  switch (config->format) {
    case SampleFormat::I16:
    case SampleFormat::U16:
    case SampleFormat::F32:
      break;
    default:
      return fail_with(std::string(kUnsupportedMicFormat) + format_name(config->format));
  }

  InputCallbacks callbacks;
  callbacks.on_data = [handler = std::make_shared<MicrophoneDataHandler>(std::move(chunk_tx), in.level)](
                          const InputBlock& block) { (*handler)(block); };
  callbacks.on_error = [status = in.status](const std::string& text) { on_microphone_stream_error(status, text); };
  auto stream = in.layer->build_input(*device, *config, std::move(callbacks));
  if (!stream) return fail_with(stream.error());
  if (auto s = (*stream)->start(); !s) {
    stream->reset();
    return fail_with(s.error());
  }

  const float gain = clamp_gain(in.microphone_volume / 100.0f, 2.0f);
  in.virtual_mixer->add(
      std::make_unique<MicrophoneSource>(std::move(chunk_rx), active, config->sample_rate, gain, config->channels));
  (void)in.startup.send(framework::Status{});
  in.startup.reset();

  (void)in.stop.recv();  // a stop message, or the stop channel closed

  active->store(false);
  stream->reset();  // capture stops; the callbacks and the queue's sending end go with it
}

}  // namespace quillbarrow_lib::audio
