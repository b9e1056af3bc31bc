"""The Flux 2 Pro node: module shape, inputs, the cost rules, the request it sends and the run
around it."""

import os

import numpy as np
import pytest
import requests
from PIL import Image

import _core
from conftest import load, printed
from image_results import image, picture, pixel_rule, rgb_values, uploaded

flux = load("flux_pro_image")
TAG = "[Vesk Flux 2 Pro] "
DEFAULTS = dict(prompt="a red fox", aspect_ratio="16:9", resolution="1K", format="png")


def run(**inputs):
    return flux.VeskFlux2ProNode().generate(**{**DEFAULTS, **inputs})


@pytest.fixture
def result(fal, http):
    """A job that answers with one picture; `result.size` sets its size."""

    class Answer:
        def size(self, w, h, **kw):
            self.data = picture(size=(w, h), **kw)
            fal.result = {"images": [{"url": http.serve("/out.png", self.data)}]}
            return self

    return Answer().size(20, 10)


class TestModule:
    def test_globals_in_load_order(self):
        names = [n for n in vars(flux) if not n.startswith("__")]
        assert names == [
            "os", "io", "tempfile", "np", "Image", "Path", "sys", "_VeskBase",
            "_ensure_fal_client", "_get_vesk_fal_key", "VESK_URL", "_COST_BASE",
            "_COST_EXTRA_MP", "_OUTPUT_PIXELS", "_mp", "_estimate_cost", "VeskFlux2ProNode",
            "NODE_CLASS_MAPPINGS", "NODE_DISPLAY_NAME_MAPPINGS"]
        assert flux.np is np and flux.Image is Image and flux.io.__name__ == "io"
        assert (flux.VESK_URL, flux._COST_BASE, flux._COST_EXTRA_MP) == ("VESK_URL", 0.03, 0.015)
        assert flux._OUTPUT_PIXELS == {
            "1K": {"1:1": (1024, 1024), "16:9": (1280, 720), "9:16": (720, 1280),
                   "4:3": (1024, 768), "3:4": (768, 1024)},
            "2K": {"1:1": (2048, 2048), "16:9": (2560, 1440), "9:16": (1440, 2560),
                   "4:3": (2048, 1536), "3:4": (1536, 2048)}}
        assert flux.__doc__ is None

    def test_class_and_mappings(self):
        cls = flux.VeskFlux2ProNode
        assert cls.__bases__ == (_core._VeskBase,) and cls.__module__ == flux.__name__
        assert [n for n in vars(cls) if not n.startswith("__") or n == "__init__"] == [
            "__init__", "INPUT_TYPES", "RETURN_TYPES", "RETURN_NAMES", "FUNCTION", "CATEGORY",
            "generate"]
        assert (cls.RETURN_TYPES, cls.RETURN_NAMES, cls.FUNCTION, cls.CATEGORY) == (
            ("IMAGE",), ("image",), "generate", "Vesk Bridge 🚀/Fal/Image")
        assert not hasattr(cls, "OUTPUT_NODE")
        assert flux.NODE_CLASS_MAPPINGS == {"VeskFlux2ProNode": cls}
        assert flux.NODE_DISPLAY_NAME_MAPPINGS == {"VeskFlux2ProNode": "Vesk — Flux 2 Pro"}

    def test_inputs(self, monkeypatch):
        spec = flux.VeskFlux2ProNode.INPUT_TYPES()
        assert list(spec) == ["required", "optional"]
        req = spec["required"]
        assert list(req) == ["prompt", "aspect_ratio", "resolution", "format", "seed"]
        assert req["prompt"] == ("STRING", {"multiline": True, "default": ""})
        assert list(req["prompt"][1]) == ["multiline", "default"]
        assert req["aspect_ratio"] == (["16:9", "9:16", "1:1", "4:3", "3:4"],)
        assert req["resolution"] == (["1K", "2K"], {"tooltip": (
            "Output cost (text2img / img2img with ~2MP ref):\n"
            "  1K  (≤1MP)  →  $0.030 / $0.060\n  2K  (4MP)   →  $0.075 / $0.105\n\n"
            "Formula: $0.03 first MP + $0.015 per extra MP (rounded up)")})
        assert req["format"] == (["png", "jpg"],)
        assert list(req["seed"][1].items()) == [
            ("default", 0), ("min", 0), ("max", 2**64 - 1), ("control_after_generate", True),
            ("tooltip", "Change seed to force re-execution. Use 'randomize' to always generate "
                        "a new result.")]
        assert spec["optional"] == {"reference_image": ("IMAGE",), "reference_url": ("VESK_URL",)}
        spec["required"]["aspect_ratio"][0].clear()
        monkeypatch.setattr(flux, "VESK_URL", "OTHER")
        again = flux.VeskFlux2ProNode.INPUT_TYPES()
        assert again["required"]["aspect_ratio"][0] == ["16:9", "9:16", "1:1", "4:3", "3:4"]
        assert again["optional"]["reference_url"] == ("OTHER",)


