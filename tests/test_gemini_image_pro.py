"""The Nano Banana Pro node: inputs, cost, the reference parts of each slot, the streamed
requests, the answer shapes it accepts or refuses, previews, batch and ledger."""

import io
import os
import subprocess
import sys
import zlib
from types import SimpleNamespace

import numpy as np
import pytest
import requests
import torch
from PIL import Image

import _core
from childenv import python_child_env
from conftest import GOOGLE_KEY, HOST, PACK, load, printed
from fresh_error import is_raised
from google_answers import (candidate, chunk, image_chunk, key_leaks, part, picture,
                            rgb_values, shown, strict_console)

nb = load("gemini_image_pro")
TAG = "[Vesk Nano Banana Pro] "
MODEL = "gemini-3-pro-image-preview"
MISSING_KEY = ("[Vesk Nano Banana] No Google API key found.\n"
               "Configure Google API key in Vesk's Config tab.")
DEFAULTS = dict(prompt="a banana", aspect_ratio="1:1", resolution="1K", num_images=1,
                format="png")
PNG = picture()


def run(**inputs):
    return nb.VeskNanaBananaPro().generate(**{**DEFAULTS, **inputs})


def streams(genai, *answers):
    genai.streams = [list(a) if isinstance(a, (list, tuple)) else a for a in answers]


def sent(genai):
    """The keywords of each streamed request, as dicts."""
    return [dict(kw) for method, kw in genai.requests if method == "generate_content_stream"]


def image(batch=1, h=4, w=6, seed=0):
    return torch.rand(batch, h, w, 3, generator=torch.Generator().manual_seed(seed))


def pixels_of(tensor):
    """The pixel rule of the staged reference: × 255.0, clip, truncate to uint8."""
    return np.clip(tensor[0].numpy() * 255.0, 0, 255).astype(np.uint8)


@pytest.fixture
def answer(genai):
    """Every request answers one small PNG."""
    genai.streams = [[image_chunk(PNG)] for _ in range(4)]
    return genai


class TestModule:
    EXPECTED = {
        "required": {
            "prompt": ("STRING", {"multiline": True, "default": ""}),
            "aspect_ratio": (["1:1", "16:9", "9:16", "4:3", "3:4", "3:2", "2:3", "21:9"],),
            "resolution": (["1K", "2K", "4K"], {"tooltip": (
                "Nano Banana Pro (gemini-3-pro-image) — $120/1M output tokens\n"
                "  1K  (1024×1024)  →  $0.134 / image\n"
                "  2K  (2048×2048)  →  $0.134 / image  (same token count)\n"
                "  4K  (4096×4096)  →  $0.240 / image")}),
            "num_images": ("INT", {"default": 1, "min": 1, "max": 4}),
            "format": (["png", "jpg"],),
        },
        "optional": {
            "url_1": ("VESK_URL",), "url_2": ("VESK_URL",), "url_3": ("VESK_URL",),
            "url_4": ("VESK_URL",), "image_1": ("IMAGE",), "image_2": ("IMAGE",),
            "image_3": ("IMAGE",), "image_4": ("IMAGE",),
        },
    }

    def test_inputs_exactly_and_fresh_each_call(self, monkeypatch):
        cls = nb.VeskNanaBananaPro
        assert repr(cls.INPUT_TYPES()) == repr(self.EXPECTED)
        cls.INPUT_TYPES()["required"]["aspect_ratio"][0].append("5:4")
        assert repr(cls.INPUT_TYPES()) == repr(self.EXPECTED)
        monkeypatch.setattr(nb, "VESK_URL", "OTHER")
        assert cls.INPUT_TYPES()["optional"]["url_4"] == ("OTHER",)

    def test_globals_class_and_mappings(self):
        names = [n for n in vars(nb) if not n.startswith("__")]
        assert names == ["os", "tempfile", "np", "Image", "Path", "sys", "_VeskBase",
                         "_get_vesk_key", "_get_vesk_gcp_credentials", "_resolve_gcs_url",
                         "VESK_URL", "MODEL_ID", "_COST_PER_IMAGE", "_estimate_cost",
                         "_ensure_google_genai", "_build_client", "VeskNanaBananaPro",
                         "NODE_CLASS_MAPPINGS", "NODE_DISPLAY_NAME_MAPPINGS"]
        assert nb._resolve_gcs_url is _core._resolve_gcs_url
        assert (nb.VESK_URL, nb.MODEL_ID) == ("VESK_URL", MODEL)
        assert repr(nb._COST_PER_IMAGE) == "{'1K': 0.134, '2K': 0.134, '4K': 0.24}"
        cls = nb.VeskNanaBananaPro
        assert cls.__bases__ == (_core._VeskBase,)
        members = [n for n in vars(cls) if not n.startswith("__") or n == "__init__"]
        assert members == ["__init__", "INPUT_TYPES", "RETURN_TYPES", "RETURN_NAMES", "FUNCTION",
                           "CATEGORY", "generate"]
        assert (cls.RETURN_TYPES, cls.RETURN_NAMES, cls.FUNCTION, cls.CATEGORY) == (
            ("IMAGE",), ("images",), "generate", "Vesk Bridge 🚀/Google/Image")
        assert not hasattr(cls, "OUTPUT_NODE")
        assert nb.NODE_CLASS_MAPPINGS == {"VeskGoogleNanaBananaPro": cls}
        assert nb.NODE_DISPLAY_NAME_MAPPINGS == {
            "VeskGoogleNanaBananaPro": "Vesk — Nano Banana Pro 🍌"}

    def test_loading_imports_no_google_library_and_installs_nothing(self):
        probe = ("import sys, subprocess\n"
                 f"sys.path[:0] = {[str(PACK), str(HOST)]!r}\n"
                 "subprocess.run = None\n"
                 "import google_models.gemini_image_pro, google_models.imagen_generate\n"
                 "import google_models.gemini_prompt_nodes\n"
                 "print(sorted(m for m in sys.modules if m.split('.')[0] == 'google'))\n")
        out = subprocess.run([sys.executable, "-c", probe], check=True, capture_output=True,
                             text=True, env=python_child_env()).stdout
        assert out.strip() == "[]"


