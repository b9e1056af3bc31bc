"""Stand-in for the host application's `_core` module.

Holds what the nodes ask of it (keys, ledger, project folders, file stems, ffmpeg) in
`state`, which the tests' fixtures reset and adjust, and a recording fake of the
hosted-inference client.
"""

import os
import shutil
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from fresh_error import fresh


@dataclass
class Upload:
    path: str
    data: bytes
    url: str
    fal_key: Any


@dataclass
class Job:
    endpoint: str
    args: tuple
    kwargs: dict
    fal_key: Any
    bar: Any = None  # progress-bar history when the job was submitted


@dataclass
class Update:
    logs: Any = None


class FakeFalClient:
    """Records uploads (with the bytes, since nodes delete their temporary files) and jobs."""

    def __init__(self):
        self.uploads = []
        self.jobs = []
        self.result = {}
        self.updates = []
        self.error = None
        self.upload_error = None

    def upload_file(self, path):
        if self.upload_error is not None:
            raise fresh(self.upload_error)
        data = Path(path).read_bytes()
        url = f"https://fal.test/uploads/{len(self.uploads)}{Path(path).suffix}"
        self.uploads.append(Upload(str(path), data, url, os.environ.get("FAL_KEY")))
        return url

    def subscribe(self, endpoint, *args, **kwargs):
        from comfy.utils import ProgressBar

        bars = ProgressBar.instances
        self.jobs.append(
            Job(endpoint, args, kwargs, os.environ.get("FAL_KEY"),
                list(bars[-1].history) if bars else None)
        )
        for update in self.updates:
            kwargs["on_queue_update"](update)
        if self.error is not None:
            raise fresh(self.error)
        return self.result(endpoint, kwargs) if callable(self.result) else self.result


@dataclass
class State:
    fal_key: Any = "test-fal-key"
    keys: dict = field(default_factory=dict)
    gcp_credentials: Any = None
    client: FakeFalClient = field(default_factory=FakeFalClient)
    client_error: Any = None
    ledger: list = field(default_factory=list)
    ledger_error: Any = None
    base_dir: Any = None
    stems: int = 0
    ffmpeg: Any = field(default_factory=lambda: shutil.which("ffmpeg") or "ffmpeg")
    ffmpeg_error: Any = None
    calls: list = field(default_factory=list)


state = State()


def reset():
    global state
    state = State()
    return state


class _VeskBase:
    def __init__(self):
        state.calls.append("_VeskBase.__init__")

    def _write_ledger(self, **entry):
        state.calls.append("_write_ledger")
        if state.ledger_error is not None:
            raise fresh(state.ledger_error)
        state.ledger.append(list(entry.items()))

    def _get_base_dir(self):
        state.calls.append("_get_base_dir")
        return state.base_dir

    def _get_target_dir(self, base_dir, media_type):
        state.calls.append(("_get_target_dir", media_type))
        folder = Path(base_dir) / media_type
        folder.mkdir(parents=True, exist_ok=True)
        return folder

    def _build_stem(self):
        state.stems += 1
        state.calls.append("_build_stem")
        return f"shot_{state.stems:03d}"


def _ensure_fal_client():
    state.calls.append("_ensure_fal_client")
    if state.client_error is not None:
        raise fresh(state.client_error)
    return state.client


def _get_vesk_fal_key():
    state.calls.append("_get_vesk_fal_key")
    return state.fal_key


def _get_vesk_key(name):
    return state.keys.get(name, "")


def _get_vesk_gcp_credentials():
    return state.gcp_credentials


def _resolve_gcs_url(url):
    return url


def _find_ffmpeg():
    state.calls.append("_find_ffmpeg")
    if state.ffmpeg_error is not None:
        raise fresh(state.ffmpeg_error)
    return state.ffmpeg
