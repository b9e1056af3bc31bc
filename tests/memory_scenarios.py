"""Each node's main path and its commonest error path, run many times in one process against
the stand-ins: after a warm-up, the objects the collector tracks (counted per type) and the
resident memory must stay flat. Run by test_memory.py, one child process per module folder,
so that nothing else in the process moves the figures."""

import os
import shutil
import subprocess
import sys

import pytest
import torch

import memcheck
from cloud_fakes import cloud, gexc  # noqa: F401
from comfy.utils import ProgressBar
from conftest import VIDEO_BODY, load
from google_answers import image_chunk, images_answer, text_answer
from image_results import picture

# Growth allowed over the measured rounds: a type may gain a few objects (a cache that fills
# once, a file-name counter that widens), never one per run.
OBJECT_BOUND = 8
# Resident memory may grow by this much over the measured rounds (allocator noise and arenas
# that settle late); a leak of 1 kB per run over 1000 runs shows well above it. The sanitizer
# keeps freed memory in quarantine, so there only the object counts are checked.
RESIDENT_BOUND = 3 << 20
SANITIZED = os.environ.get("VESK_SANITIZE") == "1"

PNG = picture()
SPEECH_RUNS = 100  # each run starts ffmpeg


def image():
    return torch.rand(1, 4, 6, 3, generator=torch.Generator().manual_seed(0))


class Recordings:
    """Empties what the stand-ins record, so that a run leaves only what the node keeps."""

    def __init__(self, core, http, extra=()):
        self.core, self.http, self.extra = core, http, extra

    def __call__(self):
        client = self.core.client
        client.jobs.clear(), client.uploads.clear()
        self.core.ledger.clear(), self.core.calls.clear()
        ProgressBar.instances.clear()
        self.http.requests.clear()
        for clear in self.extra:
            clear()


def fal_job(node, method, inputs, result):
    """A hosted-inference node: `result(http)` sets up the answer of the main path; the error
    path is the job refused by the service."""

    def scenario(core, http, path):
        cls = getattr(load(node[0]), node[1])
        if path == "main":
            core.client.result = result(http)
        else:
            core.client.error = ConnectionError("queue refused")
        return lambda: getattr(cls(), method)(**inputs)

    return scenario


def video(http):
    return {"video": {"url": http.serve("/result.mp4", VIDEO_BODY)}}


def images(http):
    return {"images": [{"url": http.serve("/result.png", PNG)}]}


def mesh(http):
    return {"model_mesh": {"url": http.serve("/mesh.glb", b"glTF\x02\x00\x00\x00-mesh")}}


SCENARIOS = {
    "video/ltx_video_modes": fal_job(
        ("ltx_video_modes", "VeskLTX23Node"), "generate",
        dict(mode="t2v_fast", prompt="a fox", resolution="1080p", aspect_ratio="16:9",
             fps="25", duration="6", generate_audio=True, duration_float=5.0, start_time=0.0,
             retake_mode="replace_audio_and_video", extend_direction="end",
             extend_context=-1.0), video),
    "video/ltx_audio_video": fal_job(
        ("ltx_audio_video", "VeskLTX23AudioToVideoNode"), "generate",
        dict(prompt="a fox", guidance_scale=5.0, audio_duration_secs=5.0,
             audio_url="https://cdn.test/a.wav"), video),
    "video/seedance_video": fal_job(
        ("seedance_video", "VeskSeedance15ProNode"), "generate",
        dict(prompt="a fox", aspect_ratio="16:9", resolution="720p", duration="5",
             generate_audio=True, camera_fixed=False), video),
    "video/crystal_video_upscale": fal_job(
        ("crystal_video_upscale", "VeskCrystalVideoUpscalerNode"), "upscale",
        dict(scale_factor=2.0, input_width=1280, input_height=720, duration_secs=5.0, fps=30.0,
             video_url="https://cdn.test/v.mp4"), video),
    "image/flux_pro_image": fal_job(
        ("flux_pro_image", "VeskFlux2ProNode"), "generate",
        dict(prompt="a red fox", aspect_ratio="16:9", resolution="1K", format="png",
             reference_image=image()), images),
    "image/fal_banana_image": fal_job(
        ("fal_banana_image", "VeskNanaBanana2"), "generate",
        dict(prompt="two cats", resolution="1K", aspect_ratio="auto", num_images=1,
             output_format="png"), images),
    "image/seedream_image": fal_job(
        ("seedream_image", "VeskSeedream45Node"), "generate",
        dict(prompt="a lighthouse", image_size="auto_2K", num_images=1, format="png"), images),
    "image/crystal_image_upscale": fal_job(
        ("crystal_image_upscale", "VeskCrystalUpscalerNode"), "upscale",
        dict(scale_factor=2.0, creativity=0.0, image=image()),
        lambda http: {"image": {"url": http.serve("/up.png", PNG)}}),
    "mesh_speech/meshy_multi_image": fal_job(
        ("meshy_multi_image", "VeskMeshy5Node"), "generate",
        dict(topology="triangle", target_polycount=30000, symmetry_mode="auto", pose_mode="",
             should_remesh=True, should_texture=True, enable_pbr=False, enable_rigging=False,
             rigging_height_meters=1.7, enable_animation=False, animation_action_id=1001,
             image_1=image()), mesh),
    "mesh_speech/hunyuan_multi_view": fal_job(
        ("hunyuan_multi_view", "VeskHunyuan3Dv2Node"), "generate",
        dict(num_inference_steps=50, guidance_scale=7.5, octree_resolution=256,
             textured_mesh=False, seed=0, front_image=image(),
             back_image_url="https://cdn/b.png", left_image_url="https://cdn/l.png"), mesh),
}


