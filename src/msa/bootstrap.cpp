/*
 * Builds a 64-bit seed from eight bytes of kernel randomness, trying getrandom first and reading
 * /dev/urandom only when that call reports ENOSYS; interrupted calls are retried and other
 * failures return the system's error text.
 */
#include "msa/bootstrap.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "errors.hpp"

namespace kavo {

namespace {

// Fills bytes from the random device; used only on kernels without getrandom(2).
std::expected<void, std::string> read_urandom(unsigned char* bytes, std::size_t size) {
  int fd;
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::read(fd, bytes + filled, size - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int number = errno;
      ::close(fd);
      return std::unexpected(os_error_text(number));
    }
    // A zero read would otherwise loop forever without progress.
    if (got == 0) {
      ::close(fd);
      return std::unexpected(std::string("unexpected end of the random device"));
    }
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return {};
}

}  // namespace

std::expected<std::uint64_t, std::string> read_os_seed() {
  unsigned char bytes[8];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    // A short read leaves filled below eight, so the loop asks again for the rest.
    const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got >= 0) {
      filled += static_cast<std::size_t>(got);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != ENOSYS) return std::unexpected(os_error_text(errno));
    // Only the still-missing bytes are read, keeping any that getrandom already gave.
    auto fallback = read_urandom(bytes + filled, sizeof bytes - filled);
    if (!fallback) return std::unexpected(std::move(fallback.error()));
    filled = sizeof bytes;
  }
  std::uint64_t seed = 0;
  // Little-endian: bytes {1, 2, 0, …} give 0x0201 = 513.
  for (std::size_t k = 0; k < sizeof bytes; ++k) seed |= std::uint64_t{bytes[k]} << (8 * k);
  return seed;
}

}  // namespace kavo
