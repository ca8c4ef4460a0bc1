"""distance_matrix and average_distance: result shapes, values and references."""

import copy
import math
import sys

import pytest

import _kavo_py
from conftest import dist_config, msa_of


def test_single_sequence():
    config = dist_config(msa_of("ACGT"))
    assert _kavo_py.distance_matrix(config) == {"names": ["s0"], "matrix": [[0.0]]}
    mean = _kavo_py.average_distance(config)
    assert mean == 0.0 and math.copysign(1.0, mean) == 1.0


def test_result_shape_and_values(small_msa):
    result = _kavo_py.distance_matrix(dist_config(small_msa))
    assert list(result) == ["names", "matrix"]
    assert result["names"] == [entry["identifier"] for entry in small_msa]
    matrix = result["matrix"]
    assert type(matrix) is list and len(matrix) == 5
    assert all(type(row) is list and len(row) == 5 for row in matrix)
    assert all(type(value) is float for row in matrix for value in row)
    assert matrix[0][1] == 0.1  # one difference in ten sites
    for i in range(5):
        assert matrix[i][i] == 0.0 and math.copysign(1.0, matrix[i][i]) == 1.0
        for j in range(5):
            assert matrix[i][j] == matrix[j][i]


def test_pair_cells_share_one_float(small_msa):
    # Floats are immutable: both cells of a pair hold one object, every diagonal cell
    # the same +0.0, and each is held by its cells alone, so nothing leaks.
    matrix = _kavo_py.distance_matrix(dist_config(small_msa))["matrix"]
    n = len(matrix)
    for i in range(n):
        assert matrix[i][i] is matrix[0][0]
        for j in range(i):
            assert matrix[i][j] is matrix[j][i]
    two_cells = [float("0.5")]
    two_cells.append(two_cells[0])
    assert sys.getrefcount(matrix[1][0]) == sys.getrefcount(two_cells[0])
    assert sys.getrefcount(matrix[0][0]) == sys.getrefcount(two_cells[0]) + n - 2
    matrix[0][1] = 99.0  # the rows are lists of their own
    assert matrix[1][0] != 99.0


def test_saturated_pair_is_inf_in_both_cells():
    result = _kavo_py.distance_matrix(dist_config(msa_of("AAAA", "CCCC", "AAAC"), "JukesCantor"))
    assert result["matrix"][0][1] == result["matrix"][1][0] == math.inf


def test_identifiers_come_back_unchanged():
    names = ["Épinette", "云杉", "a\x00b", "", "🌲 spruce"]
    msa = [{"identifier": name, "sequence": "ACGT"} for name in names]
    assert _kavo_py.distance_matrix(dist_config(msa))["names"] == names


def test_same_configuration_twice(small_msa):
    config = dist_config(small_msa)
    snapshot = copy.deepcopy(config)
    first = _kavo_py.distance_matrix(config)
    second = _kavo_py.distance_matrix(config)
    assert config == snapshot
    assert first == second
    assert first is not second and first["matrix"][0] is not second["matrix"][0]
    first["matrix"][0][1] = 99.0
    first["names"].append("x")
    assert second["matrix"][0][1] != 99.0 and len(second["names"]) == 5


@pytest.mark.parametrize("function", [_kavo_py.distance_matrix, _kavo_py.average_distance])
@pytest.mark.parametrize(
    "config, prefix",
    [
        (dist_config([]), "[EmptyMsa] Input MSA is empty"),
        (dist_config(msa_of("MKVL", "MKIL"), "Tamura"), "[IncompatibleModel] "),
        (dist_config(msa_of("ACGT", "ACGA"), "Poisson"), "[IncompatibleModel] "),
        (dist_config(msa_of("ACGT", "ACGA"), gamma_shape=0), "[InvalidGammaShape] "),
        (None, "RuntimeError: invalid type: Option value, expected struct DistConfig"),
        (b"bytes", "RuntimeError: Unsupported type: <class 'bytes'>"),
        ({"substitution_model": "PDiff"}, "RuntimeError: missing field `msa`"),
    ],
)
def test_errors_are_value_errors(function, config, prefix):
    with pytest.raises(ValueError) as raised:
        function(config)
    assert str(raised.value).startswith(prefix)
    assert raised.value.args == (str(raised.value),)


@pytest.mark.parametrize("function", [_kavo_py.distance_matrix, _kavo_py.average_distance])
def test_references_unchanged(small_msa, function):
    configs = [dist_config(small_msa), dist_config([]), {"msa": small_msa}, dist_config(small_msa, "Poisson")]
    counts = [sys.getrefcount(c) for c in configs]
    for config in configs:
        for _ in range(3):
            try:
                function(config)
            except ValueError:
                pass
        with pytest.raises(TypeError):
            function(config, config)
    del config
    after = [sys.getrefcount(c) for c in configs]
    assert after == counts
