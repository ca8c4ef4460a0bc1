"""Build a neighbor-joining tree with 100 bootstrap replicates from a bundled alignment,
showing progress, then print the tree in Newick form and the mean pairwise distance.

    python examples/quickstart.py [alignment.fasta]
"""

import pathlib
import sys

import _kavo_py

DATA = pathlib.Path(__file__).resolve().parent / "data"


def read_fasta(path):
    """The records of a FASTA file as kavo's msa list."""
    msa = []
    for line in pathlib.Path(path).read_text().splitlines():
        line = line.strip()
        if line.startswith(">"):
            msa.append({"identifier": line[1:].split()[0], "sequence": ""})
        elif line:
            msa[-1]["sequence"] += line
    return msa


class ProgressBar:
    """Draws the bootstrap progress on standard error from kavo's events."""

    width = 40

    def __call__(self, event):
        kind = event["type"]
        if kind == "MsaValidated":
            self.say(f"{event['n_sequences']} sequences, {event['n_sites']} sites")
        elif kind == "AlphabetDetected":
            self.say(f"alphabet: {event['alphabet']}")
        elif kind == "BootstrapProgress":
            done = self.width * event["completed"] // event["total"]
            bar = "#" * done + "-" * (self.width - done)
            end = "\n" if event["completed"] == event["total"] else ""
            sys.stderr.write(f"\rbootstrap [{bar}] {event['completed']}/{event['total']}{end}")
            sys.stderr.flush()
        elif kind == "Log":
            self.say(f"{event['level']}: {event['message']}")
        elif kind in ("ComputingDistances", "RunningKavo", "AnnotatingBootstrap"):
            self.say(kind)

    @staticmethod
    def say(text):
        print(text, file=sys.stderr)


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else DATA / "woodmouse.fasta"
    config = {
        "msa": read_fasta(path),
        "n_bootstrap_samples": 100,
        "substitution_model": "JukesCantor",
        "return_average_distance": True,
    }
    result = _kavo_py.kavo(config, ProgressBar())
    print(result["newick"])
    print(f"mean pairwise distance: {result['average_distance']:.6f}")


if __name__ == "__main__":
    main()
