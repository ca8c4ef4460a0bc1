"""Signal-to-return time of Ctrl-C in each stage of a large run, and the longest gap
between two signal checks of the calling thread in each stage.

For every stage (the bootstrap, with and without on_event, also with 2**62 replicates;
the main matrix of kavo, distance_matrix and average_distance; the tree) a child process
builds a random DNA alignment and starts the call; the parent sends SIGINT a while after
the stage has begun (the child says when, from on_event or just before the call) and the
child reports the monotonic time at which KeyboardInterrupt reached it. The first table:
stage, call, size, threads, how long the stage had run, and the median and worst
signal-to-return time over the repeats.

The second table times the checks themselves, with no hook in the library: the child's
Python handler of SIGALRM, which an interval timer trips every millisecond, runs only
when the call checks for signals (the module's check runs the pending handlers), so
the times at which it ran are the times of the checks. For each stretch between two
marks (the call's start, each new kind of event, the return) it reports how long the
stretch lasted and the longest gap between two checks in it.

    python bench/bench_interrupt.py [--quick] [--threads N] [--repeats R] [--skip-gaps]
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
# seen (a run of one kind of event counted once). Python's own SIGINT handler is set
# first: a child started with SIGINT ignored (a background job of a non-interactive
# shell) would otherwise keep ignoring it. With "gaps" as its mode it also records the
# times of the signal checks (see the module docstring) and the marks between stretches,
# and on_event ends the run at the stage's event instead of saying "ready".
CHILD = r"""
import json, random, signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
import _kavo_py
call, n, length, replicates, stage, threads, mode, extra = sys.argv[1:9]
rng = random.Random(5)
table = bytes.maketrans(bytes(range(256)), b"ACGT" * 64)
msa = [{"identifier": f"s{i}", "sequence": rng.randbytes(int(length)).translate(table).decode()}
       for i in range(int(n))]
config = {"msa": msa, "n_bootstrap_samples": int(replicates), "substitution_model": "PDiff",
          "num_threads": int(threads), **json.loads(extra)}
events, marks, checks = [], [], []
def mark(name):
    if mode == "gaps":
        marks.append((name, time.monotonic()))
def on_event(event):
    kind = event["type"]
    if not events or events[-1] != kind:
        events.append(kind)
        mark(kind)
    if kind == stage:
        if mode == "gaps":
            raise KeyboardInterrupt(kind)
        print("ready", flush=True)
if mode == "gaps":
    signal.signal(signal.SIGALRM, lambda *_: checks.append(time.monotonic()))
    signal.siginterrupt(signal.SIGALRM, False)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
result = None
try:
    mark("start")
    if stage == "-":
        print("ready", flush=True)
        result = getattr(_kavo_py, call)(config)
    else:
        result = _kavo_py.kavo(config, on_event)
    outcome = "returned"
except BaseException as error:
    outcome = type(error).__name__
at = time.monotonic()
mark("return")
signal.setitimer(signal.ITIMER_REAL, 0, 0)
# Held until now: freeing a large result is the interpreter's own work, after the call.
del result
print(json.dumps({"outcome": outcome, "at": at, "events": events, "marks": marks,
                  "checks": checks}), flush=True)
