// The parallel bootstrap stage: every replicate (resample, distance matrix, tree,
// clade counts) runs on the bootstrap pool, fed from one scoped thread, while the
// calling thread merges the replicates' counts and reports progress.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "distance_matrix/dist_mat.hpp"
#include "errors.hpp"
#include "events.hpp"
#include "lib/pipeline/clades.hpp"
#include "lib/pool/channel.hpp"
#include "lib/pool/fork_join.hpp"
#include "lib/pool/thread_pool.hpp"
#include "models/distance_model.hpp"
#include "msa/bootstrap.hpp"
#include "msa/msa.hpp"
#include "stop.hpp"
#include "types.hpp"

namespace kavo {

// The message of one replicate: the clades of its tree, each counted once, or the
// text of the step that failed.
using ReplicateResult = std::expected<CladeCounts, std::string>;

namespace bootstrap_detail {

// One replicate, on a pool worker. Each intermediate is released as soon as the next
// exists: the resampled alignment once the tree is built, the tree once counted.
template <AlphabetTraits A, DistanceModel<A> M, class SeedSource>
ReplicateResult run_replicate(const MSA<A>& msa, const IndexMap& index_map, std::size_t n_leaves,
                              const RateParams& params, const SeedSource& seed_source,
                              StopToken stop) {
  auto tree = [&]() -> std::expected<TreeNode, std::string> {
    auto replicate = msa.bootstrap(seed_source);
    if (!replicate) return std::unexpected(std::move(replicate.error()));
    return DistMat::from_msa<A, M>(*replicate, params, stop).neighbor_joining(stop);
  }();
  if (!tree) return std::unexpected(std::move(tree.error()));
  CladeCounts counts;
  auto counted = count_clades(*tree, index_map, n_leaves, counts);
  if (!counted) return std::unexpected(std::move(counted.error()));
  return counts;
}

// Adds every count of from into into, consuming from. Nodes are moved across, so a
// key that is new to into is not copied.
inline void merge_counts(CladeCounts& into, CladeCounts from) {
  while (!from.empty()) {
    auto node = from.extract(from.begin());
    auto inserted = into.insert(std::move(node));
    if (!inserted.inserted) inserted.position->second += inserted.node.mapped();
  }
}

// Results sent but not yet received, per worker, beyond which a worker waits before
// it sends, so that memory stays bounded by the replicates in flight however slow
// on_event is. Waiting workers are woken when half of the queue has been drained; that
// half must outlast a wake-up, or a calling thread that could keep up starves (with 4
// per worker, tiny replicates and a Python callback ran four times slower).
inline constexpr std::size_t kUnreceivedPerWorker = 16;

// Replicates throw only for broken invariants and for memory the machine could not
// give; whatever they threw ends the call as an InternalError, and a failed
// allocation stays one.
[[noreturn]] inline void rethrow_as_internal(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const InternalError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw OutOfMemory("bootstrap replicate failed: out of memory");
  } catch (const std::exception& e) {
    throw InternalError(std::string("bootstrap replicate failed: ") + e.what());
  } catch (...) {
    throw InternalError("bootstrap replicate failed");
  }
}

}  // namespace bootstrap_detail

