"""The module object, its three functions, their signatures and argument errors."""

import importlib
import inspect
import os
import subprocess
import sys
import textwrap

import pytest

import _kavo_py

FUNCTIONS = ["kavo", "distance_matrix", "average_distance"]


def test_module_contents():
    assert _kavo_py.__all__ == FUNCTIONS
    assert type(_kavo_py.__all__) is list
    assert _kavo_py.__doc__ == ""
    public = sorted(name for name in dir(_kavo_py) if not name.startswith("__"))
    assert public == sorted(FUNCTIONS)
    for name in FUNCTIONS:
        function = getattr(_kavo_py, name)
        assert inspect.isbuiltin(function)
        assert function.__name__ == name
        assert function.__module__ == "_kavo_py"
        assert function.__self__ is _kavo_py


def test_reimport_after_removal_gives_the_same_object():
    _kavo_py.extra_attribute = 42
    try:
        del sys.modules["_kavo_py"]
        again = importlib.import_module("_kavo_py")
        assert again is _kavo_py
        assert again.extra_attribute == 42
    finally:
        sys.modules["_kavo_py"] = _kavo_py
        del _kavo_py.extra_attribute


@pytest.mark.parametrize(
    "name, parameters",
    [
        ("kavo", [("py_config", inspect.Parameter.empty), ("on_event", None)]),
        ("distance_matrix", [("py_config", inspect.Parameter.empty)]),
        ("average_distance", [("py_config", inspect.Parameter.empty)]),
    ],
)
def test_signature(name, parameters):
    signature = inspect.signature(getattr(_kavo_py, name))
    assert [(p.name, p.default) for p in signature.parameters.values()] == parameters
    assert all(
        p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in signature.parameters.values()
    )


@pytest.mark.parametrize(
    "name, text_signature, summary",
    [
        ("kavo", "(py_config, on_event=None)", "Run Neighbor-Joining and return a result dict."),
        (
            "distance_matrix",
            "(py_config)",
            'Compute pairwise distances and return a dict `{"names": [...], "matrix": [[...]]}`.',
        ),
        (
            "average_distance",
            "(py_config)",
            "Compute the mean pairwise distance and return it as a float.",
        ),
    ],
)
def test_docstrings(name, text_signature, summary):
    function = getattr(_kavo_py, name)
    assert function.__text_signature__ == text_signature
    lines = function.__doc__.splitlines()
    assert lines[0] == summary
    assert lines[1] == ""
    assert "http" not in function.__doc__


def test_distance_docstrings_end_alike():
    for name in ("distance_matrix", "average_distance"):
        doc = getattr(_kavo_py, name).__doc__
        assert doc.endswith("Raises `ValueError` if the config is malformed or the model is incompatible.")
        assert '"substitution_model": "PDiff"' in doc


class Untouchable:
    """A configuration that records every attempt to read it."""

    reads = 0

    def __getattribute__(self, name):
        type(self).reads += 1
        return object.__getattribute__(self, name)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: _kavo_py.kavo(), "kavo() missing 1 required positional argument: 'py_config'"),
        (
            lambda c: _kavo_py.distance_matrix(),
            "distance_matrix() missing 1 required positional argument: 'py_config'",
        ),
        (
            lambda c: _kavo_py.kavo(on_event=print),
            "kavo() missing 1 required positional argument: 'py_config'",
        ),
        (
            lambda c: _kavo_py.kavo(c, None, None),
            "kavo() takes from 1 to 2 positional arguments but 3 were given",
        ),
        (
            lambda c: _kavo_py.average_distance(c, None),
            "average_distance() takes 1 positional arguments but 2 were given",
        ),
        (
            lambda c: _kavo_py.distance_matrix(c, c, c, config=1),
            "distance_matrix() takes 1 positional arguments but 3 were given",
        ),
        (
            lambda c: _kavo_py.average_distance(config=c),
            "average_distance() got an unexpected keyword argument 'config'",
        ),
        (
            lambda c: _kavo_py.distance_matrix(config=c),
            "distance_matrix() got an unexpected keyword argument 'config'",
        ),
        (
            lambda c: _kavo_py.distance_matrix(Py_Config=c),
            "distance_matrix() got an unexpected keyword argument 'Py_Config'",
        ),
        (
            lambda c: _kavo_py.kavo(c, on_events=None),
            "kavo() got an unexpected keyword argument 'on_events'",
        ),
        (
            lambda c: _kavo_py.kavo(**{"py_config": c, "\u00e9t\u00e9": 1}),
            "kavo() got an unexpected keyword argument '\u00e9t\u00e9'",
        ),
        (
            lambda c: _kavo_py.kavo(**{"py_config": c, "bad\udcff": 1}),
            "kavo() got an unexpected keyword argument 'bad\udcff'",
        ),
        (
            lambda c: _kavo_py.distance_matrix(c, py_config=c),
            "distance_matrix() got multiple values for argument 'py_config'",
        ),
        (
            lambda c: _kavo_py.kavo(c, print, on_event=print),
            "kavo() got multiple values for argument 'on_event'",
        ),
        (
            lambda c: _kavo_py.kavo(c, unknown=1, py_config=c),
            "kavo() got an unexpected keyword argument 'unknown'",
        ),
        (
            lambda c: _kavo_py.kavo(c, py_config=c, unknown=1),
            "kavo() got multiple values for argument 'py_config'",
        ),
    ],
)
def test_argument_errors(call, message):
    config = Untouchable()
    Untouchable.reads = 0
    with pytest.raises(TypeError) as raised:
        call(config)
    assert str(raised.value) == message
    assert raised.value.args == (message,)
    assert Untouchable.reads == 0, "the configuration was read before the arguments matched"


