// StopSource: the polling of the owner thread's check, at most once an interval.
#include "stop.hpp"

#include <utility>

namespace kavo {

StopSource::StopSource(std::function<bool()> check, Clock::duration interval)
    : check_(std::move(check)),
      interval_(interval),
      next_poll_(Clock::now() + interval),
      owner_(std::this_thread::get_id()) {}

StopToken StopSource::token() noexcept {
  return StopToken(this);
}

void StopSource::poll_when_due() {
  if (!check_) return;
  const Clock::time_point now = Clock::now();
  if (now < next_poll_) return;
  next_poll_ = now + interval_;
  try {
    if (check_()) request_stop();
  } catch (...) {
    request_stop();
    throw;
  }
}

}  // namespace kavo
