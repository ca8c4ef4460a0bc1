"""Properties that hold on any alignment: thread-count invariance, symmetry, and the mean
as the condensed-order sum of the matrix."""

import math
import struct

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _kavo_py
from conftest import dist_config, kavo_config

DNA_MODELS = ["PDiff", "JukesCantor", "Kimura2P", "TajimaNei", "Tamura"]


@st.composite
def alignments(draw, max_n=10, max_length=40):
    n = draw(st.integers(1, max_n))
    length = draw(st.integers(1, max_length))
    letters = st.sampled_from("ACGTACGTACGTNn-acgtRY")
    sequences = [draw(st.text(letters, min_size=length, max_size=length)) for _ in range(n)]
    return [{"identifier": f"x{i}", "sequence": s} for i, s in enumerate(sequences)]


@st.composite
def dist_configs(draw):
    rates = {}
    if draw(st.booleans()):
        rates["gamma_shape"] = draw(st.floats(0.05, 20.0))
    if draw(st.booleans()):
        rates["p_invar"] = draw(st.floats(0.0, 0.9))
    return dist_config(draw(alignments()), draw(st.sampled_from(DNA_MODELS)), **rates)


def bits(value):
    return struct.pack("<d", value)


def bits_of_matrix(matrix):
    return [[bits(v) for v in row] for row in matrix]


PROPERTY_SETTINGS = settings(max_examples=60, deadline=None,
                             suppress_health_check=[HealthCheck.too_slow])


@PROPERTY_SETTINGS
@given(dist_configs())
def test_results_do_not_depend_on_the_thread_count(config):
    matrices, means, trees = [], [], []
    for threads in (1, 2, 8):
        threaded = {**config, "num_threads": threads}
        matrices.append(bits_of_matrix(_kavo_py.distance_matrix(threaded)["matrix"]))
        means.append(bits(_kavo_py.average_distance(threaded)))
        if len(config["msa"]) >= 2:
            trees.append(_kavo_py.kavo(kavo_config(**threaded))["newick"])
    assert matrices[0] == matrices[1] == matrices[2]
    assert means[0] == means[1] == means[2]
    assert len(set(trees)) <= 1


@PROPERTY_SETTINGS
@given(dist_configs())
def test_matrix_is_symmetric_with_positive_zero_diagonal(config):
    result = _kavo_py.distance_matrix(config)
    matrix = result["matrix"]
    n = len(config["msa"])
    assert result["names"] == [entry["identifier"] for entry in config["msa"]]
    assert len(matrix) == n and all(len(row) == n for row in matrix)
    for i in range(n):
        assert bits(matrix[i][i]) == bits(0.0)
        for j in range(i):
            assert bits(matrix[i][j]) == bits(matrix[j][i])
            assert not math.isnan(matrix[i][j]) and not matrix[i][j] < 0


@PROPERTY_SETTINGS
@given(dist_configs())
def test_average_is_the_condensed_order_mean(config):
    matrix = _kavo_py.distance_matrix(config)["matrix"]
    n = len(matrix)
    # Condensed order: pair (i, j), i < j, sits at i + j (j - 1) / 2, so j is the outer loop.
    total, count = -0.0, 0
    for j in range(1, n):
        for i in range(j):
            total += matrix[i][j]
            count += 1
    expected = total / count if count else 0.0
    assert bits(_kavo_py.average_distance(config)) == bits(expected)
