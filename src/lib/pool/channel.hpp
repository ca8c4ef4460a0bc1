// A first-in-first-out channel with many senders and one receiver: how bootstrap
// replicates on pool workers hand their results to the calling thread. It holds at
// most `capacity` messages not yet received (unbounded by default): a sender waits for
// room, or until the receiver is gone. The receiver sees disconnection once every
// sender is gone and the queue has been drained.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kavo {

namespace channel_detail {

template <class T>
struct State {
  explicit State(std::size_t capacity) : capacity(capacity) {}

  std::mutex mutex;
  std::condition_variable ready;  // a message or the last sender's end, for the receiver
  std::condition_variable room;   // a message taken or the receiver's end, for senders
  std::deque<T> queue;
  const std::size_t capacity;
  std::size_t senders = 1;
  std::size_t waiting_senders = 0;
  bool receiver_alive = true;
};

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

}  // namespace channel_detail

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = channel_detail::kUnbounded);

// A sending handle. Copying makes a clone that keeps the channel connected on its
// own; the channel disconnects when the last clone is destroyed. A moved-from sender
// holds nothing. Each clone is for one thread at a time; clones may be used
// concurrently.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues value, first waiting while the channel is full; false (value dropped) when
  // the receiver is gone, also while waiting.
  bool send(T value) {
    if (!state_) return false;
    {
      std::unique_lock lock(state_->mutex);
      if (state_->queue.size() >= state_->capacity) {
        ++state_->waiting_senders;
        state_->room.wait(lock, [this] {
          return !state_->receiver_alive || state_->queue.size() < state_->capacity;
        });
        --state_->waiting_senders;
      }
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return true;
  }

 private:
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) noexcept
      : state_(std::move(state)) {}
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);

  void release() noexcept {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    // The receiver holds its own share of the state, so notifying after the unlock
    // cannot touch freed memory.
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

// The receiving end. Destroying it drops every queued message and makes later sends
// fail, those waiting for room included.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The oldest message, waiting for one if needed; nullopt once no sender is left and
  // the queue is empty. Queued messages always come before the disconnection.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [this] { return !state_->queue.empty() || state_->senders == 0; });
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    // Waiting senders are woken together once the queue is down to half, not one per
    // message: a wake-up per message would cost the receiver a system call each time.
    // A sender waits only on a full queue, which the receiver drains through the half
    // mark, so none is left waiting.
    const bool wake = state_->waiting_senders > 0 && state_->queue.size() <= state_->capacity / 2;
    lock.unlock();
    if (wake) state_->room.notify_all();
    return value;
  }

  // Waits until recv would not block (a message is queued or no sender is left), or
  // until timeout has passed; true in the first case. Lets the receiving thread do
  // something else between waits.
  bool wait_for(std::chrono::steady_clock::duration timeout) {
    if (!state_) return true;
    std::unique_lock lock(state_->mutex);
    return state_->ready.wait_for(
        lock, timeout, [this] { return !state_->queue.empty() || state_->senders == 0; });
  }

 private:
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) noexcept
      : state_(std::move(state)) {}
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);

  void release() noexcept {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    // Senders waiting for room hold their own shares of the state.
    state_->room.notify_all();
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

// A connected pair: one sender (clone it for more) and the receiver, for at most
// capacity (at least 1) messages not yet received.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<channel_detail::State<T>>(capacity > 0 ? capacity : 1);
  return {Sender<T>(state), Receiver<T>(std::move(state))};
}

}  // namespace kavo