class TestEstimateCost:
    @pytest.mark.parametrize("resolution, n, cost, label", [
        ("1K", 1, 0.134, "~$0.134 USD  (NBPro · 1K · 1 img × $0.134)"),
        ("2K", 2, 0.268, "~$0.268 USD  (NBPro · 2K · 2 img × $0.134)"),
        ("4K", 2, 0.48, "~$0.480 USD  (NBPro · 4K · 2 img × $0.240)"),
        ("4K", 3, 0.72, "~$0.720 USD  (NBPro · 4K · 3 img × $0.240)"),
        ("8K", 3, 0.402, "~$0.402 USD  (NBPro · 8K · 3 img × $0.134)"),  # missing: 0.134
    ])
    def test_table(self, resolution, n, cost, label):
        got = nb._estimate_cost(resolution, n)
        assert got == (cost, label) and type(got[0]) is float
        assert nb._estimate_cost.__doc__ is None

    def test_errors_are_not_caught(self):
        with pytest.raises(TypeError):
            nb._estimate_cost("1K", "two")


class TestSlots:
    """The parts sent with every request: the prompt's text first, then one per slot."""

    @pytest.mark.parametrize("url, mime", [
        ("gs://bucket/refs/a.png", "image/png"),
        ("gs://bucket/refs/A.PNG", "image/png"),
        ("gs://bucket/refs/a.webp", "image/jpeg"),
        ("gs://bucket/refs/a.jpg", "image/jpeg"),
        ("gs://bucket/refs/png", "image/jpeg"),
    ])
    def test_gs_uri_is_read_by_the_service(self, answer, get_spy, capsys, url, mime):
        run(url_2=url)
        parts = sent(answer)[0]["contents"]
        assert parts[1].file_data.given == [("file_uri", url), ("mime_type", mime)]
        assert get_spy == []
        assert printed(capsys)[0] == TAG + "Slot 2: gs:// URI (private, NDA-safe)"

    @pytest.mark.parametrize("body", [picture("JPEG"), picture("WEBP"), PNG])
    def test_downloaded_reference_is_labelled_png(self, answer, http, get_spy, capsys, body):
        url = http.serve("/ref.jpg", body)
        run(url_1=url)
        parts = sent(answer)[0]["contents"]
        assert parts[1].inline_data.given == [("data", body), ("mime_type", "image/png")]
        assert get_spy == [((url,), {"timeout": 30})]
        assert printed(capsys)[0] == TAG + "Slot 1: downloaded from URL"

    @pytest.mark.parametrize("serve, error, message", [
        (dict(body=b"<html>not found</html>", status=404), requests.HTTPError, "404"),
        (dict(body=PNG[:40], length=len(PNG)), requests.exceptions.ChunkedEncodingError,
         f"40 bytes read, {len(PNG) - 40} more expected"),
    ], ids=["error-status", "cut-short"])
    def test_a_reference_that_is_no_whole_picture_fails_before_any_request(
            self, answer, http, capsys, serve, error, message):
        url = http.serve("/ref.png", **serve)
        with pytest.raises(error, match=message):
            run(url_1=url)
        assert answer.requests == [] and printed(capsys) == []

    def test_a_scheme_in_capitals_is_fetched_with_requests(self, answer, get_spy):
        with pytest.raises(requests.exceptions.InvalidSchema):
            run(url_1="GS://bucket/a.png")
        assert get_spy == [(("GS://bucket/a.png",), {"timeout": 30})]

    def test_a_malformed_gs_uri_comes_back_as_a_generation_error(self, answer):
        with pytest.raises(RuntimeError) as err:
            run(url_1="gs://")
        assert str(err.value).startswith(TAG + "Generation error: 400 INVALID_ARGUMENT")

    def test_tensor_is_sent_inline_as_an_uncompressed_png(self, answer, systmp, capsys):
        # A strided view of a batch of two: only the first image, read through its strides.
        batch = image(batch=2, h=6, w=4).permute(0, 2, 1, 3)
        run(image_4=batch)
        data = sent(answer)[0]["contents"][1].inline_data
        assert data.mime_type == "image/png"
        png = Image.open(io.BytesIO(data.data))
        assert png.format == "PNG" and png.mode == "RGB"
        assert np.array_equal(np.asarray(png), pixels_of(batch))
        # Stored deflate blocks: the compressed stream is no smaller than the filtered rows.
        idat = data.data[data.data.index(b"IDAT") + 4:]
        assert len(zlib.decompress(idat[:len(idat) - 16])) <= len(idat)
        assert printed(capsys)[0] == TAG + "Slot 4: inline bytes from tensor"
        assert list(systmp.iterdir()) == []

    def test_url_wins_over_the_image_and_slots_keep_their_numbers(self, answer, capsys):
        run(url_1="", image_1=image(seed=1), url_3="gs://bucket/c.png", image_3=image(seed=3))
        parts = sent(answer)[0]["contents"]
        assert [p.given[0][0] for p in parts] == ["text", "inline_data", "file_data"]
        assert np.array_equal(np.asarray(Image.open(io.BytesIO(parts[1].inline_data.data))),
                              pixels_of(image(seed=1)))
        assert printed(capsys)[:3] == [TAG + "Slot 1: inline bytes from tensor",
                                       TAG + "Slot 3: gs:// URI (private, NDA-safe)",
                                       f"{TAG}{MODEL} | 1K | 1:1 | refs: 2"]

    def test_empty_slots_send_the_prompt_alone(self, answer, capsys):
        run(prompt="", resolution="4K", aspect_ratio="21:9")
        parts = sent(answer)[0]["contents"]
        assert len(parts) == 1 and parts[0].given == [("text", "")]
        assert printed(capsys)[0] == f"{TAG}{MODEL} | 4K | 21:9 | refs: 0"

    @pytest.mark.parametrize("bad", [
        torch.rand(4, 6, 3), torch.rand(1, 1, 4, 6, 3), torch.rand(0, 4, 6, 3),
        torch.rand(1, 0, 6, 3), torch.rand(1, 4, 6, 1), torch.rand(1, 4, 6, 5), "not a tensor",
        SimpleNamespace(shape=(1, 4, 6, 3), ndim=2**70),  # no C++ integer holds this rank
    ])
    def test_a_bad_image_fails_with_the_tag_and_leaves_no_file(self, answer, systmp, bad):
        with pytest.raises((ValueError, TypeError), match=r"^\[Vesk Nano Banana Pro\] "):
            run(image_2=bad)
        assert answer.requests == [] and list(systmp.iterdir()) == []

    @pytest.mark.parametrize("reference", [
        pytest.param(np.random.default_rng(1).random((1, 4, 6, 3)).astype(">f4"),
                     id="byte-swapped-float32"),
        pytest.param(np.random.default_rng(2).random((2, 4, 6, 3))[:, ::-1, ::-1],
                     id="float64-negative-strides"),
    ])
    def test_other_array_layouts_follow_the_pixel_rule(self, answer, reference):
        run(image_1=reference)
        data = sent(answer)[0]["contents"][1].inline_data.data
        expected = np.clip(reference[0] * 255.0, 0, 255).astype(np.uint8)
        assert np.array_equal(np.asarray(Image.open(io.BytesIO(data))), expected)


