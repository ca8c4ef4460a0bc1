"""Stopping a run: Ctrl-C during each long stage, and any exception that ends Python code
(a BaseException that is no Exception: KeyboardInterrupt, SystemExit, GeneratorExit,
one's own) raised by on_event, end the call with that exception at once; no event
follows it, and the process stays whole."""

import asyncio
import os
import pathlib
import subprocess
import sys
import textwrap
import time

import pytest

import _kavo_py
from conftest import TIME_LIMIT_FACTOR, kavo_config, once_in_attempts, random_msa

# The benchmark's child and driver: bench/bench_interrupt.py.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
from bench_interrupt import interrupted, landed_in_stage  # noqa: E402


# Replicates that never end: only giving up the ones not yet started ends the stage.
ENDLESS = 2**62

# Sizes that make each stage last seconds or more on two threads, so that the signal
# lands inside it.
STAGES = [
    ("kavo", 300, 3000, 100000, "BootstrapStarted"),
    ("kavo", 300, 3000, 100000, "-"),
    ("kavo", 5, 20, ENDLESS, "BootstrapStarted"),
    ("kavo", 5, 20, ENDLESS, "-"),
    ("kavo", 3000, 20000, 0, "ComputingDistances"),
    ("distance_matrix", 3000, 20000, 0, "-"),
    ("average_distance", 3000, 20000, 0, "-"),
    ("kavo", 6000, 40, 0, "RunningKavo"),
]


@pytest.mark.no_asan(
    reason="the latency bound is for the release build: a tile or join of the sanitized"
    " debug build outlasts it"
)
@pytest.mark.parametrize("call, n, length, replicates, stage", STAGES)
def test_ctrl_c_stops_the_stage_it_lands_in(call, n, length, replicates, stage):
    def stopped_at_once():
        report, latency = interrupted(
            call, n, length, replicates, stage, threads=2, delay=0.3, timeout=60
        )
        # Nothing of a later stage was reached (progress aside, in the bootstrap).
        assert landed_in_stage(report, stage), report
        # The stage polls every 20 ms; work in flight is one tile, replicate or join (a
        # tiny one in the endless bootstrap, where all that is left is given up at once).
        assert 0 <= latency < (0.1 if replicates == ENDLESS else 0.5)

    once_in_attempts(stopped_at_once)


