"""How configuration objects are read: the shape test, record forms, value rules,
enumerations, skipping, and the exact text of every reader failure.

Reader failures raise ValueError before any library code runs. A read that succeeds
is seen through what the library then does with the record: its result, or a library
error that names the value it was given.
"""

import collections
import collections.abc
import dataclasses
import enum
import gc
import math
import subprocess
import sys
import textwrap
import weakref

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import _kavo_py

kavo = _kavo_py.kavo
distance_matrix = _kavo_py.distance_matrix
average_distance = _kavo_py.average_distance

try:
    import pydantic
except ImportError:
    pydantic = None

needs_pydantic = pytest.mark.skipif(pydantic is None, reason="pydantic is not installed")

MODELS = "one of `PDiff`, `JukesCantor`, `Kimura2P`, `TajimaNei`, `Tamura`, `Poisson`, `KimuraProtein`"
OVERFLOW = "OverflowError: int too big to convert"
MSA = [{"identifier": "a", "sequence": "ACGT-CGT"}, {"identifier": "b", "sequence": "ACGTACG-"},
       {"identifier": "c", "sequence": "TCGA-CGA"}]
DIST = {"msa": MSA, "substitution_model": "PDiff"}


def outcome(function, config):
    """The result of a call, or the type and text of the exception it raised."""
    try:
        return ("result", function(config))
    except (ValueError, RuntimeError) as error:
        return (type(error).__name__, str(error))


def error_text(action):
    """The display text of the exception that action raises, made the reader's way."""
    try:
        action()
    except BaseException as error:  # noqa: B036
        return f"{type(error).__qualname__}: {error}"
    raise AssertionError("no exception")


def dist(**fields):
    return {**DIST, **fields}


def kavo_config(**fields):
    return {"msa": MSA, "n_bootstrap_samples": 0, "substitution_model": "PDiff", **fields}


# --- hostile and odd objects -----------------------------------------------------


class BadStrError(Exception):
    def __str__(self):
        raise ValueError("no text")


class DictRaises:
    """Raises a fresh error_type(*args) on every lookup of __dict__."""

    def __init__(self, error_type, *args):
        self.error = (error_type, args)

    def __getattribute__(self, name):
        if name == "__dict__":
            error_type, args = object.__getattribute__(self, "error")
            raise error_type(*args)
        return object.__getattribute__(self, name)


class DictIsList:
    @property
    def __dict__(self):
        return [1]


class SlotsConfig:
    __slots__ = ("msa", "substitution_model")

    def __init__(self, msa=None, substitution_model=None, set_model=True):
        self.msa = msa
        if set_model:
            self.substitution_model = substitution_model


class ModelSlot:
    __slots__ = ("substitution_model",)

    def __init__(self, substitution_model):
        self.substitution_model = substitution_model


class SlotsOverBase(ModelSlot):
    """Slots of its own class and of its base."""

    __slots__ = ("msa",)

    def __init__(self, msa, substitution_model, set_model=True):
        if set_model:
            super().__init__(substitution_model)
        self.msa = msa


class StrSlot:
    __slots__ = "msa"  # a str declares one slot

    def __init__(self, msa):
        self.msa = msa


class SlotDeclaredAgain(SlotsOverBase):
    __slots__ = ("msa",)


class PrivateSlot(SlotsOverBase):
    __slots__ = ("__hidden",)

    def __init__(self, msa, substitution_model):
        super().__init__(msa, substitution_model)
        self.__hidden = 1  # stored as _PrivateSlot__hidden


class WeaklyReferable(SlotsOverBase):
    __slots__ = ("__weakref__",)


class DictOverSlots:
    __slots__ = ("msa", "__dict__")

    def __init__(self):
        self.msa = b"never read"
        self.__dict__.update(DIST)


weak_references = []


def weakly_referred(value):
    """value, with a weak reference to it kept alive, so that its __weakref__ is not None."""
    weak_references.append(weakref.ref(value))
    return value


class RaisingSlots:
    def __iter__(self):
        yield from ()
        raise LookupError("slots ran out")


class SlotsIterationRaises:
    __slots__ = ()


SlotsIterationRaises.__slots__ = RaisingSlots()


class RaisingGetattr:
    """No __dict__ and no __slots__ of its own: the lookup of either raises."""

    __slots__ = ()

    def __getattr__(self, name):
        if name in ("__dict__", "__slots__"):
            raise ValueError(f"no {name}")
        raise AttributeError(name)


class GetattrRaises:
    """No __dict__ and no __slots__: the lookup of either raises the exception held (an
    exception class: a new one each time)."""

    __slots__ = ("error",)

    def __init__(self, error):
        self.error = error

    def __getattr__(self, name):
        if name in ("__dict__", "__slots__"):
            raise self.error
        raise AttributeError(name)


class SameHashAsWrapper:
    """A key that collides with "DistConfig" and refuses comparison."""

    def __hash__(self):
        return hash("DistConfig")

    def __eq__(self, other):
        raise ArithmeticError("no comparing")


class ShadowKey(str):
    """A str whose hash differs from that of the same text, so a dict holds both."""

    def __hash__(self):
        return hash(str(self)) + 1

    def __eq__(self, other):
        return self is other


class ModelName(str):
    pass


class ModelEnum(str, enum.Enum):
    PDIFF = "PDiff"


