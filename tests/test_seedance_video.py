"""The Seedance 1.5 Pro node: inputs, the token-based cost, text and image to video, and the
hosted-job run around them."""

import os
import re

import pytest
import requests
import torch

import _core
from conftest import VIDEO_BODY, load, printed

sd = load("seedance_video")
TAG = "[Vesk Seedance 1.5 Pro] "
T2V = "fal-ai/bytedance/seedance/v1.5/pro/text-to-video"
I2V = "fal-ai/bytedance/seedance/v1.5/pro/image-to-video"
UPLOAD0 = "https://fal.test/uploads/0.png"
UNKNOWN = (0.0, "~$?.??? USD")
NO_URL = "^" + re.escape(f"{TAG}No video URL returned by Fal.") + "$"

DEFAULTS = dict(prompt="a fox", aspect_ratio="16:9", resolution="720p", duration="5",
                generate_audio=True, camera_fixed=False)


def run(**inputs):
    return sd.VeskSeedance15ProNode().generate(**{**DEFAULTS, **inputs})


def image(batch=1):
    return torch.rand(batch, 4, 6, 3, generator=torch.Generator().manual_seed(0))


def tokens_cost(w, h, fps, dur, audio):
    """The price as the interpreter computes it: exact integer product, true division."""
    return w * h * fps * dur / 1024 * (2.4 if audio else 1.2) / 1000000


class TestEstimateCost:
    @pytest.mark.parametrize(
        "resolution, duration, audio, cost, label",
        [
            ("720p", "5", True, 0.2592, "~$0.259 USD  (720p · 5s · audio ✓)"),
            ("1080p", "12", False, 0.69984, "~$0.700 USD  (1080p · 12s · no audio)"),
            ("480p", "5", True, 0.11529, "~$0.115 USD  (480p · 5s · audio ✓)"),
            ("480p", "4", False, tokens_cost(854, 480, 24, 4, False),
             "~$0.046 USD  (480p · 4s · no audio)"),
            # an unknown resolution is priced as 720p and shown as given
            ("4k", "8", True, tokens_cost(1280, 720, 24, 8, True),
             "~$0.415 USD  (4k · 8s · audio ✓)"),
        ],
    )
    def test_table(self, resolution, duration, audio, cost, label):
        got = sd._estimate_cost(resolution, duration, audio)
        assert got == (cost, label) and type(got[0]) is float

    @pytest.mark.parametrize("resolution", ["480p", "720p", "1080p", "2k"])
    def test_bit_exact_over_all_options(self, resolution):
        w, h, fps = sd._RES_INFO.get(resolution, (1280, 720, 24))
        for duration in ["5", "6", "7", "8", "9", "10", "11", "12", "4"]:
            for audio in (True, False):
                cost, label = sd._estimate_cost(resolution, duration, audio)
                assert cost == tokens_cost(w, h, fps, int(duration), audio)
                assert label.startswith(f"~${cost:.3f} USD  ({resolution} · {duration}s · ")

    class Falsy:
        def __init__(self, error):
            self.error = error

        def __bool__(self):
            raise self.error

    @pytest.mark.parametrize("resolution, duration, audio", [
        ("720p", "5.0", True),
        ("720p", "five", True),
        ("720p", None, False),
        ([720], "5", True),           # unhashable: the table lookup fails
        (None, "5", True),            # priced as 720p, but the label cannot join it
        (720, "5", False),
        ("720p", "5", Falsy(ValueError("no truth"))),
    ])
    def test_failure_gives_the_unknown_label(self, resolution, duration, audio):
        assert sd._estimate_cost(resolution, duration, audio) == UNKNOWN

    def test_interrupt_is_not_swallowed(self):
        with pytest.raises(KeyboardInterrupt):
            sd._estimate_cost("720p", "5", self.Falsy(KeyboardInterrupt()))

    def test_reads_the_table_at_call_time(self, monkeypatch):
        monkeypatch.setitem(sd._RES_INFO, "720p", (1024, 1, 1))
        assert sd._estimate_cost("720p", "2", False) == (2 * 1.2 / 1000000,
                                                         "~$0.000 USD  (720p · 2s · no audio)")

    def test_docstring(self):
        doc = sd._estimate_cost.__doc__
        assert doc.startswith("Returns (cost_usd, label_string).")
        assert "1024" in doc and "2.40" in doc and "1.20" in doc


