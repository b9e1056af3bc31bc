"""What the nodes share, one row per node: the missing key, the modules a run imports and in
which order, the answer to a job that brought no result, and the fal key kept out of every
error that a run lets out."""

import importlib.abc
import importlib.util
import os
import random  # noqa: F401  (each watched module is loaded before a run takes it out)
import sys
import tempfile
from contextlib import contextmanager
from dataclasses import dataclass
from types import SimpleNamespace

import pytest
import requests  # noqa: F401
import torch

import comfy.utils  # noqa: F401
import folder_paths  # noqa: F401
from cloud_fakes import cloud  # noqa: F401  (fixture)
from conftest import load
from fresh_error import is_raised
from google_answers import images_answer, text_answer

FAL_MISSING = "FAL API key not found.\nConfigure FAL key in Vesk's Config tab."
FAL_MISSING_INSTALLED = ("FAL API key not found.\nMake sure Vesk is installed and FAL key is "
                         "configured in Vesk's Config tab.")
GOOGLE_KEY_NAME = "GOOGLE_CLOUD_API_KEY"

# The modules whose first import at run time is watched, in no particular order.
WATCHED = ("folder_paths", "requests", "random", "torch", "comfy.utils")
# The documented orders that recur.
FAL_ORDER = ("folder_paths", "requests", "random", "comfy.utils")
IMAGE_ORDER = ("comfy.utils", "folder_paths", "requests", "random", "torch")


def image():
    return torch.rand(1, 4, 6, 3, generator=torch.Generator().manual_seed(0))


def clip():
    return {"waveform": torch.rand(1, 2, 64, generator=torch.Generator().manual_seed(0)) - 0.5,
            "sample_rate": 44100}


@dataclass
class NoResult:
    """A job answer without a usable result, and what the run gives for it."""
    answer: object      # (stand-ins) -> None: sets up the answer
    message: str        # the RuntimeError text
    bar: list           # the progress bar's history when the error is raised
    ledger: tuple = ()  # the costs recorded before it


@dataclass
class Node:
    module: str
    cls: str
    inputs: object                  # (tmp_path) -> the keyword inputs of a run; it stages a
    #                                 picture, audio or file where the node takes one
    service: str                    # "fal", "google", "cloud" or "host"
    key: str = None                 # the `_core` key a run needs: "fal" or a key name
    missing_key: str = None         # the ValueError text when that key is missing
    imports: tuple = ()             # the watched modules a run imports, in their order
    no_result: NoResult = None
    answer: object = None           # (stand-ins) -> None: a valid answer, where no_result is None
    wraps_job_errors: bool = True   # a failed job is "<tag>API error: ..." (fal nodes)
    tag: str = None                 # the log tag (fal nodes)

    @property
    def id(self):
        return self.module if self.module != "gemini_prompt_nodes" else f"{self.module}-{self.cls}"

    def entry(self):
        """The entry method of a new node object."""
        cls = getattr(load(self.module), self.cls)
        return getattr(cls(), cls.FUNCTION)

    def run(self, tmp_path):
        return self.entry()(**self.inputs(tmp_path))


def local_clip(tmp_path):
    path = tmp_path / "input" / "clip.mp4"
    path.write_bytes(b"\x00\x00\x00\x18ftypmp42-source")
    return str(path)


LTX = dict(prompt="a fox", resolution="1080p", aspect_ratio="16:9", fps="25", duration="6",
           generate_audio=True, duration_float=5.0, start_time=0.0,
           retake_mode="replace_audio_and_video", extend_direction="end", extend_context=-1.0)
MESHY = dict(topology="triangle", target_polycount=30000, symmetry_mode="auto", pose_mode="",
             should_remesh=True, should_texture=True, enable_pbr=False, enable_rigging=False,
             rigging_height_meters=1.7, enable_animation=False, animation_action_id=1001)
SPEECH = dict(text="Hello there.", voice="Rachel", stability=0.5, similarity_boost=0.75,
              style=0.0, speed=1.0, apply_text_normalization="auto", timestamps=False)

def fal_node(module, cls, tag, inputs, missing, imports, result, message, bar, wraps=True):
    """A fal node's row: `missing` and `message` follow the node's log tag; the job answers
    `result`."""
    return Node(module, cls, inputs, "fal", "fal", tag + missing, imports,
                NoResult(lambda s: setattr(s.fal, "result", result), tag + message, bar),
                wraps_job_errors=wraps, tag=tag)


