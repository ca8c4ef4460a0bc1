"""Event dicts delivered to on_event, and what happens when on_event misbehaves."""

import subprocess
import sys
import textwrap
import weakref

import pytest

import _kavo_py
from conftest import kavo_config, msa_of

EVENT_KEYS = {
    "MsaValidated": ["type", "n_sequences", "n_sites"],
    "AlphabetDetected": ["type", "alphabet"],
    "ComputingDistances": ["type"],
    "RunningKavo": ["type"],
    "BootstrapStarted": ["type", "total"],
    "BootstrapProgress": ["type", "completed", "total"],
    "AnnotatingBootstrap": ["type"],
    "Log": ["type", "level", "message"],
}


def collect(config):
    events = []
    _kavo_py.kavo(config, events.append)
    return events


def test_events_without_bootstrap(small_msa):
    events = collect(kavo_config(small_msa))
    assert events == [
        {"type": "MsaValidated", "n_sequences": 5, "n_sites": 10},
        {"type": "AlphabetDetected", "alphabet": "DNA"},
        {"type": "ComputingDistances"},
        {"type": "RunningKavo"},
    ]
    for event in events:
        assert list(event) == EVENT_KEYS[event["type"]]


def test_events_with_bootstrap(small_msa):
    events = collect(kavo_config(small_msa, n_bootstrap_samples=3))
    assert [e["type"] for e in events] == [
        "MsaValidated",
        "AlphabetDetected",
        "BootstrapStarted",
        "BootstrapProgress",
        "BootstrapProgress",
        "BootstrapProgress",
        "ComputingDistances",
        "RunningKavo",
        "AnnotatingBootstrap",
    ]
    assert events[2] == {"type": "BootstrapStarted", "total": 3}
    progress = [e for e in events if e["type"] == "BootstrapProgress"]
    assert progress == [{"type": "BootstrapProgress", "completed": k, "total": 3} for k in (1, 2, 3)]
    for event in events:
        assert list(event) == EVENT_KEYS[event["type"]]


def test_log_events_are_warnings_in_field_order():
    msa = msa_of("ACGT", "----", "ACGA")
    events = collect(kavo_config(msa, gamma_shape=1.0))
    logs = [e for e in events if e["type"] == "Log"]
    assert [e["type"] for e in events][:4] == ["MsaValidated", "Log", "AlphabetDetected", "Log"]
    assert logs == [
        {
            "type": "Log",
            "level": "Warning",
            "message": "Sequence 's1' contains only gaps; its pairwise distances will be 0.0",
        },
        {
            "type": "Log",
            "level": "Warning",
            "message": "Rate-variation parameters (gamma shape / invariant sites) have no effect "
            "on the PDiff model and are ignored.",
        },
    ]
    for event in logs:
        assert list(event) == EVENT_KEYS["Log"]


def test_protein_alphabet_event():
    events = collect(kavo_config(msa_of("MKVLE", "MKILE", "MRVLQ"), model="Poisson"))
    assert events[1] == {"type": "AlphabetDetected", "alphabet": "Protein"}


@pytest.mark.parametrize("returned", [None, False, 0, "ignored", object()])
def test_return_value_of_on_event_is_ignored(small_msa, returned):
    result = _kavo_py.kavo(kavo_config(small_msa), lambda event: returned)
    assert result["newick"].endswith(";")


def test_what_on_event_returns_is_dropped_before_the_next_event(small_msa):
    # Kept until the call ended, the returned objects grew with the events.
    returned = []
    alive_at_each_event = []

    class Returned:
        pass

    def on_event(event):
        alive_at_each_event.append(sum(ref() is not None for ref in returned))
        value = Returned()
        returned.append(weakref.ref(value))
        return value

    _kavo_py.kavo(kavo_config(small_msa, n_bootstrap_samples=3), on_event)
    assert alive_at_each_event == [0] * 9