class TestInputs:
    EXPECTED = {
        "required": {
            "prompt": ("STRING", {"multiline": True, "default": ""}),
            "aspect_ratio": (["16:9", "9:16", "1:1", "4:3", "3:4", "21:9", "auto"],),
            "resolution": (["720p", "1080p", "480p"], {"tooltip": (
                "Price per second (with audio / without audio):\n"
                "  480p  ->  ~$0.011 / ~$0.005 per sec\n"
                "  720p  ->  ~$0.043 / ~$0.021 per sec\n"
                " 1080p  ->  ~$0.097 / ~$0.048 per sec")}),
            "duration": (["5", "6", "7", "8", "9", "10", "11", "12", "4"], {"tooltip": (
                "Estimated total cost at 720p with audio:\n"
                "   4s -> ~$0.172    8s -> ~$0.344\n"
                "   5s -> ~$0.215    9s -> ~$0.387\n"
                "   6s -> ~$0.258   10s -> ~$0.430\n"
                "   7s -> ~$0.301   12s -> ~$0.516")}),
            "generate_audio": ("BOOLEAN", {
                "default": True,
                "tooltip": "Audio doubles the cost: $2.40/M tokens with audio vs $1.20/M without."}),
            "camera_fixed": ("BOOLEAN", {"default": False}),
            "seed": ("INT", {
                "default": 0, "min": 0, "max": 18446744073709551615,
                "control_after_generate": True,
                "tooltip": ("Change seed to force re-execution. "
                            "Use 'randomize' to always generate a new result.")}),
        },
        "optional": {
            "start_image": ("IMAGE",),
            "end_image": ("IMAGE",),
            "start_image_url": ("VESK_URL",),
            "end_image_url": ("VESK_URL",),
        },
    }

    def test_spec_exactly(self):
        # repr shows key order and Python types (True, not 1) as well as the values
        assert repr(sd.VeskSeedance15ProNode.INPUT_TYPES()) == repr(self.EXPECTED)

    def test_new_dict_each_call_and_url_type_read_at_call_time(self, monkeypatch):
        first = sd.VeskSeedance15ProNode.INPUT_TYPES()
        first["required"]["duration"][0].append("99")
        first["required"]["seed"][1]["max"] = 1
        assert repr(sd.VeskSeedance15ProNode.INPUT_TYPES()) == repr(self.EXPECTED)
        monkeypatch.setattr(sd, "VESK_URL", "OTHER")
        assert sd.VeskSeedance15ProNode.INPUT_TYPES()["optional"]["end_image_url"] == ("OTHER",)

    def test_module_and_class(self):
        names = [n for n in vars(sd) if not n.startswith("__")]
        assert names == ["os", "tempfile", "np", "Image", "Path", "sys", "_VeskBase",
                         "_ensure_fal_client", "_get_vesk_fal_key", "VESK_URL", "ENDPOINT_T2V",
                         "ENDPOINT_I2V", "_RES_INFO", "_estimate_cost", "VeskSeedance15ProNode",
                         "NODE_CLASS_MAPPINGS", "NODE_DISPLAY_NAME_MAPPINGS"]
        assert (sd.VESK_URL, sd.ENDPOINT_T2V, sd.ENDPOINT_I2V) == ("VESK_URL", T2V, I2V)
        assert repr(sd._RES_INFO) == (
            "{'480p': (854, 480, 24), '720p': (1280, 720, 24), '1080p': (1920, 1080, 24)}")
        cls = sd.VeskSeedance15ProNode
        assert cls.__bases__ == (_core._VeskBase,)
        members = [n for n in vars(cls) if not n.startswith("__") or n == "__init__"]
        assert members == ["__init__", "INPUT_TYPES", "RETURN_TYPES", "RETURN_NAMES", "FUNCTION",
                           "OUTPUT_NODE", "CATEGORY", "_tensor_to_url", "_resolve_image_slot",
                           "generate"]
        assert (cls.RETURN_TYPES, cls.RETURN_NAMES, cls.FUNCTION, cls.OUTPUT_NODE) == (
            ("STRING", "STRING"), ("estimated_cost", "video_path"), "generate", True)
        assert cls.CATEGORY == "Vesk Bridge 🚀/Fal/Video"
        assert cls._tensor_to_url.__doc__ == (
            "Upload an IMAGE tensor to fal storage and return the URL.")
        assert cls._resolve_image_slot.__doc__ == (
            "Return a public URL for a slot, or None if both inputs are empty.")
        assert sd.NODE_CLASS_MAPPINGS == {"VeskSeedance15ProNode": cls}
        assert sd.NODE_DISPLAY_NAME_MAPPINGS == {
            "VeskSeedance15ProNode": "Vesk — Seedance 1.5 Pro"}


