"""The Imagen 4 node: inputs, cost, the fast-model rule, the one request of a run, the
answer's images as previews and batch, and the ledger entry."""

import os
import subprocess
import sys

import numpy as np
import pytest
import torch
from PIL import Image

import _core
import folder_paths
from conftest import GOOGLE_KEY, load, printed
from fresh_error import is_raised
from google_answers import (images_answer, key_leaks, picture, rgb_values, shown,
                            strict_console)

im = load("imagen_generate")
TAG = "[Vesk Imagen 4] "
STANDARD = "imagen-4.0-generate-001"
FAST = "imagen-4.0-fast-generate-001"
DEFAULTS = dict(prompt="a lighthouse", model=STANDARD, aspect_ratio="1:1", resolution="1K",
                num_images=1, format="png")
PNG = picture()


def run(**inputs):
    return im.VeskImagen4Node().generate(**{**DEFAULTS, **inputs})


def request(genai):
    [(method, keywords)] = genai.requests
    assert method == "generate_images"
    return keywords


@pytest.fixture
def answer(genai):
    genai.images = images_answer(PNG)
    return genai


class TestModule:
    EXPECTED = {"required": {
        "prompt": ("STRING", {"multiline": True, "default": ""}),
        "model": ([STANDARD, FAST], {"tooltip": (
            "imagen-4.0-generate-001       →  $0.040 / image\n"
            "imagen-4.0-fast-generate-001  →  $0.020 / image  (1K only)")}),
        "aspect_ratio": (["1:1", "16:9", "9:16", "4:3", "3:4"],),
        "resolution": (["1K", "2K"], {
            "tooltip": "Fast model only supports 1K — auto-downgraded if 2K is selected."}),
        "num_images": ("INT", {"default": 1, "min": 1, "max": 4, "tooltip": (
            "Standard: 1=$0.040 · 2=$0.080 · 3=$0.120 · 4=$0.160\n"
            "Fast:     1=$0.020 · 2=$0.040 · 3=$0.060 · 4=$0.080")}),
        "format": (["png", "jpg"],),
    }}

    def test_inputs_exactly_and_fresh_each_call(self):
        cls = im.VeskImagen4Node
        assert repr(cls.INPUT_TYPES()) == repr(self.EXPECTED)
        cls.INPUT_TYPES()["required"]["model"][0].clear()
        assert repr(cls.INPUT_TYPES()) == repr(self.EXPECTED)

    def test_globals_class_and_mappings(self):
        names = [n for n in vars(im) if not n.startswith("__")]
        assert names == ["os", "np", "Image", "Path", "sys", "_VeskBase", "_get_vesk_key",
                         "VESK_URL", "_COST_PER_IMAGE", "_estimate_cost", "_ensure_google_genai",
                         "VeskImagen4Node", "NODE_CLASS_MAPPINGS", "NODE_DISPLAY_NAME_MAPPINGS"]
        assert im.VESK_URL == "VESK_URL"
        assert repr(im._COST_PER_IMAGE) == (
            "{'imagen-4.0-generate-001': 0.04, 'imagen-4.0-fast-generate-001': 0.02}")
        cls = im.VeskImagen4Node
        assert cls.__bases__ == (_core._VeskBase,)
        members = [n for n in vars(cls) if not n.startswith("__") or n == "__init__"]
        assert members == ["__init__", "INPUT_TYPES", "RETURN_TYPES", "RETURN_NAMES", "FUNCTION",
                           "CATEGORY", "generate"]
        assert (cls.RETURN_TYPES, cls.RETURN_NAMES, cls.FUNCTION, cls.CATEGORY) == (
            ("IMAGE",), ("images",), "generate", "Vesk Bridge 🚀/Google/Image")
        assert not hasattr(cls, "OUTPUT_NODE")
        assert im.NODE_CLASS_MAPPINGS == {"VeskImagen4Node": cls}
        assert im.NODE_DISPLAY_NAME_MAPPINGS == {"VeskImagen4Node": "Vesk — Imagen 4"}


