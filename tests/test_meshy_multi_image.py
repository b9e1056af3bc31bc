"""The Meshy v5 multi-image node: inputs, the cost label, the four image slots, the job
arguments, the model URL search and the mesh download."""

import os
import re
import sys
import tempfile

import pytest
import requests
import torch

import _core
from conftest import load, printed

me = load("meshy_multi_image")
TAG = "[Vesk Meshy v5] "
ENDPOINT = "fal-ai/meshy/v5/multi-image-to-3d"
MESH = b"glTF\x02\x00\x00\x00-mesh"
UPLOAD = "https://fal.test/uploads/{}.png"

DEFAULTS = dict(topology="triangle", target_polycount=30000, symmetry_mode="auto", pose_mode="",
                should_remesh=True, should_texture=True, enable_pbr=False, enable_rigging=False,
                rigging_height_meters=1.7, enable_animation=False, animation_action_id=1001)
ALWAYS = [("topology", "triangle"), ("target_polycount", 30000), ("symmetry_mode", "auto"),
          ("should_remesh", True), ("should_texture", True), ("enable_pbr", False),
          ("enable_rigging", False), ("enable_animation", False),
          ("enable_safety_checker", False)]


def run(**inputs):
    return me.VeskMeshy5Node().generate(**{**DEFAULTS, **inputs})


class Unreadable:
    """Every attribute lookup raises."""

    def __getattr__(self, name):
        raise RuntimeError(f"no {name}")


def image(seed=0, batch=1):
    return torch.rand(batch, 4, 6, 3, generator=torch.Generator().manual_seed(seed))


@pytest.fixture
def mesh(fal, http):
    """A job that answers with a GLB under "model_mesh"; returns its URL."""
    url = http.serve("/out/model.glb", MESH)
    fal.result = {"model_mesh": {"url": url}, "thumbnail": {"url": "http://x/t.png"}}
    return url


class TestEstimateCost:
    @pytest.mark.parametrize("texture, pbr, label", [
        (True, False, "$0.40 USD  ·  texture ✓"),
        (True, True, "$0.40 USD  ·  texture ✓  ·  PBR ✓"),
        (False, True, "$0.40 USD  ·  mesh only"),
        (False, False, "$0.40 USD  ·  mesh only"),
    ])
    def test_table(self, texture, pbr, label):
        got = me._estimate_cost(texture, pbr)
        assert got == (0.4, label) and type(got[0]) is float

    def test_cost_read_at_call_time(self, monkeypatch):
        monkeypatch.setattr(me, "COST_PER_GENERATION", 1.255)
        assert me._estimate_cost(True, False) == (1.255, "$1.25 USD  ·  texture ✓")


