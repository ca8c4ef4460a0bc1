"""Shared fixtures of the Python suite (small alignments and random ones), the time limit
of every test, and the check that a run meant for the sanitized module imports that
module."""

import faulthandler
import os
import random
import re
import subprocess

import pytest

# Set by scripts/test_python for its run on the module built with AddressSanitizer.
ASAN_BUILD = os.environ.get("KAVO_ASAN_BUILD") == "1"


def needed_libraries(path):
    """The shared libraries that the ELF file at path names as needed."""
    listing = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True)
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", listing.stdout)


# Every test's time limit, in seconds (the sanitized build runs several times slower,
# and every bound a test sets on elapsed time is scaled by the same factor).
# A test that needs longer says so with @pytest.mark.time_limit(seconds).
TIME_LIMIT = 120
TIME_LIMIT_FACTOR = 5 if ASAN_BUILD else 1
# A run of a test that bounds a latency or a gap on the clock counts once one of this
# many attempts meets the bound: a busy machine can stall any one attempt, while the
# fault such a bound guards (a signal check left out) shows in every one.
ATTEMPTS = 3


def once_in_attempts(check, attempts=ATTEMPTS):
    """Calls check() until a call returns without an AssertionError, at most attempts
    times, and returns what it returned; the last attempt's failure is the test's."""
    for attempt in range(1, attempts + 1):
        try:
            return check()
        except AssertionError:
            if attempt == attempts:
                raise
# The process's own standard error, for the dump: the captured one is lost when the
# dump ends the process.
dump_file = None


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "no_asan(reason): cannot run under the AddressSanitizer build, for that reason"
    )
    config.addinivalue_line("markers", "time_limit(seconds): this test's own time limit")
    global dump_file
    capture = config.pluginmanager.getplugin("capturemanager")
    if capture is not None:
        capture.suspend_global_capture()
    try:
        dump_file = os.fdopen(os.dup(2), "w")
    finally:
        if capture is not None:
            capture.resume_global_capture()
    # A run meant for the sanitized module that imports another one would pass while
    # checking nothing of what it claims.
    if ASAN_BUILD:
        import _kavo_py

        path = _kavo_py.__file__
        if not any(name.startswith("libasan.") for name in needed_libraries(path)):
            raise pytest.UsageError(
                f"KAVO_ASAN_BUILD=1 but {path} is not built with AddressSanitizer"
            )


@pytest.fixture(autouse=True)
def time_limit(request):
    """Ends the whole run when a test outlives its limit, after dumping the traceback of
    every thread to standard error, so that a hang fails where it sits. The dump comes
    from a watchdog thread of faulthandler's own, which needs neither the interpreter
    lock nor a signal: it fires also when a deadlock holds the lock, and leaves the
    signals to the tests that use them."""
    marker = request.node.get_closest_marker("time_limit")
    seconds = (marker.args[0] if marker else TIME_LIMIT) * TIME_LIMIT_FACTOR
    faulthandler.dump_traceback_later(seconds, exit=True, file=dump_file)
    yield
    faulthandler.cancel_dump_traceback_later()


DNA = "ACGT"


def msa_of(*sequences, prefix="s"):
    """An msa list naming the sequences s0, s1, ..."""
    return [{"identifier": f"{prefix}{i}", "sequence": s} for i, s in enumerate(sequences)]


def random_msa(rng, n, length, alphabet=DNA, gap_rate=0.0):
    """n random sequences drawn around a common ancestor, so distances stay finite."""
    ancestor = [rng.choice(alphabet) for _ in range(length)]
    msa = []
    for i in range(n):
        rate = rng.uniform(0.05, 0.45)
        sequence = []
        for symbol in ancestor:
            if gap_rate and rng.random() < gap_rate:
                sequence.append("-")
            elif rng.random() < rate:
                sequence.append(rng.choice(alphabet))
            else:
                sequence.append(symbol)
        msa.append({"identifier": f"t{i}", "sequence": "".join(sequence)})
    return msa


def dist_config(msa, model="PDiff", **fields):
    return {"msa": msa, "substitution_model": model, **fields}


def kavo_config(msa, model="PDiff", n_bootstrap_samples=0, **fields):
    return {
        "msa": msa,
        "n_bootstrap_samples": n_bootstrap_samples,
        "substitution_model": model,
        **fields,
    }


@pytest.fixture
def small_msa():
    return msa_of("ACGTACGTAC", "ACGTTCGTAC", "AGGTACCTAC", "TCGTACGAAA", "ACCTACGTTC")


@pytest.fixture
def rng():
    return random.Random(20261215)
