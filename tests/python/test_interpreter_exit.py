"""Interpreter exit while daemon threads are inside calls: the interpreter ends those
threads by unwinding them; the module lets the unwind pass and touches nothing of the
interpreter meanwhile, so the process exits cleanly. Calls made on the exiting thread
itself, in atexit handlers that run after the module's own, work as any other."""

import importlib.util
import subprocess
import sys
import textwrap

import pytest

from test_module import PAIR, assert_refusal, run_script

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

# The exiting thread goes on releasing in an atexit handler that runs after the
# module's own, while daemon threads, inside calls of their own, leak theirs: a
# release there gives up the lock to them in the middle of the exit.
EARLY_ATEXIT_WITH_DAEMONS = """
    import atexit, threading, time
    S = [{"identifier": f"s{i}", "sequence": s}
         for i, s in enumerate(["ACGTACGTAC", "ACGTTCGTAC", "AGGTACCTAC", "TCGTACGAAA"])]
    CONFIG = {"msa": S, "n_bootstrap_samples": 3, "substitution_model": "PDiff"}
    class Sleeper:
        def __del__(self): time.sleep(0.001)
    def returns_sleeper(event): return Sleeper()
    def calls():
        for _ in range(5): K.kavo(CONFIG, returns_sleeper)
    atexit.register(calls)
    import _kavo_py as K
    def loop():
        while True: K.kavo(CONFIG, returns_sleeper)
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
    [pytest.param(SLOW_CONFIG_READ, id="config_read"), pytest.param(SLOW_ON_EVENT, id="on_event"),
     pytest.param(EARLY_ATEXIT_WITH_DAEMONS, marks=UNFOLLOWED_UNWIND, id="early atexit handler")]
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


# atexit runs the handlers last-registered first, so one registered before the import
# runs after the module's own handler, on the exiting thread, with the interpreter
# still whole. Its calls must release what they hold as the same calls do in a handler
# registered after the import: the module once leaked every reference from then on.
EARLY_ATEXIT_CALLS = textwrap.dedent(
    """
    import atexit, gc, sys
    def calls():
        import _kavo_py
        config = {"msa": [{"identifier": "a", "sequence": "ACGT"},
                          {"identifier": "b", "sequence": "ACGA"},
                          {"identifier": "c", "sequence": "TCGA"}],
                  "n_bootstrap_samples": 1, "substitution_model": "PDiff"}
        deleted = []
        class Returned:
            def __del__(self): deleted.append(1)
        def on_event(event): return Returned()
        gc.collect()
        before = [sys.getrefcount(config), sys.getrefcount(on_event), len(gc.get_objects())]
        for _ in range(50):
            _kavo_py.kavo(config, on_event)
        gc.collect()
        after = [sys.getrefcount(config), sys.getrefcount(on_event), len(gc.get_objects())]
        print(len(deleted), *[a - b for a, b in zip(after, before)], flush=True)
    if sys.argv[1] == "before":
        atexit.register(calls)
        import _kavo_py
    else:
        import _kavo_py
        atexit.register(calls)
    """
)


def early_atexit_calls(registered):
    result = subprocess.run([sys.executable, "-c", EARLY_ATEXIT_CALLS, registered],
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stderr) == (0, "")
    deleted, config_references, on_event_references, tracked = map(int, result.stdout.split())
    # A leak grows the tracked objects by hundreds; the interpreter's own caches move
    # them by a few.
    return deleted, config_references, on_event_references, abs(tracked) < 50


def test_calls_in_an_atexit_handler_registered_before_the_import_release_what_they_hold():
    # 50 calls of 7 events each, every returned object deleted, nothing kept.
    for _ in range(10):
        assert early_atexit_calls("after") == (350, 0, 0, True)
        assert early_atexit_calls("before") == (350, 0, 0, True)


def legacy_subinterpreters_missing():
    return importlib.util.find_spec(
        "_interpreters" if sys.version_info >= (3, 13) else "_xxsubinterpreters") is None


@pytest.mark.skipif(legacy_subinterpreters_missing(),
                    reason="this interpreter cannot create subinterpreters from Python code")
def test_subinterpreter_made_in_an_atexit_handler_registered_before_the_import_is_refused():
    # The module stays bound to the main interpreter until that interpreter's end, after
    # every atexit handler; the main interpreter's calls go on working meanwhile.
    for _ in range(10):
        outcome, mean = run_script(
            f"""
            import atexit
            def in_subinterpreter():
                import _kavo_py
                run_in_subinterpreter(import_code)
                print(open(report.name).read())
                print(_kavo_py.average_distance({PAIR}), flush=True)
            atexit.register(in_subinterpreter)
            import _kavo_py
            """
        )
        assert_refusal(outcome)
        assert float(mean) == 0.5
