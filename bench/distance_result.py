#!/usr/bin/env python3
"""The Python result of distance_matrix beside numpy's tolist() for as many floats.

distance_matrix() and average_distance() compute the same matrix; the second returns one
float. Their difference (best of --repeat calls each) is the time distance_matrix spends
turning the matrix into its result dict. numpy's tolist() of an n x n float64 array,
best of as many calls, builds the same number of floats in nested lists.

Usage: PYTHONPATH=<dir of _kavo_py> distance_result.py [--sizes N ...] [--sites L]
                                                        [--repeat R] [--quick]
"""
import argparse
import gc
import random
import time

import numpy as np

import _kavo_py


def alignment(n, sites, seed):
    rng = random.Random(seed)
    root = [rng.choice("ACGT") for _ in range(sites)]
    msa = []
    for i in range(n):
        row = [c if rng.random() > 0.2 else rng.choice("ACGT") for c in root]
        msa.append({"identifier": f"s{i}", "sequence": "".join(row)})
    return {"msa": msa, "substitution_model": "JukesCantor"}


def best(call, repeat):
    times = []
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
        del result
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+")
    parser.add_argument("--sites", type=int, default=100)
    parser.add_argument("--repeat", type=int)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    sizes = args.sizes or ([300] if args.quick else [1000, 2000, 4000])
    repeat = args.repeat or (2 if args.quick else 7)
    print(f"L = {args.sites}, JukesCantor, all threads; best of {repeat}")
    header = ["n", "distance_matrix s", "average_distance s", "result s", "numpy tolist s",
              "result / tolist"]
    print(" | ".join(header))
    print(" | ".join("---" for _ in header))
    for n in sizes:
        config = alignment(n, args.sites, n)
        with_result = best(lambda: _kavo_py.distance_matrix(config), repeat)
        mean_only = best(lambda: _kavo_py.average_distance(config), repeat)
        square = np.random.default_rng(n).random((n, n))
        tolist = best(square.tolist, repeat)
        result = with_result - mean_only
        print(" | ".join([str(n), f"{with_result:.3f}", f"{mean_only:.3f}", f"{result:.3f}",
                          f"{tolist:.3f}", f"{result / tolist:.2f}"]), flush=True)


if __name__ == "__main__":
    main()
