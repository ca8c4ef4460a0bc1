// Benchmark of the bootstrapped tree run: run_kavo (through kavo_from_config) with
// JukesCantor on generated DNA alignments, one thread and all threads, beside
// QuickTree's -boot on the same alignment. Every measurement runs in a child process
// so that its peak resident memory is its own.
//
//   bench_bootstrap [--sizes 200,1000] [--sites 1000] [--replicates 100]
//                   [--quicktree-replicates N] [--no-quicktree] [--repeats K]
//
// Each kavo figure is the fastest of K runs (default 3): on a shared machine the
// fastest run is the one least disturbed by other users.
// QuickTree is slow at large n; with --quicktree-replicates N below the replicate
// count it runs with -boot 0 and -boot N and the full time is extrapolated linearly
// (marked "est.").
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/front_end.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Sequences that evolved along a random tree: each copies an earlier one and mutates
// 5% of its sites, so distances stay finite under JukesCantor, as in real data.
std::vector<kavo::SequenceObject> evolved_dna(std::size_t n, std::size_t sites) {
  std::mt19937_64 gen(20261215 + n);
  std::uniform_int_distribution<int> base(0, 3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<kavo::SequenceObject> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string seq(sites, 'A');
    if (i == 0) {
      for (auto& c : seq) c = "ACGT"[base(gen)];
    } else {
      seq = out[std::uniform_int_distribution<std::size_t>(0, i - 1)(gen)].sequence;
    }
    for (auto& c : seq)
      if (unit(gen) < 0.05) c = "ACGT"[base(gen)];
    out.push_back({"s" + std::to_string(i), std::move(seq)});
  }
  return out;
}

struct Measure {
  double seconds = 0.0;
  double cpu_seconds = 0.0;  // user + system time of the child and its children
  double peak_mib = 0.0;
  bool ok = false;
};

// Runs body in a child; the child writes its wall time to a pipe, the parent takes
// the child's peak resident size from wait4.
template <class Body>
Measure in_child(Body body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const double seconds = body();
    const bool ok = write(fds[1], &seconds, sizeof seconds) == sizeof seconds;
    _exit(ok && seconds >= 0 ? 0 : 1);
  }
  close(fds[1]);
  Measure m;
  double seconds = -1.0;
  const bool got = read(fds[0], &seconds, sizeof seconds) == sizeof seconds;
  close(fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  m.ok = got && seconds >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  m.seconds = seconds;
  m.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  auto to_seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  m.cpu_seconds = to_seconds(usage.ru_utime) + to_seconds(usage.ru_stime);
  return m;
}

Measure kavo_once(std::size_t n, std::size_t sites, std::uint64_t replicates, std::size_t threads) {
  return in_child([&] {
    kavo::KavoConfig config;
    config.msa = evolved_dna(n, sites);
    config.n_bootstrap_samples = replicates;
    config.substitution_model = kavo::SubstitutionModel::JukesCantor;
    config.num_threads = threads;
    const auto start = Clock::now();
    auto result = kavo::kavo_from_config(std::move(config), {});
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result) {
      std::fprintf(stderr, "kavo failed: %s\n",
                   std::get<kavo::KavoError>(result.error()).message().c_str());
      return -1.0;
    }
    return seconds;
  });
}

std::size_t repeats = 3;

Measure kavo_run(std::size_t n, std::size_t sites, std::uint64_t replicates, std::size_t threads) {
  Measure best = kavo_once(n, sites, replicates, threads);
  for (std::size_t k = 1; k < repeats; ++k) {
    const Measure m = kavo_once(n, sites, replicates, threads);
    if (!m.ok) return m;
    if (m.seconds < best.seconds) best = m;
  }
  return best;
}

Measure quicktree_run(const std::string& path, std::uint64_t replicates) {
  return in_child([&] {
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      if (!freopen("/dev/null", "w", stdout)) _exit(127);
      const std::string boot = std::to_string(replicates);
      if (replicates > 0)
        execlp("quicktree", "quicktree", "-boot", boot.c_str(), path.c_str(), nullptr);
      else
        execlp("quicktree", "quicktree", path.c_str(), nullptr);
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);  // reaps QuickTree so its times count as ours
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1.0;
  });
}

std::string write_stockholm(const std::vector<kavo::SequenceObject>& msa) {
  char path[] = "/tmp/bench_bootstrap_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  FILE* f = fdopen(fd, "w");
  std::fprintf(f, "# STOCKHOLM 1.0\n");
  for (const auto& s : msa) std::fprintf(f, "%s %s\n", s.identifier.c_str(), s.sequence.c_str());
  std::fprintf(f, "//\n");
  std::fclose(f);
  return path;
}

