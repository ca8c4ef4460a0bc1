// Distance-matrix throughput and memory: random alignments under every model on one
// thread and on all threads, the peak memory of a large matrix against the condensed
// matrix plus the alignment, and ape's dist.dna as a peer (timed inside R) with the
// agreement check on a real alignment.
//
// Usage: bench_distances [--reps R] [--quick] [--no-ape] [--memory-n N] [--memory-only]
//   run from the repository root (the R script and the bundled alignment are found
//   under bench/).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "distance_matrix/dist_mat.hpp"
#include "lib/pipeline/distance_drivers.hpp"
#include "lib/pool/thread_pool.hpp"
#include "models/models.hpp"

namespace {

using namespace kavo;
using Clock = std::chrono::steady_clock;

// Command-line settings; reps is the number of timed runs whose median is reported, memory_n the
// sequence count of the large-matrix memory child.
struct Options {
  int reps = 3;
  bool quick = false;
  bool ape = true;
  bool memory_only = false;
  std::size_t memory_n = 20000;
};

// Peak resident set of this process so far, in MiB.
double peak_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "VmHWM:   1234 kB": substr(6) leaves the number with leading spaces,
    // which stod skips, and kB divided by 1024 gives MiB.
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  // Without /proc, ru_maxrss is used, which Linux reports in kilobytes.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::string random_text(std::size_t sites, const std::string& letters, char unknown,
                        const std::string& root, double rate, std::mt19937_64& rng) {
  std::uniform_int_distribution<std::size_t> letter(0, letters.size() - 1);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // The row starts as a copy of root, so root must hold at least sites characters.
  std::string row = root;
  for (std::size_t k = 0; k < sites; ++k) {
    const double u = unit(rng);
    // One draw per site: below 0.03 a gap, 0.03 to 0.035 the unknown symbol, then the next rate
    // fraction a random letter (which may equal the old one); with rate 0.1, u in [0.035, 0.135)
    // mutates.
    if (u < 0.03)
      row[k] = '-';  // a few percent gaps
    else if (u < 0.035)
      row[k] = unknown;
    else if (u < 0.035 + rate)
      row[k] = letters[letter(rng)];
  }
  return row;
}

// n related rows: a root mutated at a per-row rate up to 30%.
std::vector<std::pair<std::string, std::string>> random_rows(std::size_t n, std::size_t sites,
                                                             bool dna, std::uint64_t seed) {
  const std::string letters = dna ? "ACGT" : "ARNDCQEGHILKMFPSTWYV";
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::size_t> letter(0, letters.size() - 1);
  // Per-row mutation rates are drawn from [0, 0.3), so pairs span a range of distances.
  std::uniform_real_distribution<double> unit(0.0, 0.3);
  std::string root(sites, 'A');
  for (char& c : root) c = letters[letter(rng)];
  std::vector<std::pair<std::string, std::string>> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // One generator seeded by seed makes root, rates and sites, so a seed always yields the same
    // rows.
    rows.emplace_back("s" + std::to_string(i),
                      random_text(sites, letters, dna ? 'N' : 'X', root, unit(rng), rng));
  }
  return rows;
}

template <AlphabetTraits A>
MSA<A> build(const std::vector<std::pair<std::string, std::string>>& rows) {
  MSA<A> msa;
  for (const auto& [id, seq] : rows) {
    // Any row the MSA rejects stops the benchmark at once.
    if (!msa.push(id, seq)) std::abort();
  }
  return msa;
}

void write_fasta(const std::string& path,
                 const std::vector<std::pair<std::string, std::string>>& rows) {
  std::ofstream out(path);
  for (const auto& [id, seq] : rows) out << '>' << id << '\n' << seq << '\n';
}

std::vector<std::pair<std::string, std::string>> read_fasta(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::pair<std::string, std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    // A trailing carriage return is dropped so files with CRLF line ends parse the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line[0] == '>') {
      rows.emplace_back(line.substr(1), "");
    } else if (!rows.empty()) {
      // Sequence lines are appended to the last header's row, joining wrapped sequences; lines
      // before any header are ignored.
      rows.back().second += line;
    }
  }
  return rows;
}

