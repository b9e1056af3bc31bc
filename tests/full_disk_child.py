"""Runs writes of the nodes against a full disk and reports on its standard output, as one JSON
object, what each case raised and which files it left where it wrote. Started by
test_full_disk.py.

    full_disk_child.py WORK LIMIT CASE...

A full disk is a file-size limit of LIMIT bytes (RLIMIT_FSIZE, set as the soft limit around each
case only) with SIGXFSZ ignored, so that a write past the limit fails with EFBIG. Every case
writes four times LIMIT or more.
"""

import json
import os
import resource
import signal
import sys
import tempfile
from pathlib import Path

TESTS = Path(__file__).resolve().parent
sys.path.insert(0, str(TESTS))

import pack  # noqa: E402
from childenv import park_preload  # noqa: E402

park_preload()
pack.install()

import torch  # noqa: E402

import _core  # noqa: E402
import folder_paths  # noqa: E402
from loopback import FileServer, LoopbackFileServer  # noqa: E402

# The video and 3D nodes, called so that their job answers with the file to download.
DOWNLOADS = {
    "ltx_video_modes": ("VeskLTX23Node", "video", dict(
        mode="t2v_fast", prompt="a fox", resolution="1080p", aspect_ratio="16:9", fps="25",
        duration="6", generate_audio=True, duration_float=5.0, start_time=0.0,
        retake_mode="replace_audio_and_video", extend_direction="end", extend_context=-1.0)),
    "ltx_audio_video": ("VeskLTX23AudioToVideoNode", "video", dict(
        prompt="a fox", guidance_scale=5.0, audio_duration_secs=5.0,
        audio_url="https://cdn.test/a.wav")),
    "seedance_video": ("VeskSeedance15ProNode", "video", dict(
        prompt="a fox", aspect_ratio="16:9", resolution="720p", duration="5",
        generate_audio=True, camera_fixed=False)),
    "crystal_video_upscale": ("VeskCrystalVideoUpscalerNode", "video", dict(
        scale_factor=2.0, input_width=1280, input_height=720, duration_secs=5.0, fps=30.0,
        video_url="https://cdn.test/v.mp4")),
    "meshy_multi_image": ("VeskMeshy5Node", "model_mesh", dict(
        topology="triangle", target_polycount=30000, symmetry_mode="auto", pose_mode="",
        should_remesh=True, should_texture=True, enable_pbr=False, enable_rigging=False,
        rigging_height_meters=1.7, enable_animation=False, animation_action_id=1001,
        image_url_1="https://cdn.test/a.png")),
    "hunyuan_multi_view": ("VeskHunyuan3Dv2Node", "model_mesh", dict(
        num_inference_steps=50, guidance_scale=7.5, octree_resolution=256, textured_mesh=False,
        seed=0, front_image_url="https://cdn/f.png", back_image_url="https://cdn/b.png",
        left_image_url="https://cdn/l.png")),
}


def host(work):
    """A fresh `_core` state and host folders under `work`."""
    for name in ("temp", "input", "output", "project", "systmp"):
        (work / name).mkdir(parents=True)
    folder_paths.temp_directory = str(work / "temp")
    folder_paths.input_directory = str(work / "input")
    folder_paths.output_directory = str(work / "output")
    tempfile.tempdir = str(work / "systmp")
    state = _core.reset()
    state.base_dir = work / "project"
    return state


def clip(frames):
    samples = torch.rand(1, 2, frames, generator=torch.Generator().manual_seed(0)) * 2 - 1
    return {"waveform": samples, "sample_rate": 48000}


def download(module, http, work, limit):
    cls, field, inputs = DOWNLOADS[module]
    state = host(work)
    body = bytes(range(256)) * (4 * limit // 256 + 1)
    state.client.result = {field: {"url": http.serve(f"/{module}/result.bin", body)}}
    node = getattr(pack.load(module), cls)()
    return lambda: getattr(node, type(node).FUNCTION)(**inputs), work / "temp" / "vesk"


def staged_wav(http, work, limit):
    """The WAV that the audio-to-video node stages for upload, in the system temporary folder."""
    state = host(work)
    node = pack.load("ltx_audio_video").VeskLTX23AudioToVideoNode()
    audio = clip(limit)  # four bytes a frame
    return lambda: node._audio_tensor_to_url(state.client, audio), work / "systmp"


def project_wav(http, work, limit):
    """The WAV that the send-to-project node files into the project's sound folder."""
    state = host(work)
    node = pack.load("project_drop").VeskSendToVeskNode()
    audio = clip(limit)
    return lambda: node._save_audio_tensor(audio, state.base_dir), work / "project" / "sound"


def run(case, http, work, limit):
    if case.startswith("download:"):
        step, folder = download(case.split(":", 1)[1], http, work, limit)
    else:
        step, folder = {"staged_wav": staged_wav, "project_wav": project_wav}[case](
            http, work, limit)
    usual = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, usual[1]))
    try:
        step()
        outcome = {"raised": None}
    except BaseException as error:  # noqa: B036  (an interrupt would be a finding too)
        outcome = {"raised": type(error).__name__, "errno": getattr(error, "errno", None),
                   "text": str(error)}
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, usual)
    outcome["left"] = sorted(os.listdir(folder)) if folder.is_dir() else []
    outcome["uploads"] = len(_core.state.client.uploads)
    return outcome


def main():
    work, limit, cases = Path(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    server = LoopbackFileServer().start()
    try:
        http = FileServer(server)
        report = {case: run(case, http, work / str(n), limit) for n, case in enumerate(cases)}
    finally:
        server.stop()
    print(json.dumps(report))


if __name__ == "__main__":
    main()
