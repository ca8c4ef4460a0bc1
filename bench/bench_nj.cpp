// Neighbor-joining on one distance matrix: the time of the join alone (reading or
// generating the matrix excluded), the Q values evaluated, and the peak memory of the
// join (every allocation counted) beside the size of the condensed matrix. One thread.
//
// The matrix is read from a square PHYLIP file, or generated: an alignment of n
// sequences of L sites evolved in one of the input classes below, then its JukesCantor
// distances on all cores.
//   tree         sequences evolved down a random binary tree (Yule topology, every
//                branch its own random length)
//   ultrametric  the same tree in time: a lineage changes at a constant rate, so sister
//                tips are often identical
//   star         every sequence mutates one ancestor at its own rate: little tree signal
//   saturated    star plus 3 % unrelated sequences, whose pairs saturate to +inf
//   copiesH      every sequence an exact copy of one of H haplotypes (H = 1, 2, 4, 16,
//                ...), drawn down a random tree: amplicon or clonal samples before
//                deduplication, where most pairs tie exactly and most rows are equal
//   outbreak     a genome of 30,000 sites (whatever L is), a few lineages a few dozen
//                changes apart, and every sequence its lineage with 0 to 3 point
//                mutations
//   uniform      uniform random distances in [0, 1), no alignment
//
// Usage: bench_nj [--search adaptive|pruned|full|sequential] [--repeat R] [--min-time T]
//                 [--cpu K] [--stop-gaps] [--write-phylip PATH] (matrix.phy | --generate CLASS N
//                 [--sites L]
//                 [--seed S])
// Prints one line of key=value pairs; bench/nj_inputs.py runs it beside QuickTree.
// --cpu K pins the timed thread to core K once the matrix exists (generating it still
// uses every core). --stop-gaps runs the join under a stop check that never stops and
// reports the longest stretch of thread CPU time between two of its runs
// (longest_poll_gap_ms): how long a stop could wait to be noticed.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "distance_matrix/dist_mat.hpp"
#include "kavo/compact_join.hpp"
#include "kavo/kavo_state.hpp"
#include "lib/pool/thread_pool.hpp"
#include "models/models.hpp"
#include "stop.hpp"

// Every allocation of the program is counted, so the peak of the join is exact: the
// replaced global operator new and delete keep the size in front of each block.
namespace heap {

std::atomic<std::size_t> current{0};
std::atomic<std::size_t> peak{0};
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* take(std::size_t size) {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  const std::size_t now = current.fetch_add(size) + size;
  std::size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return static_cast<char*>(block) + kHeader;
}

void give(void* p) noexcept {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - kHeader;
  current.fetch_sub(*static_cast<std::size_t*>(block));
  std::free(block);
}

}  // namespace heap

