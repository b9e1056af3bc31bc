"""Not a benchmark: the timing code that the benchmarks comparing a module with plain Python
share. It gives them the tests' pack (tests/pack.py: the built modules beside the stand-in
`_core`), the floors (vesk_bench_floor, built with -DVESK_BENCH=ON into build/bench), the
best-of-turns timing, the rounds that set a module beside its floor, and the peak resident
memory of one step, measured in a fresh process.

A floor is the same libraries at the same settings on the same data with nothing around them
(bench/floor.cpp). "vs floor" is module time / floor time: in each of three rounds the module,
plain Python and the floor run in turns and each keeps its best time; the figure is the median
of the three rounds' ratios, printed with the three."""

import contextlib
import io
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent / "tests"
if str(TESTS) not in sys.path:
    sys.path.insert(0, str(TESTS))
import pack  # noqa: E402


def assemble(into):
    """The pack under `into` (made once, reused by the child processes) on sys.path."""
    pack.install(into / "pack")


def work_folder():
    """A fresh folder for the run's files, in memory where the machine offers it, so that the
    disk's write-back of one run does not land in the time of the next."""
    if not pack.BUILT_PACK.is_dir():
        sys.exit(f"no built pack in {pack.BUILT_PACK}: build into build/ first")
    shm = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    return Path(tempfile.mkdtemp(prefix="vesk-bench-", dir=shm))


def timed(step, reset):
    reset()
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        step()
    return time.perf_counter() - start


ROUNDS = 3


def floor_module():
    """vesk_bench_floor, from the bench folder beside the built pack."""
    folder = pack.BUILT_PACK.parent / "bench"
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))
    try:
        import vesk_bench_floor
    except ImportError as e:
        sys.exit(f"no vesk_bench_floor in {folder} ({e}): configure with -DVESK_BENCH=ON and "
                 "build into build/ first")
    return vesk_bench_floor


def in_rounds(steps, reset, runs, rounds=ROUNDS):
    """{name: [best seconds of each round]}. After one warm-up of each step, every round runs
    the steps `runs` times in turns, so that no step gains from the page cache or the write-back
    of another, and each step keeps its best time of the round."""
    for step in steps.values():
        timed(step, reset)
    out = {name: [] for name in steps}
    for _ in range(rounds):
        best = dict.fromkeys(steps, math.inf)
        for _ in range(runs):
            for name, step in steps.items():
                best[name] = min(best[name], timed(step, reset))
        for name in steps:
            out[name].append(best[name])
    return out


def vs_floor(module_rounds, floor_rounds):
    """The median of the rounds' module / floor ratios, and the ratios."""
    ratios = [m / f for m, f in zip(module_rounds, floor_rounds)]
    return statistics.median(ratios), ratios


def vs_floor_text(module_rounds, floor_rounds):
    median, ratios = vs_floor(module_rounds, floor_rounds)
    return f"{median:.2f} ({' '.join(f'{r:.2f}' for r in ratios)})"


def parts_text(parts):
    """A floor's parts (seconds by name) as milliseconds."""
    return ", ".join(f"{name} {value * 1e3:.1f} ms" for name, value in parts.items()
                     if isinstance(value, float))


def rss_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def peak_mb(step, reset):
    """The resident memory that one run of `step` adds at its peak, after a warm-up run. The
    process runs with a fixed mmap threshold, so that large buffers go back to the system when
    freed and an earlier run's freed memory cannot hide a later run's peak."""
    timed(step, reset)
    reset()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # VmHWM := VmRSS
    before = rss_kb("VmRSS")
    with contextlib.redirect_stdout(io.StringIO()):
        step()
    return (rss_kb("VmHWM") - before) / 1024


def peak_in_child(script, work, row, side):
    """peak_mb of one side of one row, in a fresh run of `script --peak work row side`."""
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072")
    out = subprocess.run([sys.executable, script, "--peak", str(work), str(row), side],
                         env=env, check=True, capture_output=True, text=True).stdout
    return float(out.split()[-1])


def peak_request():
    """(work, row, side) when this run was started by peak_in_child, else None."""
    if len(sys.argv) == 5 and sys.argv[1] == "--peak":
        return Path(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    return None