@dataclasses.dataclass
class DistData:
    msa: list
    substitution_model: object


@dataclasses.dataclass
class SequenceData:
    identifier: str
    sequence: str


class Plain:
    def __init__(self, **fields):
        self.__dict__.update(fields)


Named = collections.namedtuple("Named", ["substitution_model", "msa"])

if pydantic is not None:

    class DistModel(pydantic.BaseModel):
        msa: list
        substitution_model: str

    class DumpRaises(pydantic.BaseModel):
        msa: list = []
        error: object = None

        def model_dump(self, *args, **kwargs):
            raise self.error

    class ListDumpModel(pydantic.BaseModel):
        def model_dump(self, *args, **kwargs):
            return []


class NamelessMeta(type):
    """A metaclass whose classes have neither a str() nor a __qualname__."""

    def __str__(cls):
        raise LookupError("no str")

    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise LookupError("no qualname")
        return super().__getattribute__(name)


class Nameless(metaclass=NamelessMeta):
    __slots__ = ()


del Nameless.__slots__  # instances keep no __dict__, and now have no __slots__ either


class NamelessError(Exception, metaclass=NamelessMeta):
    pass


class DictIsNameless:
    @property
    def __dict__(self):
        return Nameless()


class AttributeDict(dict):
    """Its entries are the configuration; its attributes are not."""


class Mapping(collections.abc.Mapping):
    """A mapping that is no dict: read through its __dict__, not its items."""

    def __init__(self, data):
        self.data = data

    def __getitem__(self, key):
        return self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


def attribute_dict():
    value = AttributeDict(DIST)
    value.msa = b"attributes are not read"
    return value


def dataclass_with_extra_attribute():
    value = DistData(MSA, "PDiff")
    value.extra = b"asdict leaves this out"
    return value