class TestRequests:
    def test_configs_and_request_keywords_in_order(self, answer, core):
        run(aspect_ratio="16:9", resolution="4K", format="jpg")
        [request] = answer.requests
        assert request[0] == "generate_content_stream"
        assert [k for k, _ in request[1]] == ["model", "contents", "config"]
        keywords = dict(request[1])
        assert keywords["model"] == MODEL
        config = keywords["config"]
        assert [k for k, _ in config.given] == ["response_modalities", "image_config"]
        assert config.response_modalities == ["IMAGE"]
        # The format word follows "image/" unchanged: jpg, not the JPEG type.
        assert config.image_config.given == [("aspect_ratio", "16:9"),
                                             ("output_mime_type", "image/jpg"),
                                             ("image_size", "4K")]
        assert answer.clients == [[("vertexai", True), ("api_key", GOOGLE_KEY)]]

    def test_every_parameter_in_its_place_when_called_positionally(self, answer, capsys):
        out = nb.VeskNanaBananaPro().generate(
            "a pear", "3:2", "2K", 2, "jpg", None, "gs://bucket/two.png", "",
            "gs://bucket/four.png", image(seed=1), None, image(seed=3), image(seed=4))
        calls = sent(answer)
        assert len(calls) == 2 and out["result"][0].shape[0] == 2
        assert calls[0]["contents"][0].given == [("text", "a pear")]
        assert calls[0]["config"].image_config.given == [
            ("aspect_ratio", "3:2"), ("output_mime_type", "image/jpg"), ("image_size", "2K")]
        assert printed(capsys)[:5] == [TAG + "Slot 1: inline bytes from tensor",
                                       TAG + "Slot 2: gs:// URI (private, NDA-safe)",
                                       TAG + "Slot 3: inline bytes from tensor",
                                       TAG + "Slot 4: gs:// URI (private, NDA-safe)",
                                       f"{TAG}{MODEL} | 2K | 3:2 | refs: 4"]

    def test_one_request_per_image_with_the_same_parts_and_config(self, answer, bars, core,
                                                                  http, get_spy):
        url = http.serve("/ref.png", PNG)
        out = run(num_images=3, resolution="2K", url_1=url, image_2=image())
        calls = sent(answer)
        assert len(calls) == 3 and len(get_spy) == 1  # references are staged once per run
        assert all(c["contents"] is calls[0]["contents"] for c in calls)
        assert all(c["config"] is calls[0]["config"] for c in calls)
        assert [b.history for b in bars] == [[1, 2, 2, 2, 4]] and bars[0].total == 4
        assert out["result"][0].shape == (3, 4, 6, 3)
        assert core.ledger == [[("model", "Nano Banana Pro - Google"), ("provider", "Google"),
                                ("cost", 0.402), ("media_type", "Image")]]

    def test_host_modules_are_imported_before_the_request(self, answer, monkeypatch):
        monkeypatch.setitem(sys.modules, "torch", None)  # the last of them
        with pytest.raises(ImportError, match="^import of torch halted"):
            run()
        assert answer.requests == []

    @pytest.mark.parametrize("inputs, error", [
        (dict(num_images=None), TypeError),
        (dict(num_images="2"), TypeError),
        (dict(format=None), TypeError),
        (dict(url_1=5), AttributeError),
        (dict(url_1=b"gs://bucket/a.png"), TypeError),
        # the console's own error, on the log line
        (dict(resolution="\ud800"), UnicodeEncodeError),
    ])
    def test_wrong_values_fail_with_python_errors_and_no_ledger(self, answer, core, monkeypatch,
                                                                 inputs, error):
        strict_console(monkeypatch)
        with pytest.raises(error):
            run(**inputs)
        assert core.ledger == []

    def test_missing_key_fails_after_the_library_check_before_the_references(
            self, no_genai, core, get_spy):
        core.keys["GOOGLE_CLOUD_API_KEY"] = ""
        with pytest.raises(ValueError) as err:
            run(url_1="http://127.0.0.1:9/never", image_1="never read")
        assert str(err.value) == MISSING_KEY
        assert len(no_genai.calls) == 1 and get_spy == []

    def test_failing_install_fails_the_node(self, no_genai, capsys, core):
        no_genai.error = subprocess.CalledProcessError(1, ["pip"], b"", b"No module named pip")
        with pytest.raises(subprocess.CalledProcessError):
            run()
        assert printed(capsys) == ["[Vesk Bridge] Installing compatible google-genai version..."]

    def test_the_key_is_never_printed(self, answer, capsys):
        run(num_images=2, url_1="gs://bucket/a.png")
        assert GOOGLE_KEY not in capsys.readouterr().out

    @pytest.mark.parametrize("make, text", key_leaks(GOOGLE_KEY))
    def test_no_error_that_leaves_the_node_shows_the_key(self, genai, make, text):
        error = make()
        genai.streams = [error]
        wrapped = isinstance(error, Exception)
        with pytest.raises(RuntimeError if wrapped else type(error)) as err:
            run()
        assert str(err.value) == (TAG + "Generation error: " + text if wrapped else text)
        assert GOOGLE_KEY not in shown(err.value) and "[redacted]" in shown(err.value)


