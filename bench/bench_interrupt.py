"""Signal-to-return time of Ctrl-C in each stage of a large run.

For every stage (the bootstrap, with and without on_event; the main matrix of kavo,
distance_matrix and average_distance; the tree) a child process builds a random DNA
alignment and starts the call; the parent sends SIGINT a while after the stage has
begun (the child says when, from on_event or just before the call) and the child
reports the monotonic time at which KeyboardInterrupt reached it. Prints one table:
stage, call, size, threads, how long the stage had run, and the median and worst
signal-to-return time over the repeats.

    python bench/bench_interrupt.py [--quick] [--threads N] [--repeats R]
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time

# The child: builds a random DNA alignment, prints "ready" when the run reaches its stage
# (from on_event), or just before the call (stage "-", no on_event), and reports how
# the call ended: the exception's name, the monotonic time it surfaced and the events
# seen.
CHILD = r"""
import json, random, sys, time
import _kavo_py
call, n, length, replicates, stage, threads = sys.argv[1:7]
rng = random.Random(5)
table = bytes.maketrans(bytes(range(256)), b"ACGT" * 64)
msa = [{"identifier": f"s{i}", "sequence": rng.randbytes(int(length)).translate(table).decode()}
       for i in range(int(n))]
config = {"msa": msa, "n_bootstrap_samples": int(replicates), "substitution_model": "PDiff",
          "num_threads": int(threads)}
events = []
def on_event(event):
    events.append(event["type"])
    if event["type"] == stage:
        print("ready", flush=True)
try:
    if stage == "-":
        print("ready", flush=True)
        getattr(_kavo_py, call)(config)
    else:
        _kavo_py.kavo(config, on_event)
    outcome = "returned"
except BaseException as error:
    outcome = type(error).__name__
print(json.dumps({"outcome": outcome, "at": time.monotonic(), "events": events}), flush=True)
"""


def interrupted(call, n, length, replicates, stage, threads, delay, timeout=600):
    """Runs the child and sends it SIGINT delay seconds after it is ready. Returns its
    report (None when it did not get to make one: the call had ended before the signal)
    and the seconds from the signal to the exception. The child is killed after timeout
    seconds (subprocess.TimeoutExpired)."""
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, call, str(n), str(length), str(replicates), stage, str(threads)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        line = child.stdout.readline()
        if line != "ready\n":
            raise RuntimeError(line + child.stderr.read())
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=timeout)
    finally:
        child.kill()
    try:
        report = json.loads(out)
    except json.JSONDecodeError:
        return None, None
    return report, report["at"] - sent


def landed_in_stage(report, stage):
    """Whether the interrupt ended the call inside the stage: no later stage had begun."""
    if report is None or report["outcome"] != "KeyboardInterrupt":
        return False
    events = report["events"]
    return stage == "-" or set(events[events.index(stage) + 1 :]) <= {"BootstrapProgress"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, one repeat")
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    repeats = 1 if args.quick else args.repeats
    # Each stage must outlast the delay before the signal: n x length of the matrix and
    # the n of the tree are chosen for that.
    matrix = (2000, 30000) if args.quick else (4000, 40000)
    tree = (6000, 40) if args.quick else (12000, 40)
    # (stage, call, n, length, replicates, on_event stage or "-" for no callback)
    cases = [
        ("bootstrap, on_event", "kavo", 300, 3000, 100000, "BootstrapStarted"),
        ("bootstrap, no on_event", "kavo", 300, 3000, 100000, "-"),
        ("main matrix", "kavo", *matrix, 0, "ComputingDistances"),
        ("main matrix", "distance_matrix", *matrix, 0, "-"),
        ("main matrix", "average_distance", *matrix, 0, "-"),
        ("tree", "kavo", *tree, 0, "RunningKavo"),
    ]
    delay = 0.2 if args.quick else 1.0
    print(f"{'stage':24} {'call':17} {'size':>12} {'threads':>7} {'after':>6} "
          f"{'median ms':>10} {'worst ms':>9}")
    for stage, call, n, length, replicates, event in cases:
        times = []
        for _ in range(repeats):
            report, latency = interrupted(call, n, length, replicates, event, args.threads, delay)
            if not landed_in_stage(report, event):
                raise RuntimeError(f"{call}: the signal missed the {stage} stage; use a larger size")
            times.append(latency)
        size = f"{n}x{length}"
        print(f"{stage:24} {call:17} {size:>12} {args.threads:>7} {delay:>5.1f}s "
              f"{1000 * statistics.median(times):>10.1f} {1000 * max(times):>9.1f}", flush=True)


if __name__ == "__main__":
    main()
