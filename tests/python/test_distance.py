"""distance_matrix and average_distance: result shapes, values and references."""

import copy
import gc
import math
import signal
import sys
import time

import pytest

import _kavo_py
from conftest import TIME_LIMIT_FACTOR, dist_config, msa_of, once_in_attempts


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


# --- signal checks while the result is built -------------------------------------

def timed_call(call, handler):
    """Runs call() with handler on SIGALRM every 2 ms; returns (start, end, outcome).
    The interpreter runs the handler only where the module checks for signals, so the
    times at which it ran show the stretches without a check. Times are the calling
    thread's CPU time: the result is built on that thread, and a busy machine that takes
    the processor from it between two checks leaves the work between them as it was."""
    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
    start = time.thread_time()
    try:
        outcome = call()  # held, so that its release is not timed
    except ZeroDivisionError as error:
        outcome = error
    finally:
        end = time.thread_time()
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    return start, end, outcome


BUILT_RESULTS = {
    "distance_matrix": lambda msa: _kavo_py.distance_matrix(dist_config(msa)),
    "kavo": lambda msa: _kavo_py.kavo(
        {"msa": msa, "n_bootstrap_samples": 0, "substitution_model": "PDiff",
         "return_distance_matrix": True})["distance_matrix"],
}


@pytest.mark.parametrize("function", BUILT_RESULTS.values(), ids=BUILT_RESULTS.keys())
def test_signal_handlers_run_while_the_result_is_built(function, rng):
    # 3,000 sequences of 12 sites: the distances take a few milliseconds, the result's
    # four and a half million floats most of the call.
    msa = [{"identifier": f"t{i}", "sequence": "".join(rng.choice("ACGT") for _ in range(12))}
           for i in range(3000)]
    call = lambda: function(msa)  # noqa: E731

    def longest_stretch_without_a_check():
        stamps = []
        start, end, result = timed_call(call, lambda *_: stamps.append(time.thread_time()))
        assert len(result["matrix"]) == 3000
        freed = time.thread_time()
        del result
        freed = time.thread_time() - freed
        points = [start] + [stamp for stamp in stamps if stamp < end] + [end]
        longest = max(b - a for a, b in zip(points, points[1:]))
        assert longest < 0.1 * TIME_LIMIT_FACTOR, (
            f"{longest:.3f} s without a signal check in a {end - start:.3f} s call"
        )
        return end - start, freed

    duration, freeing = once_in_attempts(longest_stretch_without_a_check)

    # A handler that raises two thirds of the way through, while the result is built
    # (kavo builds the tree first), ends the call at once with its exception, and what
    # was built so far goes with it: at once but for the freeing of that, which takes
    # up to as long as that of the whole result. A later call can take less time than
    # the measured one (its memory already mapped, say) and end before the handler's
    # moment: that attempt tells nothing, and the next one raises at half the time.
    raise_after = [duration * 2 / 3]

    def raised_while_building():
        raised_at = []

        def raising(*_):
            if not raised_at and time.thread_time() - began > raise_after[0]:
                raised_at.append(time.thread_time())
                raise ZeroDivisionError("from the handler")

        # The freeing of a whole result once more, under the load of this moment: on a
        # busy machine it can take half as long again as the first one measured.
        result = call()
        freed = time.thread_time()
        del result
        freeing_now = time.thread_time() - freed
        gc.collect()
        objects = len(gc.get_objects())
        began = time.thread_time()
        _, end, outcome = timed_call(call, raising)
        if not raised_at:
            raise_after[0] /= 2
        assert raised_at, f"the call ended after {end - began:.3f} s, before the handler raised"
        assert isinstance(outcome, ZeroDivisionError) and outcome.args == ("from the handler",)
        del outcome
        gc.collect()
        assert len(gc.get_objects()) < objects + 100
        assert end - raised_at[0] < 0.1 * TIME_LIMIT_FACTOR + max(freeing, freeing_now)

    once_in_attempts(raised_while_building)