BASE_ARGS = [("aspect_ratio", "16:9"), ("resolution", "720p"), ("duration", "5"),
             ("generate_audio", True), ("camera_fixed", False), ("enable_safety_checker", False)]


class TestModes:
    @pytest.mark.parametrize(
        "inputs, endpoint, arguments, uploads, lines",
        [
            pytest.param(
                {}, T2V, [("prompt", "a fox"), *BASE_ARGS], 0,
                [f"{TAG}Text2Vid | 720p | 16:9 | 5s | audio=True"], id="t2v-defaults"),
            pytest.param(
                dict(prompt="", aspect_ratio="auto", resolution="480p", duration="4",
                     generate_audio=False, camera_fixed=True, seed=1),
                T2V,
                [("prompt", ""), ("aspect_ratio", "auto"), ("resolution", "480p"),
                 ("duration", "4"), ("generate_audio", False), ("camera_fixed", True),
                 ("enable_safety_checker", False), ("seed", 1)], 0,
                [f"{TAG}Text2Vid | 480p | auto | 4s | audio=False"], id="t2v-seed"),
            pytest.param(
                dict(end_image=image(), end_image_url=""), T2V,
                [("prompt", "a fox"), *BASE_ARGS], 1,
                [f"{TAG}End frame: uploaded via fal storage → {UPLOAD0}",
                 f"{TAG}Text2Vid | 720p | 16:9 | 5s | audio=True"], id="end-tensor-alone"),
            pytest.param(
                dict(end_image_url="http://e.png", seed=0), T2V,
                [("prompt", "a fox"), *BASE_ARGS], 0,
                [f"{TAG}End frame: using pre-uploaded URL",
                 f"{TAG}Text2Vid | 720p | 16:9 | 5s | audio=True"], id="end-url-alone"),
            pytest.param(
                dict(start_image_url="http://s.png", resolution="1080p", aspect_ratio="21:9"),
                I2V,
                [("prompt", "a fox"), ("image_url", "http://s.png"), ("aspect_ratio", "21:9"),
                 ("resolution", "1080p"), *BASE_ARGS[2:]], 0,
                [f"{TAG}Start frame: using pre-uploaded URL",
                 f"{TAG}Img2Vid | 1080p | 21:9 | 5s | audio=True"], id="i2v-start"),
            pytest.param(
                dict(start_image=image(batch=2), end_image_url="http://e.png", seed=2**64 - 1),
                I2V,
                [("prompt", "a fox"), ("image_url", UPLOAD0), *BASE_ARGS,
                 ("seed", 2**64 - 1), ("end_image_url", "http://e.png")], 1,
                [f"{TAG}Start frame: uploaded via fal storage → {UPLOAD0}",
                 f"{TAG}End frame: using pre-uploaded URL",
                 f"{TAG}Img2Vid (start+end) | 720p | 16:9 | 5s | audio=True"], id="i2v-start-end"),
            pytest.param(
                # a truthy URL wins over the tensor of its slot, blanks included
                dict(start_image_url="  ", start_image=image(), end_image_url="http://e.png",
                     end_image=image()),
                I2V,
                [("prompt", "a fox"), ("image_url", "  "), *BASE_ARGS,
                 ("end_image_url", "http://e.png")], 0,
                [f"{TAG}Start frame: using pre-uploaded URL",
                 f"{TAG}End frame: using pre-uploaded URL",
                 f"{TAG}Img2Vid (start+end) | 720p | 16:9 | 5s | audio=True"], id="url-wins"),
        ],
    )
    def test_endpoint_arguments_and_log(self, fal, video, capsys, inputs, endpoint, arguments,
                                        uploads, lines):
        path = run(**inputs)["result"][1]
        (job,) = fal.jobs
        assert job.endpoint == endpoint and job.args == ()
        assert list(job.kwargs) == ["arguments", "on_queue_update", "with_logs"]
        assert job.kwargs["with_logs"] is True
        sent = job.kwargs["arguments"]
        assert list(sent.items()) == arguments
        assert [type(v) for v in sent.values()] == [type(v) for _, v in arguments]
        assert len(fal.uploads) == uploads
        assert printed(capsys) == [*lines, f"{TAG}Video ready: {path}"]

    def test_endpoints_read_at_call_time(self, fal, video, monkeypatch):
        monkeypatch.setattr(sd, "ENDPOINT_T2V", "t2v/other")
        monkeypatch.setattr(sd, "ENDPOINT_I2V", "i2v/other")
        run()
        run(start_image_url="u")
        assert [job.endpoint for job in fal.jobs] == ["t2v/other", "i2v/other"]

    def test_start_frame_upload_is_the_first_image(self, fal, video):
        batch = image(batch=3)
        run(start_image=batch)
        (upload,) = fal.uploads
        node = sd.VeskSeedance15ProNode()
        node._tensor_to_url(fal, batch[:1])
        assert fal.uploads[1].data == upload.data


