"""Library errors as Python exceptions: type and whole message per error variant."""

import subprocess
import sys
import textwrap

import pytest

import _kavo_py
from conftest import dist_config, kavo_config, msa_of

CASES = [
    ("EmptyMsa", [], {}, ValueError, "[EmptyMsa] Input MSA is empty"),
    (
        "EmptySequence",
        msa_of("", "ACGT"),
        {},
        ValueError,
        "[EmptySequence] Sequences must not be empty",
    ),
    (
        "SequenceLengthMismatch",
        msa_of("ACGT", "ACG"),
        {},
        ValueError,
        "[SequenceLengthMismatch] All sequences must have the same length. Expected 4, got 3 for 's1'",
    ),
    (
        "DuplicateIdentifier",
        [{"identifier": "x", "sequence": "ACGT"}, {"identifier": "x", "sequence": "ACGA"}],
        {},
        ValueError,
        "[DuplicateIdentifier] Duplicate sequence identifier: 'x'",
    ),
    (
        "IncompatibleModel",
        msa_of("ACGT", "ACGA"),
        {"substitution_model": "KimuraProtein"},
        ValueError,
        "[IncompatibleModel] Substitution model KimuraProtein is incompatible with DNA alphabet",
    ),
    (
        "InvalidGammaShape",
        msa_of("ACGT", "ACGA"),
        {"gamma_shape": 0},
        ValueError,
        "[InvalidGammaShape] Gamma shape parameter must be a finite positive number, got 0",
    ),
    (
        "InvalidPInvar",
        msa_of("ACGT", "ACGA"),
        {"p_invar": 1.0},
        ValueError,
        "[InvalidPInvar] Proportion of invariant sites must be a finite number in [0, 1), got 1",
    ),
]


@pytest.mark.parametrize("function", ["kavo", "distance_matrix", "average_distance"])
@pytest.mark.parametrize("variant, msa, fields, exception, message", CASES, ids=[c[0] for c in CASES])
def test_mapping(function, variant, msa, fields, exception, message):
    if function == "kavo":
        config = kavo_config(msa, **fields)
    else:
        config = dist_config(msa, **fields)
    with pytest.raises(Exception) as raised:
        getattr(_kavo_py, function)(config)
    error = raised.value
    assert type(error) is exception
    assert error.args == (message,)
    assert vars(error) == {}
    assert error.__cause__ is None and error.__context__ is None


# Starting the pool's threads fails when the address space leaves no room for their
# stacks: the run ends with AlgorithmFailure, raised as RuntimeError.
THREAD_FAILURE_SCRIPT = textwrap.dedent(
    """
    import resource, _kavo_py
    config = {"msa": [{"identifier": "a", "sequence": "ACGT"},
                      {"identifier": "b", "sequence": "ACGA"},
                      {"identifier": "c", "sequence": "ACTA"}],
              "substitution_model": "PDiff", "num_threads": 64}
    with open("/proc/self/statm") as statm:
        pages = int(statm.read().split()[0])
    size = pages * resource.getpagesize() + (16 << 20)
    resource.setrlimit(resource.RLIMIT_AS, (size, resource.getrlimit(resource.RLIMIT_AS)[1]))
    try:
        _kavo_py.{function}(config)
        print("no error")
    except RuntimeError as error:
        print(repr(error.args))
    """
)


@pytest.mark.no_asan
@pytest.mark.parametrize("function", ["distance_matrix", "average_distance"])
def test_thread_start_failure_is_a_runtime_error(function):
    script = THREAD_FAILURE_SCRIPT.replace("{function}", function)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    args = eval(result.stdout)
    assert len(args) == 1
    assert args[0].startswith("[AlgorithmFailure] Kavo algorithm failure: ")
