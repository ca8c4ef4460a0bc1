"""Cross-checks against independent implementations: scikit-bio's neighbor-joining on
our own distance matrix, and a plain count of p-distances."""

import io
import random

import pytest

import _kavo_py
from conftest import dist_config, kavo_config, random_msa


@pytest.fixture(scope="module")
def skbio():
    return pytest.importorskip("skbio")


def leaf_splits(tree):
    """The non-trivial bipartitions of an unrooted tree, each as the side without the
    alphabetically first leaf, so that the rooting of the text does not matter."""
    leaves = frozenset(tip.name for tip in tree.tips())
    anchor = min(leaves)
    splits = set()
    for node in tree.non_tips(include_self=False):
        side = frozenset(tip.name for tip in node.tips())
        if anchor in side:
            side = leaves - side
        if 1 < len(side) < len(leaves) - 1:
            splits.add(side)
    return leaves, splits


def has_q_ties(names, matrix):
    """True when some neighbor-joining step has two pairs with (nearly) the same Q, so
    that two correct implementations may pick different pairs."""
    d = {(a, b): matrix[i][j] for i, a in enumerate(names) for j, b in enumerate(names)}
    active = list(names)
    fresh = 0
    # With four nodes left, the best pair and its complement always tie and give the
    # same tree, so only the steps before it can differ.
    while len(active) > 4:
        r = len(active)
        totals = {a: sum(d[a, b] for b in active if b != a) for a in active}
        q = sorted(
            (
                ((r - 2) * d[a, b] - totals[a] - totals[b], a, b)
                for x, a in enumerate(active)
                for b in active[x + 1 :]
            ),
            key=lambda entry: entry[0],
        )
        if q[1][0] - q[0][0] <= 1e-9 * max(1.0, abs(q[0][0])):
            return True
        _, a, b = q[0]
        fresh += 1
        u = ("node", fresh)
        for k in active:
            if k not in (a, b):
                d[u, k] = d[k, u] = (d[a, k] + d[b, k] - d[a, b]) / 2
        d[u, u] = 0.0
        active = [k for k in active if k not in (a, b)] + [u]
    return False


@pytest.mark.parametrize("seed", range(12))
def test_topology_matches_scikit_bio_nj(skbio, seed):
    rng = random.Random(seed)
    n = rng.randint(4, 30)
    msa = random_msa(rng, n, rng.choice([300, 1000, 3000]), gap_rate=rng.choice([0.0, 0.05]))
    model = rng.choice(["PDiff", "JukesCantor", "Kimura2P", "TajimaNei", "Tamura"])
    distances = _kavo_py.distance_matrix(dist_config(msa, model))
    if has_q_ties(distances["names"], distances["matrix"]):
        pytest.skip("tied neighbor-joining criterion")
    reference = skbio.tree.nj(skbio.DistanceMatrix(distances["matrix"], distances["names"]))
    ours = skbio.TreeNode.read(io.StringIO(_kavo_py.kavo(kavo_config(msa, model))["newick"]))
    our_leaves, our_splits = leaf_splits(ours)
    reference_leaves, reference_splits = leaf_splits(reference)
    assert our_leaves == reference_leaves == frozenset(distances["names"])
    assert len(our_splits ^ reference_splits) == 0  # unrooted Robinson-Foulds distance


DNA_CODE = {"A": 0, "C": 1, "G": 2, "T": 3, "U": 3, "-": 5}
PROTEIN_CODE = {residue: code for code, residue in enumerate("ARNDCQEGHILKMFPSTWYV")}
PROTEIN_CODE["-"] = 21


def p_distance(a, b, protein):
    """D / L by plain counting: gaps drop the site, every other unknown byte is one
    catch-all state equal only to itself."""
    if protein:
        encode = lambda c: PROTEIN_CODE.get(c.upper() if "a" <= c <= "z" else c, 20)
    else:
        encode = lambda c: DNA_CODE.get(c.upper(), 4)
    compared = differing = 0
    for x, y in zip(a, b):
        x, y = encode(x), encode(y)
        if x == 5 + 16 * protein or y == 5 + 16 * protein:
            continue
        compared += 1
        differing += x != y
    return differing / compared if compared else 0.0


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize(
    "protein, symbols",
    [(False, "ACGTacgtuNRY-.?"), (True, "ARNDCQEGHILKMFPSTWYVarndxXBZ*-?")],
)
def test_pdiff_matches_an_independent_count(seed, protein, symbols):
    rng = random.Random(seed)
    n, length = rng.randint(2, 12), rng.randint(1, 200)
    msa = [
        {"identifier": f"q{i}", "sequence": "".join(rng.choice(symbols) for _ in range(length))}
        for i in range(n)
    ]
    alphabet = "Protein" if protein else "DNA"
    matrix = _kavo_py.distance_matrix(dist_config(msa, alphabet=alphabet))["matrix"]
    for i in range(n):
        for j in range(n):
            expected = 0.0 if i == j else p_distance(msa[i]["sequence"], msa[j]["sequence"], protein)
            assert matrix[i][j] == expected, (i, j)
