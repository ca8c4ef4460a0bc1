// Runs a test body in a forked child and hands back the text it wrote, so that a body
// which must not be allowed to end (or to hang) the test process runs apart from it.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

namespace kavo::testing {

// Ends the child at once with its text as the result, from wherever the body is (a
// body that cannot return, for instance one inside a call that never ends).
class ChildExit {
 public:
  explicit ChildExit(int fd) : fd_(fd) {}
  [[noreturn]] void operator()(std::string_view text) const {
    if (write(fd_, text.data(), text.size()) < 0) _exit(2);
    _exit(0);
  }

 private:
  int fd_;
};

// The text the child returned from body(exit) or passed to exit, or "" when the child
// failed. A child still running after `limit` is killed, and the test fails.
template <class Body>
std::string run_in_child(Body body, std::chrono::seconds limit = std::chrono::seconds(120)) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  const pid_t child = fork();
  if (child < 0) return "";
  if (child == 0) {
    close(fds[0]);
    const ChildExit exit(fds[1]);
    exit(body(exit));
  }
  close(fds[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) == 0) {
      timed_out = true;
      kill(child, SIGKILL);
      break;
    }
    char buffer[256];
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_FALSE(timed_out) << "the child did not finish within " << limit.count() << "s";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return text;
}

}  // namespace kavo::testing