void row(const char* task, std::size_t n, std::size_t sites, std::size_t threads,
         std::uint64_t replicates, const Measure& m, const char* note = "") {
  std::printf("%-10s %6zu %6zu %7zu %6llu %10.3f %10.3f %10.1f  %s\n", task, n, sites, threads,
              static_cast<unsigned long long>(replicates), m.seconds, m.cpu_seconds, m.peak_mib,
              m.ok ? note : "FAILED");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes{200, 1000};
  std::size_t sites = 1000;
  std::uint64_t replicates = 100;
  std::optional<std::uint64_t> quicktree_replicates;
  bool quicktree = true;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    auto next = [&] { return k + 1 < argc ? std::string(argv[++k]) : std::string(); };
    if (arg == "--sizes") {
      sizes.clear();
      const std::string list = next();
      for (std::size_t pos = 0; pos < list.size();) {
        const std::size_t comma = list.find(',', pos);
        sizes.push_back(std::stoul(list.substr(pos, comma - pos)));
        pos = comma == std::string::npos ? list.size() : comma + 1;
      }
    } else if (arg == "--sites") {
      sites = std::stoul(next());
    } else if (arg == "--replicates") {
      replicates = std::stoull(next());
    } else if (arg == "--quicktree-replicates") {
      quicktree_replicates = std::stoull(next());
    } else if (arg == "--repeats") {
      repeats = std::max<std::size_t>(1, std::stoul(next()));
    } else if (arg == "--no-quicktree") {
      quicktree = false;
    } else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  const std::size_t all = std::max<std::size_t>(1, std::thread::hardware_concurrency());

  std::printf("%-10s %6s %6s %7s %6s %10s %10s %10s\n", "task", "n", "L", "threads", "boot",
              "time_s", "cpu_s", "peak_MiB");
  for (std::size_t n : sizes) {
    const Measure base1 = kavo_run(n, sites, 0, 1);
    row("kavo", n, sites, 1, 0, base1, "matrix + tree");
    const Measure boot1 = kavo_run(n, sites, replicates, 1);
    row("kavo", n, sites, 1, replicates, boot1);
    const Measure baseN = kavo_run(n, sites, 0, all);
    row("kavo", n, sites, all, 0, baseN, "matrix + tree");
    const Measure bootN = kavo_run(n, sites, replicates, all);
    row("kavo", n, sites, all, replicates, bootN);

    double quicktree_seconds = 0.0;
    if (quicktree) {
      const std::string path = write_stockholm(evolved_dna(n, sites));
      const std::uint64_t run = quicktree_replicates.value_or(replicates);
      if (run >= replicates) {
        const Measure q = quicktree_run(path, replicates);
        row("quicktree", n, sites, 1, replicates, q);
        quicktree_seconds = q.seconds;
      } else {
        const Measure q0 = quicktree_run(path, 0);
        const Measure qk = quicktree_run(path, run);
        row("quicktree", n, sites, 1, 0, q0);
        row("quicktree", n, sites, 1, run, qk);
        quicktree_seconds = q0.seconds + (qk.seconds - q0.seconds) *
                                             static_cast<double>(replicates) /
                                             static_cast<double>(run > 0 ? run : 1);
        Measure estimate{quicktree_seconds, quicktree_seconds, qk.peak_mib, q0.ok && qk.ok};
        row("quicktree", n, sites, 1, replicates, estimate, "est. (linear in replicates)");
      }
      unlink(path.c_str());
    }

    const double per_replicate_1 =
        (boot1.seconds - base1.seconds) / static_cast<double>(replicates ? replicates : 1);
    // On a shared machine the wall-clock speed-up also measures the other users; the
    // CPU-time ratio shows what parallel running itself costs.
    std::printf(
        "  n=%zu: speed-up 1->%zu threads %.2fx (target >= %.1fx), cpu(1)/cpu(%zu) %.2f; "
        "per replicate / (matrix + tree) at 1 thread %.2f (target <= 1.2)",
        n, all, boot1.seconds / bootN.seconds, 0.8 * static_cast<double>(all), all,
        boot1.cpu_seconds / bootN.cpu_seconds, per_replicate_1 / base1.seconds);
    if (quicktree_seconds > 0)
      std::printf("; quicktree / kavo(all threads) %.1fx (target >= 40x)",
                  quicktree_seconds / bootN.seconds);
    std::printf("\n");
  }
  return 0;
}
