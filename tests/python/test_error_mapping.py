"""Library errors as Python exceptions: type and whole message per error variant."""

import json
import re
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


@pytest.mark.no_asan(
    reason="an address-space cap cannot work beside the sanitizer's shadow-memory reservations"
)
@pytest.mark.parametrize("function", ["distance_matrix", "average_distance"])
def test_thread_start_failure_is_a_runtime_error(function):
    script = THREAD_FAILURE_SCRIPT.replace("{function}", function)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    args = eval(result.stdout)
    assert len(args) == 1
    assert args[0].startswith("[AlgorithmFailure] Kavo algorithm failure: ")


# A job under `ulimit -v` a little above its size asks for far more threads than fit.
# Every call ends with the pool's error, or with the internal error of an allocation
# the machine refused, and never takes the interpreter down; once the limit is lifted
# the same calls work and give what they gave before.
LIMITED_RUNS_SCRIPT = textwrap.dedent(
    """
    import json, resource, _kavo_py
    msa = [{"identifier": f"s{i}", "sequence": "ACGTTGCAAC"[i:] + "ACGTTGCAAC"[:i]}
           for i in range(5)]
    dist = {"msa": msa, "substitution_model": "PDiff", "num_threads": 65535}
    tree = dict(dist, n_bootstrap_samples=0)
    calls = [("distance_matrix", dist), ("average_distance", dist), ("kavo", tree),
             ("kavo", dict(tree, n_bootstrap_samples=2))]

    def run_all(num_threads):
        return [getattr(_kavo_py, f)(dict(c, num_threads=num_threads)) for f, c in calls[:3]]

    before = run_all(4)
    with open("/proc/self/statm") as statm:
        size = int(statm.read().split()[0]) * resource.getpagesize()
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (size + (512 << 20), hard))
    outcomes = []
    for function, config in calls:
        try:
            getattr(_kavo_py, function)(config)
            outcomes.append(["returned", ""])
        except BaseException as error:
            outcomes.append([type(error).__name__, str(error)])
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    bootstrapped = _kavo_py.kavo(dict(calls[3][1], num_threads=4))["newick"]
    print(json.dumps({"outcomes": outcomes, "same": run_all(4) == before == run_all(None),
                      "bootstrapped": bootstrapped}))
    """
)


@pytest.mark.no_asan(
    reason="an address-space cap cannot work beside the sanitizer's shadow-memory reservations"
)
def test_address_space_limit_never_aborts():
    pool_error = re.compile(r"\[AlgorithmFailure\] Kavo algorithm failure: .+ \(os error \d+\)")
    for _ in range(20):
        result = subprocess.run(
            [sys.executable, "-c", LIMITED_RUNS_SCRIPT], capture_output=True, text=True, timeout=120
        )
        assert result.returncode == 0, result.stderr
        report = json.loads(result.stdout)
        for kind, text in report["outcomes"]:
            if kind == "RuntimeError":
                assert pool_error.fullmatch(text), text
            elif kind == "InternalError":
                assert f"kavo_py: internal error: {text}\n" in result.stderr
            else:
                assert kind == "returned", (kind, text)
        if any(kind == "InternalError" for kind, _ in report["outcomes"]):
            assert "kavo_py: the machine ran out of memory" in result.stderr
        assert "bug" not in result.stderr
        assert report["same"] and report["bootstrapped"].endswith(";")


# Room for the distances but not for the result's Python objects: the floats and rows
# of 4,000 sequences need about 320 MiB, the library's side of the call 130 MiB.
RESULT_OUT_OF_MEMORY_SCRIPT = textwrap.dedent(
    """
    import json, resource, _kavo_py
    config = {"msa": [{"identifier": f"s{i}", "sequence": "ACGT"[i % 4]} for i in range(4000)],
              "substitution_model": "PDiff", "num_threads": 1}
    with open("/proc/self/statm") as statm:
        size = int(statm.read().split()[0]) * resource.getpagesize()
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (size + (200 << 20), hard))
    try:
        _kavo_py.{function}(config)
        outcome = ["returned", ""]
    except BaseException as error:
        outcome = [type(error).__name__, str(error)]
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    again = _kavo_py.{function}(config)
    print(json.dumps({"outcome": outcome, "again": len(again["matrix"])}))
    """
)


@pytest.mark.no_asan(
    reason="an address-space cap cannot work beside the sanitizer's shadow-memory reservations"
)
@pytest.mark.parametrize("function", ["distance_matrix", "kavo"])
def test_result_that_does_not_fit_is_out_of_memory(function):
    script = RESULT_OUT_OF_MEMORY_SCRIPT.replace("{function}", function)
    if function == "kavo":
        script = script.replace('"num_threads": 1}', '"num_threads": 1, "n_bootstrap_samples": 0, '
                                '"return_distance_matrix": True}')
        script = script.replace('len(again["matrix"])', 'len(again["distance_matrix"]["matrix"])')
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    kind, text = report["outcome"]
    assert kind == "InternalError"
    assert text.startswith("could not create a ") and text.endswith(" for the result")
    assert result.stderr == (
        f"kavo_py: internal error: {text}\n"
        "kavo_py: the machine ran out of memory; the call ends with kavo's internal error "
        "(a type named InternalError)\n"
    )
    assert report["again"] == 4000
