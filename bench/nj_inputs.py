#!/usr/bin/env python3
"""Neighbor-joining by input class: kavo beside its own full vector scan and QuickTree.

For each input class and size, bench_nj generates an alignment of L sites and its
JukesCantor matrix (see bench_nj.cpp for the classes) and times the join alone on one
thread: kavo's default search and the full vector scan, in --rounds processes each that
take turns, the best of --repeat runs per process (and of more while they took less than
--min-time together), in thread CPU time (the machine may be shared). QuickTree (Debian's quicktree) gets the same
matrix as square PHYLIP text, with +inf written as 1000 since it cannot read "inf", and
is timed as a whole process, best of --repeat runs, less its start-up on a 10-row
matrix. Where perf is installed, the share of QuickTree's samples in the C library
(number parsing and stream reading: how it reads the matrix) is shown as its reading
share.

Columns: kavo and full-scan seconds, their ratio, QuickTree seconds and its ratio to
kavo, the Q values kavo evaluated per candidate pair (all joins), and kavo's peak memory
during the join over the condensed matrix.

Usage: nj_inputs.py BENCH_NJ [--quick] [--sizes N ...] [--classes C ...] [--sites L]
                     [--repeat R] [--min-time T] [--rounds K] [--full-max N]
                     [--quicktree-max N] [--cpu K]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time


def bench_nj(binary, *args):
    out = subprocess.run([binary, *args], check=True, capture_output=True, text=True)
    return dict(kv.split("=") for kv in out.stdout.split())


def best_wall(cmd, repeat):
    best = None
    for _ in range(repeat):
        start = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def quicktree_reading_share(path, tmp):
    """Share of QuickTree's perf samples in the C library, or None without perf."""
    if shutil.which("perf") is None:
        return None
    data = os.path.join(tmp, "quicktree.perf")
    record = subprocess.run(["perf", "record", "-q", "-o", data, "quicktree", "-in", "m",
                             "-out", "t", path], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    if record.returncode != 0:
        return None
    report = subprocess.run(["perf", "report", "-i", data, "--sort", "dso", "--stdio"],
                            capture_output=True, text=True)
    share = 0.0
    for line in report.stdout.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0].endswith("%") and parts[1].startswith("libc"):
            share += float(parts[0].rstrip("%"))
    return share / 100.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("bench_nj")
    parser.add_argument("--quick", action="store_true", help="small sizes, one run each")
    parser.add_argument("--sizes", type=int, nargs="+")
    parser.add_argument("--classes", nargs="+", default=["tree", "ultrametric", "star",
                                                         "saturated", "copies1", "copies2",
                                                         "copies4", "copies16", "outbreak"])
    parser.add_argument("--sites", type=int, default=500)
    parser.add_argument("--repeat", type=int, help="runs per process, the best counts")
    parser.add_argument("--min-time", type=float, default=1.0,
                        help="more runs per process until they took this long together")
    parser.add_argument("--rounds", type=int, default=2,
                        help="processes of kavo and of the full scan, taking turns")
    parser.add_argument("--full-max", type=int, default=8000,
                        help="largest n for the full vector scan")
    parser.add_argument("--quicktree-max", type=int, default=4000,
                        help="largest n for QuickTree")
    parser.add_argument("--cpu", type=int,
                        help="time every join on this core (QuickTree too, under taskset)")
    args = parser.parse_args()
    sizes = args.sizes or ([400, 1000] if args.quick else [2000, 4000, 8000, 16000])
    repeat = args.repeat or (1 if args.quick else 3)
    if args.quick:
        args.rounds = 1
        args.min_time = 0.0
    have_quicktree = shutil.which("quicktree") is not None

    pin = ["taskset", "-c", str(args.cpu)] if args.cpu is not None else []
    with tempfile.TemporaryDirectory() as tmp:
        startup = None
        if have_quicktree:
            small = os.path.join(tmp, "m10.phy")
            bench_nj(args.bench_nj, "--generate", "tree", "10", "--write-phylip", small)
            startup = best_wall([*pin, "quicktree", "-in", "m", "-out", "t", small], 5)
            print(f"QuickTree start-up (n = 10): {startup:.3f} s")
        print(f"one thread, L = {args.sites}, JukesCantor; best of {args.rounds} x {repeat}")
        header = ["class", "n", "kavo s", "full scan s", "kavo/full", "QuickTree s",
                  "QT reading", "QT/kavo", "Q per candidate", "peak/condensed"]
        print(" | ".join(header))
        print(" | ".join("---" for _ in header))
        for kind in args.classes:
            for n in sizes:
                common = ["--generate", kind, str(n), "--sites", str(args.sites),
                          "--repeat", str(repeat), "--min-time", str(args.min_time)]
                if args.cpu is not None:
                    common += ["--cpu", str(args.cpu)]
                run_quicktree = have_quicktree and n <= args.quicktree_max
                path = os.path.join(tmp, f"{kind}-{n}.phy")
                extra = ["--write-phylip", path, "--infinite-as", "1000"] if run_quicktree else []
                # kavo and the full scan take turns, so a busy spell of a shared machine
                # falls on both; the best of the rounds counts.
                run_full = n <= args.full_max
                seconds = full_seconds = None
                for round_ in range(args.rounds):
                    kavo = bench_nj(args.bench_nj, *common, *(extra if round_ == 0 else []))
                    value = float(kavo["cpu_seconds"])
                    seconds = value if seconds is None else min(seconds, value)
                    if run_full:
                        full = bench_nj(args.bench_nj, "--search", "full", *common)
                        if full["newick_hash"] != kavo["newick_hash"]:
                            sys.exit(f"{kind} n = {n}: the full scan built another tree")
                        value = float(full["cpu_seconds"])
                        full_seconds = value if full_seconds is None else min(full_seconds, value)
                row = [kind, str(n), f"{seconds:.3f}"]
                if run_full:
                    row += [f"{full_seconds:.3f}", f"{seconds / full_seconds:.3f}"]
                else:
                    row += ["-", "-"]
                if run_quicktree:
                    qt = best_wall([*pin, "quicktree", "-in", "m", "-out", "t", path],
                                   repeat) - startup
                    share = quicktree_reading_share(path, tmp)
                    row += [f"{qt:.2f}", "-" if share is None else f"{100 * share:.0f} %",
                            f"{qt / seconds:.1f}"]
                    os.remove(path)
                else:
                    row += ["-", "-", "-"]
                row += [f"{float(kavo['evaluated']) / float(kavo['candidates']):.2e}",
                        f"{float(kavo['peak_mb']) / float(kavo['condensed_mb']):.3f}"]
                print(" | ".join(row), flush=True)


if __name__ == "__main__":
    main()