void* operator new(std::size_t size) {
  return heap::take(size);
}
void* operator new[](std::size_t size) {
  return heap::take(size);
}
void operator delete(void* p) noexcept {
  heap::give(p);
}
void operator delete[](void* p) noexcept {
  heap::give(p);
}
void operator delete(void* p, std::size_t) noexcept {
  heap::give(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  heap::give(p);
}

namespace {

using namespace kavo;

DistMat read_phylip(const char* path) {
  std::ifstream in(path);
  std::size_t n = 0;
  in >> n;
  std::vector<std::string> names(n);
  CondensedMatrix condensed(n < 2 ? 0 : n * (n - 1) / 2);
  for (std::size_t r = 0; r < n; ++r) {
    in >> names[r];
    for (std::size_t c = 0; c < n; ++c) {
      double d = 0.0;
      in >> d;
      if (c < r) condensed[condensed_index(r, c)] = d;
    }
  }
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    std::exit(2);
  }
  return DistMat(std::move(condensed), std::move(names));
}

// Square PHYLIP with 17 significant digits, so a reader gets the same doubles. A
// reader that cannot take "inf" gets infinite_as in its place.
void write_phylip(const DistMat& m, const char* path, const char* infinite_as) {
  std::FILE* out = std::fopen(path, "w");
  if (out == nullptr) {
    std::perror(path);
    std::exit(2);
  }
  const std::size_t n = m.size();
  std::fprintf(out, "%zu\n", n);
  for (std::size_t r = 0; r < n; ++r) {
    std::fputs(m.names[r].c_str(), out);
    for (std::size_t c = 0; c < n; ++c) {
      const double d = m.get(r, c);
      if (std::isinf(d) && infinite_as != nullptr)
        std::fprintf(out, " %s", infinite_as);
      else
        std::fprintf(out, " %.17g", d);
    }
    std::fputc('\n', out);
  }
  std::fclose(out);
}

constexpr char kBases[] = "ACGT";

// Replaces each site by a random base (possibly the same) with probability rate.
void mutate(std::string& row, double rate, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> base(0, 3);
  for (char& site : row) {
    if (unit(rng) < rate) site = kBases[base(rng)];
  }
}

std::string random_row(std::size_t sites, std::mt19937_64& rng) {
  std::string row(sites, 'A');
  mutate(row, 1.0, rng);
  return row;
}

// A Yule tree grown from one root: each step splits a random tip into two children,
// each mutated on its own branch, until n tips remain.
std::vector<std::string> tree_rows(std::size_t n, std::size_t sites, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> branch(0.002, 0.04);
  std::vector<std::string> tips{random_row(sites, rng)};
  while (tips.size() < n) {
    const std::size_t k = std::uniform_int_distribution<std::size_t>(0, tips.size() - 1)(rng);
    std::string child = tips[k];
    mutate(tips[k], branch(rng), rng);
    mutate(child, branch(rng), rng);
    tips.push_back(std::move(child));
  }
  std::shuffle(tips.begin(), tips.end(), rng);
  return tips;
}

// A Yule tree in time: every tip splits at rate 1, so with k tips the next split comes
// after an exponential wait of mean 1 / k. A lineage changes at a constant rate over
// its time (applied when it splits and at the end), so the tree is ultrametric; the
// rate puts the root at about 0.4 changes per site from every tip.
std::vector<std::string> ultrametric_rows(std::size_t n, std::size_t sites, std::mt19937_64& rng) {
  double harmonic = 0.0;
  for (std::size_t k = 1; k < n; ++k) harmonic += 1.0 / static_cast<double>(k);
  const double rate = 0.4 / harmonic;
  std::vector<std::string> tips{random_row(sites, rng)};
  std::vector<double> since{0.0};
  double now = 0.0;
  const auto age = [&](std::size_t k) {
    mutate(tips[k], 1.0 - std::exp(-rate * (now - since[k])), rng);
    since[k] = now;
  };
  while (tips.size() < n) {
    now += std::exponential_distribution<double>(static_cast<double>(tips.size()))(rng);
    const std::size_t k = std::uniform_int_distribution<std::size_t>(0, tips.size() - 1)(rng);
    age(k);
    tips.push_back(tips[k]);
    since.push_back(now);
  }
  now += std::exponential_distribution<double>(static_cast<double>(n))(rng);
  for (std::size_t k = 0; k < n; ++k) age(k);
  std::shuffle(tips.begin(), tips.end(), rng);
  return tips;
}

std::vector<std::string> star_rows(std::size_t n, std::size_t sites, double unrelated,
                                   std::mt19937_64& rng) {
  std::uniform_real_distribution<double> rate(0.0, 0.3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const std::string ancestor = random_row(sites, rng);
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < n; ++i) {
    if (unit(rng) < unrelated) {
      rows.push_back(random_row(sites, rng));
    } else {
      rows.push_back(ancestor);
      mutate(rows.back(), rate(rng), rng);
    }
  }
  return rows;
}

// n exact copies of `haplotypes` sequences that evolved down a random tree.
std::vector<std::string> copy_rows(std::size_t n, std::size_t haplotypes, std::size_t sites,
                                   std::mt19937_64& rng) {
  const std::vector<std::string> founders = tree_rows(haplotypes, sites, rng);
  std::uniform_int_distribution<std::size_t> pick(0, haplotypes - 1);
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < n; ++i) rows.push_back(founders[pick(rng)]);
  return rows;
}

constexpr std::size_t kOutbreakSites = 30000;