class TestRun:
    def test_full_run(self, fal, video, bars, capsys, get_spy, tmp_path):
        fal.updates = [_core.Update(logs=["queued"]), _core.Update(logs=[]), object(),
                       _core.Update(logs=["running"])]
        result = run(resolution="480p", start_image=image())
        assert list(result) == ["result"] and type(result["result"]) is tuple
        label, path = result["result"]
        assert label == "~$0.115 USD  (480p · 5s · audio ✓)"
        folder = tmp_path / "temp" / "vesk"
        assert os.path.dirname(path) == str(folder)
        assert re.fullmatch(r"vesk_sdance_[a-z]{5}\.mp4", os.path.basename(path))
        assert open(path, "rb").read() == VIDEO_BODY
        assert get_spy == [((video,), {"timeout": 300})]
        (bar,) = bars
        assert bar.total == 4 and bar.history == [1, 2, 2, 3, 4]
        assert fal.jobs[0].bar == [1]
        # the ledger keeps the estimate unrounded (0.11529, not 0.1153)
        assert _core.state.ledger == [[("model", "Seedance 1.5 Pro - Fal"), ("provider", "Fal"),
                                       ("cost", 0.11529), ("media_type", "Video")]]
        assert fal.uploads[0].fal_key == fal.jobs[0].fal_key == "test-fal-key"
        assert os.environ["FAL_KEY"] == "test-fal-key"
        assert printed(capsys)[-1] == f"{TAG}Video ready: {path}"

    @pytest.mark.parametrize("key", ["", None])
    def test_missing_key_comes_after_the_estimate(self, fal, monkeypatch, key):
        real = sd._estimate_cost

        def estimate(*args):
            _core.state.calls.append(("_estimate_cost", args))
            return real(*args)

        monkeypatch.setattr(sd, "_estimate_cost", estimate)
        _core.state.fal_key = key
        with pytest.raises(ValueError):
            run(start_image=image(), end_image=image())
        assert _core.state.calls == ["_VeskBase.__init__",
                                     ("_estimate_cost", ("720p", "5", True)),
                                     "_ensure_fal_client", "_get_vesk_fal_key"]

    def test_failed_estimate_still_runs(self, fal, video):
        label, _ = run(duration="5.5")["result"]
        assert label == "~$?.??? USD"
        assert fal.jobs[0].kwargs["arguments"]["duration"] == "5.5"
        (entry,) = _core.state.ledger
        assert entry[2] == ("cost", 0.0) and type(entry[2][1]) is float

    def test_api_error_is_wrapped(self, fal, bars):
        fal.error = ConnectionError("queue rejected")
        with pytest.raises(RuntimeError) as err:
            run()
        assert str(err.value) == f"{TAG}API error: queue rejected"
        assert isinstance(err.value.__cause__, ConnectionError)
        assert bars[0].history == [1] and _core.state.ledger == []

    @pytest.mark.parametrize("where", ["upload", "ledger"])
    def test_errors_leave_without_the_fal_key(self, fal, video, where):
        _core.state.fal_key = "sk-live-123"
        error = PermissionError("key sk-live-123 refused")
        setattr(*{"upload": (fal, "upload_error"), "ledger": (_core.state, "ledger_error")}[where],
                error)
        with pytest.raises(PermissionError) as err:
            run(start_image=image())
        assert "key [redacted] refused" in str(err.value)
        assert "sk-live-123" not in str(err.value) + str(err.value.__cause__)

    def test_upload_error_passes_before_the_job(self, fal):
        fal.upload_error = OSError("storage down")
        with pytest.raises(OSError, match="^storage down$"):
            run(end_image=image())
        assert fal.jobs == []

    @pytest.mark.parametrize("answer, error, message", [
        ({}, RuntimeError, NO_URL),
        ({"video": None}, RuntimeError, NO_URL),
        ({"video": {"url": ""}}, RuntimeError, NO_URL),
        # only the "video" entry counts: no fall-through to the result's other entries
        ({"video": {"file": "x"}, "video_url": "http://elsewhere"}, RuntimeError, NO_URL),
        # a truthy "video" without get() fails as the lookup does
        ({"video": "http://x/y.mp4"}, AttributeError, "get"),
        ({"video": ["http://x/y.mp4"]}, AttributeError, "get"),
        ("500", requests.HTTPError, "500"),
    ])
    def test_failed_result_writes_nothing(self, fal, http, bars, tmp_path, answer, error,
                                          message):
        if answer == "500":
            answer = {"video": {"url": http.serve("/gone.mp4", b"nope", status=500)}}
        fal.result = answer
        with pytest.raises(error, match=message):
            run()
        assert bars[0].history == [1, 3] and _core.state.ledger == []
        assert not (tmp_path / "temp" / "vesk").exists()

    def test_existing_folder_and_file_are_reused(self, fal, video, tmp_path, monkeypatch):
        import random
        folder = tmp_path / "temp" / "vesk"
        folder.mkdir()
        (folder / "vesk_sdance_qqqqq.mp4").write_bytes(b"old")
        monkeypatch.setattr(random, "choice", lambda seq: "q")
        assert run()["result"][1] == str(folder / "vesk_sdance_qqqqq.mp4")
        assert (folder / "vesk_sdance_qqqqq.mp4").read_bytes() == VIDEO_BODY


