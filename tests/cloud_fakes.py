"""The recording fakes of the cloud client libraries (tests/fakes) and the fixtures of the
cloud-upload tests: a configured bucket pair and service account, a temporary folder that
the tests can watch, and a recorder in place of the package installer."""

import subprocess
import sys
import tempfile
from pathlib import Path
from types import SimpleNamespace

import pytest

FAKES = Path(__file__).resolve().parent / "fakes"
if str(FAKES) not in sys.path:
    sys.path.insert(0, str(FAKES))

import cloudinary  # noqa: E402
import cloudinary.uploader  # noqa: E402
from google.api_core import exceptions as gexc  # noqa: E402
from google.cloud import storage  # noqa: E402
from google.oauth2 import service_account  # noqa: E402

PRIVATE_KEY = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0secret\n-----END PRIVATE KEY-----\n"
INFO = {
    "type": "service_account",
    "project_id": "vesk-test",
    "private_key_id": "5e0c8a1f2b3d4c5e6f708192a3b4c5d6e7f80912",
    "private_key": PRIVATE_KEY,
    "client_email": "uploader@vesk-test.iam.gserviceaccount.com",
    "token_uri": "https://oauth2.googleapis.com/token",
}
KEYS = {
    "GCS_BUCKET_NAME_PUBLIC": "vesk-public",
    "GCS_BUCKET_NAME_PRIVATE": "vesk-private",
    "CLOUDINARY_CLOUD_NAME": "vesk-cloud",
    "CLOUDINARY_API_KEY": "614928374650193",
    "CLOUDINARY_API_SECRET": "Zx9-QwErTyUiOp_AsDfGhJkL012",
}


@pytest.fixture
def cloud(core, tmp_path, monkeypatch):
    """Configured keys and service account, fresh fakes, and the interpreter's temporary
    folder moved to `cloud.tmp` so that a test sees every file left there."""
    core.keys.update(KEYS)
    core.gcp_credentials = dict(INFO)
    service_account.calls.clear()
    cloudinary.reset()
    cloudinary.uploader.reset()
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp))
    return SimpleNamespace(core=core, gcs=storage.reset(), tmp=tmp,
                           cloudinary=cloudinary.calls, credentials=service_account.calls)


class Installer:
    """Replaces subprocess.run. hide() makes modules unimportable; a recorded run "installs"
    them again unless `fail` is set (the run then raises as a failed pip does) or
    `installs` is False."""

    def __init__(self, monkeypatch):
        self.monkeypatch = monkeypatch
        self.runs = []
        self.fail = False
        self.installs = True
        self._hidden = []
        monkeypatch.setattr(subprocess, "run", self.run)

    def hide(self, *dotted):
        for name in dotted:
            module = sys.modules[name]
            parent, _, child = name.rpartition(".")
            self.monkeypatch.setitem(sys.modules, name, None)
            if parent:
                self.monkeypatch.delattr(sys.modules[parent], child)
            self._hidden.append((name, parent, child, module))

    def run(self, *args, **kwargs):
        self.runs.append((args, kwargs))
        if self.fail:
            raise subprocess.CalledProcessError(1, args[0], output=b"", stderr=b"no index")
        if self.installs:
            for name, parent, child, module in self._hidden:
                sys.modules[name] = module
                if parent:
                    setattr(sys.modules[parent], child, module)
            self._hidden.clear()
        return subprocess.CompletedProcess(args[0], 0, b"", b"")


@pytest.fixture
def installer(monkeypatch):
    return Installer(monkeypatch)
