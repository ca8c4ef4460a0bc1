"""End-to-end timings of the Python functions against peer tools.

Runs, on the bundled wood mouse alignment and on random DNA (n = 1000, L = 1000):
distance_matrix, kavo without and with 100 bootstrap replicates, each beside
scikit-bio (DistanceMatrix + nj), Biopython (identity distances + nj; small n only)
and QuickTree where installed; then the cost of turning the n = 2000 matrix into
Python lists against computing it. Prints one table: task, size, threads, median
time, peak memory, peer, the peer's time and the ratio peer / kavo.

    python bench/bench_python.py [--quick] [--threads N]
"""

import argparse
import os
import pathlib
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import _kavo_py

ROOT = pathlib.Path(__file__).resolve().parent.parent
WOODMOUSE = ROOT / "examples" / "data" / "woodmouse.fasta"

sys.path.insert(0, str(ROOT / "examples"))
from quickstart import read_fasta  # noqa: E402  (the example's FASTA reader)


def random_dna(n, length, seed=1):
    """Sequences evolved from one random ancestor, so distances are spread and finite."""
    rng = random.Random(seed)
    ancestor = [rng.choice("ACGT") for _ in range(length)]
    msa = []
    for i in range(n):
        rate = rng.uniform(0.05, 0.4)
        sequence = "".join(rng.choice("ACGT") if rng.random() < rate else c for c in ancestor)
        msa.append({"identifier": f"r{i}", "sequence": sequence})
    return msa


