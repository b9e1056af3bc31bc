"""The memory check: every node's main path and its commonest error path run many times
(memory_scenarios.py), in one child process per module, all at once, so that the rest
of the suite does not move the figures. A child fails on growth, naming the types that grew."""

import subprocess
import sys
from pathlib import Path

import pytest

from childenv import python_child_env
from conftest import BUILT_PACK, FOLDERS

SCENARIOS = Path(__file__).resolve().parent / "memory_scenarios.py"
# One child per built module, named "<folder>/<module>" as the scenarios' ids begin.
GROUPS = sorted(f"{folder}/{library.name.split('.')[0]}" for folder in FOLDERS
                for library in BUILT_PACK.glob(f"{folder}/*.so"))


@pytest.fixture(scope="module")
def children(tmp_path_factory):
    """One running child per folder, started together; their output goes to files."""
    logs = tmp_path_factory.mktemp("memory")
    env = python_child_env()
    env["VESK_PACK_DIR"] = str(BUILT_PACK)
    started = {}
    for group in GROUPS:
        log = open(logs / f"{group.replace('/', '.')}.log", "w+")
        command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(SCENARIOS),
                   "-k", f"{group}-"]
        started[group] = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, env=env,
                                          cwd=SCENARIOS.parent), log
    yield started
    for process, log in started.values():
        if process.poll() is None:
            process.kill()
        process.wait()
        log.close()


@pytest.mark.parametrize("group", GROUPS)
def test_memory_stays_flat(children, group):
    process, log = children[group]
    code = process.wait()
    log.seek(0)
    out = log.read()
    assert code == 0, out[-6000:]
    assert " passed" in out and " skipped" not in out