class TestEstimateCost:
    @pytest.mark.parametrize("model, n, cost, label", [
        (STANDARD, 1, 0.04, "~$0.040 USD  (Imagen 4 Standard · 1 img × $0.040)"),
        (STANDARD, 4, 0.16, "~$0.160 USD  (Imagen 4 Standard · 4 img × $0.040)"),
        (FAST, 3, 0.06, "~$0.060 USD  (Imagen 4 Fast · 3 img × $0.020)"),
        ("imagen-5-fast", 2, 0.08, "~$0.080 USD  (Imagen 4 Fast · 2 img × $0.040)"),
        ("imagen-5", 3, 0.12, "~$0.120 USD  (Imagen 4 Standard · 3 img × $0.040)"),
    ])
    def test_table(self, model, n, cost, label):
        got = im._estimate_cost(model, n)
        assert got == (cost, label) and type(got[0]) is float


class TestRequest:
    @pytest.mark.parametrize("model, resolution, sent, notice", [
        (FAST, "2K", "1K", True),
        (FAST, "1K", "1K", False),
        (STANDARD, "2K", "2K", False),
        (STANDARD, "1K", "1K", False),
    ])
    def test_fast_model_rule(self, answer, capsys, model, resolution, sent, notice):
        run(model=model, resolution=resolution, aspect_ratio="16:9", num_images=2)
        config = dict(request(answer))["config"]
        assert config.image_size == sent
        lines = [TAG + "Fast model only supports 1K — switching automatically."] * notice
        lines.append(f"{TAG}{model} | {sent} | 16:9 | batch: 2")
        assert printed(capsys) == lines

    def test_every_parameter_in_its_place_when_called_positionally(self, answer, capsys):
        im.VeskImagen4Node().generate("a pier", FAST, "9:16", "2K", 2, "jpg")
        keywords = dict(request(answer))
        assert (keywords["model"], keywords["prompt"]) == (FAST, "a pier")
        assert keywords["config"].given == [
            ("number_of_images", 2), ("output_mime_type", "image/jpg"), ("aspect_ratio", "9:16"),
            ("person_generation", "ALLOW_ALL"), ("image_size", "1K")]
        assert printed(capsys)[-1] == f"{TAG}{FAST} | 1K | 9:16 | batch: 2"

    def test_one_request_with_config_keywords_in_order(self, answer, bars):
        run(prompt="", aspect_ratio="3:4", num_images=3, format="jpg")
        keywords = request(answer)
        assert [k for k, _ in keywords] == ["model", "prompt", "config"]
        keywords = dict(keywords)
        assert (keywords["model"], keywords["prompt"]) == (STANDARD, "")
        assert keywords["config"].given == [
            ("number_of_images", 3), ("output_mime_type", "image/jpg"), ("aspect_ratio", "3:4"),
            ("person_generation", "ALLOW_ALL"), ("image_size", "1K")]
        assert answer.clients == [[("vertexai", True), ("api_key", GOOGLE_KEY)]]
        assert [b.history for b in bars] == [[1, 2, 3]] and bars[0].total == 3

    def test_host_modules_are_imported_before_the_request(self, answer, monkeypatch):
        monkeypatch.setitem(sys.modules, "torch", None)  # the last of them
        with pytest.raises(ImportError, match="^import of torch halted"):
            run()
        assert answer.requests == []

    @pytest.mark.parametrize("inputs, error", [
        (dict(format=None), TypeError),
        (dict(model=[]), TypeError),  # no price for it, after the previews
        # the console's own error, on the log line
        (dict(aspect_ratio="\ud800"), UnicodeEncodeError),
    ])
    def test_wrong_values_fail_with_python_errors_and_no_ledger(self, answer, core, monkeypatch,
                                                                 inputs, error):
        strict_console(monkeypatch)
        with pytest.raises(error):
            run(**inputs)
        assert core.ledger == []

    def test_imports_no_requests(self, answer, monkeypatch):
        monkeypatch.setitem(sys.modules, "requests", None)
        assert run()["result"][0].shape == (1, 4, 6, 3)

    def test_the_library_check_comes_before_the_key(self, no_genai, core):
        core.keys["GOOGLE_CLOUD_API_KEY"] = ""
        no_genai.error = subprocess.CalledProcessError(1, ["pip"], b"", b"No module named pip")
        with pytest.raises(subprocess.CalledProcessError):
            run()
        assert len(no_genai.calls) == 1

    def test_installs_the_library_on_first_use(self, answer, no_genai, capsys):
        run()
        assert len(no_genai.calls) == 1
        assert printed(capsys)[0] == "[Vesk Bridge] Installing compatible google-genai version..."

    def test_generation_error_wraps_the_cause(self, genai, bars, core):
        cause = PermissionError("403 PERMISSION_DENIED: quota")
        genai.images = cause
        with pytest.raises(RuntimeError) as err:
            run()
        assert str(err.value) == TAG + "Generation error: 403 PERMISSION_DENIED: quota"
        assert is_raised(err.value.__cause__, cause)
        assert bars[0].history == [1] and core.ledger == []

    def test_the_key_is_never_printed(self, answer, capsys):
        run(model=FAST, resolution="2K")
        assert GOOGLE_KEY not in capsys.readouterr().out

    @pytest.mark.parametrize("make, text", key_leaks(GOOGLE_KEY))
    def test_no_error_that_leaves_the_node_shows_the_key(self, genai, make, text):
        error = make()
        genai.images = error
        wrapped = isinstance(error, Exception)
        with pytest.raises(RuntimeError if wrapped else type(error)) as err:
            run()
        assert str(err.value) == (TAG + "Generation error: " + text if wrapped else text)
        assert GOOGLE_KEY not in shown(err.value) and "[redacted]" in shown(err.value)


