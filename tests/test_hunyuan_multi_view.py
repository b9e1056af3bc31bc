"""The Hunyuan3D v2 multi-view node: inputs, the cost pair, the three views, the job
arguments, the model URL search and the mesh download."""

import os
import re

import pytest
import requests
import torch

import _core
from conftest import load, printed

hy = load("hunyuan_multi_view")
TAG = "[Vesk Hunyuan3D v2] "
ENDPOINT = "fal-ai/hunyuan3d/v2/multi-view"
MESH = b"glTF\x02\x00\x00\x00-hunyuan"
UPLOAD = "https://fal.test/uploads/{}.png"
URLS = dict(front_image_url="https://cdn/f.png", back_image_url="https://cdn/b.png",
            left_image_url="https://cdn/l.png")
DEFAULTS = dict(num_inference_steps=50, guidance_scale=7.5, octree_resolution=256,
                textured_mesh=False, seed=0)


def run(**inputs):
    return hy.VeskHunyuan3Dv2Node().generate(**{**DEFAULTS, **inputs})


def image(seed=0):
    return torch.rand(1, 5, 4, 3, generator=torch.Generator().manual_seed(seed))


@pytest.fixture
def mesh(fal, http):
    url = http.serve("/out/mesh.glb", MESH)
    fal.result = {"model_mesh": {"url": url, "content_type": "model/gltf-binary"}, "seed": 3}
    return url


class TestEstimateCost:
    @pytest.mark.parametrize("textured, pair", [
        (True, (0.051, "$0.051 USD  (textured mesh)")),
        (False, (0.017, "$0.017 USD  (white mesh)")),
        (0, (0.017, "$0.017 USD  (white mesh)")),
    ])
    def test_pairs(self, textured, pair):
        assert hy._estimate_cost(textured) == pair

    def test_costs_read_at_call_time(self, monkeypatch):
        monkeypatch.setattr(hy, "COST_WHITE", 0.0125)
        monkeypatch.setattr(hy, "COST_TEXTURED", 2)
        assert hy._estimate_cost(False) == (0.0125, "$0.013 USD  (white mesh)")
        assert hy._estimate_cost(True) == (2, "$2.000 USD  (textured mesh)")


class TestInputs:
    EXPECTED = {
        "required": {
            "num_inference_steps": ("INT", {
                "default": 50, "min": 1, "max": 50,
                "tooltip": "More steps = higher quality but slower."}),
            "guidance_scale": ("FLOAT", {
                "default": 7.5, "min": 0.0, "max": 20.0, "step": 0.5,
                "tooltip": "How closely the model follows the input images."}),
            "octree_resolution": ("INT", {
                "default": 256, "min": 1, "max": 1024, "step": 64,
                "tooltip": "Higher = finer mesh detail, but slower and more memory."}),
            "textured_mesh": ("BOOLEAN", {
                "default": False,
                "tooltip": ("Generate a textured mesh.\n"
                            "White mesh: $0.017  ·  Textured mesh: $0.051 (3×)")}),
            "seed": ("INT", {
                "default": 0, "min": 0, "max": 18446744073709551615,
                "control_after_generate": True,
                "tooltip": "Same seed + same inputs = same output. Use 'randomize' for variation."}),
        },
        "optional": {
            "front_image": ("IMAGE", {"tooltip": "Front view (required)."}),
            "back_image": ("IMAGE", {"tooltip": "Back view (required)."}),
            "left_image": ("IMAGE", {"tooltip": "Left view (required)."}),
            "front_image_url": ("VESK_URL",),
            "back_image_url": ("VESK_URL",),
            "left_image_url": ("VESK_URL",),
        },
    }

    def test_spec_exactly(self):
        assert repr(hy.VeskHunyuan3Dv2Node.INPUT_TYPES()) == repr(self.EXPECTED)

    def test_new_tables_each_call_and_url_type_read_at_call_time(self, monkeypatch):
        first = hy.VeskHunyuan3Dv2Node.INPUT_TYPES()
        first["required"]["seed"][1]["max"] = 1
        first["optional"]["front_image"][1]["tooltip"] = "x"
        assert repr(hy.VeskHunyuan3Dv2Node.INPUT_TYPES()) == repr(self.EXPECTED)
        monkeypatch.setattr(hy, "VESK_URL", "OTHER")
        assert hy.VeskHunyuan3Dv2Node.INPUT_TYPES()["optional"]["left_image_url"] == ("OTHER",)

    def test_module_and_class(self):
        names = [n for n in vars(hy) if not n.startswith("__")]
        assert names == ["os", "tempfile", "np", "Image", "Path", "sys", "_VeskBase",
                         "_ensure_fal_client", "_get_vesk_fal_key", "VESK_URL", "ENDPOINT",
                         "COST_WHITE", "COST_TEXTURED", "_estimate_cost", "VeskHunyuan3Dv2Node",
                         "NODE_CLASS_MAPPINGS", "NODE_DISPLAY_NAME_MAPPINGS"]
        assert (hy.VESK_URL, hy.ENDPOINT, hy.COST_WHITE, hy.COST_TEXTURED) == (
            "VESK_URL", ENDPOINT, 0.017, 0.051)
        cls = hy.VeskHunyuan3Dv2Node
        assert cls.__bases__ == (_core._VeskBase,)
        members = [n for n in vars(cls) if not n.startswith("__") or n == "__init__"]
        assert members == ["__init__", "INPUT_TYPES", "RETURN_TYPES", "RETURN_NAMES", "FUNCTION",
                           "OUTPUT_NODE", "CATEGORY", "_tensor_to_url", "_resolve_slot",
                           "generate"]
        assert [hy.__doc__, cls.__doc__, hy._estimate_cost.__doc__, cls._tensor_to_url.__doc__,
                cls._resolve_slot.__doc__, cls.generate.__doc__] == [None] * 6
        assert (cls.RETURN_TYPES, cls.RETURN_NAMES, cls.FUNCTION, cls.OUTPUT_NODE) == (
            ("STRING",), ("model_path",), "generate", True)
        assert cls.CATEGORY == "Vesk Bridge 🚀/Fal/3D"
        assert hy.NODE_CLASS_MAPPINGS == {"VeskHunyuan3Dv2Node": cls}
        assert hy.NODE_DISPLAY_NAME_MAPPINGS == {
            "VeskHunyuan3Dv2Node": "Vesk — Hunyuan3D v2 Multi-View"}


