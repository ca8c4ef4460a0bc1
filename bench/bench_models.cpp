// Throughput of the substitution models and their counting kernels on one thread:
// site pairs per second over all pairs of a set of random rows that stays in cache.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <type_traits>
#include <vector>

#include "alphabet.hpp"
#include "models/models.hpp"
#include "models/site_counts_internal.hpp"

namespace {

using Rows = std::vector<std::vector<std::uint8_t>>;
using Clock = std::chrono::steady_clock;

// n_symbols residues drawn uniformly, each row a mutated copy of one ancestor so that
// pairs differ at realistic rates, with gap_percent gaps.
Rows random_rows(std::size_t n_rows, std::size_t length, unsigned n_symbols, std::uint8_t gap,
                 unsigned gap_percent, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> ancestor(length);
  for (auto& s : ancestor) s = static_cast<std::uint8_t>(rng() % n_symbols);
  Rows rows(n_rows, ancestor);
  for (auto& row : rows) {
    for (auto& s : row) {
      const unsigned r = static_cast<unsigned>(rng() % 100);
      if (r < gap_percent)
        s = gap;
      else if (r < gap_percent + 30)
        s = static_cast<std::uint8_t>(rng() % n_symbols);
    }
  }
  return rows;
}

// Runs f over all pairs until at least min_seconds have passed; site pairs per second.
template <class F>
double site_pairs_per_second(const Rows& rows, F f, double min_seconds = 0.3) {
  const std::size_t n = rows.size(), length = rows[0].size();
  double sink = 0.0;
  std::uint64_t pairs = 0;
  const auto start = Clock::now();
  double elapsed = 0.0;
  do {
    for (std::size_t i = 1; i < n; ++i)
      for (std::size_t j = 0; j < i; ++j) sink += f(rows[i], rows[j]);
    pairs += n * (n - 1) / 2;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < min_seconds);
  volatile double keep = sink;
  (void)keep;
  return static_cast<double>(pairs) * static_cast<double>(length) / elapsed;
}

// Prints the model's rate and reference_rate / rate, reference_rate being the
// JukesCantor rate with the same parameters (0 for JukesCantor itself).
template <class A, class M>
double bench_model(const char* name, const Rows& rows, const kavo::RateParams& params,
                   double reference_rate) {
  const double rate = site_pairs_per_second(rows, [&](const auto& a, const auto& b) {
    return M::template pair_distance<A>(a, b, params);
  });
  std::printf("%-14s %-8s L=%-6zu %s  %.3g site pairs/s", name,
              std::is_same_v<A, kavo::DNA> ? "DNA" : "Protein", rows[0].size(),
              params.gamma_shape ? "gamma" : "     ", rate);
  if (reference_rate > 0.0)
    std::printf("   JukesCantor rate / this rate = %.2f", reference_rate / rate);
  std::printf("\n");
  return rate;
}

}  // namespace

int main() {
  using namespace kavo;
  const Rows dna = random_rows(48, 10000, 4, DNA::gap, 3, 1);
  const Rows protein = random_rows(96, 2000, 20, Protein::gap, 3, 2);
  std::printf("selected kernel set: %s\n\n", site_counts_kernel_name());

  std::printf("counting kernels (DNA, L=10000)\n");
  for (const site_counts::Kernels* k : site_counts::runnable_kernels()) {
    auto run = [&](const char* what, auto f) {
      std::printf("  %-7s %-17s %.3g site pairs/s\n", k->name, what,
                  site_pairs_per_second(dna, f, 0.2));
    };
    run("pairs", [&](const auto& a, const auto& b) {
      return static_cast<double>(k->pairs(a.data(), b.data(), a.size(), DNA::gap).differing);
    });
    run("substitutions", [&](const auto& a, const auto& b) {
      return static_cast<double>(k->substitutions(a.data(), b.data(), a.size()).transitions);
    });
    run("substitutions_gc", [&](const auto& a, const auto& b) {
      return static_cast<double>(k->substitutions_gc(a.data(), b.data(), a.size()).gc);
    });
    run("states", [&](const auto& a, const auto& b) {
      return static_cast<double>(k->states(a.data(), b.data(), a.size()).pairs[0][1]);
    });
  }
  std::printf("\nmodels (selected kernels)\n");
  const RateParams plain{}, gamma{0.5, 0.1};
  for (const RateParams& p : {plain, gamma}) {
    const double jc = bench_model<DNA, JukesCantor>("JukesCantor", dna, p, 0.0);
    bench_model<DNA, PDiff>("PDiff", dna, p, jc);
    bench_model<DNA, Kimura2P>("Kimura2P", dna, p, jc);
    bench_model<DNA, TajimaNei>("TajimaNei", dna, p, jc);
    bench_model<DNA, Tamura>("Tamura", dna, p, jc);
    bench_model<Protein, PDiff>("PDiff", protein, p, jc);
    bench_model<Protein, Poisson>("Poisson", protein, p, jc);
    bench_model<Protein, KimuraProtein>("KimuraProtein", protein, p, jc);
  }
  return 0;
}