// Builds a worker pool with the given thread count, or the default when none is given, and exits
// the program if that fails.
WorkerPool make_pool(std::optional<std::size_t> threads) {
  auto pool = build_thread_pool(threads);
  if (!pool) {
    std::fprintf(stderr, "pool: %s\n", pool.error().c_str());
    std::exit(1);
  }
  return std::move(*pool);
}

template <AlphabetTraits A, class M>
double median_seconds(const MSA<A>& msa, WorkerPool& pool, int reps) {
  std::vector<double> times;
  for (int r = 0; r < reps; ++r) {
    const auto start = Clock::now();
    // The matrix is built inside the given pool, so the one-worker and all-worker pools give the
    // two timed thread counts.
    const DistMat m = pool.run_inside([&] { return DistMat::from_msa<A, M>(msa, RateParams{}); });
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    // An empty condensed matrix means the computation produced nothing, so the run aborts.
    if (m.condensed.empty()) std::abort();
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

struct Row {
  std::string task;
  std::string size;
  std::size_t threads;
  double seconds;
  double per_core;
  double speedup;
  double peak;
};

void print(const Row& r) {
  std::printf("%-22s %-16s %7zu %10.3f %14.3e %8.2f %10.0f\n", r.task.c_str(), r.size.c_str(),
              r.threads, r.seconds, r.per_core, r.speedup, r.peak);
  // Flushing after each row keeps the output in order with the R script's output and with fork.
  std::fflush(stdout);
}

template <AlphabetTraits A, class M>
void throughput(const char* task, const MSA<A>& msa, const Options& options, WorkerPool& one,
                WorkerPool& all) {
  const double n = static_cast<double>(msa.n_sequences);
  // Compared site pairs: n(n-1)/2 pairs times L sites; for 1000 rows of 10000 sites that is 499500
  // × 10000 ≈ 5.0e9.
  const double site_pairs = n * (n - 1) / 2 * static_cast<double>(msa.n_sites);
  const std::string size = std::to_string(msa.n_sequences) + "x" + std::to_string(msa.n_sites);
  const double t1 = median_seconds<A, M>(msa, one, options.reps);
  print({task, size, 1, t1, site_pairs / t1, 1.0, peak_mib()});
  const double tn = median_seconds<A, M>(msa, all, options.reps);
  // The reported thread count is the pool's actual worker count.
  const std::size_t threads = all.num_workers();
  // Per-core rate divides by the worker count, and speedup is the one-thread median over the
  // all-thread median.
  print({task, size, threads, tn, site_pairs / tn / static_cast<double>(threads), t1 / tn,
         peak_mib()});
}

// The large matrix in a child process, so its peak is its own: after the alignment,
// after DistMat::from_msa, and after the result of run_distance_matrix.
void memory_child(std::size_t n, std::size_t sites, int fd) {
  auto rows = random_rows(n, sites, true, 99);
  MSA<DNA> msa = build<DNA>(rows);
  // Freeing the generated text before the first reading keeps it out of the base peak as far as
  // the allocator returns it.
  rows.clear();
  rows.shrink_to_fit();
  const double base = peak_mib();
  double alignment_mib = 0;
  for (const auto& row : msa.sequences) alignment_mib += static_cast<double>(row.capacity());
  for (const auto& id : msa.identifiers)
    alignment_mib += static_cast<double>(sizeof(std::string) + id.capacity());
  alignment_mib /= 1048576.0;
  // n(n-1)/2 doubles of 8 bytes; for n = 20000 that is 199990000 × 8 bytes ≈ 1525.8 MiB.
  const double condensed_mib =
      static_cast<double>(n) * static_cast<double>(n - 1) / 2 * 8 / 1048576.0;
  WorkerPool pool = make_pool(std::nullopt);
  const auto start = Clock::now();
  DistMat m =
      pool.run_inside([&] { return DistMat::from_msa<DNA, JukesCantor>(msa, RateParams{}); });
  const double matrix_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double after_matrix = peak_mib();
  // The matrix is moved into the result, so the peak after into_result shows whether the condensed
  // entries are taken over rather than duplicated.
  const DistanceResult result = std::move(m).into_result();
  const double after_result = peak_mib();
  const std::size_t threads = pool.num_workers();
  pool.shutdown();
  std::ostringstream out;
  out << "memory n=" << n << " L=" << sites << " threads=" << threads << "\n"
      << "  alignment (rows+names)        " << alignment_mib << " MiB\n"
      << "  condensed matrix              " << condensed_mib << " MiB\n"
      << "  process peak before matrix    " << base << " MiB (program, alignment, generator)\n"
      << "  process peak after from_msa   " << after_matrix << " MiB  ratio to (condensed + base) "
      << after_matrix / (condensed_mib + base) << "  (" << matrix_seconds << " s)\n"
      << "  process peak after into_result " << after_result
      << " MiB  (the result takes over the condensed entries, " << result.names.size()
      << " names)\n";
  const std::string text = out.str();
  // The whole report goes out in one write; a failed write ends the child with status 2.
  if (write(fd, text.data(), text.size()) < 0) _exit(2);
}

std::string run_memory(std::size_t n, std::size_t sites) {
  int fds[2];
  // Returns a message instead of the report when no pipe can be made.
  if (pipe(fds) != 0) return "pipe failed\n";
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    memory_child(n, sites, fds[1]);
    _exit(0);
  }
  // The parent closes its write end so that read sees end of file once the child exits.
  close(fds[1]);
  std::string text;
  char buffer[512];
  // Reads until end of file, so a child that dies early leaves a partial or empty report; the exit
  // status is not checked.
  for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return text;
}

// ape's timings and its matrices of the real alignment, then the agreement check.
void compare_with_ape(const std::string& dna_fasta, const std::string& dir, double our_jc_seconds,
                      double our_k80_seconds, double site_pairs) {
  // Both the R script and the real alignment are paths relative to the repository root.
  const std::string real = "bench/data/laurasiatherian.fasta";
  const std::string command = "Rscript bench/ape_distances.R " + dna_fasta + " " + real + " " + dir;
  std::printf("\n$ %s\n", command.c_str());
  std::fflush(stdout);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return;
  char line[512];
  double ape_jc = 0, ape_k80 = 0;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::fputs(line, stdout);
    // Each sscanf only sets its value on a line that matches its pattern, so the loop keeps the
    // last reported timing for each model.
    std::sscanf(line, "ape JC69 seconds %lf", &ape_jc);
    std::sscanf(line, "ape K80 seconds %lf", &ape_k80);
  }
  // A failed script or a missing timing skips both the table and the agreement check.
  if (pclose(pipe) != 0 || ape_jc <= 0 || ape_k80 <= 0) {
    std::printf("ape run failed\n");
    return;
  }
  std::printf("%-10s %12s %14s %14s %8s\n", "model", "ape s", "ape pairs/s", "ours 1t pairs/s",
              "ratio");
  // The ratio is ape's time over ours on one thread, so values above 1 mean ours is faster.
  std::printf("%-10s %12.3f %14.3e %14.3e %8.1f\n", "JC69", ape_jc, site_pairs / ape_jc,
              site_pairs / our_jc_seconds, ape_jc / our_jc_seconds);
  std::printf("%-10s %12.3f %14.3e %14.3e %8.1f\n", "K80", ape_k80, site_pairs / ape_k80,
              site_pairs / our_k80_seconds, ape_k80 / our_k80_seconds);

  const MSA<DNA> msa = build<DNA>(read_fasta(real));
  WorkerPool pool = make_pool(std::nullopt);
  auto check = [&](const char* name, const DistMat& ours, const std::string& csv) {
    std::ifstream in(csv);
    std::vector<double> theirs;
    for (std::string cell; std::getline(in, cell);) {
      // The CSV holds one value per line, the n×n matrix in row-major order.
      if (!cell.empty()) theirs.push_back(std::stod(cell));
    }
    const std::size_t n = msa.n_sequences;
    if (theirs.size() != n * n) {
      std::printf("%s: ape matrix has %zu cells, expected %zu\n", name, theirs.size(), n * n);
      return;
    }
    double worst = 0;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        const double a = ours.get(i, j), b = theirs[i * n + j];
        // Relative difference against the larger magnitude; equal values give 0, which also avoids
        // 0/0 when both are zero.
        const double rel = a == b ? 0.0 : std::fabs(a - b) / std::max(std::fabs(a), std::fabs(b));
        worst = std::max(worst, rel);
      }
    std::printf("agreement %-4s on laurasiatherian (%zu x %zu): max relative difference %.3e %s\n",
                name, n, msa.n_sites, worst, worst <= 1e-12 ? "(<= 1e-12, ok)" : "(ABOVE 1e-12)");
  };
  check("JC69", pool.run_inside([&] { return DistMat::from_msa<DNA, JukesCantor>(msa, {}); }),
        dir + "/ape_jc69.csv");
  check("K80", pool.run_inside([&] { return DistMat::from_msa<DNA, Kimura2P>(msa, {}); }),
        dir + "/ape_k80.csv");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    if (arg == "--reps" && k + 1 < argc)
      options.reps = std::atoi(argv[++k]);
    else if (arg == "--quick")
      options.quick = true;
    else if (arg == "--no-ape")
      options.ape = false;
    else if (arg == "--memory-only")
      options.memory_only = true;
    else if (arg == "--memory-n" && k + 1 < argc)
      options.memory_n = std::strtoul(argv[++k], nullptr, 10);
    else {
      std::fprintf(stderr,
                   "usage: %s [--reps R] [--quick] [--no-ape] [--memory-n N] [--memory-only]\n",
                   argv[0]);
      return 2;
    }
  }
  const std::size_t n = options.quick ? 200 : 1000;
  const std::size_t dna_sites = options.quick ? 2000 : 10000;
  const std::size_t protein_sites = options.quick ? 400 : 2000;

  // The large-matrix child first, while this process is still small.
  const std::string memory = run_memory(options.quick ? 2000 : options.memory_n, 100);
  if (options.memory_only) {
    std::fputs(memory.c_str(), stdout);
    return 0;
  }

  const auto dna_rows = random_rows(n, dna_sites, true, 1);
  const MSA<DNA> dna = build<DNA>(dna_rows);
  const MSA<Protein> protein = build<Protein>(random_rows(n, protein_sites, false, 2));

  WorkerPool one = make_pool(1);
  WorkerPool all = make_pool(std::nullopt);
  std::printf("%-22s %-16s %7s %10s %14s %8s %10s\n", "task", "size", "threads", "median s",
              "pairs/s/core", "speedup", "peak MiB");
  throughput<DNA, PDiff>("dna PDiff", dna, options, one, all);
  throughput<DNA, JukesCantor>("dna JukesCantor", dna, options, one, all);
  throughput<DNA, Kimura2P>("dna Kimura2P", dna, options, one, all);
  throughput<DNA, TajimaNei>("dna TajimaNei", dna, options, one, all);
  throughput<DNA, Tamura>("dna Tamura", dna, options, one, all);
  throughput<Protein, Poisson>("protein Poisson", protein, options, one, all);
  std::printf(
      "(pairs/s/core = compared site-pairs n(n-1)/2 x L per second per worker; peak = "
      "process VmHWM so far)\n\n");
  std::fputs(memory.c_str(), stdout);

  if (options.ape) {
    // A per-process temporary directory keeps concurrent runs apart; it is removed after the
    // comparison.
    const std::string dir =
        std::filesystem::temp_directory_path() / ("kavo_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string fasta = dir + "/dna.fasta";
    write_fasta(fasta, dna_rows);
    // Fresh one-thread timings of the two models ape also computes, used as our side of the
    // comparison.
    const double jc = median_seconds<DNA, JukesCantor>(dna, one, options.reps);
    const double k80 = median_seconds<DNA, Kimura2P>(dna, one, options.reps);
    const double nn = static_cast<double>(n);
    // The same site-pair count as in throughput, for the random DNA alignment written to the FASTA
    // file.
    compare_with_ape(fasta, dir, jc, k80, nn * (nn - 1) / 2 * static_cast<double>(dna_sites));
    std::filesystem::remove_all(dir);
  }
  return 0;
}