FAL_NODES = [
    fal_node("ltx_video_modes", "VeskLTX23Node", "[Vesk LTX 2.3] ",
             lambda t: dict(LTX, mode="i2v_fast", start_image=image()), FAL_MISSING, FAL_ORDER,
             {"status": "done", "video_url": ""},
             "No video URL returned by Fal. Result keys: ['status', 'video_url']", [1, 3]),
    fal_node("ltx_audio_video", "VeskLTX23AudioToVideoNode", "[Vesk LTX 2.3 A2V] ",
             lambda t: dict(prompt="a fox", guidance_scale=5.0, audio_duration_secs=5.0,
                            audio=clip()), FAL_MISSING, FAL_ORDER,
             {"status": "done", "video_url": ""},
             "No video URL in response. Keys: ['status', 'video_url']", [1, 3]),
    fal_node("seedance_video", "VeskSeedance15ProNode", "[Vesk Seedance 1.5 Pro] ",
             lambda t: dict(prompt="a fox", aspect_ratio="16:9", resolution="720p", duration="5",
                            generate_audio=True, camera_fixed=False, start_image=image()),
             FAL_MISSING, FAL_ORDER,
             {"status": "done", "video": {}}, "No video URL returned by Fal.", [1, 3]),
    fal_node("crystal_video_upscale", "VeskCrystalVideoUpscalerNode",
             "[Vesk Crystal Video Upscaler] ",
             lambda t: dict(scale_factor=2.0, input_width=1280, input_height=720,
                            duration_secs=5.0, fps=30.0, video_path=local_clip(t)),
             FAL_MISSING, FAL_ORDER, {"status": "done", "video_url": ""},
             "No video URL in response. Keys: ['status', 'video_url']", [1, 3]),
    fal_node("flux_pro_image", "VeskFlux2ProNode", "[Vesk Flux 2 Pro] ",
             lambda t: dict(prompt="a red fox", aspect_ratio="16:9", resolution="1K",
                            format="png", reference_image=image()),
             FAL_MISSING_INSTALLED, IMAGE_ORDER, {"status": "done", "images": []},
             "No image URL returned by Fal.", [1, 3], wraps=False),
    fal_node("fal_banana_image", "VeskNanaBanana2", "[Vesk Nano Banana 2] ",
             lambda t: dict(prompt="two cats", resolution="1K", aspect_ratio="auto",
                            num_images=1, output_format="png", image_1=image()),
             FAL_MISSING_INSTALLED, IMAGE_ORDER, {"status": "done", "images": []},
             "No images returned by Fal.", [2], wraps=False),
    fal_node("seedream_image", "VeskSeedream45Node", "[Vesk Seedream 4.5] ",
             lambda t: dict(prompt="a lighthouse", image_size="auto_2K", num_images=1,
                            format="png", image_1=image()),
             FAL_MISSING_INSTALLED, IMAGE_ORDER, {"status": "done", "images": []},
             "No images returned by Fal.", [1, 3], wraps=False),
    fal_node("crystal_image_upscale", "VeskCrystalUpscalerNode", "[Vesk Crystal Upscaler] ",
             lambda t: dict(scale_factor=2.0, creativity=0.0, image=image()), FAL_MISSING,
             ("folder_paths", "requests", "random", "torch", "comfy.utils"),
             {"status": "done", "image_url": ""},
             "No image URL in response. Keys: ['status', 'image_url']", [1, 3]),
    fal_node("meshy_multi_image", "VeskMeshy5Node", "[Vesk Meshy v5] ",
             lambda t: dict(MESHY, image_1=image()), FAL_MISSING, FAL_ORDER,
             {"status": "done", "model_mesh": {}},
             "No model URL found in response. Keys: ['status', 'model_mesh']", [1, 3]),
    fal_node("hunyuan_multi_view", "VeskHunyuan3Dv2Node", "[Vesk Hunyuan3D v2] ",
             lambda t: dict(num_inference_steps=50, guidance_scale=7.5, octree_resolution=256,
                            textured_mesh=False, seed=0, front_image=image(),
                            back_image_url="https://cdn/b.png",
                            left_image_url="https://cdn/l.png"),
             FAL_MISSING, FAL_ORDER, {"status": "done", "model_mesh": {}},
             "No model URL in response. Keys: ['status', 'model_mesh']", [1, 3]),
    fal_node("elevenlabs_speech", "VeskElevenLabsTurboNode", "[Vesk ElevenLabs Turbo] ",
             lambda t: dict(SPEECH), FAL_MISSING,
             ("requests", "torch", "random", "comfy.utils", "folder_paths"),
             {"status": "done", "audio": {}},
             "No audio URL in response. Keys: ['status', 'audio']", [1, 2]),
]