class TestCost:
    @pytest.mark.parametrize("w, h, mp", [(1280, 720, 1), (1024, 1024, 2), (2560, 1440, 4),
                                          (2048, 2048, 5), (1000, 1000, 1), (1, 1, 1)])
    def test_megapixels_round_up(self, w, h, mp):
        assert flux._mp(w, h) == mp and type(flux._mp(w, h)) is int
        assert flux._mp.__doc__ == "Pixels → megapixels, rounded UP to nearest integer."

    @pytest.mark.parametrize("args, extra_mp, label", [
        (("1K", "1:1", False), 1, "~$0.045 USD  (1K · 1:1 · 2MP out)"),
        (("1K", "16:9", False), 0, "~$0.030 USD  (1K · 16:9 · 1MP out)"),
        (("1K", "16:9", True), 2, "~$0.060 USD  (1K · 16:9 · 1MP out + ref input (~2MP))"),
        (("2K", "16:9", True), 5, "~$0.105 USD  (2K · 16:9 · 4MP out + ref input (~2MP))"),
        (("2K", "1:1", False), 4, "~$0.090 USD  (2K · 1:1 · 5MP out)"),
        (("2K", "21:9", False), 1, "~$0.045 USD  (2K · 21:9 · 2MP out)"),
        (("8K", "1:1", 1), 3, "~$0.075 USD  (8K · 1:1 · 2MP out + ref input (~2MP))"),
    ])
    def test_estimate(self, args, extra_mp, label):
        # the same float as the unrounded Python expression
        assert flux._estimate_cost(*args) == (0.03 + extra_mp * 0.015, label)

    @pytest.mark.parametrize("args", [(None, "1:1", False), ("1K", 3, False),
                                      (["1K"], "1:1", False)])
    def test_failure_gives_the_unknown_pair(self, args):
        assert flux._estimate_cost(*args) == (0.0, "~$?.??? USD")

    def test_an_interrupt_is_no_failure(self):
        class Interrupting:
            def __hash__(self):
                raise KeyboardInterrupt

        with pytest.raises(KeyboardInterrupt):
            flux._estimate_cost(Interrupting(), "1:1", False)

    def test_doc_and_globals_read_at_call_time(self, monkeypatch):
        assert flux._estimate_cost.__doc__ == (
            "Returns (cost_usd, label).\n"
            "Formula: $0.03 first MP + $0.015 × extra MPs (input + output), rounded up per "
            "image.\nReference image assumed ~2MP when present (unknown at estimate time).")
        monkeypatch.setattr(flux, "_COST_BASE", 1.0)
        monkeypatch.setattr(flux, "_mp", lambda w, h: 3)
        assert flux._estimate_cost("1K", "1:1", False)[0] == 1.0 + 2 * 0.015

    @pytest.mark.parametrize("size, ref, cost, line", [
        ((2560, 1440), False, 0.075, "0.075 (2560×1440, 4MP)"),
        ((2560, 1440), True, 0.105, "0.105 (2560×1440, 4MP)"),
        ((1024, 1024), False, 0.045, "0.045 (1024×1024, 2MP)"),
        ((1024, 1024), True, 0.075, "0.075 (1024×1024, 2MP)"),
        ((1280, 720), False, 0.03, "0.030 (1280×720, 1MP)"),
        ((1280, 720), True, 0.06, "0.060 (1280×720, 1MP)"),
    ])
    def test_recorded_from_the_picture_that_came_back(self, core, result, capsys, size, ref,
                                                      cost, line):
        result.size(*size)
        run(reference_url="https://cdn.test/ref.png" if ref else None)
        ((model, provider, (_, recorded), media),) = core.ledger
        assert (model, provider, media) == (("model", "Flux 2 Pro - Fal"), ("provider", "Fal"),
                                            ("media_type", "Image"))
        assert recorded == pytest.approx(cost)
        assert recorded == 0.03 + max(0, flux._mp(*size) + (2 if ref else 0) - 1) * 0.015
        assert printed(capsys)[-1] == f"{TAG}Done — actual cost: ${line}"