def two_halves(data):
    return [image_chunk(data[:10]), image_chunk(data[10:])]


class TestAnswers:
    @pytest.mark.parametrize("stream, expect", [
        pytest.param(lambda: [image_chunk(PNG)], PNG, id="one-chunk"),
        pytest.param(lambda: two_halves(PNG), PNG, id="bytes-across-chunks"),
        pytest.param(lambda: [chunk(candidate(part(text="here"), part(PNG)))], PNG,
                     id="text-part-ignored"),
        pytest.param(lambda: [chunk(), chunk(candidate(part(PNG)))], PNG, id="no-candidates"),
        pytest.param(lambda: [chunk(candidate(part(PNG)), candidate(part(picture(seed=9)),
                                                                   finish="SAFETY"))],
                     PNG, id="other-candidates-ignored"),
        pytest.param(lambda: [image_chunk(picture("JPEG"))], picture("JPEG"), id="jpeg"),
        pytest.param(lambda: [image_chunk(picture("WEBP"))], picture("WEBP"), id="webp"),
        pytest.param(lambda: [image_chunk(picture(mode="RGBA"))], picture(mode="RGBA"),
                     id="rgba-to-rgb"),
        pytest.param(lambda: [image_chunk(picture(mode="L"))], picture(mode="L"), id="grey"),
    ])
    def test_accepted_shapes(self, genai, core, stream, expect):
        streams(genai, stream())
        out = run()
        batch = out["result"][0]
        assert batch.dtype == torch.float32 and batch.shape == (1, 4, 6, 3)
        assert np.array_equal(batch[0].numpy(), rgb_values(expect))
        assert core.ledger[0][2] == ("cost", 0.134)

    @pytest.mark.parametrize("stream, error, message", [
        pytest.param(lambda: [image_chunk(PNG, finish="SAFETY")], RuntimeError,
                     TAG + "Generation error: " + TAG + "Blocked by safety filters.",
                     id="safety"),
        pytest.param(lambda: [image_chunk(PNG), chunk(candidate(finish="SAFETY"))],
                     RuntimeError,
                     TAG + "Generation error: " + TAG + "Blocked by safety filters.",
                     id="safety-after-data"),
        pytest.param(lambda: [chunk(candidate(part(text="I cannot draw that")))],
                     RuntimeError, TAG + "Model returned no image data.", id="text-only"),
        pytest.param(lambda: [chunk(candidate(part(text="no")), candidate(part(PNG)))],
                     RuntimeError, TAG + "Model returned no image data.",
                     id="image-in-second-candidate"),
        pytest.param(lambda: [chunk(bare_candidate(content=None))], RuntimeError,
                     TAG + "Generation error: 'NoneType' object has no attribute 'parts'",
                     id="candidate-without-content"),
        pytest.param(lambda: [chunk(bare_candidate(parts=None))], RuntimeError,
                     TAG + "Generation error: 'NoneType' object is not iterable",
                     id="content-without-parts"),
        pytest.param(lambda: [image_chunk(PNG), ConnectionResetError("reset by peer")],
                     RuntimeError, TAG + "Generation error: reset by peer", id="broken-stream"),
        pytest.param(lambda: ConnectionError("no route"), RuntimeError,
                     TAG + "Generation error: no route", id="request-fails"),
        pytest.param(lambda: [chunk(candidate(blob_part(None)))], TypeError,
                     TAG + "Model returned inline image data of type NoneType, not bytes.",
                     id="blob-without-data"),
        pytest.param(lambda: [image_chunk(PNG[:10]), chunk(candidate(blob_part("text")))],
                     TypeError,
                     TAG + "Model returned inline image data of type str, not bytes.",
                     id="blob-with-text"),
        pytest.param(lambda: [image_chunk(b"")], Image.UnidentifiedImageError,
                     "cannot identify image file", id="empty-inline-data"),
        pytest.param(lambda: [image_chunk(b"not a picture")], Image.UnidentifiedImageError,
                     "cannot identify image file", id="not-a-picture"),
        pytest.param(lambda: [image_chunk(picture(size=(64, 64))[:-40])], OSError,
                     "truncated", id="truncated"),
    ])
    def test_refused_shapes(self, genai, core, systmp, stream, error, message):
        genai.streams = [stream()]
        before = os.listdir(_temp_folder())
        with pytest.raises(error) as err:
            run()
        assert message in str(err.value)
        assert core.ledger == [] and os.listdir(_temp_folder()) == before
        assert list(systmp.iterdir()) == []

    def test_generation_errors_keep_their_cause(self, genai):
        cause = ConnectionError("no route")
        genai.streams = [cause]
        with pytest.raises(RuntimeError) as err:
            run()
        assert is_raised(err.value.__cause__, cause)

    @pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
    def test_interrupts_are_not_wrapped(self, genai, error):
        genai.streams = [[error()]]
        with pytest.raises(error):
            run()

    def test_a_block_in_the_second_pass_fails_the_run_after_the_first_preview(
            self, genai, core, bars):
        streams(genai, [image_chunk(PNG)], [image_chunk(PNG, finish="SAFETY")])
        with pytest.raises(RuntimeError, match="Blocked by safety filters"):
            run(num_images=2)
        assert len(os.listdir(_temp_folder())) == 1
        assert core.ledger == [] and bars[0].history == [1, 2]