class TestViews:
    @pytest.mark.parametrize("inputs, sent, lines", [
        pytest.param(
            dict(**URLS, front_image=image()), list(URLS.values()),
            ["Front: using pre-uploaded URL", "Back: using pre-uploaded URL",
             "Left: using pre-uploaded URL"], id="all-urls-nothing-uploaded"),
        pytest.param(
            dict(front_image=image(1), back_image_url="", back_image=image(2),
                 left_image_url="https://cdn/l.png"),
            [UPLOAD.format(0), UPLOAD.format(1), "https://cdn/l.png"],
            [f"Front: uploaded via fal storage → {UPLOAD.format(0)}",
             f"Back: uploaded via fal storage → {UPLOAD.format(1)}",
             "Left: using pre-uploaded URL"], id="tensors-and-an-empty-url"),
    ])
    def test_views_in_order(self, fal, mesh, capsys, inputs, sent, lines):
        path = run(**inputs)["result"][0]
        arguments = fal.jobs[0].kwargs["arguments"]
        assert [arguments[k] for k in URLS] == sent
        assert len(fal.uploads) == sum(u.startswith("https://fal.test/") for u in sent)
        assert printed(capsys) == [TAG + line for line in lines] + [
            f"{TAG}steps=50 · guidance=7.5 · octree=256 · textured=False", f"{TAG}Done → {path}"]
        # each view's own picture, as a PNG
        assert all(upload.data[:4] == b"\x89PNG" for upload in fal.uploads)
        assert len({upload.data for upload in fal.uploads}) == len(fal.uploads)

    @pytest.mark.parametrize("inputs, missing, uploads", [
        (dict(left_image=image()), "front, back", 1),
        ({}, "front, back, left", 0),
        (dict(front_image_url="f", left_image_url="", back_image=image()), "left", 1),
        (dict(front_image_url=None, back_image_url="b", left_image_url="l"), "front", 0),
    ])
    def test_missing_views(self, fal, bars, capsys, inputs, missing, uploads):
        with pytest.raises(ValueError) as err:
            run(**inputs)
        assert str(err.value) == (f"{TAG}Missing required views: {missing}.\n"
                                  "Connect an IMAGE tensor or VESK_URL for each view.")
        assert len(fal.uploads) == uploads and fal.jobs == [] and bars[0].history == []
        assert len(printed(capsys)) == 3 - missing.count(",") - 1

    @pytest.mark.parametrize("key", ["", None])
    def test_missing_key_comes_before_the_views_check(self, fal, key):
        _core.state.fal_key = key
        with pytest.raises(ValueError) as err:
            run(front_image=image())  # the back and left views are missing too
        assert str(err.value) == (
            f"{TAG}FAL API key not found.\nConfigure FAL key in Vesk's Config tab.")

    @pytest.mark.parametrize("value, error", [
        (torch.rand(5, 4, 3), ValueError),
        (torch.rand(0, 5, 4, 3), ValueError),
        (torch.rand(1, 5, 4, 5), TypeError),
        (object(), TypeError),
    ])
    def test_view_that_is_not_an_image_batch(self, fal, value, error):
        with pytest.raises(error, match=re.escape(TAG)):
            run(front_image_url="f", back_image_url="b", left_image=value)
        assert fal.uploads == [] and fal.jobs == []


