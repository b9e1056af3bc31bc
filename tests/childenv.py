"""Environments for the programs that tests start.

The sanitizer run (VESK_SANITIZE=1, see scripts/sanitize) starts the interpreter with the
sanitizer runtimes in LD_PRELOAD. The other programs the suite starts (ffmpeg, nm, ...) are not
built for them, so conftest parks the value under VESK_SANITIZER_PRELOAD when the suite starts
and every child runs without it. A Python child loads the instrumented modules, which need the
runtimes first in its library list: start it with env=python_child_env().
"""

import os

PARKED = "VESK_SANITIZER_PRELOAD"


def park_preload():
    """Under the sanitizer run, moves LD_PRELOAD aside in this process's environment (the
    runtimes are already loaded here; only the children stop inheriting them)."""
    if os.environ.get("VESK_SANITIZE") == "1" and "LD_PRELOAD" in os.environ:
        os.environ[PARKED] = os.environ.pop("LD_PRELOAD")


def python_child_env(env=None):
    """The environment for a Python child: a copy of `env` (this process's environment when
    None) with the parked sanitizer preload put back, when there is one."""
    child = dict(os.environ if env is None else env)
    if PARKED in os.environ:
        child["LD_PRELOAD"] = os.environ[PARKED]
    return child
