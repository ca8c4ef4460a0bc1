"""Stopping a run: Ctrl-C during each long stage, and KeyboardInterrupt or (off the main
thread) SystemExit raised by on_event, end the call with that exception at once; no
event follows it, and the process stays whole."""

import pathlib
import subprocess
import sys
import textwrap
import time

import pytest

import _kavo_py
from conftest import kavo_config, random_msa

# The benchmark's child and driver: bench/bench_interrupt.py.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
from bench_interrupt import interrupted, landed_in_stage  # noqa: E402


# Sizes that make each stage last seconds or more on two threads, so that the signal
# lands inside it.
STAGES = [
    ("kavo", 300, 3000, 100000, "BootstrapStarted"),
    ("kavo", 300, 3000, 100000, "-"),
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
    report, latency = interrupted(call, n, length, replicates, stage, threads=2, delay=0.3, timeout=60)
    # Nothing of a later stage was reached (progress aside, in the bootstrap).
    assert landed_in_stage(report, stage), report
    # The stage polls every 20 ms; work in flight is one tile, replicate or join.
    assert 0 <= latency < 0.5


class Enough(KeyboardInterrupt):
    pass


@pytest.mark.parametrize("raised", [KeyboardInterrupt("enough"), Enough()], ids=["plain", "subclass"])
def test_keyboard_interrupt_from_on_event_stops_the_run(rng, raised):
    seen = []

    def on_event(event):
        seen.append(event["type"])
        if event["type"] == "BootstrapProgress":
            raise raised

    config = kavo_config(random_msa(rng, 40, 200), n_bootstrap_samples=100000, num_threads=2)
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt) as caught:
        _kavo_py.kavo(config, on_event)
    assert time.monotonic() - start < 30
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
