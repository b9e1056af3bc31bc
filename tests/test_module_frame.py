"""How every built module loads: its one export, the load sequence and its failures."""

import gc
import importlib
import json
import subprocess
import sys
import types

import pytest

import _core
import memcheck
from childenv import python_child_env
from conftest import BUILT_PACK, HOST, PACK, load

BUILT = sorted(p for p in BUILT_PACK.glob("*/*.so"))


def fresh_import(dotted):
    sys.modules.pop(dotted, None)
    return importlib.import_module(dotted)


@pytest.mark.parametrize("library", BUILT, ids=lambda p: p.name.split(".")[0])
def test_exports_only_its_init_function(library):
    out = subprocess.run(["nm", "-D", "--defined-only", str(library)], check=True,
                         capture_output=True, text=True).stdout.split()
    name = library.name.split(".")[0]
    assert out[-2:] == ["T", f"PyInit_{name}"] and len(out) == 3


def test_globals_in_load_order():
    ltx = load("ltx_video_modes")
    names = [n for n in vars(ltx) if not n.startswith("__")]
    assert names == [
        "os", "tempfile", "np", "Image", "Path", "sys", "_VeskBase", "_ensure_fal_client",
        "_get_vesk_fal_key", "VESK_URL", "ENDPOINT_T2V_FAST", "ENDPOINT_T2V_PRO",
        "ENDPOINT_I2V_FAST", "ENDPOINT_I2V_PRO", "ENDPOINT_RETAKE", "ENDPOINT_EXTEND",
        "_RATE_FAST", "_RATE_PRO", "_RATE_VE", "_estimate_cost", "_TOOLTIP_MODE",
        "_TOOLTIP_RESOLUTION", "_TOOLTIP_DURATION", "_TOOLTIP_DURATION_FLOAT", "VeskLTX23Node",
        "NODE_CLASS_MAPPINGS", "NODE_DISPLAY_NAME_MAPPINGS",
    ]
    assert ltx.Image.__name__ == "PIL.Image" and ltx.np.__name__ == "numpy"
    assert ltx._VeskBase is _core._VeskBase and ltx.VeskLTX23Node.__module__ == ltx.__name__
    assert ltx.VeskLTX23Node.__qualname__ == "VeskLTX23Node"


def test_each_load_puts_the_pack_folder_first_on_the_path():
    before = sys.path.count(str(PACK))
    fresh_import("video.ltx_video_modes")
    fresh_import("video.ltx_video_modes")
    assert sys.path[0] == str(PACK) and sys.path.count(str(PACK)) == before + 2


@pytest.mark.parametrize("blocked, message", [
    ("_core", "cannot import name '_VeskBase' from '_core'"),
    ("numpy", "import of numpy halted"),
])
def test_a_failed_body_leaves_no_module_and_runs_again(monkeypatch, blocked, message):
    if blocked == "_core":
        monkeypatch.setitem(sys.modules, "_core", types.ModuleType("_core"))
    else:
        monkeypatch.setitem(sys.modules, "numpy", None)
    sys.modules.pop("video.ltx_video_modes", None)
    with pytest.raises(ImportError, match=message):
        importlib.import_module("video.ltx_video_modes")
    assert "video.ltx_video_modes" not in sys.modules
    monkeypatch.undo()
    assert fresh_import("video.ltx_video_modes").VeskLTX23Node.FUNCTION == "generate"


def test_a_missing_core_name_is_an_import_error(monkeypatch):
    partial = types.ModuleType("_core")
    partial._VeskBase, partial._ensure_fal_client = _core._VeskBase, _core._ensure_fal_client
    monkeypatch.setitem(sys.modules, "_core", partial)
    sys.modules.pop("video.ltx_video_modes", None)
    with pytest.raises(ImportError, match="'_get_vesk_fal_key' from '_core'") as err:
        importlib.import_module("video.ltx_video_modes")
    assert err.value.name == "_core"


def test_import_touches_neither_host_modules_nor_core_functions():
    probe = (
        "import sys, importlib, pathlib\n"
        f"sys.path[:0] = [{str(PACK)!r}, {str(HOST)!r}]\n"
        "for p in pathlib.Path(sys.path[0]).glob('*/*.so'):\n"
        "    importlib.import_module(p.parent.name + '.' + p.name.split('.')[0])\n"
        "import _core, json\n"
        "print(json.dumps([[m for m in ('folder_paths', 'comfy.utils', 'server', 'requests')"
        " if m in sys.modules], _core.state.calls]))\n"
    )
    out = subprocess.run([sys.executable, "-c", probe], check=True, capture_output=True,
                         text=True, env=python_child_env()).stdout
    imported, calls = json.loads(out)
    # project_drop imports folder_paths and the web server at load, by design.
    allowed = {"folder_paths", "server"} if any(BUILT_PACK.glob("bridge/*.so")) else set()
    assert set(imported) <= allowed and calls == []


MODULES = [f"{p.parent.name}.{p.name.split('.')[0]}" for p in BUILT]


@pytest.mark.parametrize("dotted", MODULES, ids=lambda d: d.split(".")[1])
def test_a_fresh_import_is_freed_once_dropped(dotted):
    grown, _ = memcheck.growth(lambda: memcheck.import_and_drop(dotted), 10, 20, bound=2)
    assert grown == {}
    made, _ = memcheck.import_and_drop(dotted)
    gc.collect()
    assert made and [ref() for ref in made if ref() is not None] == []


def test_a_function_kept_after_its_module_is_dropped_names_the_module():
    _, (cost,) = memcheck.import_and_drop("video.ltx_audio_video", keep=["_estimate_cost"])
    gc.collect()
    with pytest.raises(RuntimeError, match="module 'video.ltx_audio_video' is no longer loaded"):
        cost(4.0)
    assert load("ltx_audio_video")._estimate_cost(4.0)[0] == pytest.approx(0.4)