GOOGLE_NODES = [
    Node("gemini_image_pro", "VeskNanaBananaPro",
         lambda t: dict(prompt="a banana", aspect_ratio="1:1", resolution="1K", num_images=1,
                        format="png", image_1=image()),
         "google", GOOGLE_KEY_NAME,
         "[Vesk Nano Banana] No Google API key found.\n"
         "Configure Google API key in Vesk's Config tab.", IMAGE_ORDER,
         NoResult(lambda s: setattr(s.genai, "streams", [[]]),
                  "[Vesk Nano Banana Pro] Model returned no image data.", [1])),
    # An answer without images is recorded at no cost, then the empty batch fails to stack with
    # the tensor library's own error.
    Node("imagen_generate", "VeskImagen4Node",
         lambda t: dict(prompt="a lighthouse", model="imagen-4.0-generate-001",
                        aspect_ratio="1:1", resolution="1K", num_images=1, format="png"),
         "google", GOOGLE_KEY_NAME,
         "[Vesk Imagen 4] Google Cloud API key not found.\nMake sure Vesk is installed and "
         "Google API key is configured in Vesk's Config tab.",
         ("comfy.utils", "folder_paths", "random", "torch"),
         NoResult(lambda s: setattr(s.genai, "images", images_answer()),
                  "stack expects a non-empty TensorList", [1, 2, 3], ledger=(0.0,))),
]


def prompt_answer(s):
    s.genai.content = lambda request: text_answer("a richer prompt")


OTHER_NODES = [
    Node("bucket_upload_public", "VeskUploadGCSPublicNode", lambda t: dict(image=image()),
         "cloud", "GCS_BUCKET_NAME_PUBLIC",
         "[Vesk Bridge] GCS bucket 'GCS_BUCKET_NAME_PUBLIC' not configured in Vesk.",
         answer=lambda s: None),
    Node("bucket_upload_private", "VeskUploadGCSPrivateNode", lambda t: dict(image=image()),
         "cloud", "GCS_BUCKET_NAME_PRIVATE",
         "[Vesk Bridge] GCS bucket 'GCS_BUCKET_NAME_PRIVATE' not configured in Vesk.",
         answer=lambda s: None),
    Node("gemini_prompt_nodes", "VeskPromptEnhancerNode",
         lambda t: dict(prompt="a fox", action="enhance"), "google", answer=prompt_answer),
    Node("gemini_prompt_nodes", "VeskTranslateNode", lambda t: dict(prompt="un renard"),
         "google", answer=prompt_answer),
    Node("project_drop", "VeskSendToVeskNode", lambda t: dict(images=image()), "host",
         answer=lambda s: None),
]

NODES = FAL_NODES + GOOGLE_NODES + OTHER_NODES


def rows(nodes):
    return [pytest.param(node, id=node.id) for node in nodes]


@pytest.fixture
def stand_ins(request, core):
    """The stand-ins that the row's node talks to; a Google row gets the fake google-genai
    library, a cloud row the fake storage client, both configured."""
    node = request.node.callspec.params["node"]
    found = SimpleNamespace(core=core, fal=core.client, genai=None, cloud=None)
    if node.service == "google":
        found.genai = request.getfixturevalue("genai")
    elif node.service == "cloud":
        found.cloud = request.getfixturevalue("cloud")
    return found


def blank(core, node, value):
    if node.key == "fal":
        core.fal_key = value
    else:
        core.keys[node.key] = value


def left_behind(stand_ins):
    """What a run has sent or staged so far."""
    sent = []
    if stand_ins.fal.uploads or stand_ins.fal.jobs:
        sent.append(("fal", stand_ins.fal.uploads, stand_ins.fal.jobs))
    if stand_ins.genai is not None and (stand_ins.genai.clients or stand_ins.genai.requests):
        sent.append(("google", stand_ins.genai.clients, stand_ins.genai.requests))
    if stand_ins.cloud is not None and (stand_ins.cloud.gcs.calls or stand_ins.cloud.gcs.objects):
        sent.append(("storage", stand_ins.cloud.gcs.calls))
    staged = os.listdir(tempfile.gettempdir())
    return sent, staged


@pytest.mark.parametrize("key", ["", None])
@pytest.mark.parametrize("node", rows(n for n in NODES if n.missing_key))
def test_a_missing_key_fails_before_anything_is_sent(node, stand_ins, bars, tmp_path, key):
    blank(stand_ins.core, node, key)
    environment = dict(os.environ)
    with pytest.raises(ValueError) as err:
        node.run(tmp_path)
    assert str(err.value) == node.missing_key
    assert left_behind(stand_ins) == ([], [])
    assert bars == [] and stand_ins.core.ledger == []
    assert dict(os.environ) == environment