// Five lineages, each 20 to 60 changes from their common ancestor; every sequence is a
// lineage's genome with 0 to 3 point mutations of its own.
std::vector<std::string> outbreak_rows(std::size_t n, std::mt19937_64& rng) {
  const std::string ancestor = random_row(kOutbreakSites, rng);
  std::uniform_int_distribution<std::size_t> site(0, kOutbreakSites - 1);
  std::uniform_int_distribution<int> base(0, 3);
  const auto point_mutations = [&](std::string& row, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
      char& at = row[site(rng)];
      char changed = at;
      while (changed == at) changed = kBases[base(rng)];
      at = changed;
    }
  };
  std::vector<std::string> lineages(5, ancestor);
  for (std::string& lineage : lineages) {
    point_mutations(lineage, std::uniform_int_distribution<std::size_t>(20, 60)(rng));
  }
  std::uniform_int_distribution<std::size_t> which(0, lineages.size() - 1);
  std::uniform_int_distribution<std::size_t> own(0, 3);
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < n; ++i) {
    rows.push_back(lineages[which(rng)]);
    point_mutations(rows.back(), own(rng));
  }
  return rows;
}

DistMat generate(const std::string& kind, std::size_t n, std::size_t sites, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> names(n);
  for (std::size_t r = 0; r < n; ++r) names[r] = "s" + std::to_string(r);
  if (kind == "uniform") {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    CondensedMatrix condensed(n < 2 ? 0 : n * (n - 1) / 2);
    for (double& d : condensed) d = unit(rng);
    return DistMat(std::move(condensed), std::move(names));
  }
  std::vector<std::string> rows;
  if (kind == "tree") {
    rows = tree_rows(n, sites, rng);
  } else if (kind == "ultrametric") {
    rows = ultrametric_rows(n, sites, rng);
  } else if (kind == "star" || kind == "saturated") {
    rows = star_rows(n, sites, kind == "star" ? 0.0 : 0.03, rng);
  } else if (kind.starts_with("copies") && kind.size() > 6 &&
             std::all_of(kind.begin() + 6, kind.end(),
                         [](char ch) { return ch >= '0' && ch <= '9'; })) {
    const std::size_t haplotypes = std::strtoull(kind.c_str() + 6, nullptr, 10);
    if (haplotypes == 0) {
      std::cerr << "copies of no haplotype\n";
      std::exit(2);
    }
    rows = copy_rows(n, haplotypes, sites, rng);
  } else if (kind == "outbreak") {
    rows = outbreak_rows(n, rng);
  } else {
    std::cerr << "unknown input class " << kind << "\n";
    std::exit(2);
  }
  MSA<DNA> msa;
  for (std::size_t r = 0; r < n; ++r) {
    if (!msa.push(names[r], std::move(rows[r]))) std::abort();
  }
  auto pool = build_thread_pool(std::nullopt);
  if (!pool) {
    std::cerr << pool.error() << "\n";
    std::exit(1);
  }
  DistMat m = pool->run_inside([&] { return DistMat::from_msa<DNA, JukesCantor>(msa, {}); });
  pool->shutdown();
  return m;
}

// CPU time of this thread: unlike wall time, it leaves out the time other processes on
// a shared machine held the core.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