def speech(core, http, path, tmp_path):
    cls = load("elevenlabs_speech").VeskElevenLabsTurboNode
    mp3 = tmp_path / "speech.mp3"
    subprocess.run([shutil.which("ffmpeg"), "-loglevel", "error", "-f", "lavfi", "-i",
                    "sine=frequency=330:sample_rate=22050:duration=0.2", "-ac", "1", str(mp3)],
                   check=True)
    if path == "main":
        core.client.result = {"audio": {"url": http.serve("/speech.mp3", mp3.read_bytes())}}
    else:
        core.client.error = ConnectionError("queue refused")
    inputs = dict(text="Hello there.", voice="Rachel", stability=0.5, similarity_boost=0.75,
                  style=0.0, speed=1.0, apply_text_normalization="auto", timestamps=False)
    return lambda: cls().generate(**inputs)


def check(work, clear, runs=1000, warmup=200):
    def once():
        try:
            work()
        except Exception:  # the error path ends in an exception, as it should
            pass
        clear()

    grown, resident = memcheck.growth(once, warmup, runs, OBJECT_BOUND)
    assert grown == {}, f"object counts grew over {runs} runs"
    if not SANITIZED:
        assert resident < RESIDENT_BOUND, f"resident memory grew {resident} bytes over {runs} runs"


def paths(table):
    return [pytest.param(name, path, id=f"{name}-{path}") for name in table
            for path in ("main", "error")]


@pytest.mark.parametrize("name, path", paths(SCENARIOS))
def test_hosted_node(name, path, core, http):
    work = SCENARIOS[name](core, http, path)
    if path == "error":
        with pytest.raises(Exception, match="queue refused"):
            work()
    else:
        work()
    check(work, Recordings(core, http))


@pytest.mark.parametrize("name, path", paths(["mesh_speech/elevenlabs_speech"]))
def test_speech_node(name, path, core, http, tmp_path):
    work = speech(core, http, path, tmp_path)
    check(work, Recordings(core, http), runs=SPEECH_RUNS, warmup=30)


def google(genai, path, answer, call):
    def work():
        answer(genai, None if path == "main" else ConnectionError("no route"))
        return call()

    return work


@pytest.mark.parametrize("name, path", paths(["google_models/gemini_image_pro",
                                              "google_models/imagen_generate",
                                              "google_models/gemini_prompt_nodes"]))
def test_google_node(name, path, core, http, genai):
    module = load(name.split("/")[1])
    if name.endswith("gemini_image_pro"):
        def answer(service, error):
            service.streams = [error or [image_chunk(PNG)]]
        call = lambda: module.VeskNanaBananaPro().generate(  # noqa: E731
            prompt="a banana", aspect_ratio="1:1", resolution="1K", num_images=1, format="png")
    elif name.endswith("imagen_generate"):
        def answer(service, error):
            service.images = error or images_answer(PNG)
        call = lambda: module.VeskImagen4Node().generate(  # noqa: E731
            prompt="a lighthouse", model="imagen-4.0-generate-001", aspect_ratio="1:1",
            resolution="1K", num_images=1, format="png")
    else:
        def answer(service, error):
            service.content = error or (lambda request: text_answer("a richer prompt"))
        call = lambda: (module.VeskPromptEnhancerNode().process(  # noqa: E731
            prompt="a fox", action="enhance"), module.VeskTranslateNode().translate(prompt="hi"))
    check(google(genai, path, answer, call),
          Recordings(core, http, [genai.requests.clear, genai.clients.clear]))


@pytest.mark.parametrize("name, path", paths(["upload/bucket_upload_public",
                                              "upload/bucket_upload_private",
                                              "upload/cloud_upload_common"]))
def test_upload_node(name, path, core, http, cloud):  # noqa: F811
    module = load(name.split("/")[1])
    if name.endswith("cloud_upload_common"):
        import cloudinary.uploader
        picture_ = module._tensor_to_pil(image())
        call = lambda: module._upload_to_cloudinary(picture_)  # noqa: E731
        if path == "error":
            cloudinary.uploader.error = OSError("401 refused")
        clears = [cloud.cloudinary.clear, cloudinary.uploader.uploads.clear]
    else:
        cls = next(iter(module.NODE_CLASS_MAPPINGS.values()))
        call = lambda: cls().upload(image())  # noqa: E731
        if path == "error":
            cloud.gcs.errors["upload"] = gexc.Forbidden("403 upload refused")
        clears = [cloud.gcs.calls.clear, cloud.gcs.objects.clear, cloud.gcs.public.clear,
                  cloud.credentials.clear]
    check(call, Recordings(core, http, clears))


@pytest.mark.parametrize("name, path", paths(["bridge/project_drop"]))
def test_project_node(name, path, core, http):
    drop = load("project_drop")
    images_ = image() if path == "main" else torch.zeros(0, 4, 4, 3)
    call = lambda: drop.VeskSendToVeskNode()._save_images(images_, core.base_dir)  # noqa: E731
    check(call, Recordings(core, http))


if __name__ == "__main__":
    sys.exit(pytest.main([__file__, *sys.argv[1:]]))
