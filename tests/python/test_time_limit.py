"""The suite's time limit: a test that hangs ends the run with every thread's traceback."""

import os
import re
import shutil
import subprocess
import sys
import time

HANGING_TESTS = '''
import threading, time
import pytest

@pytest.mark.time_limit(1)
def test_hangs_holding_the_lock():
    threading.Thread(target=time.sleep, args=(600,), daemon=True).start()
    while True:
        pass

def test_after():
    pass
'''


def test_a_hanging_test_ends_the_run_with_tracebacks(tmp_path):
    shutil.copy(os.path.join(os.path.dirname(__file__), "conftest.py"), tmp_path)
    (tmp_path / "test_hanging.py").write_text(HANGING_TESTS)
    start = time.monotonic()
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", str(tmp_path)],
        capture_output=True, text=True, timeout=120, cwd=tmp_path,
    )
    assert result.returncode != 0
    assert time.monotonic() - start < 60
    # Both threads' tracebacks, the hanging test's among them; no later test ran.
    assert re.match(r"Timeout \(0:00:0\d\)!\n", result.stderr)  # 1 s, 5 s when sanitized
    assert result.stderr.count("Thread 0x") == 2
    assert re.search(r'test_hanging\.py", line \d+ in test_hangs_holding_the_lock\n', result.stderr)
    assert "passed" not in result.stdout