def host_files(tmp_path):
    """The files below the host's folders, where results and previews go."""
    return sorted(str(p.relative_to(tmp_path)) for name in ("temp", "input", "output")
                  for p in (tmp_path / name).rglob("*"))


@pytest.mark.parametrize("node", rows(n for n in NODES if n.no_result))
def test_a_job_without_a_result(node, stand_ins, bars, tmp_path):
    node.no_result.answer(stand_ins)
    inputs, entry = node.inputs(tmp_path), node.entry()
    before = host_files(tmp_path)
    with pytest.raises(RuntimeError) as err:
        entry(**inputs)
    assert str(err.value) == node.no_result.message
    assert [b.history for b in bars] == [node.no_result.bar]
    assert [dict(line)["cost"] for line in stand_ins.core.ledger] == list(node.no_result.ledger)
    assert host_files(tmp_path) == before


class FirstImports(importlib.abc.MetaPathFinder):
    """Sees the first import of each watched module while it records: the modules are taken out
    of sys.modules, and an import of one of them hands back the same module object (its code
    does not run again), noting the name. Later imports find it in sys.modules again."""

    class _HandBack(importlib.abc.Loader):
        def __init__(self, module):
            self.module, self.spec = module, module.__spec__

        def create_module(self, spec):
            return self.module

        def exec_module(self, module):
            module.__spec__ = self.spec  # the import system set the hand-back spec

    def __init__(self):
        self.order = []
        self._modules = {}

    def find_spec(self, name, path=None, target=None):
        module = self._modules.get(name)
        if module is None or sys.modules.get(name) is module:
            return None
        self.order.append(name)
        return importlib.util.spec_from_loader(name, self._HandBack(module))

    @contextmanager
    def recording(self):
        self._modules = {name: sys.modules.pop(name) for name in WATCHED}
        sys.meta_path.insert(0, self)
        try:
            yield self.order
        finally:
            sys.meta_path.remove(self)
            sys.modules.update(self._modules)


@pytest.mark.parametrize("node", rows(NODES))
def test_run_time_imports_in_their_order(node, stand_ins, tmp_path):
    (node.no_result.answer if node.no_result else node.answer)(stand_ins)
    inputs, entry = node.inputs(tmp_path), node.entry()
    with FirstImports().recording() as order:
        if node.no_result:
            with pytest.raises(RuntimeError):
                entry(**inputs)
        else:
            entry(**inputs)
    assert tuple(order) == node.imports


# --- the fal key in the errors of a failed job ------------------------------------------------

FAL_KEY = "fal-7Qx2-secret"


class ServiceError(Exception):
    """What a hosted-inference client raises for a refused job."""


def texts(error):
    """The texts of an error, its notes and the errors chained to it."""
    found, seen = [], set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        found += [str(error), *getattr(error, "__notes__", [])]
        error = error.__cause__ or error.__context__
    return found


@pytest.mark.parametrize("node", rows(FAL_NODES))
def test_a_job_error_quoting_the_fal_key_is_shown_without_it(node, stand_ins, tmp_path):
    stand_ins.core.fal_key = FAL_KEY
    refused = ServiceError(f"bad key {FAL_KEY} for this endpoint")
    refused.add_note(f"request sent with key {FAL_KEY!r}")
    stand_ins.fal.error = refused
    with pytest.raises(RuntimeError if node.wraps_job_errors else ServiceError) as err:
        node.run(tmp_path)
    shown = "bad key [redacted] for this endpoint"
    if node.wraps_job_errors:
        assert str(err.value) == f"{node.tag}API error: {shown}"
        cause = err.value.__cause__
        assert type(cause) is ServiceError
    else:
        cause = err.value
    assert str(cause) == shown and cause.__notes__ == ["request sent with key '[redacted]'"]
    assert not [text for text in texts(err.value) if FAL_KEY in text]


@pytest.mark.parametrize("node", rows(FAL_NODES))
def test_an_interrupt_quoting_the_fal_key_passes_without_it(node, stand_ins, tmp_path):
    stand_ins.core.fal_key = FAL_KEY
    stand_ins.fal.error = KeyboardInterrupt(f"stopped while sending {FAL_KEY}")
    with pytest.raises(KeyboardInterrupt) as err:
        node.run(tmp_path)
    assert type(err.value) is KeyboardInterrupt
    assert str(err.value) == "stopped while sending [redacted]"
    assert not [text for text in texts(err.value) if FAL_KEY in text]


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("node", rows(FAL_NODES))
def test_an_interrupt_or_exit_of_the_job_passes_as_itself(node, stand_ins, tmp_path, error):
    stand_ins.fal.error = error()
    with pytest.raises(error) as err:
        node.run(tmp_path)
    assert is_raised(err.value, stand_ins.fal.error)