[[noreturn]] void usage() {
  std::cerr << "usage: bench_nj [--search adaptive|pruned|full|sequential] [--repeat R]\n"
               "                [--min-time SECONDS] [--cpu K] [--stop-gaps]\n"
               "                [--write-phylip PATH [--infinite-as TEXT]]\n"
               "                (matrix.phy | --generate CLASS N [--sites L] [--seed S])\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string search = "adaptive";
  int repeat = 1;
  double min_time = 0.0;
  const char* path = nullptr;
  const char* phylip_out = nullptr;
  const char* infinite_as = nullptr;
  std::string kind;
  std::size_t n = 0;
  std::size_t sites = 500;
  std::uint64_t seed = 1;
  int cpu = -1;
  bool stop_gaps = false;
  for (int a = 1; a < argc; ++a) {
    const auto next = [&]() -> const char* {
      if (a + 1 >= argc) usage();
      return argv[++a];
    };
    if (std::strcmp(argv[a], "--search") == 0) {
      search = next();
    } else if (std::strcmp(argv[a], "--repeat") == 0) {
      repeat = std::max(1, std::atoi(next()));
    } else if (std::strcmp(argv[a], "--min-time") == 0) {
      min_time = std::atof(next());
    } else if (std::strcmp(argv[a], "--write-phylip") == 0) {
      phylip_out = next();
    } else if (std::strcmp(argv[a], "--infinite-as") == 0) {
      infinite_as = next();
    } else if (std::strcmp(argv[a], "--generate") == 0) {
      kind = next();
      n = std::strtoull(next(), nullptr, 10);
    } else if (std::strcmp(argv[a], "--sites") == 0) {
      sites = std::strtoull(next(), nullptr, 10);
    } else if (std::strcmp(argv[a], "--stop-gaps") == 0) {
      stop_gaps = true;
    } else if (std::strcmp(argv[a], "--cpu") == 0) {
      cpu = std::atoi(next());
    } else if (std::strcmp(argv[a], "--seed") == 0) {
      seed = std::strtoull(next(), nullptr, 10);
    } else {
      path = argv[a];
    }
  }
  if ((path == nullptr) == kind.empty()) usage();
  nj::CompactOptions options;
  if (search == "pruned")
    options.search = nj::Search::Pruned;
  else if (search == "full")
    options.search = nj::Search::Full;
  else if (search != "adaptive" && search != "sequential")
    usage();

  const DistMat input = path != nullptr ? read_phylip(path) : generate(kind, n, sites, seed);
  n = input.size();
  if (phylip_out != nullptr) write_phylip(input, phylip_out, infinite_as);
  std::size_t infinite = 0;
  for (double d : input.condensed) infinite += std::isinf(d) ? 1 : 0;
  if (cpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
      std::perror("sched_setaffinity");
      return 2;
    }
  }
  const double condensed_mb = static_cast<double>(input.condensed.size() * sizeof(double)) / 1e6;

  // Best of the repeats, and of more while all of them together took less than
  // min_time: short runs are the ones a busy spell of a shared machine spoils.
  // Each run consumes its own copy of the matrix.
  double seconds = 0.0;
  double cpu_seconds = 0.0;
  double peak_mb = 0.0;
  nj::CompactStats stats;
  std::string newick;
  double last_check = 0.0;
  double longest_gap = 0.0;
  kavo::StopSource source(
      [&] {
        const double now = thread_cpu_seconds();
        longest_gap = std::max(longest_gap, now - last_check);
        last_check = now;
        return false;
      },
      std::chrono::nanoseconds(0));
  const kavo::StopToken token = stop_gaps ? source.token() : kavo::StopToken{};
  double total = 0.0;
  for (int rep = 0; rep < repeat || total < min_time; ++rep) {
    DistMat matrix = input;
    const std::size_t held = heap::current.load();
    heap::peak.store(held);
    stats = {};
    options.stats = &stats;
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    last_check = cpu_start;
    std::expected<TreeNode, std::string> tree =
        search == "sequential" ? neighbor_joining_sequential(std::move(matrix))
                               : nj::neighbor_joining_compact(std::move(matrix), options, token);
    const double run =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu_run = thread_cpu_seconds() - cpu_start;
    // The matrix the join took over, plus whatever the join allocated beside it.
    peak_mb = static_cast<double>(heap::peak.load() - held) / 1e6 + condensed_mb;
    if (!tree) {
      std::cerr << tree.error() << "\n";
      return 1;
    }
    seconds = rep == 0 ? run : std::min(seconds, run);
    cpu_seconds = rep == 0 ? cpu_run : std::min(cpu_seconds, cpu_run);
    total += run;
    newick = tree->to_newick_recursion() + ";";
  }
  // Pairs of active rows over all joins: sum over m = n .. 3 of m (m - 1) / 2.
  double candidates = 0.0;
  for (std::size_t m = 3; m <= n; ++m) candidates += static_cast<double>(m) * (m - 1) / 2.0;
  std::uint64_t text_hash = 1469598103934665603ULL;  // FNV-1a, to compare runs
  for (unsigned char ch : newick) text_hash = (text_hash ^ ch) * 1099511628211ULL;
  const std::uint64_t evaluated =
      search == "sequential" ? static_cast<std::uint64_t>(candidates) : stats.q_evaluated;
  std::printf(
      "n=%zu seconds=%.4f cpu_seconds=%.4f candidates=%.0f evaluated=%llu full_joins=%llu "
      "infinite=%zu "
      "condensed_mb=%.3f peak_mb=%.3f newick_hash=%016llx",
      n, seconds, cpu_seconds, candidates, static_cast<unsigned long long>(evaluated),
      static_cast<unsigned long long>(stats.full_joins), infinite, condensed_mb, peak_mb,
      static_cast<unsigned long long>(text_hash));
  if (stop_gaps) std::printf(" longest_poll_gap_ms=%.3f", longest_gap * 1e3);
  std::printf("\n");
  return 0;
}