class TestArguments:
    @pytest.mark.parametrize("inputs, seed", [
        (dict(seed=0), []),
        (dict(seed=1), [("seed", 1)]),
        (dict(seed=2**64 - 1), [("seed", 2**64 - 1)]),
    ])
    def test_keys_in_order(self, fal, mesh, inputs, seed):
        run(**URLS, **inputs)
        assert list(fal.jobs[0].kwargs["arguments"].items()) == [
            *URLS.items(), ("num_inference_steps", 50), ("guidance_scale", 7.5),
            ("octree_resolution", 256), ("textured_mesh", False), *seed]

    def test_positional_call_in_the_documented_order(self, fal, mesh):
        hy.VeskHunyuan3Dv2Node().generate(8, 3.5, 128, True, 9, None, image(), None,
                                          "https://cdn/f.png", None, "https://cdn/l.png")
        assert list(fal.jobs[0].kwargs["arguments"].items()) == [
            ("front_image_url", "https://cdn/f.png"), ("back_image_url", UPLOAD.format(0)),
            ("left_image_url", "https://cdn/l.png"), ("num_inference_steps", 8),
            ("guidance_scale", 3.5), ("octree_resolution", 128), ("textured_mesh", True),
            ("seed", 9)]

    def test_the_seed_has_no_default(self, fal):
        with pytest.raises(TypeError):
            hy.VeskHunyuan3Dv2Node().generate(50, 7.5, 256, False, **URLS)
        assert fal.jobs == []

    def test_values_as_received_and_the_start_line(self, fal, mesh, capsys):
        run(**URLS, num_inference_steps=8, guidance_scale=3, octree_resolution=1,
            textured_mesh=True)
        sent = fal.jobs[0].kwargs["arguments"]
        assert type(sent["guidance_scale"]) is int and sent["textured_mesh"] is True
        assert printed(capsys)[3] == f"{TAG}steps=8 · guidance=3 · octree=1 · textured=True"

    @pytest.mark.parametrize("textured, cost", [(True, 0.051), (False, 0.017)])
    def test_ledger(self, fal, mesh, textured, cost):
        run(**URLS, textured_mesh=textured)
        assert _core.state.ledger == [[("model", "Hunyuan3D v2 Multi-View - Fal"),
                                       ("provider", "Fal"), ("cost", cost),
                                       ("media_type", "3D")]]