class TestResult:
    def test_images_previews_and_ledger(self, genai, core):
        shots = [picture(seed=1), picture("JPEG", seed=2), picture(mode="RGBA", seed=3)]
        genai.images = images_answer(*shots)
        out = run(num_images=3, format="jpg", model=FAST)
        previews = out["ui"]["images"]
        assert len(previews) == 3 and all(list(p) == ["filename", "subfolder", "type"]
                                          and p["type"] == "temp" for p in previews)
        for entry, shot in zip(previews, shots):
            saved = Image.open(os.path.join(folder_paths.get_temp_directory(),
                                            entry["filename"]))
            assert saved.format == "PNG" and entry["filename"].endswith("_00001_.png")
            assert np.array_equal(np.asarray(saved) / np.float32(255.0), rgb_values(shot))
        batch = out["result"][0]
        assert batch.dtype == torch.float32 and batch.shape == (3, 4, 6, 3)
        assert np.array_equal(batch.numpy(), np.stack([rgb_values(s) for s in shots]))
        assert core.ledger == [[("model", "Imagen 4 - Google"), ("provider", "Google"),
                                ("cost", 0.06), ("media_type", "Image")]]

    def test_fewer_images_than_asked_are_priced_as_they_came(self, genai, core):
        genai.images = images_answer(PNG, PNG)
        out = run(num_images=3)
        assert out["result"][0].shape[0] == 2 and len(out["ui"]["images"]) == 2
        assert core.ledger[0][2] == ("cost", 0.08)

    @pytest.mark.parametrize("data, error", [
        (b"", Image.UnidentifiedImageError),
        (b"<html>quota</html>", Image.UnidentifiedImageError),
        (picture(size=(64, 64))[:-40], OSError),
    ])
    def test_bad_image_bytes_fail_unchanged_after_earlier_previews(self, genai, core, data,
                                                                   error):
        genai.images = images_answer(PNG, data)
        with pytest.raises(error):
            run(num_images=2)
        assert len(os.listdir(folder_paths.get_temp_directory())) == 1 and core.ledger == []