class TestInputs:
    EXPECTED = {
        "required": {
            "topology": (["triangle", "quad"], {
                "tooltip": "triangle → detailed geometry · quad → smoother surfaces"}),
            "target_polycount": ("INT", {
                "default": 30000, "min": 100, "max": 300000, "step": 1000,
                "tooltip": "Target polygon count. Ignored if should_remesh is False."}),
            "symmetry_mode": (["auto", "on", "off"], {
                "tooltip": "Symmetry during generation. 'auto' lets the model decide."}),
            "pose_mode": (["", "a-pose", "t-pose"], {
                "tooltip": "Optional pose for humanoid characters. Leave empty for no pose."}),
            "should_remesh": ("BOOLEAN", {"default": True, "tooltip": (
                "Enable remesh phase.\n"
                "When False, returns raw triangular mesh ignoring topology and target_polycount."
            )}),
            "should_texture": ("BOOLEAN", {
                "default": True,
                "tooltip": "Generate textures. Disable for a faster mesh-only result."}),
            "enable_pbr": ("BOOLEAN", {"default": False, "tooltip": (
                "Generate PBR maps (metallic, roughness, normal) in addition to base color.\n"
                "Requires should_texture = True.")}),
            "enable_rigging": ("BOOLEAN", {"default": False, "tooltip": (
                "Auto-rig as humanoid character with basic walk/run animations.\n"
                "Best results with clearly defined limbs.")}),
            "rigging_height_meters": ("FLOAT", {
                "default": 1.7, "min": 0.1, "max": 5.0, "step": 0.1,
                "tooltip": ("Approximate character height in meters. "
                            "Only used when enable_rigging is True.")}),
            "enable_animation": ("BOOLEAN", {
                "default": False,
                "tooltip": "Apply an animation preset. Requires enable_rigging = True."}),
            "animation_action_id": ("INT", {"default": 1001, "min": 1, "max": 99999}),
        },
        "optional": {
            "image_1": ("IMAGE", {"tooltip": "Primary view (required)."}),
            "image_2": ("IMAGE", {"tooltip": "Second angle (optional)."}),
            "image_3": ("IMAGE", {"tooltip": "Third angle (optional)."}),
            "image_4": ("IMAGE", {"tooltip": "Fourth angle (optional)."}),
            "image_url_1": ("VESK_URL",),
            "image_url_2": ("VESK_URL",),
            "image_url_3": ("VESK_URL",),
            "image_url_4": ("VESK_URL",),
            "texture_prompt": ("STRING", {
                "multiline": True, "default": "",
                "tooltip": "Optional text prompt to guide the texturing process."}),
            "texture_image_url": ("VESK_URL",),
        },
    }

    def test_spec_exactly(self):
        got = me.VeskMeshy5Node.INPUT_TYPES()
        # the animation tooltip: three lines, the middle one an address of the preset library
        tooltip = got["required"]["animation_action_id"][1].pop("tooltip")
        first, address, last = tooltip.split("\n")
        assert first == "Animation preset ID from Meshy's library (500+ presets)."
        assert re.search(r"https://\S+", address)
        assert last == "Only used when enable_animation is True."
        assert repr(got) == repr(self.EXPECTED)

    def test_new_tables_each_call_and_url_type_read_at_call_time(self, monkeypatch):
        first = me.VeskMeshy5Node.INPUT_TYPES()
        first["required"]["topology"][0].append("ngon")
        first["required"]["target_polycount"][1]["max"] = 1
        again = me.VeskMeshy5Node.INPUT_TYPES()
        assert again["required"]["topology"][0] == ["triangle", "quad"]
        assert again["required"]["target_polycount"][1]["max"] == 300000
        monkeypatch.setattr(me, "VESK_URL", "OTHER")
        optional = me.VeskMeshy5Node.INPUT_TYPES()["optional"]
        assert optional["image_url_4"] == optional["texture_image_url"] == ("OTHER",)

    def test_module_and_class(self):
        names = [n for n in vars(me) if not n.startswith("__")]
        assert names == ["os", "tempfile", "np", "Image", "Path", "sys", "_VeskBase",
                         "_ensure_fal_client", "_get_vesk_fal_key", "VESK_URL", "ENDPOINT",
                         "COST_PER_GENERATION", "_estimate_cost", "VeskMeshy5Node",
                         "NODE_CLASS_MAPPINGS", "NODE_DISPLAY_NAME_MAPPINGS"]
        assert (me.VESK_URL, me.ENDPOINT, me.COST_PER_GENERATION) == ("VESK_URL", ENDPOINT, 0.4)
        assert me.__doc__ is None and me._estimate_cost.__doc__ is None
        cls = me.VeskMeshy5Node
        assert cls.__bases__ == (_core._VeskBase,) and cls.__doc__ is None
        members = [n for n in vars(cls) if not n.startswith("__") or n == "__init__"]
        assert members == ["__init__", "INPUT_TYPES", "RETURN_TYPES", "RETURN_NAMES", "FUNCTION",
                           "OUTPUT_NODE", "CATEGORY", "_tensor_to_url", "_resolve_slot",
                           "generate"]
        assert (cls.RETURN_TYPES, cls.RETURN_NAMES, cls.FUNCTION, cls.OUTPUT_NODE) == (
            ("STRING",), ("model_path",), "generate", True)
        assert cls.CATEGORY == "Vesk Bridge 🚀/Fal/3D"
        assert cls._tensor_to_url.__doc__ == (
            "Upload an IMAGE tensor to fal storage and return the public URL.")
        assert cls._resolve_slot.__doc__ == (
            "Return a public URL for an image slot, or None if both inputs are empty.")
        assert cls.generate.__doc__ is None
        assert me.NODE_CLASS_MAPPINGS == {"VeskMeshy5Node": cls}
        assert me.NODE_DISPLAY_NAME_MAPPINGS == {
            "VeskMeshy5Node": "Vesk — Meshy v5 Multi-Image 3D"}