def nested_lists(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


def shared_deeper_the_second_time():
    """One value of 100 levels, first where it fits, then 30 levels further down."""
    shared = nested_lists(100)
    around = [shared]
    for _ in range(29):
        around = [around]
    return [shared, around]


def shared_reaching(levels):
    """One value of 100 levels, skipped in full where it fits, then met again (and
    found among the values already skipped) so far down that its innermost list is the
    levels-th one open: the config's dict, the list holding both, the wrappers, then
    the value's own 100."""
    shared = nested_lists(100)
    around = shared
    for _ in range(levels - 102):
        around = [around]
    return [shared, around]


def self_containing_list():
    value = []
    value.append(value)
    return value


def self_referring_object():
    value = Plain()
    value.me = value
    return value


# --- reader failures, each message whole -------------------------------------------

FAILURES = [
    # missing fields, in field order, after every entry was read
    ("empty dict", kavo, {}, "RuntimeError: missing field `msa`"),
    ("msa only", kavo, {"msa": []}, "RuntimeError: missing field `n_bootstrap_samples`"),
    ("no model", kavo, {"msa": [], "n_bootstrap_samples": 1},
     "RuntimeError: missing field `substitution_model`"),
    ("dist no model", distance_matrix, {"msa": []}, "RuntimeError: missing field `substitution_model`"),
    ("no identifier", distance_matrix, dist(msa=[{"sequence": "A"}]),
     "RuntimeError: missing field `identifier`"),
    ("no sequence", distance_matrix, dist(msa=[{"identifier": "a"}]),
     "RuntimeError: missing field `sequence`"),
    # the last entry is read first
    ("last entry first", distance_matrix, {"msa": 5, "substitution_model": "X"},
     f"RuntimeError: unknown variant `X`, expected {MODELS}"),
    ("entry before missing field", distance_matrix, {"substitution_model": "X"},
     f"RuntimeError: unknown variant `X`, expected {MODELS}"),
    ("nearer the end wins", distance_matrix, dist(gamma_shape="g", p_invar="p"),
     'RuntimeError: invalid type: string "p", expected float64'),
    ("earlier entry after", distance_matrix, {"substitution_model": "PDiff", "msa": 5},
     "RuntimeError: invalid type: integer `5`, expected a sequence"),
    # field names
    ("unlisted MSA", distance_matrix, {"MSA": [], "substitution_model": "PDiff"},
     "RuntimeError: missing field `msa`"),
    ("integer key", distance_matrix, {5: []}, "RuntimeError: invalid type: integer `5`, expected field identifier"),
    ("bool key", distance_matrix, {True: []},
     "RuntimeError: invalid type: boolean `true`, expected field identifier"),
    ("float key", distance_matrix, {1.5: []},
     "RuntimeError: invalid type: floating point `1.5`, expected field identifier"),
    ("tuple key", distance_matrix, {(1,): []}, "RuntimeError: invalid type: sequence, expected field identifier"),
    ("None key", distance_matrix, {None: []}, "RuntimeError: invalid type: Option value, expected field identifier"),
    ("bytes key", distance_matrix, {b"msa": []}, "RuntimeError: Unsupported type: <class 'bytes'>"),
    ("huge key", distance_matrix, {2**64: []}, OVERFLOW),
    ("duplicate field", distance_matrix, {"msa": [], ShadowKey("msa"): [], "substitution_model": "PDiff"},
     "RuntimeError: duplicate field `msa`"),
    # the shape test on the configuration itself
    ("string config", distance_matrix, "PDiff", 'RuntimeError: invalid type: string "PDiff", expected struct DistConfig'),
    ("bool config", kavo, False, "RuntimeError: invalid type: boolean `false`, expected struct KavoConfig"),
    ("int config", distance_matrix, -7, "RuntimeError: invalid type: integer `-7`, expected struct DistConfig"),
    ("float config", average_distance, 2.0,
     "RuntimeError: invalid type: floating point `2.0`, expected struct DistConfig"),
    ("None config", distance_matrix, None, "RuntimeError: invalid type: Option value, expected struct DistConfig"),
    ("bytes config", distance_matrix, b"", "RuntimeError: Unsupported type: <class 'bytes'>"),
    ("set config", kavo, set(), "RuntimeError: Unsupported type: <class 'set'>"),
    ("object config", average_distance, object(), "RuntimeError: Unsupported type: <class 'object'>"),
    # positional form
    ("empty list kavo", kavo, [], "RuntimeError: invalid length 0, expected struct KavoConfig with 9 elements"),
    ("two fields kavo", kavo, [[], 1], "RuntimeError: invalid length 2, expected struct KavoConfig with 9 elements"),
    ("empty tuple dist", distance_matrix, (), "RuntimeError: invalid length 0, expected struct DistConfig with 6 elements"),
    ("one field dist", average_distance, [[]],
     "RuntimeError: invalid length 1, expected struct DistConfig with 6 elements"),
    ("short element", distance_matrix, [[["a"]], "PDiff"],
     "RuntimeError: invalid length 1, expected struct SequenceObject with 2 elements"),
    ("element of wrong shape", distance_matrix, dist(msa=[5]),
     "RuntimeError: invalid type: integer `5`, expected struct SequenceObject"),
    # enumerations
    ("model case", distance_matrix, dist(substitution_model="pdiff"),
     f"RuntimeError: unknown variant `pdiff`, expected {MODELS}"),
    ("model empty dict", distance_matrix, dist(substitution_model={}),
     "RuntimeError: invalid type: map, expected enum SubstitutionModel"),
    ("model two entries", distance_matrix, dist(substitution_model={"PDiff": 1, "Poisson": 2}),
     "RuntimeError: invalid type: map, expected enum SubstitutionModel"),
    ("model int key", distance_matrix, dist(substitution_model={1: "PDiff"}),
     "RuntimeError: invalid type: map, expected enum SubstitutionModel"),
    ("model dataclass", distance_matrix, dist(substitution_model=SequenceData("PDiff", "")),
     "RuntimeError: invalid type: map, expected enum SubstitutionModel"),
    ("model list", distance_matrix, dist(substitution_model=["PDiff"]),
     "RuntimeError: invalid type: sequence, expected enum SubstitutionModel"),
    ("model None", distance_matrix, dist(substitution_model=None),
     "RuntimeError: invalid type: Option value, expected enum SubstitutionModel"),
    ("model huge int", distance_matrix, dist(substitution_model=-(2**70)), OVERFLOW),
    ("model bytes", distance_matrix, dist(substitution_model=b"PDiff"), "RuntimeError: Unsupported type: <class 'bytes'>"),
    ("alphabet case", distance_matrix, dist(alphabet="dna"), "RuntimeError: unknown variant `dna`, expected `DNA` or `Protein`"),
    ("alphabet dict key", distance_matrix, dist(alphabet={"Rna": None}),
     "RuntimeError: unknown variant `Rna`, expected `DNA` or `Protein`"),
    ("alphabet int", distance_matrix, dist(alphabet=1), "RuntimeError: invalid type: integer `1`, expected enum Alphabet"),
    ("alphabet empty dict", distance_matrix, dist(alphabet={}), "RuntimeError: invalid type: map, expected enum Alphabet"),
    # sizes
    ("size true", kavo, kavo_config(n_bootstrap_samples=True), "RuntimeError: invalid type: boolean `true`, expected uint64"),
    ("size float", kavo, kavo_config(n_bootstrap_samples=3.0),
     "RuntimeError: invalid type: floating point `3.0`, expected uint64"),
    ("size negative", kavo, kavo_config(n_bootstrap_samples=-1), "RuntimeError: invalid value: integer `-1`, expected uint64"),
    ("size 2**63", kavo, kavo_config(n_bootstrap_samples=2**63), OVERFLOW),
    ("size None", kavo, kavo_config(n_bootstrap_samples=None), "RuntimeError: invalid type: Option value, expected uint64"),
    ("size text", distance_matrix, dist(num_threads="4"), 'RuntimeError: invalid type: string "4", expected uint64'),
    ("threads negative", distance_matrix, dist(num_threads=-(2**63)),
     "RuntimeError: invalid value: integer `-9223372036854775808`, expected uint64"),
    # reals, flags, texts, lists
    ("real text", distance_matrix, dist(gamma_shape="1"), 'RuntimeError: invalid type: string "1", expected float64'),
    ("real list", distance_matrix, dist(p_invar=[]), "RuntimeError: invalid type: sequence, expected float64"),
    ("real bool", distance_matrix, dist(p_invar=False), "RuntimeError: invalid type: boolean `false`, expected float64"),
    ("flag int", kavo, kavo_config(return_distance_matrix=1), "RuntimeError: invalid type: integer `1`, expected a boolean"),
    ("flag None", kavo, kavo_config(return_average_distance=None),
     "RuntimeError: invalid type: Option value, expected a boolean"),
    ("text int", distance_matrix, dist(msa=[{"identifier": 7, "sequence": "A"}]),
     "RuntimeError: invalid type: integer `7`, expected a string"),
    ("text huge int", distance_matrix, dist(msa=[{"identifier": 2**64, "sequence": "A"}]), OVERFLOW),
    ("text surrogate", distance_matrix, dist(msa=[{"identifier": "\udc80", "sequence": "A"}]),
     error_text(lambda: "\udc80".encode("utf-8"))),
    ("msa text", distance_matrix, dist(msa="ACGT"), 'RuntimeError: invalid type: string "ACGT", expected a sequence'),
    ("msa dict", distance_matrix, dist(msa={}), "RuntimeError: invalid type: map, expected a sequence"),
    ("msa set", distance_matrix, dist(msa={"a"}), "RuntimeError: Unsupported type: <class 'set'>"),
    # renderings of what was found
    ("escapes", distance_matrix, dist(msa="\\\"\0\t\n\r'"),
     "RuntimeError: invalid type: string \"\\\\\\\"\\0\\t\\n\\r'\", expected a sequence"),
    ("unprintable", distance_matrix, dist(msa="\x7f\x85\u00a0\u200b\u2028\u2029\ue000\U000e0001\U0010ffff\u0378 "),
     'RuntimeError: invalid type: string "\\u{7f}\\u{85}\\u{a0}\\u{200b}\\u{2028}\\u{2029}\\u{e000}'
     '\\u{e0001}\\u{10ffff}\\u{378} ", expected a sequence'),
    ("printable", distance_matrix, dist(msa="é漢字😀~"), 'RuntimeError: invalid type: string "é漢字😀~", expected a sequence'),
    ("small float", distance_matrix, dist(num_threads=1e-7),
     "RuntimeError: invalid type: floating point `0.0000001`, expected uint64"),
    ("negative zero", distance_matrix, dist(num_threads=-0.0),
     "RuntimeError: invalid type: floating point `-0.0`, expected uint64"),
    ("large float", distance_matrix, dist(num_threads=1e21),
     "RuntimeError: invalid type: floating point `1000000000000000000000.0`, expected uint64"),
    ("float of 1e23", distance_matrix, dist(num_threads=1e23),
     "RuntimeError: invalid type: floating point `100000000000000000000000.0`, expected uint64"),
    ("largest float", distance_matrix, dist(num_threads=-sys.float_info.max),
     f"RuntimeError: invalid type: floating point `-17976931348623157{'0' * 292}.0`, expected uint64"),
    ("infinity", distance_matrix, dist(num_threads=-math.inf), "RuntimeError: invalid type: floating point `-inf`, expected uint64"),
    ("nan", distance_matrix, dist(num_threads=math.nan), "RuntimeError: invalid type: floating point `NaN`, expected uint64"),
    # unsupported objects anywhere, skipped values included
    ("bytes value", distance_matrix, dist(msa=b"ACGT"), "RuntimeError: Unsupported type: <class 'bytes'>"),
    ("bytes deep in unlisted", distance_matrix, dist(extra={"k": [(1, {"v": b""})]}),
     "RuntimeError: Unsupported type: <class 'bytes'>"),
    ("set key in unlisted", distance_matrix, dist(extra={frozenset(): 1}), "RuntimeError: Unsupported type: <class 'frozenset'>"),
    ("set in unlisted", kavo, kavo_config(extra=[None, 1.5, set()]), "RuntimeError: Unsupported type: <class 'set'>"),
    ("huge int in unlisted", distance_matrix, dist(extra=[2**64]), OVERFLOW),
    ("surrogate in unlisted", distance_matrix, dist(extra={"\ud800": 1}), error_text(lambda: "\ud800".encode("utf-8"))),
    ("object in unlisted", distance_matrix, dist(extra=object()), "RuntimeError: Unsupported type: <class 'object'>"),
    # the wrapper
    ("wrapper lookup raises", distance_matrix, {SameHashAsWrapper(): 1}, "ArithmeticError: no comparing"),
    ("wrapper inner missing", distance_matrix, {"DistConfig": {}, **DIST}, "RuntimeError: missing field `msa`"),
    ("wrong wrapper name", distance_matrix, {"KavoConfig": DIST}, "RuntimeError: missing field `msa`"),
    ("wrapper not dict", distance_matrix, {"DistConfig": [[], "PDiff"]}, "RuntimeError: missing field `msa`"),
    # objects and the Python code they run
    ("dataclass class", distance_matrix, DistData, error_text(lambda: dataclasses.asdict(DistData))),
    ("plain class", distance_matrix, Plain, "TypeError: 'mappingproxy' object cannot be cast as 'dict'"),
    ("__dict__ not a dict", distance_matrix, DictIsList(), "TypeError: 'list' object cannot be cast as 'dict'"),
    ("__dict__ raises", distance_matrix, DictRaises(LookupError, "hidden"), "LookupError: hidden"),
    ("unset slot", distance_matrix, SlotsConfig([], set_model=False),
     error_text(lambda: SlotsConfig(set_model=False).substitution_model)),
    ("slots iteration raises", distance_matrix, SlotsIterationRaises(), "LookupError: slots ran out"),
    ("slots as a str", distance_matrix, StrSlot(5), "RuntimeError: invalid type: integer `5`, expected a sequence"),
    # own slots first, then the base's, and the last entry is read first
    ("base class slots read first", distance_matrix, SlotsOverBase(5, "X"),
     f"RuntimeError: unknown variant `X`, expected {MODELS}"),
    ("unset slot of a base", distance_matrix, SlotsOverBase(MSA, None, set_model=False),
     error_text(lambda: SlotsOverBase(MSA, None, set_model=False).substitution_model)),
    ("raising __getattr__", distance_matrix, RaisingGetattr(), "ValueError: no __dict__"),
    ("str() raises", distance_matrix, DictRaises(BadStrError), "BadStrError: <exception str() failed>"),
    ("lone surrogate in exception", distance_matrix, DictRaises(LookupError, "a\udc80b"),
     "LookupError: a\ufffd\ufffd\ufffdb"),
    ("type without str()", distance_matrix, dist(extra=Nameless()), "RuntimeError: Unsupported type: <failed to extract type name>"),
    ("type without __qualname__", distance_matrix, DictIsNameless(),
     "TypeError: '<failed to extract type name>' object cannot be cast as 'dict'"),
    # values that contain themselves, and the depth bound
    ("list holds itself", distance_matrix, dist(extra=self_containing_list()),
     "RuntimeError: the configuration nests too deeply (more than 128 maps and sequences inside each other)"),
    ("object refers to itself", kavo, kavo_config(extra=self_referring_object()),
     "RuntimeError: the configuration nests too deeply (more than 128 maps and sequences inside each other)"),
    ("128 levels", distance_matrix, dist(extra=nested_lists(128)),
     "RuntimeError: the configuration nests too deeply (more than 128 maps and sequences inside each other)"),
    ("shared value too deep where it comes again", distance_matrix,
     dist(extra=shared_deeper_the_second_time()),
     "RuntimeError: the configuration nests too deeply (more than 128 maps and sequences inside each other)"),
    ("shared value one level past the limit where it comes again", distance_matrix,
     dist(extra=shared_reaching(129)),
     "RuntimeError: the configuration nests too deeply (more than 128 maps and sequences inside each other)"),
]

if pydantic is not None:
    FAILURES += [
        ("model_dump not a dict", distance_matrix, ListDumpModel(), "TypeError: 'list' object cannot be cast as 'dict'"),
    ]


@pytest.mark.parametrize("function, config, message", [case[1:] for case in FAILURES],
                         ids=[case[0] for case in FAILURES])
def test_reader_failure_raises_value_error_with_display_text(function, config, message):
    with pytest.raises(ValueError) as raised:
        function(config)
    assert str(raised.value) == message
    assert type(raised.value) is ValueError
    assert raised.value.__cause__ is None and raised.value.__context__ is None


def test_shape_test_order():
    # dict entries before attributes, str before attributes, asdict before __dict__
    assert outcome(distance_matrix, attribute_dict()) == outcome(distance_matrix, DIST)
    assert outcome(distance_matrix, dist(substitution_model=ModelName("PDiff")))[0] == "result"
    assert outcome(distance_matrix, dataclass_with_extra_attribute()) == outcome(distance_matrix, DIST)
    assert outcome(distance_matrix, Mapping(DIST)) == ("ValueError", "RuntimeError: missing field `msa`")


def raising(error):
    def function(*args):
        raise error
    return function


PATCHES = [
    ("pydantic cannot be imported", "sys.modules", "pydantic", None, "RuntimeError: missing field `substitution_model`"),
    ("BaseModel is no class", "pydantic", "BaseModel", 5, "TypeError: 'int' object cannot be cast as 'type'"),
    ("is_dataclass raises", "dataclasses", "is_dataclass", raising(OSError("no answer")), "OSError: no answer"),
    ("asdict gives a list", "dataclasses", "asdict", lambda obj: [], "TypeError: 'list' object cannot be cast as 'dict'"),
]


@needs_pydantic
@pytest.mark.parametrize("where, name, replacement, message", [case[1:] for case in PATCHES],
                         ids=[case[0] for case in PATCHES])
def test_python_modules_the_reader_consults(monkeypatch, where, name, replacement, message):
    # A model whose model_dump would interrupt, read when pydantic is unusable through its __dict__.
    config = DumpRaises(error=KeyboardInterrupt("stop")) if where != "dataclasses" else DistData([], "PDiff")
    if where == "sys.modules":
        monkeypatch.setitem(sys.modules, name, replacement)
    else:
        monkeypatch.setattr(sys.modules[where], name, replacement)
    assert outcome(distance_matrix, config) == ("ValueError", message)


class CountedDict:
    """An object whose __dict__ getter counts how often the reader runs it."""

    lookups = 0

    @property
    def __dict__(self):
        CountedDict.lookups += 1
        return {"payload": [1.0, "x"]}


def test_shared_values_are_skipped_once_per_reading():
    shared = CountedDict()
    extra = [shared, {"k": shared}]
    for _ in range(12):
        extra = [extra, (extra,)]
    references = sys.getrefcount(shared)
    CountedDict.lookups = 0
    assert outcome(distance_matrix, dist(extra=extra)) == outcome(distance_matrix, DIST)
    # The test for __dict__ and the reading of it, once; nothing of the reading is kept.
    assert CountedDict.lookups == 2
    assert sys.getrefcount(shared) == references
    distance_matrix(dist(extra=extra))
    assert CountedDict.lookups == 4


def test_sixty_levels_of_shared_lists_read_at_once():
    script = textwrap.dedent(
        """
        import _kavo_py
        x = [1.0]
        for _ in range(60):
            x = [x, x]
        msa = [{"identifier": "a", "sequence": "ACGT"}, {"identifier": "b", "sequence": "ACGA"}]
        print(_kavo_py.average_distance({"msa": msa, "substitution_model": "PDiff", "extra": x}))
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert float(result.stdout) == 0.25


def test_pydantic_is_looked_up_once_per_reading(monkeypatch):
    attempts = []

    class NoPydantic:
        def find_spec(self, name, path=None, target=None):
            if name == "pydantic":
                attempts.append(name)
                raise ImportError("pydantic is not installed here")
            return None

    monkeypatch.delitem(sys.modules, "pydantic", raising=False)
    monkeypatch.setattr(sys, "meta_path", [NoPydantic(), *sys.meta_path])
    config = dist(extra=[None] * 50 + [Plain(a=None)])
    for reading in (1, 2):
        assert outcome(distance_matrix, config) == outcome(distance_matrix, DIST)
        assert len(attempts) == reading


# --- exceptions that end Python code pass through --------------------------------

def raising_meta(error, method):
    """A class whose type raises error from method, while the reader asks for its name."""

    def raise_it(cls, *args):
        if method != "__getattribute__" or args[0] == "__qualname__":
            raise error
        return type.__getattribute__(cls, *args)

    return type(f"Meta{method}", (type,), {method: raise_it})


def unnamed_instance(error, method):
    """An instance with neither __dict__ nor __slots__, of a class that raises error."""
    cls = raising_meta(error, method)("Unnamed", (), {"__slots__": ()})
    del cls.__slots__
    return cls()


class DictIs:
    def __init__(self, value):
        object.__setattr__(self, "value", value)

    @property
    def __dict__(self):
        return object.__getattribute__(self, "value")


# Where the reader meets the exception; each builds a configuration for kavo (base
# kavo_config) or distance_matrix (base dist) that raises it there.
ENDING_PLACES = [
    ("__dict__ getter", lambda error, base: DictRaises(lambda: error)),
    ("__getattr__ in a skipped value", lambda error, base: base(extra=[{"k": GetattrRaises(error)}])),
    ("sequence element's __getattr__", lambda error, base: base(msa=[GetattrRaises(error)])),
    ("type name for a cast message", lambda error, base: DictIs(unnamed_instance(error, "__getattribute__"))),
    ("type str for an unsupported value", lambda error, base: base(extra=unnamed_instance(error, "__str__"))),
]
if pydantic is not None:
    ENDING_PLACES.append(("model_dump", lambda error, base: base(extra=DumpRaises(error=error))))


class OwnBaseException(BaseException):
    pass


ENDING_EXCEPTIONS = {
    "KeyboardInterrupt": lambda capfd: KeyboardInterrupt("stop"),
    "SystemExit": lambda capfd: SystemExit(5),
    "GeneratorExit": lambda capfd: GeneratorExit("gone"),
    "own BaseException": lambda capfd: OwnBaseException("mine"),
    "internal error": lambda capfd: internal_error_type(capfd)("from a getter"),
}


def internal_error_type(capfd):
    with pytest.raises(BaseException) as raised:
        distance_matrix(DictRaises(NamelessError))
    capfd.readouterr()
    return type(raised.value)


@pytest.mark.parametrize("function, base", [(kavo, kavo_config), (distance_matrix, dist)],
                         ids=["kavo", "distance_matrix"])
@pytest.mark.parametrize("place", [case[1] for case in ENDING_PLACES], ids=[case[0] for case in ENDING_PLACES])
@pytest.mark.parametrize("make_error", ENDING_EXCEPTIONS.values(), ids=ENDING_EXCEPTIONS.keys())
def test_exceptions_that_end_python_code_leave_the_reader_unchanged(capfd, function, base, place,
                                                                     make_error):
    error = make_error(capfd)
    with pytest.raises(BaseException) as raised:
        function(place(error, base))
    assert raised.value is error
    assert raised.value.__context__ is None
    assert capfd.readouterr().err == ""


def test_exception_type_without_name_is_an_internal_error():
    with pytest.raises(BaseException) as raised:
        distance_matrix(DictRaises(NamelessError))
    assert type(raised.value).__name__ == "InternalError"
    assert not isinstance(raised.value, Exception)


def test_failure_reaches_no_event():
    events = []
    with pytest.raises(ValueError, match="^RuntimeError: missing field `msa`$"):
        kavo({}, events.append)
    assert events == []


# --- reads that succeed: every shape reads like the equivalent dict -------------------

EQUIVALENT = [
    ("wrapper", {"DistConfig": DIST, "other": b"never read", "msa": 5}),
    ("wrapper key skipped when not a dict", {**DIST, "DistConfig": 5}),
    ("unlisted keys skipped", {**DIST, "MSA": [1, (2.5, None)], "extra": {"k": True}}),
    ("dict subclass", collections.OrderedDict(DIST)),
    ("list", [MSA, "PDiff"]),
    ("tuple with defaults", (MSA, "PDiff", None, None, None)),
    ("elements past the fields never read", [MSA, "PDiff", None, None, None, None, b"never", object()]),
    ("named tuple by position", Named(MSA, "PDiff")),
    ("dataclass", DistData(MSA, "PDiff")),
    ("plain object", Plain(msa=MSA, substitution_model="PDiff")),
    ("slots object", SlotsConfig(MSA, "PDiff")),
    ("slots of a base class", SlotsOverBase(MSA, "PDiff")),
    ("slot declared again", SlotDeclaredAgain(MSA, "PDiff")),
    ("private slot", PrivateSlot(MSA, "PDiff")),
    ("__weakref__ slot", weakly_referred(WeaklyReferable(MSA, "PDiff"))),
    ("__dict__ over slots", DictOverSlots()),
    ("msa as tuple", dist(msa=tuple(MSA))),
    ("elements as lists", dist(msa=[[s["identifier"], s["sequence"]] for s in MSA])),
    ("elements wrapped", dist(msa=[{"SequenceObject": s, "x": b""} for s in MSA])),
    ("elements as dataclasses", dist(msa=[SequenceData(**s) for s in MSA])),
    ("elements as objects", dist(msa=[Plain(**s) for s in MSA])),
    ("model as single-key dict", dist(substitution_model={"PDiff": b"never read"})),
    ("model as str subclass", dist(substitution_model=ModelName("PDiff"))),
    ("model as str enum", dist(substitution_model=ModelEnum.PDIFF)),
    ("optional fields None", dist(alphabet=None, num_threads=None, gamma_shape=None, p_invar=None)),
    ("dataclass model field", DistData(MSA, {"PDiff": None})),
]
if pydantic is not None:
    EQUIVALENT.append(("pydantic model", DistModel(msa=MSA, substitution_model="PDiff")))


@pytest.mark.parametrize("function", [distance_matrix, average_distance])
@pytest.mark.parametrize("config", [case[1] for case in EQUIVALENT], ids=[case[0] for case in EQUIVALENT])
def test_shapes_read_like_the_dict(function, config):
    expected = outcome(function, DIST)
    assert expected[0] == "result"
    assert outcome(function, config) == expected


def test_read_texts_reach_the_result_unchanged():
    names = ["a\0b", "é漢字", "x'\"\\"]
    config = dist(msa=[{"identifier": name, "sequence": "ACGT"} for name in names])
    assert distance_matrix(config)["names"] == names


def test_kavo_positional_form_and_defaults():
    events = []
    result = kavo([MSA, 2, "PDiff", None, None, True], events.append)
    assert list(result) == ["newick", "distance_matrix"]
    started = [event for event in events if event["type"] == "BootstrapStarted"]
    assert started == [{"type": "BootstrapStarted", "total": 2}]
    assert kavo([MSA, 0, "PDiff", None, None, False, True, None, None, b"tenth"]).keys() == {"newick", "average_distance"}


@pytest.mark.parametrize("function", [kavo, distance_matrix])
def test_empty_msa_reads_and_reaches_the_library(function):
    config = kavo_config(msa=[]) if function is kavo else dist(msa=[])
    assert outcome(function, config) == ("ValueError", "[EmptyMsa] Input MSA is empty")


VALUES = [
    ("integer as real", dist(p_invar=2),
     "[InvalidPInvar] Proportion of invariant sites must be a finite number in [0, 1), got 2"),
    ("largest real", dist(p_invar=sys.float_info.max),
     "[InvalidPInvar] Proportion of invariant sites must be a finite number in [0, 1), got 17976931348623157"
     + "0" * 292),
    ("NaN kept", dist(gamma_shape=math.nan), "[InvalidGammaShape] Gamma shape parameter must be a finite positive number, got NaN"),
    ("sign of zero kept", dist(gamma_shape=-0.0), "[InvalidGammaShape] Gamma shape parameter must be a finite positive number, got -0"),
    ("alphabet and model", dist(alphabet="Protein", substitution_model="JukesCantor"),
     "[IncompatibleModel] Substitution model JukesCantor is incompatible with Protein alphabet"),
    ("enum names from dict keys", dist(alphabet={"DNA": 1}, substitution_model={"KimuraProtein": 2}),
     "[IncompatibleModel] Substitution model KimuraProtein is incompatible with DNA alphabet"),
]


@pytest.mark.parametrize("config, message", [case[1:] for case in VALUES], ids=[case[0] for case in VALUES])
def test_read_values_reach_the_library(config, message):
    assert outcome(distance_matrix, config) == ("ValueError", message)


def test_zero_threads_and_largest_size_are_read():
    assert outcome(distance_matrix, dist(num_threads=0))[0] == "result"
    largest = kavo_config(msa=[], n_bootstrap_samples=2**63 - 1, num_threads=2**63 - 1)
    assert outcome(kavo, largest) == ("ValueError", "[EmptyMsa] Input MSA is empty")


def test_values_up_to_the_limit_are_read():
    assert outcome(distance_matrix, dist(extra=nested_lists(127)))[0] == "result"
    # The same value, met again where its innermost list is the 128th open.
    assert outcome(distance_matrix, dist(extra=shared_reaching(128)))[0] == "result"


# --- reading only reads -------------------------------------------------------------

def reachable(value, seen=None):
    """Every list, tuple and dict reachable from value, and their items."""
    seen = {} if seen is None else seen
    if id(value) in seen:
        return seen
    seen[id(value)] = value
    if isinstance(value, dict):
        for key, item in value.items():
            reachable(key, seen)
            reachable(item, seen)
    elif isinstance(value, (list, tuple)):
        for item in value:
            reachable(item, seen)
    elif isinstance(value, (Plain, DistData)):
        reachable(vars(value), seen)
    return seen


def shared_by_the_interpreter(item):
    """Objects whose counts move with anything else that runs: None, the booleans, small
    ints, the empty tuple, the empty and one-character str and bytes, and identifier
    texts, which the interpreter's attribute cache holds while they name attributes."""
    if item is None or type(item) is bool:
        return True
    if type(item) is int:
        return -5 <= item <= 256
    if type(item) is str:
        return len(item) <= 1 or item.isidentifier()
    if type(item) is bytes:
        return len(item) <= 1
    return type(item) is tuple and not item


def refcounts(value):
    return {key: sys.getrefcount(item) for key, item in reachable(value).items()
            if not shared_by_the_interpreter(item)}


def snapshot(value):
    return repr(value) + (repr(vars(value)) if isinstance(value, Plain) else "")


UNCHANGED = [
    ("dist success", distance_matrix, dist(extra={"key one": [1000, 2.5, "x y"]})),
    ("average success", average_distance, [MSA, {"PDiff": ["v"]}]),
    ("kavo success", kavo, kavo_config(n_bootstrap_samples=2, return_distance_matrix=True)),
    ("dataclass", distance_matrix, DistData(MSA, "PDiff")),
    ("plain object", average_distance, Plain(msa=MSA, substitution_model="PDiff")),
    ("missing field", kavo, {"msa": MSA, "extra": [None]}),
    ("unsupported deep", distance_matrix, dist(extra=[{"k": (b"",)}])),
    ("overflow", kavo, kavo_config(n_bootstrap_samples=2**70)),
    ("self-containing", distance_matrix, dist(extra=self_containing_list())),
    ("exception from Python code", distance_matrix, dist(extra=RaisingGetattr())),
]


@pytest.mark.parametrize("function, config", [case[1:] for case in UNCHANGED], ids=[case[0] for case in UNCHANGED])
def test_config_unchanged_and_no_reference_kept(function, config):
    text = snapshot(config)
    outcome(function, config)  # the first call may fill caches (imports, interned texts)
    gc.collect()
    before = refcounts(config)
    for _ in range(3):
        outcome(function, config)
    gc.collect()
    assert refcounts(config) == before
    assert snapshot(config) == text


# --- any object: a result or a ValueError, never a crash, hang or leak ---------------

FIELDS = ["msa", "substitution_model", "alphabet", "num_threads", "gamma_shape", "p_invar",
          "identifier", "sequence", "SequenceObject", "DistConfig", "return_distance_matrix"]
OBJECTS = [RaisingGetattr(), GetattrRaises(KeyError), DictIsList(), SlotsIterationRaises(),
           DictRaises(LookupError, "x"), DictRaises(BadStrError), object(), Plain, Nameless(),
           DictIsNameless()]
scalars = st.one_of(
    # Integers stay small or overflow: a valid alignment with a huge num_threads would
    # start tens of thousands of threads.
    st.none(), st.booleans(), st.integers(min_value=-10, max_value=10),
    st.sampled_from([2**63, 2**64, -(2**63) - 1, 10**30]),
    st.floats(allow_nan=True, allow_infinity=True), st.text(max_size=6),
    st.tuples(st.text(max_size=3), st.integers(0xD800, 0xDFFF).map(chr)).map("".join),
    st.sampled_from(["PDiff", "DNA", "Protein", "Poisson", "ACGT", "A-", ""]),
    st.binary(max_size=3), st.frozensets(st.integers(), max_size=2), st.sets(st.integers(), max_size=2),
    st.sampled_from(OBJECTS))
keys = st.one_of(st.sampled_from(FIELDS), scalars.filter(lambda value: value.__hash__ is not None))
values = st.recursive(
    scalars,
    lambda children: st.one_of(
        st.lists(children, max_size=4), st.lists(children, max_size=4).map(tuple),
        st.dictionaries(keys, children, max_size=4)),
    max_leaves=20)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(config=st.one_of(values, st.dictionaries(st.sampled_from(FIELDS), values, max_size=6)),
       function=st.sampled_from([distance_matrix, average_distance]))
def test_fuzz_any_object_reads_or_raises_value_error(config, function):
    gc.collect()
    before = refcounts(config)
    for _ in range(2):
        try:
            function(config)
        except ValueError:
            pass
    gc.collect()
    assert refcounts(config) == before


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(fields=st.dictionaries(st.sampled_from([f for f in FIELDS if f != "DistConfig"]), values, max_size=6),
       n_bootstrap_samples=values)
def test_fuzz_kavo_config(fields, n_bootstrap_samples):
    # The count stays small (or overflows), so a valid alignment ends soon.
    config = {**fields, "n_bootstrap_samples": n_bootstrap_samples}
    gc.collect()
    before = refcounts(config)
    try:
        kavo(config)
    except ValueError:
        pass
    gc.collect()
    assert refcounts(config) == before
