// The size of a per-run pool: the environment's two size settings, the processors
// available to the process (its affinity set, limited by cgroup v1/v2 CPU quotas), and
// the rule that combines them with the caller's num_threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavo {

// Upper bound of the worker count, whatever asked for more.
inline constexpr std::size_t kMaxWorkers = 65535;

// The two environment settings of the default pool size, read in this order.
inline constexpr const char* kFirstSizeSetting = "KAVO_NUM_THREADS";
inline constexpr const char* kSecondSizeSetting = "OMP_NUM_THREADS";

// The environment value as a size: an optional '+' and one or more decimal digits
// that fit in 64 bits; anything else (empty, blanks, '-', a lone sign, overflow) is
// not a number.
std::optional<std::uint64_t> parse_size_setting(std::string_view text) noexcept;

// The worker count for num_threads, given the two settings (nullopt = unset) and a
// source of the number of processors available (nullopt = unknown; called only when
// needed). Always in 1..kMaxWorkers. Pure: reads no environment itself.
std::size_t worker_count(std::optional<std::size_t> num_threads,
                         std::optional<std::string_view> first_setting,
                         std::optional<std::string_view> second_setting,
                         const std::function<std::optional<std::size_t>()>& processors_available);

// Processors this process may run on: the affinity set, limited by a cgroup (v2
// cpu.max or v1 CFS quota) quota; the online count when the affinity set cannot be
// read; nullopt when neither is known.
std::optional<std::size_t> processors_available() noexcept;

// The processor quota of the calling process's cgroups in whole processors (at least
// 1), the smallest on the way from its cgroup up to the hierarchy's root; nullopt when
// none is set. read_file gives a file's text or nullopt (a parameter so tests can
// describe a cgroup tree).
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;
std::optional<std::size_t> cgroup_cpu_limit(const FileReader& read_file);

}  // namespace kavo