class TestSlots:
    @pytest.mark.parametrize("inputs, urls, uploads, lines", [
        pytest.param(
            dict(image_3=image()), [UPLOAD.format(0)], 1,
            [f"Image 3: uploaded via fal storage → {UPLOAD.format(0)}"], id="only-image-3"),
        pytest.param(
            dict(image_1=image(), image_url_1="https://cdn/a.png"), ["https://cdn/a.png"], 0,
            ["Image 1: using pre-uploaded URL"], id="url-wins-over-tensor"),
        pytest.param(
            dict(image_url_2="", image_2=image(), image_url_4=""), [UPLOAD.format(0)], 1,
            ["Image 2: uploaded via fal storage → " + UPLOAD.format(0)], id="empty-url-absent"),
        pytest.param(
            dict(image_4=image(3), image_url_3="https://cdn/c.png", image_2=image(2),
                 image_1=image(1)),
            [UPLOAD.format(0), UPLOAD.format(1), "https://cdn/c.png", UPLOAD.format(2)], 3,
            ["Image 1: uploaded via fal storage → " + UPLOAD.format(0),
             "Image 2: uploaded via fal storage → " + UPLOAD.format(1),
             "Image 3: using pre-uploaded URL",
             "Image 4: uploaded via fal storage → " + UPLOAD.format(2)], id="all-four"),
    ])
    def test_slots_in_order(self, fal, mesh, capsys, inputs, urls, uploads, lines):
        path = run(**inputs)["result"][0]
        assert fal.jobs[0].kwargs["arguments"]["image_urls"] == urls
        assert len(fal.uploads) == uploads
        assert printed(capsys) == [TAG + line for line in lines] + [
            f"{TAG}{len(urls)} image(s) | topology=triangle | polycount=30000",
            f"{TAG}Done → {path}"]

    def test_upload_is_the_first_image_as_a_png(self, fal, mesh):
        batch = image(batch=3)
        run(image_1=batch)
        me.VeskMeshy5Node()._tensor_to_url(fal, batch[:1])
        assert fal.uploads[0].data[:8] == b"\x89PNG\r\n\x1a\n"
        assert fal.uploads[0].data == fal.uploads[1].data
        assert not os.path.exists(fal.uploads[0].path)

    def test_no_image_raises_after_the_key_check(self, fal, bars):
        with pytest.raises(ValueError) as err:
            run(image_url_1="", image_url_2=None)
        assert str(err.value) == (
            f"{TAG}At least one image is required.\nConnect 'image_1' or 'image_url_1'.")
        assert _core.state.calls[1:] == ["_ensure_fal_client", "_get_vesk_fal_key"]
        assert fal.jobs == [] and bars[0].history == []

    def test_upload_error_passes_unchanged(self, fal, bars):
        fal.upload_error = ConnectionError("storage down")
        with pytest.raises(ConnectionError, match="^storage down$"):
            run(image_url_1="https://cdn/a.png", image_2=image())
        assert fal.jobs == [] and bars[0].history == []

    @pytest.mark.parametrize("value, error", [
        (torch.rand(4, 6, 3), ValueError),
        (torch.rand(1, 1, 4, 6, 3), ValueError),
        (torch.rand(0, 4, 6, 3), ValueError),
        ([[0.5]], TypeError),
        ("image.png", TypeError),
        (torch.rand(1, 4, 6, 1), TypeError),
        (torch.rand(1, 4, 6, 5), TypeError),
        pytest.param(Unreadable(), TypeError, id="attributes-raise"),
    ])
    def test_slot_that_is_not_an_image_batch(self, fal, systmp, monkeypatch, value, error):
        unraisable = []  # what the interpreter would report on the side (3.13's C hasattr)
        monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
        with pytest.raises(error, match=re.escape(TAG)):
            run(image_url_1="https://cdn/a.png", image_2=value)
        assert fal.uploads == [] and fal.jobs == [] and list(systmp.iterdir()) == []
        assert unraisable == []

    @pytest.mark.parametrize("url", [None, 5])
    def test_an_upload_answer_that_is_not_a_text_fails_as_the_log_line_would(
            self, fal, monkeypatch, capsys, url):
        monkeypatch.setattr(fal, "upload_file", lambda path: url)
        with pytest.raises(TypeError, match="can only concatenate str"):
            run(image_2=image())
        assert fal.jobs == [] and printed(capsys) == []

    def test_a_temp_folder_whose_name_is_not_utf8_leaves_no_png(self, fal, tmp_path,
                                                                monkeypatch):
        folder = tmp_path / os.fsdecode(b"tmp-\xff")  # the byte comes back as a lone surrogate
        folder.mkdir()
        monkeypatch.setattr(tempfile, "tempdir", str(folder))
        with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
            run(image_1=image())
        assert fal.uploads == [] and list(folder.iterdir()) == []