def blob_part(data):
    """A part whose inline data carries `data` as it is, bytes or not."""
    from google.genai import types

    return types.Part(inline_data=types.Blob(data=data, mime_type="image/png"))


def bare_candidate(**missing):
    """A candidate without content (content=None) or whose content has no parts (parts=None)."""
    from google.genai import types

    content = None if "content" in missing else types.Content(parts=None, role="model")
    return types.Candidate(content=content, finish_reason=types.FinishReason.STOP)


def _temp_folder():
    import folder_paths

    return folder_paths.get_temp_directory()


class TestResult:
    def test_previews_batch_and_ledger(self, genai, core):
        shots = [picture(seed=1), picture("JPEG", seed=2)]
        streams(genai, [image_chunk(shots[0])], [image_chunk(shots[1])])
        out = run(num_images=2, resolution="4K", format="jpg")
        assert list(out) == ["ui", "result"] and list(out["ui"]) == ["images"]
        previews = out["ui"]["images"]
        assert [list(p) for p in previews] == [["filename", "subfolder", "type"]] * 2
        names = [p["filename"] for p in previews]
        assert all(p["type"] == "temp" and p["subfolder"] == "" for p in previews)
        assert all(n.startswith("vesk_") and n.endswith("_00001_.png") and len(n) == 21
                   for n in names) and names[0] != names[1]
        for name, shot in zip(names, shots):
            saved = Image.open(os.path.join(_temp_folder(), name))
            assert saved.format == "PNG"  # whatever the requested format
            assert np.array_equal(np.asarray(saved), np.asarray(
                Image.open(io.BytesIO(shot)).convert("RGB")))
        batch = out["result"]
        assert isinstance(batch, tuple) and len(batch) == 1
        assert np.array_equal(batch[0].numpy(), np.stack([rgb_values(s) for s in shots]))
        assert core.ledger == [[("model", "Nano Banana Pro - Google"), ("provider", "Google"),
                                ("cost", 0.48), ("media_type", "Image")]]
        assert core.calls[0] == "_VeskBase.__init__"

    def test_ledger_errors_pass_after_the_previews(self, genai, core):
        streams(genai, [image_chunk(PNG)])
        core.ledger_error = OSError("ledger locked")
        with pytest.raises(OSError, match="ledger locked"):
            run()
        assert len(os.listdir(_temp_folder())) == 1
