"""The bad-input campaign (bad_inputs.py) run in child processes: a case that crashes its
interpreter, hangs, raises SystemError or an interrupt it did not cause, reports an ignored
exception, returns an implausible result or leaves a file in the temporary folder fails the
test of its module, named with its case.

The cases are cut into one slice per child (every N-th case), the children run in parallel;
when a child dies or stops answering in a case, that case is run again alone to confirm, and
a new child goes on with the rest of the slice. VESK_CAMPAIGN_JOBS sets the number of
children, VESK_CAMPAIGN_TIMEOUT the seconds a case may take."""

import os
import select
import signal
import subprocess
import sys
import time
from collections import Counter, defaultdict
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from bad_inputs import MODULES
from childenv import python_child_env

CHILD = Path(__file__).resolve().parent / "campaign_child.py"
JOBS = int(os.environ.get("VESK_CAMPAIGN_JOBS", min(8, os.cpu_count() or 1)))
CASE_TIMEOUT = float(os.environ.get("VESK_CAMPAIGN_TIMEOUT", 60))
START_TIMEOUT = 4 * CASE_TIMEOUT  # importing torch and listing the cases


class Run:
    """One child: its report lines as (verb, case id, text), and how it ended."""

    def __init__(self, work, *args):
        work.mkdir(parents=True, exist_ok=True)
        self.stderr_path = work / "stderr.txt"
        with open(self.stderr_path, "wb") as stderr:
            self.proc = subprocess.Popen(
                [sys.executable, str(CHILD), "--work", str(work), *args],
                stdout=subprocess.PIPE, stderr=stderr, env=python_child_env(), start_new_session=True)
        self.current = None     # the case started and not yet reported
        self.ending = None      # None while running, then "done", "hang" or "died (...)"
        self._buffer = b""

    def lines(self):
        """Yields the report lines; sets `ending` when the child stops."""
        deadline = time.monotonic() + START_TIMEOUT
        try:
            while True:
                if b"\n" not in self._buffer:
                    wait = deadline - time.monotonic()
                    ready = select.select([self.proc.stdout], [], [], max(wait, 0))[0]
                    if not ready:
                        self.ending = "hang"
                        return
                    chunk = os.read(self.proc.stdout.fileno(), 65536)
                    if not chunk:
                        self.ending = self._death()
                        return
                    self._buffer += chunk
                    continue
                line, self._buffer = self._buffer.split(b"\n", 1)
                verb, _, rest = line.decode("utf-8", "replace").partition(" ")
                deadline = time.monotonic() + CASE_TIMEOUT
                if verb == "done":
                    self.ending = self._exit_after_done()
                    return
                case, _, text = rest.partition("\t")
                self.current = case if verb == "start" else None
                yield verb, case, text
        finally:
            self.stop()

    def _exit_after_done(self):
        """The ending "done" once the child has exited cleanly: what its interpreter does at
        exit (the sanitizer run's leak check among it) belongs to the run too."""
        try:
            code = self.proc.wait(START_TIMEOUT)
        except subprocess.TimeoutExpired:
            return "hung at exit"
        return "done" if code == 0 else self._death() + " at exit"

    def _death(self):
        code = self.proc.wait()
        if code < 0:
            return f"died of {signal.Signals(-code).name}"
        return f"died with exit status {code}"

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        self.proc.stdout.close()

    def stderr_tail(self, lines=12):
        text = self.stderr_path.read_text(errors="replace").strip().splitlines()
        return "\n".join(text[-lines:])


def run_alone(work, case):
    run = Run(work, "--case", case)
    for verb, _, text in run.lines():
        if verb in ("pass", "fail"):
            return f"alone: {verb} ({text.rpartition(chr(9))[0]})"
    return f"alone: {run.ending}\n{run.stderr_tail()}"


def run_slice(work, index, count):
    """Returns ({case: (passed, text, seconds)}, [problems outside any case])."""
    results, problems, after, restarts = {}, [], None, 0
    while True:
        run = Run(work / f"run{restarts}", "--slice", f"{index}/{count}",
                  *(["--after", after] if after else []))
        for verb, case, text in run.lines():
            if verb in ("pass", "fail"):
                text, _, seconds = text.rpartition("\t")
                results[case] = (verb == "pass", text, float(seconds))
        if run.ending == "done":
            return results, problems
        if run.current is None:
            problems.append(f"slice {index}/{count}: the child {run.ending} outside a case "
                            f"(after {after})\n{run.stderr_tail()}")
            return results, problems
        restarts += 1
        confirm = run_alone(work / f"alone{restarts}", run.current)
        results[run.current] = (False, f"{run.ending} in its batch; {confirm}\n"
                                       f"{run.stderr_tail()}", 0.0)
        after = run.current


@pytest.fixture(scope="session")
def campaign(tmp_path_factory, request):
    work = tmp_path_factory.mktemp("campaign")
    started = time.monotonic()
    with ThreadPoolExecutor(JOBS) as pool:
        slices = list(pool.map(lambda i: run_slice(work / f"slice{i}", i, JOBS), range(JOBS)))
    results = {case: outcome for found, _ in slices for case, outcome in found.items()}
    problems = [p for _, found in slices for p in found]
    per_module = Counter(case.split(":", 1)[0] for case in results)
    slowest = sorted(results.items(), key=lambda item: -item[1][2])[:3]
    reporter = request.config.pluginmanager.get_plugin("terminalreporter")
    capture = request.config.pluginmanager.get_plugin("capturemanager")
    if reporter is not None and capture is not None:
        with capture.global_and_fixture_disabled():
            reporter.write_line(
                f"\nbad-input campaign: {len(results)} cases in "
                f"{time.monotonic() - started:.1f} s on {JOBS} children; " +
                ", ".join(f"{m} {per_module[m]}" for m in MODULES) + "; slowest: " +
                ", ".join(f"{case} {t:.2f} s" for case, (_, _, t) in slowest))
    return results, problems


def test_every_child_finished(campaign):
    _, problems = campaign
    assert not problems, "\n\n".join(problems)


def test_every_valid_call_returns(campaign):
    """The starting points of the sweep: each target's valid call returns, so that a wrong
    value is what makes a case fail."""
    results, _ = campaign
    valid = {case: text for case, (_, text, _) in results.items() if case.endswith(":valid")}
    assert valid and all(text == "returned" for text in valid.values()), {
        case: text for case, text in valid.items() if text != "returned"}


@pytest.mark.parametrize("module", MODULES)
def test_node_survives_bad_inputs(campaign, module):
    results, _ = campaign
    mine = {case: outcome for case, outcome in results.items()
            if case.split(":", 1)[0] == module}
    assert mine, f"no case of {module} ran"
    failed = defaultdict(list)
    for case, (passed, text, _) in sorted(mine.items()):
        if not passed:
            failed[text.split(":", 1)[0]].append(f"{case}: {text}")
    assert not failed, f"{sum(map(len, failed.values()))} of {len(mine)} cases of {module} " \
        "failed:\n" + "\n".join(line for group in failed.values() for line in group)
