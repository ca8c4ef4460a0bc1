"""The calling thread checks for signals about every 20 ms of every long stage. The
checks are timed from outside, as bench/bench_interrupt.py does: a Python handler of a
1 ms interval timer runs only when the call checks for signals, so the longest gap
between its runs inside a stage is the longest gap between two checks."""

import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
from bench_interrupt import check_gaps  # noqa: E402
from conftest import once_in_attempts  # noqa: E402

# The 20 ms poll with room for a busy machine (and a run counts once one of three
# attempts meets it), and well below the 100 ms gaps of a poll five times rarer, which
# every stretch below outlasts.
LONGEST_GAP = 0.06
BOTH = {"return_distance_matrix": True, "return_average_distance": True}

# (call, n, length, replicates, extra fields, on_event, event that ends the run, stretch)
STRETCHES = {
    # Without on_event no Python code runs between the bootstrap's own checks; the tree
    # of 60 after it is short.
    "bootstrap": ("kavo", 60, 2000, 3000, None, False, "none", ("start", "return")),
    # The main matrix, then the copy of it and its mean for the result (6000 rows: the
    # copy alone outlasted 100 ms); the run ends at the next event.
    "matrix, copy and mean": (
        "kavo", 6000, 1500, 0, BOTH, True, "RunningKavo", ("ComputingDistances", "RunningKavo")
    ),
    # Joins, whose engine is built in a stretch that grows with n squared and polls
    # within it: 5000 rows take about half a second, so that a faster engine still
    # outlasts a sparse poll's gap (2500 rows had come down to 0.1 s).
    "tree": ("kavo", 5000, 40, 0, None, True, "none", ("RunningKavo", "return")),
}


@pytest.mark.no_asan(reason="the bound is for the release build: the sanitized build is slower")
@pytest.mark.parametrize("stage", STRETCHES)
def test_longest_gap_between_signal_checks(stage):
    call, n, length, replicates, extra, on_event, end_at, stretch = STRETCHES[stage]

    def short_gaps():
        report, stretches = check_gaps(
            call, n, length, replicates, threads=2, extra=extra, on_event=on_event,
            end_at=end_at, timeout=120,
        )
        found = {(begin, end): (seconds, gap) for begin, end, seconds, gap, _ in stretches}
        seconds, gap = found[stretch]
        # The stretch must outlast the gap of a sparse poll for the bound to tell.
        assert seconds > 0.1, (stretch, seconds)
        assert gap < LONGEST_GAP, (stretch, seconds, gap, report["outcome"])

    once_in_attempts(short_gaps)