# The finaliser of what on_event returns calls the module, whose call entry then drops
# what it deferred while the sink is still dropping that object: it must not be found
# there a second time.
FINALISER_CALLS_THE_MODULE = textwrap.dedent(
    """
    import _kavo_py
    msa = [{"identifier": f"s{i}", "sequence": s}
           for i, s in enumerate(["ACGTACGTAC", "ACGTTCGTAC", "AGGTACCTAC", "TCGTACGAAA"])]
    names = []
    class CallsBack:
        def __del__(self):
            names.append(_kavo_py.distance_matrix({"msa": msa, "substitution_model": "PDiff"})["names"])
    _kavo_py.kavo({"msa": msa, "n_bootstrap_samples": 3, "substitution_model": "PDiff"},
                  lambda event: CallsBack())
    print(len(names), names[0])
    """
)


def test_finaliser_of_what_on_event_returns_may_call_the_module():
    result = subprocess.run([sys.executable, "-c", FINALISER_CALLS_THE_MODULE],
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == "9 ['s0', 's1', 's2', 's3']\n"


def test_each_event_dict_is_fresh(small_msa):
    events = []

    def keep_and_spoil(event):
        events.append(event)
        event.clear()

    _kavo_py.kavo(kavo_config(small_msa, n_bootstrap_samples=2), keep_and_spoil)
    assert len({id(e) for e in events}) == len(events) == 8


def test_raising_on_event_gets_every_event_and_the_result(small_msa, capsys):
    seen = []

    def failing(event):
        seen.append(event["type"])
        raise ValueError("callback failed on " + event["type"])

    expected = _kavo_py.kavo(kavo_config(small_msa, n_bootstrap_samples=2))
    result = _kavo_py.kavo(kavo_config(small_msa, n_bootstrap_samples=2), failing)
    assert len(seen) == 8
    assert result.keys() == expected.keys()
    stderr = capsys.readouterr().err
    assert stderr.count("Traceback (most recent call last):") == 8
    for name in seen:
        assert f"ValueError: callback failed on {name}" in stderr


def test_non_callable_on_event_still_gives_the_result(small_msa, capsys):
    result = _kavo_py.kavo(kavo_config(small_msa), 42)
    assert result["newick"].endswith(";")
    assert capsys.readouterr().err.count("TypeError: 'int' object is not callable") == 4


SYSTEM_EXIT_SCRIPT = textwrap.dedent(
    """
    import threading, _kavo_py
    config = {"msa": [{"identifier": "a", "sequence": "ACGTACGT"},
                      {"identifier": "b", "sequence": "ACGAACGA"},
                      {"identifier": "c", "sequence": "TCGATCGA"}],
              "n_bootstrap_samples": 200, "substitution_model": "PDiff"}
    def leave_at(stage, seen):
        def on_event(event):
            seen.append(event["type"])
            if event["type"] == stage:
                raise SystemExit(3)
        return on_event
    def caught(stage):
        seen = []
        try:
            _kavo_py.kavo(config, leave_at(stage, seen))
        except SystemExit as error:
            return [error.code, seen[-1], seen.count(stage)]
    print("main", caught("MsaValidated"), caught("BootstrapProgress"), caught("RunningKavo"))
    outcome = []
    thread = threading.Thread(target=lambda: outcome.append(caught("BootstrapProgress")))
    thread.start()
    thread.join()
    print("thread", outcome[0])
    try:
        _kavo_py.kavo(config, leave_at("BootstrapProgress", []))
    finally:
        print("finally ran")
    print("still running")
    """
)


def test_system_exit_from_on_event_stops_the_run_and_is_raised_from_the_call():
    # On every thread the run stops at the event that raised it (no further event) and
    # the call raises it; uncaught, it ends the process with its code once the
    # caller's finally has run.
    result = subprocess.run([sys.executable, "-c", SYSTEM_EXIT_SCRIPT], capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 3, result.stderr
    assert result.stdout.splitlines() == [
        "main [3, 'MsaValidated', 1] [3, 'BootstrapProgress', 1] [3, 'RunningKavo', 1]",
        "thread [3, 'BootstrapProgress', 1]",
        "finally ran",
    ]
    assert result.stderr == ""


def test_on_event_may_call_kavo_again(small_msa):
    inner_results = []

    def nested(event):
        if event["type"] == "RunningKavo":
            inner_results.append(_kavo_py.kavo(kavo_config(small_msa))["newick"])

    outer = _kavo_py.kavo(kavo_config(small_msa), nested)
    assert inner_results == [outer["newick"]]
