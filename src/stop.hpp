// How the caller of a run asks it to end early: a StopSource that the caller owns, and
// the StopToken values that the stages poll at their natural boundaries (a tile of the
// distance matrix, a bootstrap replicate, a join of the tree). A stop is never thrown:
// a stage that sees it skips the work it has not started, lets the pool wind down as
// usual, and the driver ends with Stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <variant>

namespace kavo {

// The outcome of a run that its StopSource ended before it finished.
struct Stopped {};

// The error side of an operation that a stop can end: its own error E, or Stopped.
template <class E>
using OrStopped = std::variant<E, Stopped>;

class StopToken;

// Owned by the caller for the whole run, on the thread that starts the run (the owner
// thread), which is the only thread that ever runs the check.
class StopSource {
 public:
  using Clock = std::chrono::steady_clock;
  // Well inside the tenth of a second within which an interactive caller expects its
  // interrupt to be noticed; polling this often costs nothing measurable.
  static constexpr Clock::duration kDefaultInterval = std::chrono::milliseconds(20);

  // check: runs on the owner thread, about every interval while a stage of the run
  // lasts; returning true stops the run. Empty: only request_stop stops it.
  explicit StopSource(std::function<bool()> check = {},
                      Clock::duration interval = kDefaultInterval);
  StopSource(const StopSource&) = delete;
  StopSource& operator=(const StopSource&) = delete;

  // Any thread. Once requested, a stop stays requested.
  void request_stop() noexcept { stopped_.store(true, std::memory_order_relaxed); }
  bool stop_requested() const noexcept { return stopped_.load(std::memory_order_relaxed); }

  // A token that polls this source; the source must outlive it.
  StopToken token() noexcept;

 private:
  friend class StopToken;

  // Owner thread: runs the check when due. A check that throws requests the stop
  // before its exception goes on, so that the run's other threads wind down.
  void poll_when_due();

  // Relaxed: the flag publishes no data; a stage that sees it late only does more of
  // the work that is thrown away anyway.
  std::atomic<bool> stopped_{false};
  std::function<bool()> check_;
  Clock::duration interval_;
  Clock::time_point next_poll_;
  std::thread::id owner_;
};

// What a stage holds to learn whether to go on; cheap to copy. A default token never
// stops.
class StopToken {
 public:
  StopToken() noexcept = default;

  // Any thread: true once a stop has been requested. On the owner thread it first runs
  // the source's check when it is due, so that a long stage on that thread (the tree)
  // notices the caller's wish without a thread of its own. May throw what the check
  // throws.
  bool should_stop() const {
    if (given_up_ != nullptr && given_up_->load(std::memory_order_relaxed)) return true;
    if (source_ == nullptr) return false;
    if (!source_->stop_requested() && std::this_thread::get_id() == source_->owner_) {
      source_->poll_when_due();
    }
    return source_->stop_requested();
  }

  // This token, which also stops once given_up is set: how a stage that ends for a
  // reason of its own (a failed part, an error on the owner thread) winds down the work
  // it has handed out as fast as a stop would, without stopping the run. given_up must
  // outlive every copy of the result.
  StopToken also_when(const std::atomic<bool>& given_up) const noexcept {
    StopToken token = *this;
    token.given_up_ = &given_up;
    return token;
  }

  // How long a thread that waits for other threads may sleep before it polls again.
  StopSource::Clock::duration poll_interval() const noexcept {
    return source_ == nullptr ? StopSource::kDefaultInterval : source_->interval_;
  }

 private:
  friend class StopSource;
  explicit StopToken(StopSource* source) noexcept : source_(source) {}
  StopSource* source_ = nullptr;
  const std::atomic<bool>* given_up_ = nullptr;
};

}  // namespace kavo
