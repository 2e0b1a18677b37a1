#pragma once
// State shared between the audio worker, the microphone bridge and the diagnostics.
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillbarrow_lib::audio {

struct SharedAudioStatus {
  std::string microphone_id;
  std::string monitoring_device_id;
  std::string virtual_device_id;
  std::optional<std::string> last_error;
  bool configured = false;
  bool bridge_active = false;
};

// The status behind its mutex; held only for short copies and updates.
struct StatusCell {
  std::mutex mutex;
  SharedAudioStatus value;
};
using StatusHandle = std::shared_ptr<StatusCell>;

// The microphone level: the bits of a 32-bit float in an atomic cell. The capture raises it to each block's
// peak; the diagnostics take it and reset it, so that they read the peak since their previous reading.
class LevelCell {
 public:
  void store(float level) { bits_.store(std::bit_cast<std::uint32_t>(level), std::memory_order_relaxed); }
  // Keeps the larger of the held level and `level` (levels are never negative).
  void raise(float level) {
    if (!(level > 0.0f)) return;
    std::uint32_t held = bits_.load(std::memory_order_relaxed);
    while (std::bit_cast<float>(held) < level &&
           !bits_.compare_exchange_weak(held, std::bit_cast<std::uint32_t>(level), std::memory_order_relaxed)) {
    }
  }
  float exchange(float level) {
    return std::bit_cast<float>(bits_.exchange(std::bit_cast<std::uint32_t>(level), std::memory_order_relaxed));
  }
  float load() const { return std::bit_cast<float>(bits_.load(std::memory_order_relaxed)); }

 private:
  std::atomic<std::uint32_t> bits_{std::bit_cast<std::uint32_t>(0.0f)};
};
using LevelHandle = std::shared_ptr<LevelCell>;

// Names the calling thread: the full name for our logs, the OS name cut to its 15-byte limit (the kernel refuses
// longer names; that is never a failure).
void set_current_thread_name(const std::string& name);

}  // namespace quillbarrow_lib::audio