@pytest.mark.parametrize(
    "call",
    [
        lambda c: _kavo_py.kavo(c),
        lambda c: _kavo_py.kavo(c, print),
        lambda c: _kavo_py.kavo(c, None),
        lambda c: _kavo_py.kavo(py_config=c, on_event=print),
        lambda c: _kavo_py.kavo(on_event=None, py_config=c),
        lambda c: _kavo_py.distance_matrix(py_config=c),
        lambda c: _kavo_py.average_distance(c),
    ],
)
def test_fitting_calls_reach_the_body(call):
    # bytes is no configuration shape, so reaching the body shows as the reader's error.
    with pytest.raises(ValueError):
        call(b"not a configuration")


# Defines run_in_subinterpreter(code): runs code in a new subinterpreter of the kind
# that shares the main interpreter's lock and admits modules like this one (3.12 made
# isolated ones the default, 3.13 moved the module), and destroys it again.
LEGACY_SUBINTERPRETER = textwrap.dedent(
    """
    def run_in_subinterpreter(code):
        if sys.version_info >= (3, 13):
            import _interpreters as interpreters
            interpreter = interpreters.create("legacy")
            failure = interpreters.exec(interpreter, code)
            assert failure is None, failure
        else:
            import _xxsubinterpreters as interpreters
            legacy = {"isolated": False} if sys.version_info >= (3, 12) else {}
            interpreter = interpreters.create(**legacy)
            interpreters.run_string(interpreter, code)
        interpreters.destroy(interpreter)
    """
)

# Code for a subinterpreter: writes how its import of the module ended to a file.
IMPORT_REPORT = textwrap.dedent(
    """
    report = tempfile.NamedTemporaryFile("r", delete=False)
    import_code = (
        "try:\\n"
        "    import _kavo_py\\n"
        "    outcome = 'imported'\\n"
        "except ImportError as error:\\n"
        "    outcome = 'ImportError: ' + str(error)\\n"
        f"open({report.name!r}, 'w').write(outcome)\\n"
    )
    """
)

PAIR = (
    "{'msa': [{'identifier': 'a', 'sequence': 'AC'}, {'identifier': 'b', 'sequence': 'AG'}],"
    " 'substitution_model': 'PDiff'}"
)


def run_script(body):
    script = "import sys, tempfile\n" + LEGACY_SUBINTERPRETER + IMPORT_REPORT + textwrap.dedent(body)
    result = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=os.environ
    )
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


def assert_refusal(outcome):
    assert outcome.startswith("ImportError: ")
    assert "more than one interpreter" in outcome
    assert "http" not in outcome


def test_second_interpreter_is_refused_while_the_first_keeps_working():
    outcome, mean, same = run_script(
        f"""
        import _kavo_py
        run_in_subinterpreter(import_code)
        print(open(report.name).read())
        print(_kavo_py.average_distance({PAIR}))
        del sys.modules["_kavo_py"]
        import _kavo_py as again
        print(again is _kavo_py)
        """
    )
    assert_refusal(outcome)
    assert float(mean) == 0.5
    assert same == "True"


