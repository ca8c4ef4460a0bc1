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
    def loop():
        while True: K.kavo({"msa": S, "n_bootstrap_samples": 3, "substitution_model": "PDiff"}, slow)
    for _ in range(3): threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.3)
"""


@pytest.mark.parametrize("script", [SLOW_CONFIG_READ, SLOW_ON_EVENT], ids=["config_read", "on_event"])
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