class TestBadInput:
    @pytest.mark.parametrize("slot", ["start_image", "end_image"])
    @pytest.mark.parametrize("value, error", [
        (torch.rand(4, 6, 3), ValueError),
        (torch.rand(0, 4, 6, 3), ValueError),
        ("not an image", TypeError),
    ])
    def test_image_that_is_not_a_batch(self, fal, video, slot, value, error):
        with pytest.raises(error, match=re.escape(TAG)):
            run(**{slot: value})
        assert fal.uploads == [] and fal.jobs == []


class TestEntry:
    def test_positional_call_in_the_documented_order(self, fal, video):
        # each frame's URL comes before its tensor
        end = image()
        label, _ = sd.VeskSeedance15ProNode().generate(
            "a fox", "9:16", "1080p", "6", False, True, 5, "http://s.png", None, "", end)["result"]
        assert label == "~$0.350 USD  (1080p · 6s · no audio)"
        assert fal.jobs[0].endpoint == I2V
        assert list(fal.jobs[0].kwargs["arguments"].items()) == [
            ("prompt", "a fox"), ("image_url", "http://s.png"), ("aspect_ratio", "9:16"),
            ("resolution", "1080p"), ("duration", "6"), ("generate_audio", False),
            ("camera_fixed", True), ("enable_safety_checker", False), ("seed", 5),
            ("end_image_url", UPLOAD0)]

    def test_optional_inputs_default(self, fal, video):
        assert run()["result"][1].endswith(".mp4")
        assert fal.jobs[0].endpoint == T2V and "seed" not in fal.jobs[0].kwargs["arguments"]

    @pytest.mark.parametrize("drop", ["prompt", "duration", "camera_fixed"])
    def test_missing_required_input_is_a_type_error(self, fal, drop):
        inputs = dict(DEFAULTS)
        del inputs[drop]
        with pytest.raises(TypeError):
            sd.VeskSeedance15ProNode().generate(**inputs)
        assert _core.state.calls == ["_VeskBase.__init__"]

    def test_unexpected_keyword_is_a_type_error(self, fal):
        with pytest.raises(TypeError):
            run(fps="24")
        assert _core.state.calls == ["_VeskBase.__init__"]