// Runs n_bootstrap_samples replicates of msa under model M on pool and returns, for
// every clade seen, the number of replicate trees that contain it; or the text of the
// first failed replicate to arrive. Sends one BootstrapProgress per merged replicate
// (completed 1, 2, ...) from the calling thread, none after an error. Once the stage is
// to end early, for whatever reason (a failed replicate received, on_event threw, stop
// asks, a replicate threw), the replicates not yet started are given up at once, and
// those running end at their next tile or join; the stage returns only after every
// replicate that started has ended. An InternalError in a replicate is rethrown here
// once they have. msa, index_map, params and seed_source are shared read-only by the
// replicates; seed_source is called once per replicate, from several workers at once.
// stop is polled by the calling thread while it waits and by every replicate; once it
// asks, the calling thread stops receiving (no event after that). What is returned then
// is meaningless: the caller tells a stop by its own token.
template <AlphabetTraits A, DistanceModel<A> M, class SeedSource = OsSeedSource>
std::expected<CladeCounts, std::string> bootstrap_clade_counts_parallel(
    const MSA<A>& msa, const IndexMap& index_map, std::size_t n_leaves,
    std::uint64_t n_bootstrap_samples, WorkerPool& pool, const RateParams& params,
    const EventCallback& on_event, const SeedSource& seed_source = {}, StopToken stop = {}) {
  auto [sender, receiver] =
      make_channel<ReplicateResult>(bootstrap_detail::kUnreceivedPerWorker * pool.num_workers());
  CladeCounts merged;
  std::optional<std::string> failure;
  std::exception_ptr replicate_exception;
  // Set by the calling thread once its loop is over, for whatever reason; the replicates
  // see it through their token, so a failure or an error ends them as a stop would.
  std::atomic<bool> loop_over{false};
  const StopToken replicate_stop = stop.also_when(loop_over);

  {
    // The bootstrap thread waits on the pool so that the calling thread stays free to
    // merge and call on_event. jthread joins on every exit from this scope, an
    // exception from on_event included, so nothing the replicates read is released
    // while one of them still runs.
    std::jthread bootstrap_thread;
    try {
      bootstrap_thread = std::jthread([&, sender = std::move(sender)]() mutable {
        try {
          pool.run_inside([&] {
            parallel_for_range(static_cast<std::size_t>(n_bootstrap_samples), std::move(sender),
                               [&](Sender<ReplicateResult>& piece_sender, std::size_t) {
                                 if (replicate_stop.should_stop()) return false;
                                 auto result = bootstrap_detail::run_replicate<A, M>(
                                     msa, index_map, n_leaves, params, seed_source, replicate_stop);
                                 // A replicate cut short has no result; nothing receives it anyway.
                                 if (replicate_stop.should_stop()) return false;
                                 piece_sender.send(std::move(result));
                                 return true;
                               });
          });
        } catch (...) {
          replicate_exception = std::current_exception();
        }
      });
    } catch (const std::system_error& e) {
      std::string what = std::string("failed to start the bootstrap thread: ") + e.what();
      // The thread layer says EAGAIN when it cannot map the stack or the thread limit is
      // reached: the machine is short of resources, not the code at fault.
      if (e.code() == std::errc::resource_unavailable_try_again ||
          e.code() == std::errc::not_enough_memory)
        throw OutOfMemory(what);
      throw InternalError(what);
    }
    // Declared after the thread, so released before the thread is joined on every way
    // out of this scope: once the loop has stopped early (a failed replicate, an
    // exception from on_event) a worker waiting for room sees the receiver gone and
    // drops its result instead of waiting for ever. While the loop runs, every result
    // is received.
    Receiver<ReplicateResult> results = std::move(receiver);
    // Declared last, so run first on every way out of this scope, an exception from
    // on_event included: the replicates see the end before their sends start to fail,
    // and do not race through the range dropping results.
    struct EndOfLoop {
      std::atomic<bool>& over;
      ~EndOfLoop() { over.store(true, std::memory_order_relaxed); }
    } end_of_loop{loop_over};

    // The calling thread waits for each message in slices so that it polls stop while
    // the replicates run; false once stop asks.
    auto await_message = [&, slice = stop.poll_interval()] {
      while (!stop.should_stop()) {
        if (results.wait_for(slice)) return true;
      }
      return false;
    };
    bool stopped = false;
    for (std::uint64_t completed = 1; completed <= n_bootstrap_samples; ++completed) {
      if (!await_message()) {
        stopped = true;
        break;
      }
      auto message = results.recv();
      if (!message) {
        failure = "bootstrap channel closed unexpectedly";
        break;
      }
      if (!*message) {
        failure = std::move(message->error());
        break;
      }
      bootstrap_detail::merge_counts(merged, std::move(**message));
      if (on_event) on_event(event::BootstrapProgress{completed, n_bootstrap_samples});
    }
    // A failed or stopped stage returns no counts; drop them now rather than after the
    // wait.
    if (failure || stopped) merged = CladeCounts{};
  }

  // The thread has been joined: replicate_exception is settled and no task runs.
  if (replicate_exception) bootstrap_detail::rethrow_as_internal(replicate_exception);
  if (failure) return std::unexpected(std::move(*failure));
  return merged;
}

}  // namespace kavo