class TestArguments:
    @pytest.mark.parametrize("inputs, extra", [
        pytest.param({}, [], id="defaults"),
        pytest.param(dict(pose_mode="t-pose"), [("pose_mode", "t-pose")], id="pose"),
        pytest.param(dict(enable_rigging=True, rigging_height_meters=2.5),
                     [("rigging_height_meters", 2.5)], id="rigging-without-animation"),
        pytest.param(dict(enable_animation=True, animation_action_id=7), [],
                     id="animation-without-rigging"),
        pytest.param(dict(enable_rigging=True, enable_animation=True, animation_action_id=7,
                          pose_mode="a-pose"),
                     [("pose_mode", "a-pose"), ("rigging_height_meters", 1.7),
                      ("animation_action_id", 7)], id="rigged-and-animated"),
        pytest.param(dict(texture_prompt="  worn leather \n", texture_image_url="https://t/x.png"),
                     [("texture_prompt", "worn leather"),
                      ("texture_image_url", "https://t/x.png")], id="texture-inputs"),
        pytest.param(dict(texture_prompt=" \n\t"), [], id="blank-texture-prompt"),
        pytest.param(dict(texture_prompt=None, texture_image_url=""), [], id="texture-none"),
    ])
    def test_conditional_keys(self, fal, mesh, inputs, extra):
        run(image_url_1="https://cdn/a.png", **inputs)
        (job,) = fal.jobs
        always = [(k, inputs.get(k, v)) for k, v in ALWAYS]
        assert list(job.kwargs["arguments"].items()) == [
            ("image_urls", ["https://cdn/a.png"]), *always, *extra]

    def test_positional_call_in_the_documented_order(self, fal, mesh):
        me.VeskMeshy5Node().generate(
            "quad", 500, "on", "t-pose", False, True, 1, True, 2.0, True, 7,
            None, image(), None, None, "https://cdn/1.png", None, None, "https://cdn/4.png",
            " gold ", "https://t/x.png")
        assert list(fal.jobs[0].kwargs["arguments"].items()) == [
            ("image_urls", ["https://cdn/1.png", UPLOAD.format(0), "https://cdn/4.png"]),
            ("topology", "quad"), ("target_polycount", 500), ("symmetry_mode", "on"),
            ("should_remesh", False), ("should_texture", True), ("enable_pbr", 1),
            ("enable_rigging", True), ("enable_animation", True),
            ("enable_safety_checker", False), ("pose_mode", "t-pose"),
            ("rigging_height_meters", 2.0), ("animation_action_id", 7),
            ("texture_prompt", "gold"), ("texture_image_url", "https://t/x.png")]

    def test_no_texture_drops_the_texture_inputs_but_keeps_the_rest(self, fal, mesh):
        run(image_url_1="u", should_texture=False, should_remesh=False, enable_pbr=True,
            topology="quad", target_polycount=100, texture_prompt="gold",
            texture_image_url="https://t/x.png")
        sent = fal.jobs[0].kwargs["arguments"]
        assert (sent["topology"], sent["target_polycount"], sent["should_remesh"]) == (
            "quad", 100, False)
        assert sent["enable_pbr"] is True and sent["should_texture"] is False
        assert "texture_prompt" not in sent and "texture_image_url" not in sent
        assert _core.state.ledger[0][2] == ("cost", 0.4)

    def test_values_are_passed_as_received(self, fal, mesh):
        run(image_url_1="u", target_polycount=True, rigging_height_meters=2, enable_rigging=1)
        sent = fal.jobs[0].kwargs["arguments"]
        assert sent["target_polycount"] is True and sent["enable_rigging"] == 1
        assert type(sent["rigging_height_meters"]) is int


