"""The kavo function: result dicts, the order of reading and running, and references."""

import copy
import math
import sys

import pytest

import _kavo_py
from conftest import kavo_config, msa_of


@pytest.mark.parametrize(
    "flags, keys",
    [
        ({}, ["newick"]),
        ({"return_average_distance": True}, ["newick", "average_distance"]),
        ({"return_distance_matrix": True}, ["newick", "distance_matrix"]),
        (
            {"return_distance_matrix": True, "return_average_distance": True},
            ["newick", "distance_matrix", "average_distance"],
        ),
    ],
)
def test_result_keys_in_order(small_msa, flags, keys):
    result = _kavo_py.kavo(kavo_config(small_msa, **flags))
    assert list(result) == keys
    assert isinstance(result["newick"], str) and result["newick"].endswith(";")


def test_result_values_agree_with_the_distance_functions(small_msa):
    result = _kavo_py.kavo(
        kavo_config(small_msa, return_distance_matrix=True, return_average_distance=True)
    )
    config = {"msa": small_msa, "substitution_model": "PDiff"}
    assert result["distance_matrix"] == _kavo_py.distance_matrix(config)
    assert list(result["distance_matrix"]) == ["names", "matrix"]
    assert result["average_distance"] == _kavo_py.average_distance(config)
    assert type(result["average_distance"]) is float


def test_saturated_average_distance_is_inf():
    # Two sequences differing at every site saturate Jukes-Cantor.
    result = _kavo_py.kavo(
        kavo_config(msa_of("AAAA", "CCCC", "AAAC"), model="JukesCantor", return_average_distance=True)
    )
    assert result["average_distance"] == math.inf


@pytest.mark.parametrize(
    "call",
    [
        lambda config: _kavo_py.kavo(config),
        lambda config: _kavo_py.kavo(config, None),
        lambda config: _kavo_py.kavo(config, on_event=None),
        lambda config: _kavo_py.kavo(py_config=config, on_event=None),
    ],
)
def test_none_or_absent_on_event_gives_the_same_result(small_msa, call):
    config = kavo_config(small_msa)
    assert call(config) == _kavo_py.kavo(config, lambda event: None)


def test_unreadable_configuration_raises_before_any_event(small_msa):
    events = []
    with pytest.raises(ValueError) as raised:
        _kavo_py.kavo({"msa": small_msa}, events.append)
    assert str(raised.value) == "RuntimeError: missing field `n_bootstrap_samples`"
    assert events == []


def test_empty_msa_raises_without_events():
    events = []
    with pytest.raises(ValueError) as raised:
        _kavo_py.kavo(kavo_config([]), events.append)
    assert str(raised.value) == "[EmptyMsa] Input MSA is empty"
    assert events == []


def test_invalid_gamma_shape_raises_after_the_first_events(small_msa):
    events = []
    with pytest.raises(ValueError) as raised:
        _kavo_py.kavo(kavo_config(small_msa, model="JukesCantor", gamma_shape=-1.0), events.append)
    assert str(raised.value).startswith("[InvalidGammaShape] ")
    assert [e["type"] for e in events] == ["MsaValidated", "AlphabetDetected"]


def test_same_configuration_twice_gives_equal_new_results(small_msa):
    config = kavo_config(small_msa, n_bootstrap_samples=0, return_distance_matrix=True)
    first = _kavo_py.kavo(config)
    second = _kavo_py.kavo(config)
    assert first == second
    first["distance_matrix"]["matrix"][0][1] = -1.0
    assert second["distance_matrix"]["matrix"][0][1] != -1.0


def raising(event):
    raise ValueError("no")


class Recorder:
    def __call__(self, event):
        pass


# Every kind of call: success with and without bootstrap and results, reader failure,
# library failure before and after events, argument errors, failing callables.
REFERENCE_CASES = [
    ("success", lambda msa: kavo_config(msa), lambda: Recorder()),
    (
        "bootstrap with results",
        lambda msa: kavo_config(msa, n_bootstrap_samples=4, return_distance_matrix=True,
                                return_average_distance=True),
        lambda: Recorder(),
    ),
    ("raising callable", lambda msa: kavo_config(msa, n_bootstrap_samples=2), lambda: raising),
    ("non-callable", lambda msa: kavo_config(msa), lambda: 12345678901234567890),
    ("unreadable", lambda msa: {"msa": msa, "n_bootstrap_samples": -1}, lambda: Recorder()),
    ("empty msa", lambda msa: kavo_config([]), lambda: Recorder()),
    ("rate error", lambda msa: kavo_config(msa, p_invar=1.5), lambda: Recorder()),
    ("model error", lambda msa: kavo_config(msa, model="Poisson"), lambda: Recorder()),
]


@pytest.mark.parametrize("name, make_config, make_callback", REFERENCE_CASES, ids=[c[0] for c in REFERENCE_CASES])
def test_references_and_configuration_unchanged(small_msa, name, make_config, make_callback, capsys):
    config = make_config(small_msa)
    callback = make_callback()
    snapshot = copy.deepcopy(config)
    config_refs = sys.getrefcount(config)
    callback_refs = sys.getrefcount(callback)
    msa_refs = sys.getrefcount(config["msa"])
    for _ in range(3):
        try:
            _kavo_py.kavo(config, callback)
        except ValueError:
            pass
    with pytest.raises(TypeError):
        _kavo_py.kavo(config, callback, None)
    with pytest.raises(TypeError):
        _kavo_py.kavo(config, on_event=callback, other=1)
    # Counted outside the assert statements, whose rewriting holds references itself.
    after = (sys.getrefcount(config), sys.getrefcount(callback), sys.getrefcount(config["msa"]))
    assert after == (config_refs, callback_refs, msa_refs)
    assert config == snapshot
    capsys.readouterr()
