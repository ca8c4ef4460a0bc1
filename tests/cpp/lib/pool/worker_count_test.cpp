// The pool size: the setting grammar, the count rules, and the processors available
// under affinity sets and cgroup quotas.
#include "lib/pool/worker_count.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

namespace kavo {
namespace {

// The table pins the grammar: an optional single leading plus, then ASCII decimal digits only,
// with leading zeros allowed, no whitespace trimmed on either side, and any value above UINT64_MAX
// (18446744073709551615) rejected as nullopt rather than wrapped.
TEST(ParseSizeSetting, Grammar) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"4", 4},
      {"+4", 4},
      {"0", 0},
      {"0004", 4},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-4", std::nullopt},
      {"++4", std::nullopt},
      {" 4", std::nullopt},
      {"4 ", std::nullopt},
      {"4\n", std::nullopt},
      {"abc", std::nullopt},
      {"4x", std::nullopt},
      {"0x10", std::nullopt},
      {"\xd9\xa4", std::nullopt},  // an Arabic-Indic digit four is not a decimal digit here
      {"\xff", std::nullopt},      // not valid text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Every input gives exactly one of the two results: the parsed value or nullopt, with no
    // partial parse; "4x" does not yield 4.
    EXPECT_EQ(parse_size_setting(c.text), c.value);
  }
}