# A stage that never ends on its own, ended from on_event by an interrupt or by the
# module's internal error (which ends the call; its type is reached through a reader
# failure that has no display text, as in test_internal_error). The child reports the
# seconds from the raise to the return.
ENDLESS_FROM_ON_EVENT = textwrap.dedent(
    """
    import sys, time, _kavo_py
    sys.path.insert(0, sys.argv[3])
    from test_internal_error import RaisesNameless
    try:
        _kavo_py.distance_matrix(RaisesNameless())
    except BaseException as error:
        internal_error = type(error)
    raised = {"KeyboardInterrupt": KeyboardInterrupt, "InternalError": internal_error}[sys.argv[1]]
    config = {"msa": [{"identifier": f"s{i}", "sequence": "ACGTTGCA"[i:] + "ACGTTGCA"[:i]}
                      for i in range(5)],
              "substitution_model": "PDiff", "n_bootstrap_samples": 2**62,
              "num_threads": int(sys.argv[2])}
    raised_at = []
    def on_event(event):
        if event["type"] == "BootstrapProgress" and event["completed"] == 50:
            raised_at.append(time.monotonic())
            raise raised("enough")
    try:
        _kavo_py.kavo(config, on_event)
    except BaseException as error:
        print(type(error).__name__, time.monotonic() - raised_at[0])
    """
)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("raised", ["KeyboardInterrupt", "InternalError"])
def test_endless_bootstrap_ended_by_on_event_returns_at_once(raised, threads):
    def returned_at_once():
        result = subprocess.run(
            [sys.executable, "-c", ENDLESS_FROM_ON_EVENT, raised, str(threads),
             str(pathlib.Path(__file__).parent)],
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert result.returncode == 0, result.stderr
        name, seconds = result.stdout.split()
        assert name == raised
        assert float(seconds) < 0.1 * TIME_LIMIT_FACTOR

    once_in_attempts(returned_at_once)


def test_ctrl_c_reaches_the_benchmark_child_when_sigint_is_ignored():
    # A background job of a non-interactive shell starts with SIGINT ignored, and its
    # children inherit that; the benchmark's child sets Python's own handler first.
    bench = pathlib.Path(__file__).resolve().parents[2] / "bench"
    script = textwrap.dedent(
        f"""
        import sys
        sys.path.insert(0, {str(bench)!r})
        from bench_interrupt import interrupted, landed_in_stage
        report, latency = interrupted("kavo", 5, 20, {ENDLESS}, "BootstrapStarted", 2,
                                      delay=0.2, timeout=20)
        print(landed_in_stage(report, "BootstrapStarted"))
        """
    )
    result = subprocess.run(
        ["bash", "-c", 'trap "" INT; exec "$0" -c "$1"', sys.executable, script],
        capture_output=True,
        text=True,
        timeout=60,
        env=dict(os.environ),
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "True\n"


class Enough(KeyboardInterrupt):
    pass


class Stop(BaseException):
    pass


# Every BaseException that is no Exception ends Python code, and so the run.
ENDING = [
    ("KeyboardInterrupt", KeyboardInterrupt("enough")),
    ("KeyboardInterrupt subclass", Enough()),
    ("SystemExit", SystemExit(3)),
    ("GeneratorExit", GeneratorExit("gone")),
    ("CancelledError", asyncio.CancelledError()),
    ("own BaseException", Stop("mine")),
]


@pytest.mark.parametrize("raised", [case[1] for case in ENDING], ids=[case[0] for case in ENDING])
def test_exception_that_ends_python_code_from_on_event_stops_the_run(rng, raised):
    seen = []

    def on_event(event):
        seen.append(event["type"])
        if event["type"] == "BootstrapProgress":
            # A run that went on would end here rather than after all its replicates.
            raise raised if seen.count("BootstrapProgress") == 1 else KeyboardInterrupt("again")

    config = kavo_config(random_msa(rng, 40, 200), n_bootstrap_samples=100000, num_threads=2)
    start = time.monotonic()
    with pytest.raises(BaseException) as caught:
        _kavo_py.kavo(config, on_event)
    assert time.monotonic() - start < 30 * TIME_LIMIT_FACTOR
    assert caught.value is raised
    # The call's own frame is on the traceback beneath on_event's.
    assert caught.value.__traceback__.tb_next is not None
    assert seen == ["MsaValidated", "AlphabetDetected", "BootstrapStarted", "BootstrapProgress"]


@pytest.mark.parametrize(
    "stage, fields",
    [
        ("MsaValidated", {}),
        # The interrupt wins over the input error that the run would have met next.
        ("AlphabetDetected", {"gamma_shape": -1.0}),
        ("ComputingDistances", {}),
        ("RunningKavo", {}),
        ("AnnotatingBootstrap", {}),
    ],
)
def test_keyboard_interrupt_at_any_event_is_the_last_event(small_msa, stage, fields):
    seen = []

    def on_event(event):
        seen.append(event["type"])
        if event["type"] == stage:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        _kavo_py.kavo(kavo_config(small_msa, n_bootstrap_samples=2, **fields), on_event)
    assert seen[-1] == stage and seen.count(stage) == 1


def test_system_exit_from_on_event_off_the_main_thread_ends_the_call():
    # Printing it would start interpreter shutdown from inside a call that shutdown then
    # waits for: the process hung. Now the call raises it, as Python code in that
    # thread would, and the thread ends; the process goes on.
    script = textwrap.dedent(
        """
        import threading, _kavo_py
        config = {"msa": [{"identifier": "a", "sequence": "ACGT"},
                          {"identifier": "b", "sequence": "ACGA"},
                          {"identifier": "c", "sequence": "TCGA"}],
                  "n_bootstrap_samples": 3, "substitution_model": "PDiff"}
        seen, outcome = [], []
        def leave(event):
            seen.append(event["type"])
            if event["type"] == "BootstrapProgress":
                raise SystemExit(7)
        def work():
            try:
                _kavo_py.kavo(config, leave)
            except SystemExit as error:
                outcome.append(error.code)
        thread = threading.Thread(target=work)
        thread.start()
        thread.join()
        print(outcome, seen)
        threading.Thread(target=_kavo_py.kavo, args=(config, leave)).start()
        """
    )
    for _ in range(3):
        result = subprocess.run(
            [sys.executable, "-c", script], capture_output=True, text=True, timeout=60
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout == (
            "[7] ['MsaValidated', 'AlphabetDetected', 'BootstrapStarted', 'BootstrapProgress']\n"
        )
        # Uncaught in a thread, SystemExit ends that thread silently, as in Python code.
        assert result.stderr == ""
