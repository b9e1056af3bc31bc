"""Fixtures: a pack of the built modules with the stand-in `_core` beside them (tests/pack.py),
the host's folders, the recording fal client and a loopback file server."""

import subprocess
import sys
import tempfile

import pytest

from childenv import park_preload

# Before anything starts a child: only Python children get the sanitizer preload back.
park_preload()

import pack  # noqa: E402
from pack import BUILT_PACK, FAKES, FOLDERS, HOST, ROOT, load  # noqa: E402,F401

PACK = pack.install()

import _core  # noqa: E402  (the pack's own, from PACK)
from comfy.utils import ProgressBar  # noqa: E402
import folder_paths  # noqa: E402
from fresh_error import fresh  # noqa: E402
from loopback import FileServer, LoopbackFileServer  # noqa: E402


@pytest.fixture(autouse=True)
def core(tmp_path, monkeypatch):
    """A fresh `_core` state and host folders under tmp_path for every test."""
    state = _core.reset()
    for name in ("temp", "input", "output", "project"):
        (tmp_path / name).mkdir()
    monkeypatch.setattr(folder_paths, "temp_directory", str(tmp_path / "temp"))
    monkeypatch.setattr(folder_paths, "input_directory", str(tmp_path / "input"))
    monkeypatch.setattr(folder_paths, "output_directory", str(tmp_path / "output"))
    state.base_dir = tmp_path / "project"
    ProgressBar.instances.clear()
    monkeypatch.delenv("FAL_KEY", raising=False)
    return state


@pytest.fixture
def fal(core):
    return core.client


@pytest.fixture
def bars():
    """Histories of the progress bars made during the test."""
    return ProgressBar.instances


@pytest.fixture(scope="session")
def _http_server():
    server = LoopbackFileServer().start()
    yield server
    server.stop()


@pytest.fixture
def http(_http_server):
    return FileServer(_http_server)


VIDEO_BODY = b"\x00\x00\x00\x18ftypmp42-result"


@pytest.fixture
def video(fal, http):
    """A job that answers with a video (VIDEO_BODY) on the loopback server; returns its URL."""
    url = http.serve("/result.mp4", VIDEO_BODY)
    fal.result = {"video": {"url": url}}
    return url


@pytest.fixture
def get_spy(monkeypatch):
    """Records the arguments of requests.get and lets the real call through."""
    import requests

    calls = []
    real = requests.get

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(requests, "get", spy)
    return calls


def printed(capsys):
    """Lines printed so far in the test."""
    return capsys.readouterr().out.splitlines()


@pytest.fixture
def fakes(monkeypatch):
    """Puts the recording fakes of the client libraries (tests/fakes) first on sys.path."""
    monkeypatch.syspath_prepend(str(FAKES))
    return FAKES


GOOGLE_KEY = "test-google-key"


@pytest.fixture
def genai(fakes, core):
    """The fake google-genai library with a fresh service, and a Google key in `_core`."""
    from google import genai as library

    library.service.reset()
    core.keys["GOOGLE_CLOUD_API_KEY"] = GOOGLE_KEY
    return library.service


class Installer:
    """Stands in for subprocess.run. Records each call; then raises `error` when one is set,
    else makes the library importable again (when `installs`) and reports success."""

    def __init__(self, install):
        self.calls = []
        self.error = None
        self.installs = True
        self._install = install

    def __call__(self, args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise fresh(self.error)
        if self.installs:
            self._install()
        return subprocess.CompletedProcess(args, 0, b"Successfully installed google-genai", b"")


@pytest.fixture
def no_genai(genai, monkeypatch):
    """google-genai cannot be imported, and subprocess.run is the recording Installer; when
    it succeeds the same fake library (with its service) becomes importable again."""
    google = sys.modules["google"]
    monkeypatch.setitem(sys.modules, "google", None)
    installer = Installer(lambda: sys.modules.__setitem__("google", google))
    monkeypatch.setattr(subprocess, "run", installer)
    return installer


@pytest.fixture(autouse=True)
def systmp(tmp_path, monkeypatch):
    """The system temporary folder that the interpreter's tempfile uses, private to every test,
    so that checks for left-over files see only what the test itself made."""
    folder = tmp_path / "systmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder
