// Neighbor-joining on a distance matrix read from a square PHYLIP file: the time of
// DistMat::neighbor_joining alone (reading excluded), Q evaluations per second and the
// peak memory of the join beside the size of the condensed matrix. One thread.
// Usage: bench_nj [--unpruned] [--sequential] matrix.phy
// Prints one line of key=value pairs; bench/nj_peers.py runs it beside the peers.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "distance_matrix/dist_mat.hpp"
#include "kavo/compact_join.hpp"
#include "kavo/kavo_state.hpp"

namespace {

kavo::DistMat read_phylip(const char* path) {
  std::ifstream in(path);
  std::size_t n = 0;
  in >> n;
  std::vector<std::string> names(n);
  kavo::CondensedMatrix condensed(n < 2 ? 0 : n * (n - 1) / 2);
  for (std::size_t r = 0; r < n; ++r) {
    in >> names[r];
    for (std::size_t c = 0; c < n; ++c) {
      double d = 0.0;
      in >> d;
      if (c < r) condensed[kavo::condensed_index(r, c)] = d;
    }
  }
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    std::exit(2);
  }
  return kavo::DistMat(std::move(condensed), std::move(names));
}

// A field of /proc/self/status in kB (VmRSS, VmHWM).
long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t len = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, len, field) == 0 && line[len] == ':')
      return std::stol(line.substr(len + 1));
  }
  return -1;
}

// Resets VmHWM to the current resident size, so the next peak is the join's own.
void reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

}  // namespace

int main(int argc, char** argv) {
  bool prune = true;
  bool sequential = false;
  const char* path = nullptr;
  for (int a = 1; a < argc; ++a) {
    if (std::strcmp(argv[a], "--unpruned") == 0)
      prune = false;
    else if (std::strcmp(argv[a], "--sequential") == 0)
      sequential = true;
    else
      path = argv[a];
  }
  if (path == nullptr) {
    std::cerr << "usage: bench_nj [--unpruned] [--sequential] matrix.phy\n";
    return 2;
  }
  const long rss_before_kb = status_kb("VmRSS");
  kavo::DistMat matrix = read_phylip(path);
  const std::size_t n = matrix.size();
  const double condensed_mb = static_cast<double>(matrix.condensed.size() * sizeof(double)) / 1e6;
  reset_peak();

  kavo::nj::CompactStats stats;
  const auto start = std::chrono::steady_clock::now();
  std::expected<kavo::TreeNode, std::string> tree =
      sequential ? kavo::neighbor_joining_sequential(std::move(matrix))
                 : kavo::nj::neighbor_joining_compact(std::move(matrix),
                                                      {kavo::selected_isa(), prune, &stats});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak_kb = status_kb("VmHWM");
  if (!tree) {
    std::cerr << tree.error() << "\n";
    return 1;
  }
  // Pairs of active rows over all joins: sum over m = n .. 3 of m (m - 1) / 2.
  double candidates = 0.0;
  for (std::size_t m = 3; m <= n; ++m) candidates += static_cast<double>(m) * (m - 1) / 2.0;
  const std::string newick = tree->to_newick_recursion() + ";";
  std::uint64_t text_hash = 1469598103934665603ULL;  // FNV-1a, to compare runs
  for (unsigned char ch : newick) text_hash = (text_hash ^ ch) * 1099511628211ULL;
  std::printf(
      "n=%zu seconds=%.4f candidates=%.0f evaluated=%llu condensed_mb=%.1f "
      "peak_extra_mb=%.1f newick_hash=%016llx\n",
      n, seconds, candidates,
      static_cast<unsigned long long>(sequential ? static_cast<std::uint64_t>(candidates)
                                                 : stats.q_evaluated),
      condensed_mb, static_cast<double>(peak_kb - rss_before_kb) / 1e3,
      static_cast<unsigned long long>(text_hash));
  return 0;
}