class TestRequest:
    @pytest.mark.parametrize("resolution, aspect, size", [
        ("1K", "1:1", "square_hd"), ("1K", "16:9", "landscape_16_9"),
        ("1K", "9:16", "portrait_16_9"), ("1K", "4:3", "landscape_4_3"),
        ("1K", "3:4", "portrait_4_3"), ("1K", "5:4", "landscape_16_9"),
        ("2K", "9:16", {"width": 1440, "height": 2560}),
        ("2K", "1:1", {"width": 2048, "height": 2048}),
        ("2K", "4:3", {"width": 2048, "height": 1536}),
        ("2K", "3:4", {"width": 1536, "height": 2048}),
        ("2K", "21:9", {"width": 2560, "height": 1440}),
        ("4K", "16:9", {"width": 2560, "height": 1440}),
    ])
    def test_image_size(self, fal, result, resolution, aspect, size):
        run(resolution=resolution, aspect_ratio=aspect)
        assert fal.jobs[0].kwargs["arguments"]["image_size"] == size

    def test_text_to_image(self, fal, result, capsys, bars):
        run(prompt="", format="jpg", seed=123)
        (job,) = fal.jobs
        assert (job.endpoint, job.args) == ("fal-ai/flux-2-pro", ())
        assert list(job.kwargs) == ["arguments", "on_queue_update", "with_logs"]
        assert job.kwargs["with_logs"] is True
        assert list(job.kwargs["arguments"].items()) == [
            ("prompt", ""), ("image_size", "landscape_16_9"), ("output_format", "jpeg"),
            ("safety_tolerance", "5"), ("enable_safety_checker", False)]
        assert printed(capsys)[0] == f"{TAG}Text2Img | 1K | 16:9"
        assert job.bar == [1] and job.fal_key == "test-fal-key"

    def test_seed_is_never_sent(self, fal, result):
        run(seed=0)
        run(seed=2**64 - 1)
        assert fal.jobs[0].kwargs["arguments"] == fal.jobs[1].kwargs["arguments"]

    def test_url_reference_wins_over_the_image(self, fal, result, capsys):
        url = " https://cdn.test/ref.png "
        run(reference_url=url, reference_image=image(), format="png")
        assert fal.uploads == []
        (job,) = fal.jobs
        assert job.endpoint == "fal-ai/flux-2-pro/edit"
        assert list(job.kwargs["arguments"].items())[-1] == ("image_urls", [url])
        assert job.kwargs["arguments"]["output_format"] == "png"
        assert printed(capsys)[:2] == [f"{TAG}Using pre-uploaded URL: {url}",
                                       f"{TAG}Img2Img | 1K | 16:9"]

    @pytest.mark.parametrize("url", ["", None])
    def test_image_reference_is_staged(self, fal, result, capsys, url):
        batch = image(batch=4, h=6, w=5)
        run(reference_url=url, reference_image=batch)
        (upload,) = fal.uploads
        mode, pixels = uploaded(upload)
        assert mode == "RGB" and np.array_equal(pixels, pixel_rule(batch))
        assert fal.jobs[0].kwargs["arguments"]["image_urls"] == [upload.url]
        assert printed(capsys)[0] == f"{TAG}Uploaded via fal storage (fallback): {upload.url}"

    def test_positional_call_in_the_documented_order(self, fal, result):
        node = flux.VeskFlux2ProNode()
        node.generate("a fox", "9:16", "2K", "jpg", 7, None, "https://cdn.test/r.png")
        args = fal.jobs[0].kwargs["arguments"]
        assert (args["prompt"], args["image_size"], args["output_format"], args["image_urls"]) == (
            "a fox", {"width": 1440, "height": 2560}, "jpeg", ["https://cdn.test/r.png"])
        with pytest.raises(TypeError):
            node.generate("a fox", "9:16", "2K")  # format has no default

    def test_non_text_resolution_fails_as_concatenation(self, fal, result):
        with pytest.raises(TypeError):
            run(resolution=2)
        assert fal.jobs == []


