"""The built pack as the host sees it, for the tests, the benchmarks and the demo.

The modules come from $VESK_PACK_DIR, else build/pack. `install()` assembles a pack folder of
symlinks to their six folders with the stand-in `_core` beside them, and puts that folder and
the stand-in host modules (tests/host) first on sys.path; `load(name)` then imports a module
as the pack entry does, as <folder>.<module>.
"""

import atexit
import importlib
import os
import shutil
import sys
import tempfile
from pathlib import Path

TESTS = Path(__file__).resolve().parent
ROOT = TESTS.parent
HOST = TESTS / "host"
FAKES = TESTS / "fakes"
BUILT_PACK = Path(os.environ.get("VESK_PACK_DIR", ROOT / "build" / "pack")).resolve()
FOLDERS = ("video", "image", "bridge", "google_models", "mesh_speech", "upload")

PACK = None  # the pack folder on sys.path, once install() has run


def assemble(into):
    """Makes the pack folder `into`, unless it exists already: other processes may share it,
    so it is assembled beside and renamed into place in one step."""
    into = Path(into)
    if into.is_dir():
        return into
    into.parent.mkdir(parents=True, exist_ok=True)
    making = Path(tempfile.mkdtemp(prefix=into.name + ".", dir=into.parent))
    for folder in FOLDERS:
        if (BUILT_PACK / folder).is_dir():
            (making / folder).symlink_to(BUILT_PACK / folder, target_is_directory=True)
    (making / "_core.py").symlink_to(HOST / "_core.py")
    try:
        making.rename(into)
    except OSError:  # another process was first
        shutil.rmtree(making)
    return into


def install(into=None):
    """Puts a pack first on sys.path, the stand-in host modules after it, and returns its
    folder. `into` names the pack folder (kept, and reused when it exists); by default it is a
    fresh temporary folder, removed at exit. Under the sanitizer run (VESK_SANITIZE=1) that
    folder stays: the leak report at exit reads the modules through it, and scripts/sanitize
    removes the run's temporary folder afterwards. A second call returns the first pack."""
    global PACK
    if PACK is not None:
        return PACK
    if not BUILT_PACK.is_dir():
        raise FileNotFoundError(f"no built pack in {BUILT_PACK}: build into build/ first")
    if into is None:
        home = tempfile.mkdtemp(prefix="vesk-pack-")
        if os.environ.get("VESK_SANITIZE") != "1":
            atexit.register(shutil.rmtree, home, True)
        into = Path(home) / "pack"
    PACK = assemble(into)
    sys.path[:0] = [str(PACK), str(HOST)]
    return PACK


def load(name):
    """Imports a built module the way the pack entry does: <folder>.<module>."""
    pack = install()
    for folder in FOLDERS:
        if any((pack / folder).glob(name + ".*")):
            return importlib.import_module(f"{folder}.{name}")
    raise ModuleNotFoundError(f"{name} is not built in {BUILT_PACK}")
