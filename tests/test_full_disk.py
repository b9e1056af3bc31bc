"""Writes that fail on a full disk: the error reaches the caller and the file that was being
written is gone, so that nothing downstream takes a cut-short result for a whole one. The
writes run in a child process with a small file-size limit (full_disk_child.py)."""

import errno
import json
import subprocess
import sys
from pathlib import Path

import pytest

from childenv import python_child_env
from conftest import BUILT_PACK

CHILD = Path(__file__).resolve().parent / "full_disk_child.py"
LIMIT = 64 * 1024

CASES = [
    # the result file a video or 3D node downloads into the host's temporary "vesk" folder
    *(f"download:{module}" for module in (
        "ltx_video_modes", "ltx_audio_video", "seedance_video", "crystal_video_upscale",
        "meshy_multi_image", "hunyuan_multi_view")),
    "staged_wav",   # the audio-to-video node's WAV staged for upload
    "project_wav",  # the send-to-project node's WAV in the project's sound folder
]


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    """One child runs every case."""
    work = tmp_path_factory.mktemp("full-disk")
    env = python_child_env()
    env.update(VESK_PACK_DIR=str(BUILT_PACK), PYTHONDONTWRITEBYTECODE="1")
    out = subprocess.run([sys.executable, str(CHILD), str(work), str(LIMIT), *CASES], env=env,
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-4000:]
    return json.loads(out.stdout.splitlines()[-1])


@pytest.mark.parametrize("case", CASES)
def test_a_write_past_the_disk_limit_fails_and_leaves_no_file(report, case):
    outcome = report[case]
    assert (outcome["raised"], outcome["errno"]) == ("OSError", errno.EFBIG), outcome
    assert outcome["left"] == [] and outcome["uploads"] == 0