def measure(task, repeats):
    """Median wall time of task() over repeats runs in a forked child, and the child's
    peak resident memory (MiB) while it ran."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            try:
                with open("/proc/self/clear_refs", "w") as clear:
                    clear.write("5")  # restart the peak-RSS count at the current size
            except OSError:
                pass
            times = []
            for _ in range(repeats):
                start = time.perf_counter()
                task()
                times.append(time.perf_counter() - start)
            peak = 0.0
            with open("/proc/self/status") as status:
                for line in status:
                    if line.startswith("VmHWM:"):
                        peak = int(line.split()[1]) / 1024
            os.write(write_end, f"{statistics.median(times)} {peak}".encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        report = pipe.read()
    os.waitpid(pid, 0)
    if not report:
        raise RuntimeError("benchmark child failed")
    seconds, peak = report.split()
    return float(seconds), float(peak)


# ---------------------------------------------------------------------------------
# Peers


def skbio_tree(msa, distances=None):
    """scikit-bio: p-distances (Hamming over the aligned sequences) and nj."""
    import skbio

    if distances is None:
        distances = skbio_distances(msa)
    return skbio.tree.nj(distances)


def skbio_distances(msa):
    import skbio
    from skbio.sequence.distance import hamming

    sequences = [skbio.DNA(entry["sequence"].upper(), metadata={"id": entry["identifier"]},
                           validate=False) for entry in msa]
    return skbio.DistanceMatrix.from_iterable(sequences, metric=hamming, keys=[s.metadata["id"] for s in sequences])


def skbio_bootstrap(msa, replicates):
    """The same bootstrap loop written with scikit-bio: resample columns, distances, nj."""
    rng = random.Random(7)
    length = len(msa[0]["sequence"])
    for _ in range(replicates):
        columns = [rng.randrange(length) for _ in range(length)]
        resampled = [{"identifier": e["identifier"],
                      "sequence": "".join(e["sequence"][c] for c in columns)} for e in msa]
        skbio_tree(resampled)
    skbio_tree(msa)


def biopython_tree(msa):
    from Bio.Align import MultipleSeqAlignment
    from Bio.Phylo.TreeConstruction import DistanceCalculator, DistanceTreeConstructor
    from Bio.Seq import Seq
    from Bio.SeqRecord import SeqRecord

    alignment = MultipleSeqAlignment(
        [SeqRecord(Seq(e["sequence"].upper()), id=e["identifier"]) for e in msa]
    )
    distances = DistanceCalculator("identity").get_distance(alignment)
    return DistanceTreeConstructor().nj(distances)


def biopython_distances(msa):
    from Bio.Align import MultipleSeqAlignment
    from Bio.Phylo.TreeConstruction import DistanceCalculator
    from Bio.Seq import Seq
    from Bio.SeqRecord import SeqRecord

    alignment = MultipleSeqAlignment(
        [SeqRecord(Seq(e["sequence"].upper()), id=e["identifier"]) for e in msa]
    )
    return DistanceCalculator("identity").get_distance(alignment)


def write_stockholm(msa, path):
    width = max(len(e["identifier"]) for e in msa) + 2
    with open(path, "w") as out:
        out.write("# STOCKHOLM 1.0\n")
        for e in msa:
            out.write(e["identifier"].ljust(width) + e["sequence"].upper().replace("-", ".") + "\n")
        out.write("//\n")


def quicktree(path, bootstrap=0, distance_only=False):
    command = ["quicktree", "-in", "a"]
    if distance_only:
        command += ["-out", "m"]
    if bootstrap:
        command += ["-boot", str(bootstrap)]
    subprocess.run(command + [str(path)], check=True, stdout=subprocess.DEVNULL)


def available(module):
    try:
        __import__(module)
        return True
    except ImportError:
        return False


# ---------------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="small sizes only, to keep the script working")
    parser.add_argument("--threads", type=int, default=0, help="pool size (0: environment or all processors)")
    args = parser.parse_args()

    threads = args.threads or int(os.environ.get("KAVO_NUM_THREADS") or os.cpu_count() or 1)
    have_skbio = available("skbio")
    have_bio = available("Bio")
    have_quicktree = shutil.which("quicktree") is not None

    big_n = 200 if args.quick else 1000
    datasets = [("woodmouse", read_fasta(WOODMOUSE), True), ("random", random_dna(big_n, 1000), False)]

    rows = []

    def row(task, label, msa, kavo_call, repeats, peers):
        size = f"{label} {len(msa)}x{len(msa[0]['sequence'])}"
        seconds, peak = measure(kavo_call, repeats)
        if not peers:
            rows.append((task, size, threads, seconds, peak, "-", None, None))
            print_row(rows[-1])
        for name, peer_call, *scale in peers:
            peer_seconds, _ = measure(peer_call, repeats)
            peer_seconds *= scale[0] if scale else 1
            rows.append((task, size, threads, seconds, peak, name, peer_seconds, peer_seconds / seconds))
            print_row(rows[-1])

    print_header()
    with tempfile.TemporaryDirectory() as scratch:
        for label, msa, small in datasets:
            repeats = 5 if small else 1
            dist = {"msa": msa, "substitution_model": "PDiff", "num_threads": threads}
            tree = {**dist, "n_bootstrap_samples": 0}
            boot = {**dist, "n_bootstrap_samples": 100}
            stockholm = pathlib.Path(scratch) / f"{label}.sto"
            write_stockholm(msa, stockholm)

            peers = []
            if have_skbio:
                peers.append(("scikit-bio", lambda: skbio_distances(msa)))
            if have_bio and small:
                peers.append(("Biopython", lambda: biopython_distances(msa)))
            if have_quicktree:
                peers.append(("QuickTree", lambda: quicktree(stockholm, distance_only=True)))
            row("distance_matrix", label, msa, lambda: _kavo_py.distance_matrix(dist), repeats, peers)

            peers = []
            if have_skbio:
                peers.append(("scikit-bio", lambda: skbio_tree(msa)))
            if have_bio and small:
                peers.append(("Biopython", lambda: biopython_tree(msa)))
            if have_quicktree:
                peers.append(("QuickTree", lambda: quicktree(stockholm)))
            row("kavo", label, msa, lambda: _kavo_py.kavo(tree), repeats, peers)

            peers = []
            if have_skbio and small:
                peers.append(("scikit-bio", lambda: skbio_bootstrap(msa, 100)))
            if have_quicktree and small:
                peers.append(("QuickTree", lambda: quicktree(stockholm, bootstrap=100)))
            elif have_quicktree:
                # 100 of QuickTree's replicates take tens of minutes at this size: run 10
                # and count them ten times (marked with *); its per-replicate cost is flat.
                peers.append(("QuickTree*", lambda: quicktree(stockholm, bootstrap=10), 10))
            row("kavo boot=100", label, msa, lambda: _kavo_py.kavo(boot), 3 if small else 1, peers)

    # Converting the n^2 floats against computing them: distance_matrix builds the
    # lists, average_distance computes the same matrix and returns one float.
    n = 500 if args.quick else 2000
    msa = random_dna(n, 1000, seed=2)
    dist = {"msa": msa, "substitution_model": "PDiff", "num_threads": threads}
    full, _ = measure(lambda: _kavo_py.distance_matrix(dist), 1)
    mean, _ = measure(lambda: _kavo_py.average_distance(dist), 1)
    print()
    print(f"n = {n}: distance_matrix {full:.3f} s, average_distance {mean:.3f} s; "
          f"conversion {full - mean:.3f} s = {(full - mean) / mean:.2f} x the matrix")


def print_header():
    print(f"{'task':<16} {'size':<20} {'threads':>7} {'median s':>10} {'peak MiB':>9}  "
          f"{'peer':<11} {'peer s':>10} {'ratio':>8}")


def print_row(r):
    task, size, threads, seconds, peak, peer, peer_seconds, ratio = r
    peer_text = f"{peer_seconds:10.4f} {ratio:8.1f}" if peer_seconds is not None else f"{'-':>10} {'-':>8}"
    print(f"{task:<16} {size:<20} {threads:>7} {seconds:10.4f} {peak:9.1f}  {peer:<11} {peer_text}",
          flush=True)


if __name__ == "__main__":
    main()
