// The neighbor-joining engine's stop polls inside its long stretches: construction,
// compaction and the full scan each touch up to n^2 / 2 cells on the calling thread, a
// second and more at n = 16,000, so they poll the StopToken by the work done rather
// than once per join.
#pragma once

#include <cstdint>

#include "stop.hpp"

namespace kavo::nj {

class WorkPoll {
 public:
  explicit WorkPoll(StopToken token) noexcept : token_(token) {}

  // Polls now; true once a stop has been asked, and from then on. May throw what the
  // token's check throws.
  bool poll() {
    done_ = 0;
    if (!stopped_) stopped_ = token_.should_stop();
    return stopped_;
  }

  // Counts `cells` of work (a distance read or written, about a nanosecond each) and
  // polls once a further kCells have been done: some tens of microseconds.
  bool stopped_after(std::uint64_t cells) {
    done_ += cells;
    return done_ >= kCells ? poll() : stopped_;
  }

  bool stopped() const noexcept { return stopped_; }

 private:
  static constexpr std::uint64_t kCells = std::uint64_t{1} << 16;

  StopToken token_;
  std::uint64_t done_ = 0;
  bool stopped_ = false;
};

}  // namespace kavo::nj
