"""Hostile configuration objects and callbacks: every call ends with a result or an
exception, never a crash or a hang, and no reference is leaked."""

import sys

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _kavo_py


# The names the readers look up on an object; other lookups (the test tools' own) work.
HOSTILE_NAMES = {"__dict__", "__slots__", "model_dump"}


class RaisingAttributes:
    """Attribute lookups raise something other than AttributeError."""

    def __getattribute__(self, name):
        if name not in HOSTILE_NAMES:
            return object.__getattribute__(self, name)
        raise RuntimeError("no attribute " + name)


class NoAttributes:
    """Attribute lookups raise AttributeError, so it has neither __dict__ nor __slots__."""

    def __getattribute__(self, name):
        if name not in HOSTILE_NAMES:
            return object.__getattribute__(self, name)
        raise AttributeError(name)


class BadStr(Exception):
    def __str__(self):
        raise ValueError("no text")


class DumpRaises:
    __slots__ = ("msa", "unset")

    def __init__(self):
        self.msa = []


def self_containing_list():
    value = [1]
    value.append(value)
    return value


def self_containing_dict():
    value = {}
    value["again"] = value
    return value


SPECIAL = st.sampled_from(
    [
        RaisingAttributes(),
        NoAttributes(),
        DumpRaises(),
        object(),
        b"bytes",
        bytearray(b"ba"),
        {1, 2},
        frozenset(),
        BadStr(),
        self_containing_list(),
        self_containing_dict(),
        type,
        int,
        NotImplemented,
        Ellipsis,
    ]
)

SCALARS = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(max_value=-1),
    st.integers(min_value=2**63),
    st.floats(allow_nan=True, allow_infinity=True),
    st.text(st.characters(codec=None, min_codepoint=0, max_codepoint=0x10FFFF), max_size=6),
    st.sampled_from(["\ud800", "a\udfffb", "PDiff", "DNA", "Protein", "msa", "KavoConfig"]),
    SPECIAL,
)

JUNK = st.recursive(
    SCALARS,
    lambda inner: st.one_of(
        st.lists(inner, max_size=4),
        st.lists(inner, max_size=4).map(tuple),
        st.dictionaries(st.one_of(st.text(max_size=4), st.integers(-3, 3), st.sampled_from(["msa", "\udcff"])), inner, max_size=4),
    ),
    max_leaves=12,
)

VALID_MSA = [
    {"identifier": "a", "sequence": "ACGTAC"},
    {"identifier": "b", "sequence": "ACGTTC"},
    {"identifier": "c", "sequence": "AGGTAC"},
]

SEQUENCE_OBJECTS = st.one_of(
    st.fixed_dictionaries({"identifier": st.one_of(st.sampled_from(["p", "q"]), JUNK), "sequence": st.one_of(st.just("ACGTAC"), JUNK)}),
    JUNK,
)

FIELDS = {
    "msa": st.one_of(st.just(VALID_MSA), st.lists(SEQUENCE_OBJECTS, max_size=3), JUNK),
    # Small sizes only where they are meant to pass, so that no call runs for long.
    "n_bootstrap_samples": st.one_of(st.integers(0, 3), JUNK),
    "num_threads": st.one_of(st.integers(0, 4), JUNK),
    "substitution_model": st.one_of(st.sampled_from(["PDiff", "JukesCantor", "Poisson", "pdiff"]), JUNK),
    "alphabet": st.one_of(st.sampled_from(["DNA", "Protein", None]), JUNK),
    "return_distance_matrix": st.one_of(st.booleans(), JUNK),
    "return_average_distance": st.one_of(st.booleans(), JUNK),
    "gamma_shape": st.one_of(st.floats(), JUNK),
    "p_invar": st.one_of(st.floats(), JUNK),
    "unlisted": JUNK,
}

CONFIGS = st.one_of(
    st.fixed_dictionaries({}, optional=FIELDS),
    st.fixed_dictionaries({}, optional=FIELDS).map(lambda d: {"KavoConfig": d, "DistConfig": d}),
    st.fixed_dictionaries({}, optional=FIELDS).map(lambda d: list(d.values())),
    JUNK,
)

def refcount(value):
    """The reference count of an object that only this test uses; None for shared
    singletons and cached scalars, whose counts move with any Python code."""
    if value == ():  # the empty tuple is shared
        return None
    if isinstance(value, (dict, list, tuple, RaisingAttributes, NoAttributes, DumpRaises)):
        return sys.getrefcount(value)
    return None


FUZZ_SETTINGS = settings(max_examples=300, deadline=None,
                         suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


@FUZZ_SETTINGS
@given(config=CONFIGS, on_event=st.one_of(st.none(), JUNK, st.just(lambda event: None)))
def test_any_object_gives_a_result_or_an_exception(config, on_event):
    before = (refcount(config), refcount(on_event))
    calls = [
        lambda: _kavo_py.kavo(config, on_event),
        lambda: _kavo_py.distance_matrix(config),
        lambda: _kavo_py.average_distance(config),
    ]
    for call in calls:
        try:
            result = call()
        except (ValueError, RuntimeError):
            pass
        else:
            assert isinstance(result, (dict, float))
    del calls
    after = (refcount(config), refcount(on_event))
    assert after == before