class TestRun:
    def test_full_run(self, fal, result, bars, core, capsys, tmp_path):
        fal.updates = [_core.Update(logs=["x"]), _core.Update(logs=[]), object()]
        out = run()
        assert list(out) == ["result"] and type(out["result"]) is tuple
        (batch,) = out["result"]
        assert tuple(batch.shape) == (1, 10, 20, 3)
        np.testing.assert_array_equal(batch[0].numpy(), rgb_values(result.data))
        (bar,) = bars
        assert bar.total == 4 and bar.history == [1, 2, 3, 4]
        assert len(os.listdir(tmp_path / "temp")) == 1
        assert printed(capsys) == [f"{TAG}Text2Img | 1K | 16:9",
                                   f"{TAG}Done — actual cost: $0.030 (20×10, 1MP)"]
        assert core.calls[:3] == ["_VeskBase.__init__", "_ensure_fal_client", "_get_vesk_fal_key"]

    @pytest.mark.parametrize("answer", [{}, {"images": None}, {"images": [{"url": ""}]},
                                        {"images": [{"url": None}]}])
    def test_no_image_url(self, fal, bars, core, answer):
        fal.result = answer
        with pytest.raises(RuntimeError) as err:
            run()
        assert str(err.value) == f"{TAG}No image URL returned by Fal."
        assert bars[0].history == [1, 3] and core.ledger == []

    @pytest.mark.parametrize("answer, error", [({"images": [{"file": "x"}]}, KeyError),
                                               ({"images": ["https://x/y.png"]}, TypeError)])
    def test_malformed_entry_is_the_lookup_error(self, fal, core, answer, error):
        fal.result = answer
        with pytest.raises(error):
            run()
        assert core.ledger == []

    def test_bar_reaches_4_before_decoding(self, fal, http, bars):
        fal.result = {"images": [{"url": http.serve("/x.png", b"not a picture")}]}
        with pytest.raises(Image.UnidentifiedImageError):
            run()
        assert bars[0].history == [1, 3, 4]

    def test_http_error_stops_at_3(self, fal, http, bars, tmp_path):
        fal.result = {"images": [{"url": http.serve("/x.png", b"", status=502)}]}
        with pytest.raises(requests.HTTPError):
            run()
        assert bars[0].history == [1, 3] and os.listdir(tmp_path / "temp") == []

    def test_ledger_error_after_the_preview(self, fal, result, core, capsys, tmp_path):
        core.ledger_error = OSError("ledger locked")
        with pytest.raises(OSError, match="ledger locked"):
            run()
        assert len(os.listdir(tmp_path / "temp")) == 1
        assert not any("Done" in line for line in printed(capsys))
