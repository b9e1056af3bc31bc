"""`cmake --install BUILD --prefix DIR`: the six folders with their modules and nothing else,
and a module imported from there beside the stand-in `_core`, as a user's host would."""

import json
import shutil
import subprocess
import sys

import pytest

from childenv import python_child_env
from conftest import BUILT_PACK, FOLDERS, HOST

BUILD = BUILT_PACK.parent
CMAKE = shutil.which("cmake")

pytestmark = pytest.mark.skipif(
    CMAKE is None or not (BUILD / "cmake_install.cmake").is_file(),
    reason="the suite does not run against a CMake build folder with cmake at hand")


@pytest.fixture
def installed(tmp_path):
    prefix = tmp_path / "custom_nodes" / "vesk"
    subprocess.run([CMAKE, "--install", str(BUILD), "--prefix", str(prefix)], check=True,
                   capture_output=True)
    return prefix


def files(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if not p.is_dir())


def test_the_six_folders_hold_the_built_modules_alone(installed):
    assert sorted(p.name for p in installed.iterdir()) == sorted(
        f for f in FOLDERS if (BUILT_PACK / f).is_dir())
    assert files(installed) == files(BUILT_PACK)
    assert all(name.endswith(".so") for name in files(installed))


def test_a_module_loads_from_there_beside_the_core(installed):
    (installed / "_core.py").symlink_to(HOST / "_core.py")
    probe = (
        "import json, sys\n"
        f"sys.path[:0] = [{str(installed)!r}, {str(HOST)!r}]\n"
        "import video.ltx_video_modes as m, _core\n"
        "print(json.dumps([m.__file__, sys.path[0], list(m.NODE_CLASS_MAPPINGS),\n"
        "                  m._VeskBase is _core._VeskBase, _core.__file__]))\n"
    )
    out = subprocess.run([sys.executable, "-c", probe], check=True, capture_output=True,
                         text=True, env=python_child_env()).stdout
    module_file, first_path, classes, same_base, core_file = json.loads(out)
    assert module_file.startswith(str(installed / "video" / "ltx_video_modes."))
    assert first_path == str(installed)  # the module put its pack folder first
    assert classes == ["VeskLTX23Node"] and same_base
    assert core_file == str(installed / "_core.py")