class TestResultUrl:
    @pytest.mark.parametrize("layout, chosen", [
        ({"model_mesh": {"url": "M"}, "mesh": {"url": "X.glb"}}, "M"),
        ({"model_mesh": None, "mesh": {"url": "M"}}, "M"),
        ({"model_mesh": {}, "mesh": {"url": "M"}}, "M"),
        # a query string: taken from "model_mesh" as it stands
        ({"model_mesh": {"url": "M?sig=1"}}, "M?sig=1"),
        # the walk: dict values whose text "url" ends in a mesh suffix, in the result's order
        ({"model_mesh": "http://plain/string.glb", "b": {"url": "W.GLB"}}, "W.GLB"),
        ({"a": {"url": "x.png"}, "b": {"url": "W.obj"}, "c": {"url": "V.glb"}}, "W.obj"),
        ({"a": {"url": "W.fbx"}}, "W.fbx"),
        ({"a": {"url": "W.gltf"}}, "W.gltf"),
        ({"model_mesh": {"url": ""}, "a": {"url": "W.glb"}}, "W.glb"),
        ({"model_mesh": {"url": 5}, "a": {"url": "W.glb"}}, "W.glb"),
        ({"a": ["W.glb"], "b": "W.glb", "c": {"url": b"W.glb"}, "d": {"url": "V.glb"}}, "V.glb"),
    ])
    def test_which_url_is_downloaded(self, fal, http, get_spy, tmp_path, layout, chosen):
        base = http.serve("/m", MESH).rsplit("/", 1)[0]

        def absolute(value):
            if isinstance(value, dict):
                return {k: absolute(v) for k, v in value.items()}
            if isinstance(value, str) and value and not value.startswith("http"):
                http.serve("/" + value.split("?")[0], MESH)
                return f"{base}/{value}"
            return value

        fal.result = absolute(layout)
        path = run(image_url_1="u")["result"][0]
        assert get_spy == [((f"{base}/{chosen}",), {"timeout": 300})]
        assert open(path, "rb").read() == MESH

    @pytest.mark.parametrize("result, keys", [
        ({}, "[]"),
        ({"model_mesh": "https://x/m.glb"}, "['model_mesh']"),
        ({"mesh": {"file": "m.glb"}, "a": {"url": "https://x/m.glb?sig=1"}}, "['mesh', 'a']"),
        ({"thumbnail": {"url": "https://x/t.png"}, 7: {"url": 9}}, "['thumbnail', 7]"),
        ({"model_mesh": {"url": None}, "model": "https://x/m.glb"}, "['model_mesh', 'model']"),
    ])
    def test_no_model_url(self, fal, bars, tmp_path, result, keys):
        fal.result = result
        with pytest.raises(RuntimeError) as err:
            run(image_url_1="u")
        assert str(err.value) == f"{TAG}No model URL found in response. Keys: {keys}"
        assert bars[0].history == [1, 3] and _core.state.ledger == []
        assert not (tmp_path / "temp" / "vesk").exists()

    def test_result_that_is_not_a_dict(self, fal):
        fal.result = ["https://x/m.glb"]
        with pytest.raises(AttributeError):
            run(image_url_1="u")

    @pytest.mark.parametrize("path, ending", [
        ("/m/model.glb", ".glb"),
        ("/m/model.OBJ", ".OBJ"),
        ("/m/model", ".glb"),
        ("/m.d/model", ".glb"),
        ("/m/.glb", ".glb"),
        ("/m/model.fbx/", ".fbx"),
        ("/m/model.gltf?X-Sig=a.b/c", ".gltf"),
    ])
    def test_file_extension_from_the_url_path(self, fal, http, path, ending):
        fal.result = {"model_mesh": {"url": http.serve(path.split("?")[0], MESH) +
                                     ("?" + path.split("?")[1] if "?" in path else "")}}
        saved = run(image_url_1="u")["result"][0]
        assert re.fullmatch(r"vesk_meshy_[a-z]{5}" + re.escape(ending), os.path.basename(saved))


