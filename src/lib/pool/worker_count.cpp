// The worker count of a pool, and the processors available to the process.
#include "lib/pool/worker_count.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace kavo {

std::optional<std::uint64_t> parse_size_setting(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::size_t worker_count(std::optional<std::size_t> num_threads,
                         std::optional<std::string_view> first_setting,
                         std::optional<std::string_view> second_setting,
                         const std::function<std::optional<std::size_t>()>& processors_available) {
  auto available = [&]() -> std::uint64_t {
    const std::optional<std::size_t> n = processors_available();
    return n && *n > 0 ? *n : 1;
  };
  std::uint64_t count;
  if (num_threads && *num_threads > 0) {
    count = *num_threads;
  } else {
    const auto first = first_setting ? parse_size_setting(*first_setting) : std::nullopt;
    if (first) {
      // A first setting of 0 asks for the processors available and hides the second.
      count = *first > 0 ? *first : available();
    } else {
      const auto second = second_setting ? parse_size_setting(*second_setting) : std::nullopt;
      count = second && *second > 0 ? *second : available();
    }
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxWorkers));
}

namespace {

std::optional<std::size_t> affinity_count() noexcept {
  // The kernel refuses a mask smaller than its own (EINVAL): grow until it fits.
  for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 22); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return std::nullopt;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    const int rc = sched_getaffinity(0, bytes, set);
    const int saved_errno = errno;
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? std::optional<std::size_t>(count) : std::nullopt;
    if (saved_errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::optional<std::int64_t> parse_int(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Where a cgroup's files are: the mount point of its hierarchy and the cgroup's path
// below it ("" for the mount's own root, else starting with '/').
struct CgroupDir {
  std::string mount_point;
  std::string relative;
};

// The cgroup path below root, "" for root itself and always starting with '/'
// otherwise; nullopt when the path lies outside root. Compared by components: root
// "/a/b" holds "/a/b/c" but not "/a/bc".
std::optional<std::string> path_below(std::string_view path, std::string_view root) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  if (!path.starts_with(root)) return std::nullopt;
  path.remove_prefix(root.size());
  if (!path.empty() && path.front() != '/') return std::nullopt;
  return std::string(path);
}

// The mount of the hierarchy (v2: fstype "cgroup2"; v1: fstype "cgroup" whose super
// options list the controller) through which the cgroup path can be read, and the
// path's place below the mount point. Of several such mounts the one showing the most
// of the hierarchy (the shortest root) is taken, so that the walk up sees every
// ancestor's quota it can.
std::optional<CgroupDir> find_cgroup_dir(const std::string& mountinfo, std::string_view cgroup_path,
                                         bool v2) {
  std::optional<CgroupDir> best;
  std::size_t best_root_size = 0;
  for (std::string_view line : split(mountinfo, '\n')) {
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const auto head = split(line.substr(0, dash), ' ');
    const auto tail = split(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    if (v2) {
      if (tail[0] != "cgroup2") continue;
    } else {
      if (tail[0] != "cgroup") continue;
      bool has_cpu = false;
      for (std::string_view option : split(tail[2], ',')) has_cpu = has_cpu || option == "cpu";
      if (!has_cpu) continue;
    }
    const std::string_view root = head[3];
    auto relative = path_below(cgroup_path, root);
    if (!relative || (best && root.size() >= best_root_size)) continue;
    best = CgroupDir{std::string(head[4]), std::move(*relative)};
    best_root_size = root.size();
  }
  return best;
}

// The quota of one cgroup directory as whole processors (at least 1), if one is set.
std::optional<std::size_t> quota_at(const FileReader& read_file, const std::string& dir, bool v2) {
  std::optional<std::int64_t> quota, period;
  if (v2) {
    const auto text = read_file(dir + "/cpu.max");
    if (!text) return std::nullopt;
    const auto fields = split(*text, ' ');
    if (fields.size() < 2) return std::nullopt;
    quota = parse_int(fields[0]);  // "max" means no quota and does not parse
    period = parse_int(fields[1]);
  } else {
    const auto quota_text = read_file(dir + "/cpu.cfs_quota_us");
    const auto period_text = read_file(dir + "/cpu.cfs_period_us");
    if (!quota_text || !period_text) return std::nullopt;
    quota = parse_int(*quota_text);  // -1 means no quota
    period = parse_int(*period_text);
  }
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return std::max<std::size_t>(1, static_cast<std::size_t>(*quota / *period));
}

// The smallest quota on the way from the process's cgroup up to the mount point, or
// nullopt when no mount shows that cgroup.
std::optional<std::size_t> hierarchy_quota(const FileReader& read_file,
                                           const std::string& mountinfo,
                                           std::string_view cgroup_path, bool v2) {
  auto dir = find_cgroup_dir(mountinfo, cgroup_path, v2);
  if (!dir) return std::nullopt;
  std::string& relative = dir->relative;
  std::optional<std::size_t> limit;
  for (;;) {
    while (!relative.empty() && relative.back() == '/') relative.pop_back();
    if (const auto quota = quota_at(read_file, dir->mount_point + relative, v2)) {
      limit = limit ? std::min(*limit, *quota) : *quota;
    }
    if (relative.empty()) return limit;
    relative.erase(relative.rfind('/'));  // relative starts with '/'
  }
}

}  // namespace

std::optional<std::size_t> cgroup_cpu_limit(const FileReader& read_file) {
  const auto cgroups = read_file("/proc/self/cgroup");
  const auto mountinfo = read_file("/proc/self/mountinfo");
  if (!cgroups || !mountinfo) return std::nullopt;
  std::optional<std::size_t> limit;
  auto take = [&](std::optional<std::size_t> quota) {
    if (quota) limit = limit ? std::min(*limit, *quota) : *quota;
  };
  for (std::string_view line : split(*cgroups, '\n')) {
    // "hierarchy-id:controllers:path"; the path may itself contain ':'.
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (id == "0" && controllers.empty()) {
      take(hierarchy_quota(read_file, *mountinfo, path, true));
    } else {
      bool has_cpu = false;
      for (std::string_view c : split(controllers, ',')) has_cpu = has_cpu || c == "cpu";
      if (!has_cpu) continue;
      take(hierarchy_quota(read_file, *mountinfo, path, false));
    }
  }
  return limit;
}

std::optional<std::size_t> processors_available() noexcept {
  std::optional<std::size_t> count = affinity_count();
  if (count) {
    try {
      if (const auto quota = cgroup_cpu_limit(read_text_file)) count = std::min(*count, *quota);
    } catch (...) {
      // An unreadable cgroup tree leaves the affinity count as it is.
    }
    return count;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) return static_cast<std::size_t>(online);
  return std::nullopt;
}

}  // namespace kavo
