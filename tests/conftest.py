"""Assembles a pack from the built modules with the stand-in `_core` beside them, and
provides the host's folders, the recording fal client and a loopback file server."""

import atexit
import importlib
import os
import shutil
import subprocess
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from childenv import park_preload

# Before anything starts a child: only Python children get the sanitizer preload back.
park_preload()

ROOT = Path(__file__).resolve().parent.parent
HOST = Path(__file__).resolve().parent / "host"
FAKES = Path(__file__).resolve().parent / "fakes"
BUILT_PACK = Path(os.environ.get("VESK_PACK_DIR", ROOT / "build" / "pack")).resolve()
FOLDERS = ("video", "image", "bridge", "google_models", "mesh_speech", "upload")


def _assemble_pack(into):
    into.mkdir(parents=True, exist_ok=True)
    for folder in FOLDERS:
        if (BUILT_PACK / folder).is_dir():
            (into / folder).symlink_to(BUILT_PACK / folder, target_is_directory=True)
    (into / "_core.py").symlink_to(HOST / "_core.py")
    return into


_PACK_HOME = tempfile.mkdtemp(prefix="vesk-pack-")
if os.environ.get("VESK_SANITIZE") != "1":
    # (the sanitizer's leak report at exit reads the modules through this folder:
    # scripts/sanitize removes it afterwards)
    atexit.register(shutil.rmtree, _PACK_HOME, True)
PACK = _assemble_pack(Path(_PACK_HOME) / "pack")
sys.path.insert(0, str(HOST))
sys.path.insert(0, str(PACK))

import _core  # noqa: E402  (the pack's own, from PACK)
from comfy.utils import ProgressBar  # noqa: E402
import folder_paths  # noqa: E402
from fresh_error import fresh  # noqa: E402


def load(name):
    """Imports a built module the way the pack entry does: <folder>.<module>."""
    for folder in FOLDERS:
        if any((PACK / folder).glob(name + ".*")):
            return importlib.import_module(f"{folder}.{name}")
    raise ModuleNotFoundError(f"{name} is not built in {BUILT_PACK}")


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


class _FileHandler(BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802
        server = self.server
        server.requests.append(self.path)
        # a file served under its path answers that path with any query string too
        entry = server.files.get(self.path) or server.files.get(self.path.split("?")[0])
        status, body, length = entry or (404, b"not found", None)
        self.send_response(status)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class LoopbackFileServer(ThreadingHTTPServer):
    """The loopback file server, serving on a thread of its own from start() to stop(). stop()
    joins every request's thread, so that none is still ending when the process exits: the
    sanitizer run's leak check stops all threads at exit and fails on one caught ending."""

    daemon_threads = False

    def __init__(self):
        super().__init__(("127.0.0.1", 0), _FileHandler)
        self.files, self.requests = {}, []

    def start(self):
        threading.Thread(target=self.serve_forever, daemon=True).start()
        return self

    def stop(self):
        self.shutdown()
        self.server_close()


@pytest.fixture(scope="session")
def _http_server():
    server = LoopbackFileServer().start()
    yield server
    server.stop()


class FileServer:
    """Serves result files on loopback: serve(path, body, status) returns the URL; a `length`
    above len(body) announces more than is sent (a download cut short)."""

    def __init__(self, server):
        self._server = server
        server.files.clear()
        server.requests.clear()

    def serve(self, path, body, status=200, length=None):
        self._server.files[path] = (status, body, length)
        return f"http://127.0.0.1:{self._server.server_address[1]}{path}"

    @property
    def requests(self):
        return self._server.requests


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
