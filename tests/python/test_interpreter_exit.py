"""Interpreter exit while daemon threads are inside calls: the interpreter ends those
threads by unwinding them; the module lets the unwind pass and touches nothing of the
interpreter meanwhile, so the process exits cleanly."""

import subprocess
import sys
import textwrap

import pytest

SLOW_CONFIG_READ = """
    import threading, time, _kavo_py as K
    S = [{"identifier": f"s{i}", "sequence": "ACGT"} for i in range(3)]
    class Slow:
        @property
        def __dict__(self): time.sleep(0.02); return {}
    def loop():
        while True: K.average_distance({"x": Slow(), "msa": S, "substitution_model": "PDiff"})
    for _ in range(3): threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.3)
"""

SLOW_ON_EVENT = """
    import threading, time, _kavo_py as K
    S = [{"identifier": f"s{i}", "sequence": s}
         for i, s in enumerate(["ACGTACGTAC", "ACGTTCGTAC", "AGGTACCTAC", "TCGTACGAAA"])]
    def slow(event): time.sleep(0.005)
    # Enough replicates that the exit comes while most of the run is still ahead: the
    # unwind out of on_event must stop the run, not wait for it.
    def loop():
        while True: K.kavo({"msa": S, "n_bootstrap_samples": 10**6, "substitution_model": "PDiff"}, slow)
    for _ in range(3): threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.3)
"""


# A release of an object whose __del__ gives up the interpreter lock (it sleeps) lets
# the interpreter finalize meanwhile; the thread is then unwound from inside the
# release. Each case drops such an object on another path through the module.
RELEASE_TEMPLATE = """
    import gc, threading, time, _kavo_py as K
    S = [{"identifier": f"s{i}", "sequence": s}
         for i, s in enumerate(["ACGTACGTAC", "ACGTTCGTAC", "AGGTACCTAC", "TCGTACGAAA"])]
    class Sleeper:
        def __del__(self): time.sleep(0.005)
    class Config:
        # The reader drops the dict that this getter makes, and with it the Sleeper.
        @property
        def __dict__(self): return {"msa": S, "substitution_model": "PDiff", "x": Sleeper()}
    class Failing:
        # The error mapping drops the exception, its traceback, the frame and the Sleeper.
        @property
        def __dict__(self):
            sleeper = Sleeper()
            raise LookupError("no configuration")
    class Cyclic:
        # Leaves cyclic garbage for the collector, which then runs inside the call:
        # the module's own allocations start it (or, from 3.12 on, its signal checks).
        @property
        def __dict__(self):
            cycle = Sleeper()
            cycle.me = cycle
            return KAVO_CONFIG
    def returns_sleeper(event): return Sleeper()
    KAVO_CONFIG = {"msa": S, "n_bootstrap_samples": 3, "substitution_model": "PDiff"}
    def call():
        CALL
    def loop():
        while True:
            try: call()
            except ValueError: pass
    gc.set_threshold(1, 1, 1)  # the collector runs often, also inside the calls
    for _ in range(3): threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.3)
"""

RELEASE_CALLS = [
    ("reader", "K.average_distance(Config())"),
    ("error mapping", "K.distance_matrix(Failing())"),
    ("on_event result", "K.kavo(KAVO_CONFIG, returns_sleeper)"),
    ("cyclic collector", "K.kavo(Cyclic(), [].append)"),
]
# AddressSanitizer cannot follow the forced unwind: the frames it leaves keep their
# poisoned redzones, and the cleanups run further up then trip over them (its report
# itself says so of custom unwinding). Where that happens depends on the stack layout;
# these cases meet it.
UNFOLLOWED_UNWIND = pytest.mark.no_asan(
    reason="the sanitizer reports the stale redzones that a forced unwind leaves"
)
RELEASE_SCRIPTS = [
    pytest.param(textwrap.dedent(RELEASE_TEMPLATE).replace("CALL", call), marks=UNFOLLOWED_UNWIND,
                 id=f"release in {name}")
    for name, call in RELEASE_CALLS
]


@pytest.mark.parametrize(
    "script",
    [pytest.param(SLOW_CONFIG_READ, id="config_read"), pytest.param(SLOW_ON_EVENT, id="on_event")]
    + RELEASE_SCRIPTS,
)
def test_exit_with_daemon_threads_inside_calls(script):
    # The crash came in most runs, not all.
    for _ in range(10):
        result = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(script)],
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert (result.returncode, result.stderr) == (0, "")
