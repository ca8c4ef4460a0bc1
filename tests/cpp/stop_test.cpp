// StopSource and StopToken: the check runs on the owner thread only and at most once an
// interval, a stop stays requested, and a check that throws stops the run first.
#include "stop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace kavo {
namespace {

using namespace std::chrono_literals;

TEST(Stop, DefaultTokenNeverStops) {
  const StopToken token;
  EXPECT_FALSE(token.should_stop());
  EXPECT_GT(token.poll_interval(), 0ns);
}

TEST(Stop, CheckRunsOnTheOwnerThreadOnly) {
  int checks = 0;
  StopSource source([&] { return ++checks == 2; }, 0ns);
  const StopToken token = source.token();
  std::thread([&] {
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(token.should_stop());
  }).join();
  EXPECT_EQ(checks, 0);
  EXPECT_FALSE(token.should_stop());
  EXPECT_TRUE(token.should_stop());
  // Once requested the stop stays, the check is not asked again, and every thread sees it.
  EXPECT_TRUE(token.should_stop());
  EXPECT_EQ(checks, 2);
  std::thread([&] { EXPECT_TRUE(token.should_stop()); }).join();
}

TEST(Stop, CheckRunsAtMostOnceAnInterval) {
  int checks = 0;
  StopSource source([&] { return ++checks, false; }, 1h);
  const StopToken token = source.token();
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(token.should_stop());
  EXPECT_EQ(checks, 0);
  EXPECT_EQ(token.poll_interval(), 1h);
}

TEST(Stop, RequestFromAnyThreadWithoutACheck) {
  StopSource source;
  const StopToken token = source.token();
  EXPECT_FALSE(token.should_stop());
  std::thread([&] { source.request_stop(); }).join();
  EXPECT_TRUE(source.stop_requested());
  EXPECT_TRUE(token.should_stop());
}

TEST(Stop, ThrowingCheckRequestsTheStopBeforeItsExceptionGoesOn) {
  StopSource source([]() -> bool { throw std::runtime_error("check failed"); }, 0ns);
  const StopToken token = source.token();
  EXPECT_THROW((void)token.should_stop(), std::runtime_error);
  EXPECT_TRUE(source.stop_requested());
  EXPECT_TRUE(token.should_stop());
}

}  // namespace
}  // namespace kavo
