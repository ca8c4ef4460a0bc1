"""Prints a fixed set of kavo's results, to the bit, one case per line: the wood mouse
alignment under every DNA model and the chloroplast proteins under every protein model,
each without rate variation, with gamma_shape, with p_invar and with both. A case's line
holds the distance matrix's doubles in hexadecimal bytes, the mean distance likewise,
and the Newick text of the tree (or the error, for a case a model refuses). Run once on
each architecture; the two outputs must be the same file.

    python scripts/aarch64_results.py > results.txt
"""

import pathlib
import struct

import _kavo_py

DATA = pathlib.Path(__file__).resolve().parent.parent / "examples" / "data"
ALIGNMENTS = {
    "woodmouse": ("woodmouse.fasta", ["PDiff", "JukesCantor", "Kimura2P", "TajimaNei", "Tamura"]),
    "chloroplast": ("chloroplast.fasta", ["PDiff", "Poisson", "KimuraProtein"]),
}
RATES = {
    "uniform": {},
    "gamma": {"gamma_shape": 0.5},
    "invariant": {"p_invar": 0.2},
    "gamma+invariant": {"gamma_shape": 1.7, "p_invar": 0.35},
}


def read_fasta(path):
    msa = []
    for line in path.read_text().splitlines():
        line = line.strip()
        if line.startswith(">"):
            msa.append({"identifier": line[1:].split()[0], "sequence": ""})
        elif line:
            msa[-1]["sequence"] += line
    return msa


def bits(values):
    return struct.pack(f"<{len(values)}d", *values).hex()


def main():
    for name, (file, models) in ALIGNMENTS.items():
        msa = read_fasta(DATA / file)
        for model in models:
            for rates_name, rates in RATES.items():
                config = {
                    "msa": msa,
                    "n_bootstrap_samples": 0,
                    "substitution_model": model,
                    "return_distance_matrix": True,
                    "return_average_distance": True,
                    **rates,
                }
                try:
                    result = _kavo_py.kavo(config)
                except Exception as error:  # a refusal is a result too, compared as text
                    print(f"{name} {model} {rates_name} error {type(error).__name__}: {error}")
                    continue
                matrix = [value for row in result["distance_matrix"]["matrix"] for value in row]
                print(
                    f"{name} {model} {rates_name} matrix {bits(matrix)} "
                    f"mean {bits([result['average_distance']])} newick {result['newick']}"
                )


if __name__ == "__main__":
    main()
