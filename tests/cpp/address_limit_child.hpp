// Runs a test body in a forked child whose address space is capped just above what
// it already uses, so that new thread stacks cannot be mapped; the cap dies with the
// child. Sanitizers reserve huge address ranges, so callers use it in plain builds only.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "child_process.hpp"

namespace kavo::testing {

// The text the body returned in the child, or "" when the child failed. The body runs
// under the cap, headroom bytes above what the child uses; whatever it needs beforehand
// (inputs) is made by the setup before.
template <class Setup, class Body>
std::string run_under_address_limit(Setup setup, Body body, rlim_t headroom = 1 << 20) {
  return run_in_child([&](const ChildExit&) {
    auto input = setup();
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + headroom;
    const rlimit rl{limit, limit};
    setrlimit(RLIMIT_AS, &rl);
    return std::string(body(input));
  });
}

}  // namespace kavo::testing
