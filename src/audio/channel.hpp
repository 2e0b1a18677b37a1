#pragma once
// Channels between the audio threads.
//   channel<T>():  a queue with any number of sending ends and one receiving end. Unbounded unless a capacity is
//                  given. A send is refused when the receiving end is gone (or the queue is full); the receiver
//                  sees the channel closed once every sending end is gone and the queue is drained. Dropping the
//                  receiving end drops what is still queued (so reply ends inside queued commands close too).
//   SampleQueue:   the microphone's lock-free single-producer single-consumer ring of samples; both sides never
//                  wait.
#include <algorithm>
#include <array>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quillbarrow_lib::audio {

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<T> items;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 0;
  bool receiver = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Puts the value on the queue without waiting. Refused (and the value dropped) when the receiving end is gone
  // or a bounded queue is full.
  bool send(T value) {
    if (!s_) return false;
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->receiver) return false;
      if (s_->capacity != 0 && s_->items.size() >= s_->capacity) return false;
      s_->items.push_back(std::move(value));
    }
    s_->cv.notify_one();
    return true;
  }

  void reset() {
    if (!s_) return;
    bool closed;
    {
      std::lock_guard lock(s_->mutex);
      closed = --s_->senders == 0;
    }
    if (closed) s_->cv.notify_all();
    s_.reset();
  }

  explicit operator bool() const { return s_ != nullptr; }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  // Waits for the next value; none once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(s_->mutex);
    s_->cv.wait(lock, [&] { return !s_->items.empty() || s_->senders == 0; });
    return take(lock);
  }

  // Waits at most `timeout`; none when nothing came (see closed() to tell why).
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(s_->mutex);
    s_->cv.wait_for(lock, timeout, [&] { return !s_->items.empty() || s_->senders == 0; });
    return take(lock);
  }

  std::optional<T> try_recv() {
    std::unique_lock lock(s_->mutex);
    return take(lock);
  }

  bool closed() const {
    std::lock_guard lock(s_->mutex);
    return s_->items.empty() && s_->senders == 0;
  }

  void reset() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mutex);
      s_->receiver = false;
      dropped.swap(s_->items);
    }
    s_.reset();
    // `dropped` is released here, outside the lock.
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (s_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->items.front()));
    s_->items.pop_front();
    return v;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity = 0) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

// The microphone's lock-free single-producer single-consumer queue of samples (floats, all channels interleaved)
// between the capture thread and the output thread. Its room is counted in samples, not in blocks: a source that
// delivers seconds at once (a fixed-latency source) is kept whole as long as the room was sized for it. The
// capture side writes each block straight into the ring (converting on the way), the output side copies out
// what it renders; neither side ever waits nor allocates.
class SampleQueue {
 public:
  // `granule`: samples are written and taken in whole multiples of it (the channel count: whole frames).
  SampleQueue(std::size_t capacity, std::size_t granule = 1)
      : granule_(std::max<std::size_t>(granule, 1)), ring_(std::max(capacity - capacity % granule_, granule_)) {}
  std::size_t capacity() const { return ring_.size(); }

  // Producer: writes `n` samples, made by `fill(float* out, std::size_t count, std::size_t first)` (the samples
  // first..first+count of the block) into at most two spans. What does not fit, or everything once the consumer
  // is gone, is dropped; answers the samples written.
  template <class Fill>
  std::size_t push(std::size_t n, Fill fill) {
    if (!consumer_alive_.load(std::memory_order_acquire)) return 0;
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    const std::uint64_t head = head_.load(std::memory_order_acquire);
    const std::size_t room = ring_.size() - static_cast<std::size_t>(tail - head);
    std::size_t count = std::min(n, room);
    count -= count % granule_;
    const std::size_t at = static_cast<std::size_t>(tail % ring_.size());
    const std::size_t first = std::min(count, ring_.size() - at);
    if (first) fill(ring_.data() + at, first, 0);
    if (count > first) fill(ring_.data(), count - first, first);
    tail_.store(tail + count, std::memory_order_release);
    if (count) arrivals_.fetch_add(1, std::memory_order_release);
    return count;
  }

  // Consumer: copies up to `n` waiting samples into `out` (or drops them when `out` is null); answers how many.
  std::size_t pop(float* out, std::size_t n) {
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    std::size_t count = std::min(n, static_cast<std::size_t>(tail - head));
    count -= count % granule_;
    if (out) {
      const std::size_t at = static_cast<std::size_t>(head % ring_.size());
      const std::size_t first = std::min(count, ring_.size() - at);
      std::copy_n(ring_.data() + at, first, out);
      std::copy_n(ring_.data(), count - first, out + first);
    }
    head_.store(head + count, std::memory_order_release);
    return count;
  }

  // The samples waiting (exact on the consumer's side).
  std::size_t size() const {
    return static_cast<std::size_t>(tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire));
  }
  // How many pushes brought samples so far: the consumer tells arrivals apart by it.
  std::uint64_t arrivals() const { return arrivals_.load(std::memory_order_acquire); }

  void close_producer() { producer_alive_.store(false, std::memory_order_release); }
  void close_consumer() { consumer_alive_.store(false, std::memory_order_release); }
  bool producer_alive() const { return producer_alive_.load(std::memory_order_acquire); }

 private:
  std::size_t granule_;
  std::vector<float> ring_;
  std::atomic<std::uint64_t> head_{0};  // samples taken so far
  std::atomic<std::uint64_t> tail_{0};  // samples written so far
  std::atomic<std::uint64_t> arrivals_{0};
  std::atomic<bool> producer_alive_{true};
  std::atomic<bool> consumer_alive_{true};
};

// The two ends of a SampleQueue; dropping an end closes that side.
class SampleSender {
 public:
  explicit SampleSender(std::shared_ptr<SampleQueue> q) : q_(std::move(q)) {}
  SampleSender(SampleSender&&) noexcept = default;
  SampleSender(const SampleSender&) = delete;
  ~SampleSender() {
    if (q_) q_->close_producer();
  }
  SampleQueue& queue() { return *q_; }

 private:
  std::shared_ptr<SampleQueue> q_;
};

class SampleReceiver {
 public:
  explicit SampleReceiver(std::shared_ptr<SampleQueue> q) : q_(std::move(q)) {}
  SampleReceiver(SampleReceiver&&) noexcept = default;
  SampleReceiver(const SampleReceiver&) = delete;
  ~SampleReceiver() {
    if (q_) q_->close_consumer();
  }
  SampleQueue& queue() { return *q_; }
  const SampleQueue& queue() const { return *q_; }

 private:
  std::shared_ptr<SampleQueue> q_;
};

inline std::pair<SampleSender, SampleReceiver> sample_channel(std::size_t capacity, std::size_t granule = 1) {
  auto q = std::make_shared<SampleQueue>(capacity, granule);
  return {SampleSender(q), SampleReceiver(q)};
}

}  // namespace quillbarrow_lib::audio
