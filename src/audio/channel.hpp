#pragma once
// Channels between the audio threads.
//   channel<T>():  a queue with any number of sending ends and one receiving end. Unbounded unless a capacity is
//                  given. A send is refused when the receiving end is gone (or the queue is full); the receiver
//                  sees the channel closed once every sending end is gone and the queue is drained. Dropping the
//                  receiving end drops what is still queued (so reply ends inside queued commands close too).
//   ChunkQueue:    the microphone's lock-free single-producer single-consumer queue of eight sample blocks; both
//                  sides never wait.
#include <array>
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

// One block of microphone samples, all channels interleaved, as 32-bit floats.
using Chunk = std::vector<float>;

// Lock-free bounded queue of chunks between the capture thread (one producer) and the output thread (one
// consumer). Neither side ever waits.
class ChunkQueue {
 public:
  static constexpr std::size_t kCapacity = 8;
  enum class Pop { Chunk, Empty, Closed };

  // Refused when the queue is full or the consumer is gone; the chunk is then dropped.
  bool try_push(Chunk&& chunk) {
    if (!consumer_alive_.load(std::memory_order_acquire)) return false;
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t head = head_.load(std::memory_order_acquire);
    if (tail - head >= kCapacity) return false;
    samples_.fetch_add(chunk.size(), std::memory_order_relaxed);
    slots_[tail % kCapacity] = std::move(chunk);
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }

  Pop try_pop(Chunk& out) {
    const bool producer_alive = producer_alive_.load(std::memory_order_acquire);
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    if (head == tail) return producer_alive ? Pop::Empty : Pop::Closed;
    out = std::move(slots_[head % kCapacity]);
    slots_[head % kCapacity] = Chunk{};
    samples_.fetch_sub(out.size(), std::memory_order_relaxed);
    head_.store(head + 1, std::memory_order_release);
    return Pop::Chunk;
  }

  std::size_t size() const {
    return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
  }

  // The samples of the chunks waiting (exact on the consumer's side).
  std::size_t samples() const { return samples_.load(std::memory_order_relaxed); }

  void close_producer() { producer_alive_.store(false, std::memory_order_release); }
  void close_consumer() { consumer_alive_.store(false, std::memory_order_release); }

 private:
  std::array<Chunk, kCapacity> slots_;
  std::atomic<std::size_t> head_{0};
  std::atomic<std::size_t> tail_{0};
  std::atomic<std::size_t> samples_{0};
  std::atomic<bool> producer_alive_{true};
  std::atomic<bool> consumer_alive_{true};
};

// The two ends of a ChunkQueue; dropping an end closes that side.
class ChunkSender {
 public:
  explicit ChunkSender(std::shared_ptr<ChunkQueue> q) : q_(std::move(q)) {}
  ChunkSender(ChunkSender&&) noexcept = default;
  ChunkSender(const ChunkSender&) = delete;
  ~ChunkSender() {
    if (q_) q_->close_producer();
  }
  bool try_send(Chunk&& c) { return q_->try_push(std::move(c)); }

 private:
  std::shared_ptr<ChunkQueue> q_;
};

class ChunkReceiver {
 public:
  explicit ChunkReceiver(std::shared_ptr<ChunkQueue> q) : q_(std::move(q)) {}
  ChunkReceiver(ChunkReceiver&&) noexcept = default;
  ChunkReceiver(const ChunkReceiver&) = delete;
  ~ChunkReceiver() {
    if (q_) q_->close_consumer();
  }
  ChunkQueue::Pop try_recv(Chunk& out) { return q_->try_pop(out); }
  std::size_t queued_samples() const { return q_->samples(); }

 private:
  std::shared_ptr<ChunkQueue> q_;
};

inline std::pair<ChunkSender, ChunkReceiver> chunk_channel() {
  auto q = std::make_shared<ChunkQueue>();
  return {ChunkSender(q), ChunkReceiver(q)};
}

}  // namespace quillbarrow_lib::audio