"""


def child_command(call, n, length, replicates, stage, threads, mode="interrupt", extra=None):
    return [sys.executable, "-c", CHILD, call, str(n), str(length), str(replicates), stage,
            str(threads), mode, json.dumps(extra or {})]


def interrupted(call, n, length, replicates, stage, threads, delay, timeout=600):
    """Runs the child and sends it SIGINT delay seconds after it is ready. Returns its
    report (None when it did not get to make one: the call had ended before the signal)
    and the seconds from the signal to the exception. The child is killed after timeout
    seconds (subprocess.TimeoutExpired)."""
    child = subprocess.Popen(
        child_command(call, n, length, replicates, stage, threads),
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


def check_gaps(call, n, length, replicates, threads, extra=None, on_event=True, end_at="none",
               timeout=600):
    """Runs the child to its end with the check timer on: kavo with an on_event that
    marks the stretches and raises KeyboardInterrupt at the event end_at, if any (none
    without on_event). Returns its report and, per stretch between two marks, (from, to,
    seconds, longest gap between checks in it, checks in it); the marks themselves count
    as checks, since Python code runs there."""
    stage = end_at if call == "kavo" and on_event else "-"
    result = subprocess.run(
        child_command(call, n, length, replicates, stage, threads, "gaps", extra),
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    if result.returncode != 0:
        raise RuntimeError(result.stdout + result.stderr)
    report = json.loads(result.stdout.splitlines()[-1])
    marks, checks = report["marks"], report["checks"]
    stretches = []
    for (name, begin), (next_name, end) in zip(marks, marks[1:]):
        inside = [t for t in checks if begin < t < end]
        points = [begin, *inside, end]
        gap = max(b - a for a, b in zip(points, points[1:]))
        stretches.append((name, next_name, end - begin, gap, len(inside)))
    return report, stretches


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, one repeat")
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--skip-gaps", action="store_true", help="only the Ctrl-C table")
    parser.add_argument("--only-gaps", action="store_true", help="only the table of gaps")
    args = parser.parse_args()
    repeats = 1 if args.quick else args.repeats
    # Each stage must outlast the delay before the signal: n x length of the matrix and
    # the n of the tree are chosen for that.
    matrix = (2000, 30000) if args.quick else (4000, 40000)
    tree = (6000, 40) if args.quick else (12000, 40)
    endless = 2**62  # replicates that never end: only giving up the rest returns
    # (stage, call, n, length, replicates, on_event stage or "-" for no callback)
    cases = [
        ("bootstrap, on_event", "kavo", 300, 3000, 100000, "BootstrapStarted"),
        ("bootstrap, no on_event", "kavo", 300, 3000, 100000, "-"),
        ("bootstrap 2**62, on_event", "kavo", 5, 20, endless, "BootstrapStarted"),
        ("bootstrap 2**62, none", "kavo", 5, 20, endless, "-"),
        ("main matrix", "kavo", *matrix, 0, "ComputingDistances"),
        ("main matrix", "distance_matrix", *matrix, 0, "-"),
        ("main matrix", "average_distance", *matrix, 0, "-"),
        ("tree", "kavo", *tree, 0, "RunningKavo"),
    ]
    delay = 0.2 if args.quick else 1.0
    if not args.only_gaps:
        print(f"{'stage':26} {'call':17} {'size':>12} {'threads':>7} {'after':>6} "
              f"{'median ms':>10} {'worst ms':>9}")
        for stage, call, n, length, replicates, event in cases:
            times = []
            for _ in range(repeats):
                report, latency = interrupted(call, n, length, replicates, event, args.threads,
                                              delay)
                if not landed_in_stage(report, event):
                    raise RuntimeError(
                        f"{call}: the signal missed the {stage} stage; use a larger size")
                times.append(latency)
            size = f"{n}x{length}"
            print(f"{stage:26} {call:17} {size:>12} {args.threads:>7} {delay:>5.1f}s "
                  f"{1000 * statistics.median(times):>10.1f} {1000 * max(times):>9.1f}",
                  flush=True)
    if args.skip_gaps:
        return
    # The sizes the gaps are promised at: the tree at n = 16,000, the results at 8,000.
    results_n, tree_n = (3000, 6000) if args.quick else (8000, 16000)
    both = {"return_distance_matrix": True, "return_average_distance": True}
    # (call, n, length, replicates, extra config fields, on_event); without on_event
    # the bootstrap has no Python code of its own between its checks.
    gap_cases = [
        ("kavo", 300, 3000, 200, None, False),
        ("kavo", results_n, 400, 0, both, True),
        ("distance_matrix", results_n, 400, 0, None, True),
        ("average_distance", results_n, 400, 0, None, True),
        ("kavo", tree_n, 40, 0, None, True),
    ]
    print()
    print(f"{'call':17} {'size':>10} {'stretch':44} {'ms':>8} {'checks':>7} {'gap ms':>7}"
          f" (worst of {repeats})")
    for call, n, length, replicates, extra, on_event in gap_cases:
        worst = {}
        for _ in range(repeats):
            _, stretches = check_gaps(call, n, length, replicates, args.threads, extra, on_event)
            for begin, end, seconds, gap, count in stretches:
                key = (begin, end)
                old = worst.get(key, (0.0, 0, 0.0))
                worst[key] = (max(old[0], seconds), max(old[1], count), max(old[2], gap))
        size = f"{n}x{length}"
        for (begin, end), (seconds, count, gap) in worst.items():
            label = f"{begin} -> {end}" + (" (+results)" if extra and end == "return" else "")
            print(f"{call:17} {size:>10} {label:44} {1000 * seconds:>8.0f} {count:>7}"
                  f" {1000 * gap:>7.1f}", flush=True)


if __name__ == "__main__":
    main()
