#!/usr/bin/env python3
"""Neighbor-joining on random distance matrices: kavo beside QuickTree and scikit-bio.

Every tool gets the same matrix per size: a symmetric matrix of uniform random distances
in [0, 1), written once as square PHYLIP text. Times are of the tree building alone:
kavo's bench_nj times DistMat::neighbor_joining after reading; scikit-bio's nj() is timed
on a DistanceMatrix already built in memory; QuickTree is timed as a whole process, and
a run at n = 10 is taken off (process start); its reading of the PHYLIP text stays in its
time (QuickTree offers no way to time it alone). All runs use one thread.

Usage: nj_peers.py BENCH_NJ_BINARY [SIZES...]   (default sizes 1000 2000 4000)
       Set KAVO_SKIP_SKBIO=1 to leave scikit-bio out (it needs numpy and scikit-bio).
"""
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np


def write_phylip(path, matrix):
    n = len(matrix)
    with open(path, "w") as f:
        f.write(f"{n}\n")
        for r in range(n):
            f.write(f"s{r} " + " ".join(repr(float(x)) for x in matrix[r]) + "\n")


def random_matrix(n, seed):
    rng = np.random.default_rng(seed)
    upper = np.triu(rng.random((n, n)), 1)
    return upper + upper.T


def run_kavo(binary, path, *flags):
    out = subprocess.run([binary, *flags, path], check=True, capture_output=True, text=True)
    return dict(kv.split("=") for kv in out.stdout.split())


def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def quicktree_seconds(path):
    return timed(["quicktree", "-in", "m", "-out", "t", path])


def skbio_seconds(matrix):
    from skbio import DistanceMatrix
    from skbio.tree import nj

    dm = DistanceMatrix(matrix, [f"s{r}" for r in range(len(matrix))])
    start = time.perf_counter()
    nj(dm)
    return time.perf_counter() - start


def main():
    binary = sys.argv[1]
    sizes = [int(s) for s in sys.argv[2:]] or [1000, 2000, 4000]
    use_skbio = os.environ.get("KAVO_SKIP_SKBIO") != "1"
    env_threads = {"OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"}
    os.environ.update(env_threads)
    with tempfile.TemporaryDirectory() as tmp:
        small = os.path.join(tmp, "m10.phy")
        write_phylip(small, random_matrix(10, 10))
        qt_start = min(timed(["quicktree", "-in", "m", "-out", "t", small]) for _ in range(5))
        print(f"QuickTree process start (n = 10): {qt_start:.3f} s")
        header = ("n", "kavo s", "Q/s nominal", "Q/s evaluated", "evaluated %", "unpruned s",
                  "peak/condensed", "QuickTree s", "QuickTree ratio",
                  "skbio s", "skbio ratio")
        print(" | ".join(header))
        for n in sizes:
            matrix = random_matrix(n, n)
            path = os.path.join(tmp, f"m{n}.phy")
            write_phylip(path, matrix)
            kavo = run_kavo(binary, path)
            unpruned = run_kavo(binary, path, "--search", "full")
            assert kavo["newick_hash"] == unpruned["newick_hash"]
            seconds = float(kavo["seconds"])
            candidates = float(kavo["candidates"])
            evaluated = float(kavo["evaluated"])
            qt_total = quicktree_seconds(path)
            qt_minus_start = qt_total - qt_start
            row = [str(n), f"{seconds:.3f}", f"{candidates / seconds:.3g}",
                   f"{evaluated / seconds:.3g}", f"{100 * evaluated / candidates:.1f}",
                   f"{float(unpruned['seconds']):.3f}",
                   f"{float(kavo['peak_extra_mb']) / float(kavo['condensed_mb']):.2f}",
                   f"{qt_total:.2f}", f"{qt_minus_start / seconds:.1f}"]
            if use_skbio:
                sk = skbio_seconds(matrix)
                row += [f"{sk:.2f}", f"{sk / seconds:.0f}"]
            else:
                row += ["-", "-"]
            print(" | ".join(row), flush=True)
            print(f"  unpruned Q/s: {candidates / float(unpruned['seconds']):.3g}", flush=True)


if __name__ == "__main__":
    main()