def test_a_subinterpreter_that_imports_first_owns_the_module():
    # On 3.13 the interpreter runs the module's initialiser in the main interpreter
    # first, which made the module refuse the subinterpreter that imported it. With
    # on_event, kavo in a subinterpreter waited for ever for the lock it held (3.10,
    # 3.11).
    events, mean, outcome = run_script(
        f"""
        run_in_subinterpreter(
            "import _kavo_py\\n"
            "seen = []\\n"
            "_kavo_py.kavo(dict({PAIR}, n_bootstrap_samples=2), lambda e: seen.append(e['type']))\\n"
            "print(seen)\\n"
            "print(_kavo_py.average_distance({PAIR}))\\n"
        )
        try:
            import _kavo_py
            print("imported")
        except ImportError as error:
            print("ImportError: " + str(error))
        """
    )
    assert events == str(
        ["MsaValidated", "AlphabetDetected", "BootstrapStarted", "BootstrapProgress",
         "BootstrapProgress", "ComputingDistances", "RunningKavo", "AnnotatingBootstrap"]
    )
    assert float(mean) == 0.5
    assert_refusal(outcome)


# An embedding program that finalizes the interpreter and initialises it again, three
# times, importing the module and calling it in each life.
EMBEDDING_PROGRAM = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static const char script[] =
    "import sys, _kavo_py as K\n"
    "msa = [{'identifier': 'a', 'sequence': 'ACGT'}, {'identifier': 'b', 'sequence': 'ACGA'},\n"
    "       {'identifier': 'c', 'sequence': 'TCGA'}]\n"
    "config = {'msa': msa, 'substitution_model': 'PDiff'}\n"
    "events = []\n"
    "newick = K.kavo(dict(config, n_bootstrap_samples=2), events.append)['newick']\n"
    "references = sys.getrefcount(config)\n"
    "mean = K.average_distance(config)\n"
    "class Nameless(type):\n"
    "    def __getattribute__(cls, name):\n"
    "        if name == '__qualname__': raise LookupError(name)\n"
    "        return super().__getattribute__(name)\n"
    "class Unnamed(Exception, metaclass=Nameless): pass\n"
    "class Config:\n"
    "    @property\n"
    "    def __dict__(self): raise Unnamed()\n"
    "try:\n"
    "    K.distance_matrix(Config())\n"
    "except BaseException as error:\n"
    "    internal = type(error)\n"
    "print(newick, len(events), round(mean, 6), sys.getrefcount(config) - references,\n"
    "      internal.__module__, internal.__name__, internal.__bases__ == (BaseException,), flush=True)\n";

int main(void) {
  for (int life = 0; life < 3; ++life) {
    Py_Initialize();
    if (PyRun_SimpleString(script) != 0) return 10 + life;
    if (Py_FinalizeEx() < 0) return 20 + life;
  }
  return 0;
}
"""


def embedding_build_command(source, program):
    """The compiler command that builds an embedding program against this interpreter,
    or None when there is no C compiler."""
    import shutil
    import sysconfig

    compiler = shutil.which(os.environ.get("CC", "cc"))
    if compiler is None:
        return None
    config = sysconfig.get_config_vars()
    library_dir = config["LIBDIR"]
    return [compiler, source, "-o", program, "-I" + sysconfig.get_paths()["include"],
            "-L" + library_dir, "-L" + config["LIBPL"], f"-Wl,-rpath,{library_dir}",
            f"-lpython{config['VERSION']}{config.get('ABIFLAGS', '')}",
            *config["LIBS"].split(), *config["SYSLIBS"].split(), *config["LINKFORSHARED"].split()]


def test_module_works_again_after_the_interpreter_is_initialised_again(tmp_path):
    source = tmp_path / "embed.c"
    source.write_text(EMBEDDING_PROGRAM)
    program = tmp_path / "embed"
    command = embedding_build_command(str(source), str(program))
    if command is None:
        pytest.skip("no C compiler to build the embedding program with")
    # The compiler runs without the sanitizer runtime that a sanitized run preloads.
    build_env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    built = subprocess.run(command, capture_output=True, text=True, timeout=120, env=build_env)
    assert built.returncode == 0, built.stderr
    # Only the module on the path: pydantic would bring in _datetime, which CPython 3.12.1
    # itself cannot import again in a second life of the interpreter (a fault of its own).
    site = tmp_path / "site"
    site.mkdir()
    (site / os.path.basename(_kavo_py.__file__)).symlink_to(_kavo_py.__file__)
    env = dict(os.environ, PYTHONHOME=sys.base_prefix, PYTHONPATH=str(site))
    result = subprocess.run([str(program)], capture_output=True, text=True, timeout=120, env=env)
    assert (result.returncode, result.stderr.count("kavo_py: internal error")) == (0, 3), result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 3 and len(set(lines)) == 1, result.stdout
    newick, n_events, mean, leaked, module, name, base = lines[0].split()
    assert newick.endswith(";") and n_events == "8" and float(mean) > 0
    assert (leaked, module, name, base) == ("0", "_kavo_py", "InternalError", "True")
