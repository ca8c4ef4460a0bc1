// Runs a test body in a forked child whose address space is capped just above what
// it already uses, so that new thread stacks cannot be mapped; the cap dies with the
// child. Sanitizers reserve huge address ranges, so callers use it in plain builds only.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace kavo::testing {

// The text the body returned in the child, or "" when the child failed. The body runs
// under the cap; whatever it needs beforehand (inputs) is made by the setup before.
template <class Setup, class Body>
std::string run_under_address_limit(Setup setup, Body body) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  const pid_t child = fork();
  if (child < 0) return "";
  if (child == 0) {
    close(fds[0]);
    auto input = setup();
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (1 << 20);
    const rlimit rl{limit, limit};
    setrlimit(RLIMIT_AS, &rl);
    const std::string text = body(input);
    if (write(fds[1], text.data(), text.size()) < 0) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buffer[256];
  for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return text;
}

}  // namespace kavo::testing
