/*
 * Sends text straight to descriptor 2, looping until all of it is written.
 */
#include "stderr_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace kavo::py {

void write_to_stderr(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A short write leaves its tail for the next pass; EINTR retries instead.
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace kavo::py
