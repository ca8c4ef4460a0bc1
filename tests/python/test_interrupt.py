"""Stopping a run: Ctrl-C during each long stage, and KeyboardInterrupt or (off the main
thread) SystemExit raised by on_event, end the call with that exception at once; no
event follows it, and the process stays whole."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _kavo_py
from conftest import kavo_config, random_msa

# A child that builds a large alignment, prints "ready" when the run reaches its stage
# (on_event), or just before the call (without on_event), and reports how the call
# ended: the exception, the monotonic time it surfaced and the events it had seen.
CHILD = textwrap.dedent(
    """
    import json, random, sys, time
    import _kavo_py
    call, n, length, replicates, stage = sys.argv[1:6]
    rng = random.Random(5)
    table = bytes.maketrans(bytes(range(256)), b"ACGT" * 64)
    msa = [{"identifier": f"s{i}", "sequence": rng.randbytes(int(length)).translate(table).decode()}
           for i in range(int(n))]
    config = {"msa": msa, "n_bootstrap_samples": int(replicates), "substitution_model": "PDiff",
              "num_threads": 2}
    events = []
    def on_event(event):
        events.append(event["type"])
        if event["type"] == stage:
            print("ready", flush=True)
    try:
        if call == "kavo" and stage != "-":
            _kavo_py.kavo(config, on_event)
        else:
            print("ready", flush=True)
            getattr(_kavo_py, call)(config) if call != "kavo" else _kavo_py.kavo(config)
        outcome = "returned"
    except BaseException as error:
        outcome = type(error).__name__
    print(json.dumps({"outcome": outcome, "at": time.monotonic(), "events": events}), flush=True)
    """
)


def interrupted(call, n, length, replicates, stage, delay=0.3):
    """Runs the child, sends it SIGINT delay seconds after it is ready; returns its
    report and the seconds from the signal to the exception."""
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, call, str(n), str(length), str(replicates), stage],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline() == "ready\n", child.stderr.read()
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 0, err
    report = json.loads(out)
    return report, report["at"] - sent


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


@pytest.mark.no_asan
@pytest.mark.parametrize("call, n, length, replicates, stage", STAGES)
def test_ctrl_c_stops_the_stage_it_lands_in(call, n, length, replicates, stage):
    report, latency = interrupted(call, n, length, replicates, stage)
    assert report["outcome"] == "KeyboardInterrupt"
    # The stage polls every 20 ms; work in flight is one tile, replicate or join.
    assert 0 <= latency < 0.5
    if stage != "-":
        # The event that opened the stage is the last one (progress aside, in the
        # bootstrap): nothing of a later stage was reached.
        later = report["events"][report["events"].index(stage) + 1 :]
        assert set(later) <= {"BootstrapProgress"}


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