class TestRun:
    def test_full_run(self, fal, mesh, bars, capsys, get_spy, tmp_path):
        fal.updates = [_core.Update(logs=["queued"]), _core.Update(logs=[]),
                       _core.Update(logs=["meshing"])]
        result = run(image_1=image(), pose_mode="a-pose")
        assert list(result) == ["ui", "result"]
        (path,) = result["result"]
        assert type(result["result"]) is tuple and result["ui"] == {"text": [path]}
        assert os.path.dirname(path) == str(tmp_path / "temp" / "vesk")
        assert re.fullmatch(r"vesk_meshy_[a-z]{5}\.glb", os.path.basename(path))
        assert open(path, "rb").read() == MESH
        (job,) = fal.jobs
        assert job.endpoint == ENDPOINT and job.args == ()
        assert list(job.kwargs) == ["arguments", "on_queue_update", "with_logs"]
        assert job.kwargs["with_logs"] is True and job.bar == [1]
        assert get_spy == [((mesh,), {"timeout": 300})]
        (bar,) = bars
        assert bar.total == 4 and bar.history == [1, 2, 2, 3, 4]
        assert _core.state.ledger == [[("model", "Meshy v5 - Fal"), ("provider", "Fal"),
                                       ("cost", 0.4), ("media_type", "3D")]]
        assert fal.uploads[0].fal_key == job.fal_key == os.environ["FAL_KEY"] == "test-fal-key"
        assert printed(capsys)[-1] == f"{TAG}Done → {path}"

    def test_endpoint_read_at_call_time(self, fal, mesh, monkeypatch):
        monkeypatch.setattr(me, "ENDPOINT", "fal-ai/other")
        run(image_url_1="u")
        assert fal.jobs[0].endpoint == "fal-ai/other"

    def test_api_error_is_wrapped(self, fal, bars):
        fal.error = RuntimeError("job failed: bad image")
        with pytest.raises(RuntimeError) as err:
            run(image_url_1="u")
        assert str(err.value) == f"{TAG}API error: job failed: bad image"
        assert isinstance(err.value.__cause__, RuntimeError)
        assert bars[0].history == [1] and _core.state.ledger == []

    @pytest.mark.parametrize("status, length, error", [
        (500, None, requests.HTTPError),
        (200, 100_000, requests.exceptions.ChunkedEncodingError),  # cut short
    ])
    def test_failed_download_writes_nothing(self, fal, http, bars, tmp_path, status, length,
                                            error):
        fal.result = {"model_mesh": {"url": http.serve("/m.glb", MESH, status, length)}}
        with pytest.raises(error):
            run(image_url_1="u")
        assert not (tmp_path / "temp" / "vesk").exists()
        assert bars[0].history == [1, 3] and _core.state.ledger == []

    def test_missing_folders_are_made_and_an_existing_one_reused(self, fal, mesh, tmp_path,
                                                                 monkeypatch):
        import folder_paths

        deep = tmp_path / "a" / "b"
        monkeypatch.setattr(folder_paths, "temp_directory", str(deep))
        first = run(image_url_1="u")["result"][0]
        second = run(image_url_1="u")["result"][0]
        assert os.path.dirname(first) == os.path.dirname(second) == str(deep / "vesk")
        assert len(os.listdir(deep / "vesk")) == (2 if first != second else 1)

    def test_ledger_error_passes_after_the_file(self, fal, mesh, bars, tmp_path):
        _core.state.ledger_error = OSError("ledger locked")
        with pytest.raises(OSError, match="ledger locked"):
            run(image_url_1="u")
        assert len(os.listdir(tmp_path / "temp" / "vesk")) == 1 and bars[0].history[-1] == 4