// The table fixes the order of precedence: a nonzero explicit count wins; 0 acts as if absent;
// then the first setting, then the second, then the processor count. Every result is capped at
// 65535. A setting of "0" means "use the processor count" and stops the fall-through, so "0","9"
// gives 5, not 9. An unparsable or empty setting falls through to the next source. When the
// processor count is unknown, the result is 1.
TEST(WorkerCount, Rules) {
  using S = std::optional<std::string_view>;
  struct Case {
    const char* name;
    // A count given directly by the caller; it beats both settings whenever it is nonzero.
    std::optional<std::size_t> num_threads;
    S first;
    S second;
    // The value the processor callback returns; nullopt models a host whose processor count could
    // not be found.
    std::optional<std::size_t> processors;
    std::size_t expected;
  };
  const Case cases[] = {
      {"explicit count ignores the environment", 3, "7", "9", 5, 3},
      {"explicit count is cut", 100000, std::nullopt, std::nullopt, 5, 65535},
      {"explicit 65535 kept", 65535, std::nullopt, std::nullopt, 5, 65535},
      {"zero is like absent", 0, "6", std::nullopt, 5, 6},
      {"first setting", std::nullopt, "6", "9", 5, 6},
      {"first setting with plus", std::nullopt, "+4", std::nullopt, 5, 4},
      {"first setting is cut", std::nullopt, "70000", std::nullopt, 5, 65535},
      {"first setting 0 means processors, hides second", std::nullopt, "0", "9", 5, 5},
      {"first setting not a number falls through", std::nullopt, "abc", "9", 5, 9},
      {"first setting with a blank falls through", std::nullopt, " 4", "9", 5, 9},
      {"first setting negative falls through", std::nullopt, "-4", "9", 5, 9},
      {"first setting overflowing falls through", std::nullopt, "18446744073709551616", "9", 5, 9},
      {"second setting is cut", std::nullopt, std::nullopt, "18446744073709551615", 5, 65535},
      {"second setting 0 means processors", std::nullopt, std::nullopt, "0", 5, 5},
      {"second setting not a number", std::nullopt, std::nullopt, "x", 5, 5},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, 5, 5},
      {"empty first setting", std::nullopt, "", "2", 5, 2},
      {"processors are cut", std::nullopt, std::nullopt, std::nullopt, 1000000, 65535},
      {"no processor count gives 1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1},
      {"first 0 and no processor count", std::nullopt, "0", "9", std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts the callback's invocations so that reading processors lazily and at most once can be
    // checked.
    int calls = 0;
    const std::size_t got = worker_count(c.num_threads, c.first, c.second, [&] {
      ++calls;
      return c.processors;
    });
    EXPECT_EQ(got, c.expected);
    // At most one call, not exactly one: cases that settle on an explicit count or a setting are
    // free to skip the callback.
    EXPECT_LE(calls, 1);
  }
}

// Both settings are "0", which would otherwise send worker_count to the processor count; the
// explicit 2 must return before the callback is ever invoked.
TEST(WorkerCount, ExplicitCountReadsNoProcessors) {
  bool asked = false;
  EXPECT_EQ(worker_count(2, "0", "0",
                         [&] {
                           asked = true;
                           return std::optional<std::size_t>(8);
                         }),
            2u);
  EXPECT_FALSE(asked);
}

// Runs against the real host, so the test only bounds the result: between 1 and the configured
// processor count that sysconf reports.
TEST(ProcessorsAvailable, WithinTheOnlineCount) {
  const auto n = processors_available();
  ASSERT_TRUE(n.has_value());
  EXPECT_GE(*n, 1u);
  EXPECT_LE(*n, static_cast<std::size_t>(sysconf(_SC_NPROCESSORS_CONF)));
}

// cgroup_cpu_limit reads every file through the injected reader, so each case supplies
// /proc/self/cgroup, /proc/self/mountinfo and the controller files as a map. The limit is quota
// divided by period, rounded down and raised to at least 1. For example, "250000 100000" gives
// 2.5, then 2, and "50000 100000" gives 0.5, then 1. The smallest limit over the cgroup and its
// visible ancestors wins. No quota, or no matching mount, gives nullopt.
TEST(CgroupCpuLimit, QuotasOfBothHierarchies) {
  // One cgroup2 mount whose root is "/", so the cgroup /a/b maps to /sys/fs/cgroup/a/b.
  const std::string v2_mounts = "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
  // Version 1 controller mounts only, with no cgroup2 line, so a version 2 cgroup path finds no
  // mount to read through.
  const std::string v1_mounts =
      "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
      "36 32 0:32 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";
  struct Case {
    const char* name;
    std::string cgroup;
    std::string mountinfo;
    std::map<std::string, std::string> files;
    std::optional<std::size_t> limit;
  };
  // In the prefix case the mount root /a/b does not contain /a/bc, so neither unified/c nor
  // unifiedc may be read and the version 1 quota of 3 decides. In the nested cases, /mnt/b shows
  // /a/b only, so /a/bc is read through /sys/fs/cgroup. Where both mounts show /a/b/c, the root
  // mount also reaches the ancestor /a, whose quota of 1 wins.
  const Case cases[] = {
      {"v2 quota", "0::/a/b\n", v2_mounts, {{"/sys/fs/cgroup/a/b/cpu.max", "200000 100000\n"}}, 2},
      {"v2 no quota",
       "0::/a\n",
       v2_mounts,
       {{"/sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2 a parent's smaller quota",
       "0::/a/b\n",
       v2_mounts,
       {{"/sys/fs/cgroup/a/b/cpu.max", "800000 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "300000 100000\n"}},
       3},
      {"v2 a fraction is still one",
       "0::/a\n",
       v2_mounts,
       {{"/sys/fs/cgroup/a/cpu.max", "50000 100000\n"}},
       1},
      {"v2 rounds down",
       "0::/a\n",
       v2_mounts,
       {{"/sys/fs/cgroup/a/cpu.max", "250000 100000\n"}},
       2},
      {"v2 without a cgroup2 mount",
       "0::/a\n",
       v1_mounts,
       {{"/sys/fs/cgroup/a/cpu.max", "100000 100000\n"}},
       std::nullopt},
      {"v1 quota",
       "5:memory:/x\n4:cpu,cpuacct:/x\n",
       v1_mounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_quota_us", "400000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"}},
       4},
      {"v1 unlimited",
       "4:cpu,cpuacct:/x\n",
       v1_mounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"no cpu controller", "5:memory:/x\n", v1_mounts, {}, std::nullopt},
      {"v2 max under a parent's quota",
       "0::/a/b\n",
       v2_mounts,
       {{"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "300000 100000\n"}},
       3},
      {"v2 the cgroup at the mount's own root",
       "0::/a\n",
       "30 23 0:26 /a /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/cpu.max", "200000 100000\n"}},
       2},
      {"v2 the root cgroup",
       "0::/\n",
       v2_mounts,
       {{"/sys/fs/cgroup/cpu.max", "200000 100000\n"}},
       2},
      {"a name sharing a prefix with the mount root is not below it",
       "0::/a/bc\n4:cpu,cpuacct:/x\n",
       "30 23 0:26 /a/b /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n" + v1_mounts,
       {{"/sys/fs/cgroup/unified/c/cpu.max", "100000 100000\n"},
        {"/sys/fs/cgroup/unifiedc/cpu.max", "100000 100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_quota_us", "300000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"}},
       3},
      {"nested mounts: the one that shows the cgroup",
       "0::/a/bc\n",
       "30 23 0:26 /a/b /mnt/b rw - cgroup2 cgroup2 rw\n" + v2_mounts,
       {{"/sys/fs/cgroup/a/bc/cpu.max", "200000 100000\n"}, {"/mnt/bc/cpu.max", "100000 100000\n"}},
       2},
      {"nested mounts: the one that shows the most ancestors",
       "0::/a/b/c\n",
       "30 23 0:26 /a/b /mnt/b rw - cgroup2 cgroup2 rw\n" + v2_mounts,
       {{"/mnt/b/c/cpu.max", "400000 100000\n"},
        {"/sys/fs/cgroup/a/b/c/cpu.max", "400000 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "100000 100000\n"}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A mutable copy, because the two procfs entries are added for each case.
    std::map<std::string, std::string> files = c.files;
    files["/proc/self/cgroup"] = c.cgroup;
    files["/proc/self/mountinfo"] = c.mountinfo;
    const auto limit = cgroup_cpu_limit([&](const std::string& path) -> std::optional<std::string> {
      const auto it = files.find(path);
      // A path that is not in the map reads as nullopt, which stands for a missing file such as an
      // absent controller.
      if (it == files.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(limit, c.limit);
  }
}

}  // namespace
}  // namespace kavo