class TestResultUrl:
    @pytest.mark.parametrize("layout, chosen", [
        ({"model_mesh": {"url": "M?sig=1.png"}}, "M?sig=1.png"),  # no suffix test here
        ({"model_mesh": {"url": 3}, "mesh": "http:MESH"}, "MESH"),
        ({"model_mesh": "ftp://x/m.glb", "mesh": {"url": "M"}}, "M"),
        ({"model": "http:MESH", "mesh": {"file": "x"}}, "MESH"),
        ({"model_mesh": {"url": ""}, "a": {"url": "W.glb"}}, "W.glb"),
        ({"a": "http:IGNORED.glb", "b": {"url": "W.GLB?x=1"}}, "W.GLB?x=1"),
        ({"a": {"url": "x.png"}, "b": {"url": "W.gltf"}, "c": {"url": "V.glb"}}, "W.gltf"),
        ({"a": {"url": b"W.glb"}, "b": [1], "c": {"url": "V.FBX"}}, "V.FBX"),
    ])
    def test_which_url_is_downloaded(self, fal, http, get_spy, layout, chosen):
        base = http.serve("/m", MESH).rsplit("/", 1)[0]

        def absolute(value):
            if isinstance(value, dict):
                return {k: absolute(v) for k, v in value.items()}
            if isinstance(value, str) and value.startswith("http:"):
                http.serve("/" + value[5:], MESH)
                return base + "/" + value[5:]  # a string that starts with "http"
            if isinstance(value, str) and value and "://" not in value:
                http.serve("/" + value.split("?")[0], MESH)
                return f"{base}/{value}"
            return value

        fal.result = absolute(layout)
        path = run(**URLS)["result"][0]
        assert get_spy == [((f"{base}/{chosen}",), {"timeout": 300})]
        assert open(path, "rb").read() == MESH

    @pytest.mark.parametrize("result, keys", [
        ({}, "[]"),
        ({"preview": {"url": "https://x/p.png"}}, "['preview']"),
        ({"model_mesh": "m.glb", "mesh": "HTTP://x/m.glb", "other": "https://x/m.glb"},
         "['model_mesh', 'mesh', 'other']"),
        ({"model_mesh": {"url": None}, 1: {"url": ["x.glb"]}}, "['model_mesh', 1]"),
    ])
    def test_no_model_url(self, fal, bars, tmp_path, result, keys):
        fal.result = result
        with pytest.raises(RuntimeError) as err:
            run(**URLS)
        assert str(err.value) == f"{TAG}No model URL in response. Keys: {keys}"
        assert bars[0].history == [1, 3] and _core.state.ledger == []
        assert not (tmp_path / "temp" / "vesk").exists()

    @pytest.mark.parametrize("path, query, ending", [
        ("/m/mesh.glb", "", ".glb"),
        ("/m/MESH.OBJ", "", ".OBJ"),
        ("/m/mesh", "?format=a.glb", ".glb"),
        ("/m/mesh.zip", "?sig=x.y", ".zip"),
    ])
    def test_file_extension_from_the_url_path(self, fal, http, path, query, ending):
        fal.result = {"model_mesh": {"url": http.serve(path, MESH) + query}}
        saved = run(**URLS)["result"][0]
        assert re.fullmatch(r"vesk_hunyuan3d_[a-z]{5}" + re.escape(ending),
                            os.path.basename(saved))


class TestRun:
    def test_full_run(self, fal, mesh, bars, capsys, get_spy, tmp_path):
        fal.updates = [_core.Update(logs=["step 1"]), object(), _core.Update(logs=["step 2"])]
        result = run(front_image=image(), back_image_url="b", left_image_url="l", seed=5)
        assert list(result) == ["ui", "result"]
        (path,) = result["result"]
        assert result["ui"] == {"text": [path]} and type(result["result"]) is tuple
        assert os.path.dirname(path) == str(tmp_path / "temp" / "vesk")
        assert re.fullmatch(r"vesk_hunyuan3d_[a-z]{5}\.glb", os.path.basename(path))
        assert open(path, "rb").read() == MESH
        (job,) = fal.jobs
        assert job.endpoint == ENDPOINT and job.args == () and job.bar == [1]
        assert list(job.kwargs) == ["arguments", "on_queue_update", "with_logs"]
        assert job.kwargs["with_logs"] is True
        (bar,) = bars
        assert bar.total == 4 and bar.history == [1, 2, 2, 3, 4]
        assert get_spy == [((mesh,), {"timeout": 300})]
        assert fal.uploads[0].fal_key == job.fal_key == os.environ["FAL_KEY"] == "test-fal-key"
        assert printed(capsys)[-1] == f"{TAG}Done → {path}"

    def test_api_error_is_wrapped(self, fal, bars):
        fal.error = TimeoutError("queue timed out")
        with pytest.raises(RuntimeError) as err:
            run(**URLS)
        assert str(err.value) == f"{TAG}API error: queue timed out"
        assert bars[0].history == [1] and _core.state.ledger == []

    @pytest.mark.parametrize("status, length, error", [
        (403, None, requests.HTTPError),
        (200, 50_000, requests.exceptions.ChunkedEncodingError),  # cut short
    ])
    def test_failed_download_writes_nothing(self, fal, http, bars, tmp_path, status, length,
                                            error):
        fal.result = {"model_mesh": {"url": http.serve("/m.glb", MESH, status, length)}}
        with pytest.raises(error):
            run(**URLS)
        assert not (tmp_path / "temp" / "vesk").exists()
        assert bars[0].history == [1, 3] and _core.state.ledger == []

    def test_existing_folder_and_file_are_reused(self, fal, mesh, tmp_path, monkeypatch):
        import random

        folder = tmp_path / "temp" / "vesk"
        folder.mkdir()
        (folder / "vesk_hunyuan3d_kkkkk.glb").write_bytes(b"old")
        monkeypatch.setattr(random, "choice", lambda seq: "k")
        assert run(**URLS)["result"][0] == str(folder / "vesk_hunyuan3d_kkkkk.glb")
        assert (folder / "vesk_hunyuan3d_kkkkk.glb").read_bytes() == MESH
