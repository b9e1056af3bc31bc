"""The LTX 2.3 node: inputs, cost, the six modes and the hosted-job run around them."""

import io
import os
import re
import tempfile

import numpy as np
import pytest
import requests
import torch
from PIL import Image

import _core
from conftest import VIDEO_BODY, load

ltx = load("ltx_video_modes")
TAG = "[Vesk LTX 2.3] "

DEFAULTS = dict(
    mode="t2v_fast", prompt="a fox", resolution="1080p", aspect_ratio="16:9", fps="25",
    duration="6", generate_audio=True, duration_float=5.0, start_time=0.0,
    retake_mode="replace_audio_and_video", extend_direction="end", extend_context=-1.0,
)


def run(**inputs):
    return ltx.VeskLTX23Node().generate(**{**DEFAULTS, **inputs})


def image(batch=1, h=4, w=6, seed=0):
    g = torch.Generator().manual_seed(seed)
    return torch.rand(batch, h, w, 3, generator=g)


def decoded(upload):
    return np.asarray(Image.open(io.BytesIO(upload.data)))


def expected_pixels(tensor):
    return (np.clip(tensor[0].cpu().numpy() * 255.0, 0, 255)).astype(np.uint8)


class TestEstimateCost:
    @pytest.mark.parametrize(
        "mode, resolution, duration, cost, label",
        [
            ("t2v_pro", "1440p", 8.0, 0.96, "~$0.960 USD  (Pro · 1440p · 8.0s · $0.12/s)"),
            ("i2v_fast", "2160p", 6.0, 0.96, "~$0.960 USD  (Fast · 2160p · 6.0s · $0.16/s)"),
            ("t2v_fast", "1080p", 20.0, 0.8, "~$0.800 USD  (Fast · 1080p · 20.0s · $0.04/s)"),
            ("retake", "1080p", 5.0, 0.5, "~$0.500 USD  (V2V · — · 5.0s · $0.1/s)"),
            ("extend", "2160p", 2.5, 0.25, "~$0.250 USD  (V2V · — · 2.5s · $0.1/s)"),
            ("t2v_fast", "720p", 10.0, 0.4, "~$0.400 USD  (Fast · 720p · 10.0s · $0.04/s)"),
            ("i2v_pro", "4k", 10.0, 0.6, "~$0.600 USD  (Pro · 4k · 10.0s · $0.06/s)"),
            ("t2v_pro", "1080p", 7.0, 0.42, "~$0.420 USD  (Pro · 1080p · 7.0s · $0.06/s)"),
        ],
    )
    def test_table(self, mode, resolution, duration, cost, label):
        assert ltx._estimate_cost(mode, resolution, duration) == (cost, label)

    @pytest.mark.parametrize("duration", [None, "8", [1]])
    def test_failure_gives_the_unknown_label(self, duration):
        assert ltx._estimate_cost("t2v_fast", "1080p", duration) == (0.0, "~$?.??? USD")

    def test_rounds_to_four_places(self):
        cost, _ = ltx._estimate_cost("t2v_fast", "1440p", 1.23456)
        assert cost == round(0.08 * 1.23456, 4)

    def test_reads_the_rate_tables_at_call_time(self, monkeypatch):
        monkeypatch.setitem(ltx._RATE_FAST, "1080p", 1.0)
        assert ltx._estimate_cost("t2v_fast", "1080p", 2.0)[0] == 2.0

    def test_docstring_names_the_rates(self):
        doc = ltx._estimate_cost.__doc__
        assert "(cost_usd, label_string)" in doc
        assert "$0.04–0.16/s" in doc and "$0.06–0.24/s" in doc and "$0.10/s flat" in doc


class TestInputs:
    def test_order_and_groups(self):
        spec = ltx.VeskLTX23Node.INPUT_TYPES()
        assert list(spec) == ["required", "optional"]
        assert list(spec["required"]) == [
            "mode", "prompt", "resolution", "aspect_ratio", "fps", "duration", "generate_audio",
            "duration_float", "start_time", "retake_mode", "extend_direction", "extend_context",
            "seed",
        ]
        assert list(spec["optional"]) == [
            "start_image", "end_image", "start_image_url", "end_image_url", "video_url",
        ]

    def test_specs(self):
        req = ltx.VeskLTX23Node.INPUT_TYPES()["required"]
        assert req["mode"] == (
            ["t2v_fast", "t2v_pro", "i2v_fast", "i2v_pro", "retake", "extend"],
            {"tooltip": ltx._TOOLTIP_MODE},
        )
        assert req["prompt"] == ("STRING", {"multiline": True, "default": ""})
        assert req["fps"][0] == ["25", "24", "48", "50"]
        assert req["duration"][0] == ["6", "8", "10", "12", "14", "16", "18", "20"]
        for name in ("duration_float", "start_time", "extend_context"):
            assert list(req[name][1]) == ["default", "min", "max", "step", "tooltip"]
            assert req[name][1]["step"] == 0.5
        assert req["extend_context"][1]["default"] == -1.0
        seed = req["seed"][1]
        assert list(seed) == ["default", "min", "max", "control_after_generate", "tooltip"]
        assert seed["max"] == 2**64 - 1 and type(seed["max"]) is int
        assert req["generate_audio"] == (
            "BOOLEAN",
            {"default": True, "tooltip": "Generate audio. Applies to T2V, I2V, and Retake modes."},
        )
        assert type(req["duration_float"][1]["default"]) is float

    def test_url_slots_have_no_widget(self, monkeypatch):
        opt = ltx.VeskLTX23Node.INPUT_TYPES()["optional"]
        assert opt["start_image_url"] == ("VESK_URL",) and opt["end_image_url"] == ("VESK_URL",)
        monkeypatch.setattr(ltx, "VESK_URL", "OTHER")
        assert ltx.VeskLTX23Node.INPUT_TYPES()["optional"]["end_image_url"] == ("OTHER",)

    def test_tooltips_read_from_the_module(self, monkeypatch):
        monkeypatch.setattr(ltx, "_TOOLTIP_DURATION", "changed")
        assert ltx.VeskLTX23Node.INPUT_TYPES()["required"]["duration"][1] == {"tooltip": "changed"}

    def test_every_call_builds_a_new_dict(self):
        first = ltx.VeskLTX23Node.INPUT_TYPES()
        first["required"]["mode"][0].append("broken")
        first["required"]["prompt"][1]["default"] = "x"
        assert ltx.VeskLTX23Node.INPUT_TYPES()["required"]["mode"][0][-1] == "extend"
        assert ltx.VeskLTX23Node.INPUT_TYPES()["required"]["prompt"][1]["default"] == ""

    def test_class_attributes(self):
        cls = ltx.VeskLTX23Node
        assert issubclass(cls, _core._VeskBase) and cls.__bases__ == (_core._VeskBase,)
        assert (cls.RETURN_TYPES, cls.RETURN_NAMES, cls.FUNCTION, cls.OUTPUT_NODE) == (
            ("STRING",), ("video_path",), "generate", True)
        assert cls.CATEGORY == "Vesk Bridge 🚀/Fal/Video"
        assert cls._tensor_to_url.__doc__ == (
            "Upload an IMAGE tensor to fal storage and return the public URL.")
        assert cls._resolve_image_slot.__doc__ == (
            "Return a public URL for an image slot, or None if both inputs are empty.")
        assert cls.generate.__doc__ is None
        assert ltx.NODE_CLASS_MAPPINGS == {"VeskLTX23Node": cls}
        assert ltx.NODE_DISPLAY_NAME_MAPPINGS == {"VeskLTX23Node": "Vesk — LTX 2.3 🎬"}


class TestModes:
    @pytest.mark.parametrize(
        "inputs, endpoint, arguments",
        [
            (dict(mode="t2v_fast", seed=0), "fal-ai/ltx-2.3/text-to-video/fast",
             {"prompt": "a fox", "duration": 6, "resolution": "1080p", "aspect_ratio": "16:9",
              "fps": 25, "generate_audio": True}),
            (dict(mode="t2v_pro", prompt="", fps="48", generate_audio=False, seed=7),
             "fal-ai/ltx-2.3/text-to-video",
             {"prompt": "", "duration": 6, "resolution": "1080p", "aspect_ratio": "16:9",
              "fps": 48, "generate_audio": False, "seed": 7}),
            (dict(mode="retake", prompt="", video_url="  http://v/a.mp4 \n", seed=5,
                  duration_float=1.0, start_time=2.5, retake_mode="replace_audio"),
             "fal-ai/ltx-2.3/retake-video",
             {"video_url": "http://v/a.mp4", "prompt": "", "start_time": 2.5, "duration": 1.0,
              "retake_mode": "replace_audio"}),
            (dict(mode="extend", prompt="  ", video_url="/local/file.mp4", seed=5),
             "fal-ai/ltx-2.3/extend-video",
             {"video_url": "/local/file.mp4", "duration": 5.0, "mode": "end"}),
            (dict(mode="extend", prompt=" more ", video_url="u", extend_direction="start",
                  extend_context=1.0),
             "fal-ai/ltx-2.3/extend-video",
             {"video_url": "u", "duration": 5.0, "mode": "start", "prompt": " more ",
              "context": 1.0}),
        ],
    )
    def test_endpoint_and_arguments(self, fal, video, inputs, endpoint, arguments):
        run(**inputs)
        (job,) = fal.jobs
        assert job.endpoint == endpoint and job.args == ()
        assert list(job.kwargs) == ["arguments", "on_queue_update", "with_logs"]
        assert job.kwargs["with_logs"] is True
        sent = job.kwargs["arguments"]
        assert list(sent.items()) == list(arguments.items())
        assert [type(v) for v in sent.values()] == [type(v) for v in arguments.values()]
        assert fal.uploads == []

    @pytest.mark.parametrize("mode, endpoint", [
        ("i2v_fast", "fal-ai/ltx-2.3/image-to-video/fast"),
        ("i2v_pro", "fal-ai/ltx-2.3/image-to-video"),
    ])
    def test_image_to_video(self, fal, video, capsys, mode, endpoint):
        run(mode=mode, start_image=image(), end_image_url="http://e.png", seed=2**64 - 1,
            aspect_ratio="auto")
        job = fal.jobs[0]
        assert job.endpoint == endpoint
        assert list(job.kwargs["arguments"].items()) == [
            ("image_url", fal.uploads[0].url), ("prompt", "a fox"), ("duration", 6),
            ("resolution", "1080p"), ("aspect_ratio", "auto"), ("fps", 25),
            ("generate_audio", True), ("end_image_url", "http://e.png"), ("seed", 2**64 - 1),
        ]
        out = capsys.readouterr().out.splitlines()
        assert out[:3] == [
            f"{TAG}Start frame: uploaded via fal storage → {fal.uploads[0].url}",
            f"{TAG}End frame: using pre-uploaded URL",
            f"{TAG}{mode} [I2V (start+end)] | 1080p | auto | 6s | 25fps",
        ]

    def test_image_to_video_prefers_the_url_and_needs_a_start(self, fal, video, capsys):
        run(mode="i2v_fast", start_image=image(), start_image_url="   ")
        assert fal.uploads == [] and fal.jobs[0].kwargs["arguments"]["image_url"] == "   "
        assert "end_image_url" not in fal.jobs[0].kwargs["arguments"]
        assert f"{TAG}i2v_fast [I2V] | 1080p | 16:9 | 6s | 25fps" in capsys.readouterr().out
        with pytest.raises(ValueError) as err:
            run(mode="i2v_pro", end_image=image(), start_image_url="")
        assert str(err.value) == (
            f"{TAG}Mode 'i2v_pro' requires a start image.\n"
            "Connect 'start_image' or 'start_image_url'.")
        assert fal.uploads == [] and len(fal.jobs) == 1

    @pytest.mark.parametrize("mode", ["retake", "extend"])
    @pytest.mark.parametrize("url", ["", "   ", None])
    def test_video_modes_need_a_source(self, fal, mode, url):
        with pytest.raises(ValueError) as err:
            run(mode=mode, video_url=url)
        assert str(err.value) == (f"{TAG}'{mode}' mode requires a video URL.\n"
                                  "Connect 'video_url' or paste a public MP4 URL.")
        assert fal.jobs == []

    def test_unknown_mode(self, fal, bars):
        with pytest.raises(ValueError, match=re.escape(f"{TAG}Unknown mode: t2v_turbo")):
            run(mode="t2v_turbo")
        assert bars[0].history == [1] and fal.jobs == []


class TestRules:
    @pytest.mark.parametrize("mode", ["t2v_pro", "i2v_pro"])
    @pytest.mark.parametrize("duration, sent, capped", [("10", 10, False), ("12", 10, True),
                                                        ("20", 10, True)])
    def test_pro_cap(self, fal, video, capsys, mode, duration, sent, capped):
        run(mode=mode, duration=duration, start_image_url="u")
        assert fal.jobs[0].kwargs["arguments"]["duration"] == sent
        line = f"{TAG}Pro model max duration is 10 s — capping {duration}→10"
        assert (line in capsys.readouterr().out) is capped
        assert _core.state.ledger[0][2] == ("cost", 0.6)

    @pytest.mark.parametrize("mode", ["t2v_fast", "i2v_fast"])
    def test_fast_overrides(self, fal, video, capsys, mode):
        run(mode=mode, duration="20", fps="48", resolution="2160p", start_image_url="u")
        sent = fal.jobs[0].kwargs["arguments"]
        assert (sent["duration"], sent["fps"], sent["resolution"]) == (20, 25, "1080p")
        out = capsys.readouterr().out.splitlines()
        assert out[:2] == [f"{TAG}Fast >10 s requires 25 FPS — overriding 48→25",
                           f"{TAG}Fast >10 s requires 1080p — overriding 2160p→1080p"]
        assert _core.state.ledger[0][2] == ("cost", 0.8)

    def test_fast_rule_silent_when_already_met(self, fal, video, capsys):
        run(mode="t2v_fast", duration="20")
        assert capsys.readouterr().out.splitlines()[0] == (
            f"{TAG}t2v_fast | 1080p | 16:9 | 20s | 25fps | audio=True")

    @pytest.mark.parametrize("mode, sent", [("t2v_fast", "16:9"), ("t2v_pro", "16:9"),
                                            ("i2v_fast", "auto"), ("i2v_pro", "auto")])
    def test_auto_aspect_ratio(self, fal, video, capsys, mode, sent):
        run(mode=mode, aspect_ratio="auto", start_image_url="u")
        assert fal.jobs[0].kwargs["arguments"]["aspect_ratio"] == sent
        switched = f"{TAG}'auto' aspect ratio only valid for I2V — switching to 16:9"
        assert (switched in capsys.readouterr().out) is (sent == "16:9")

    @pytest.mark.parametrize("context, sent, shown", [(-1.0, None, "auto"), (0.0, None, "auto"),
                                                      (0.5, None, "auto"), (1.0, 1.0, "1.0"),
                                                      (12.5, 12.5, "12.5")])
    def test_extend_context(self, fal, video, capsys, context, sent, shown):
        run(mode="extend", video_url="u", extend_context=context)
        assert fal.jobs[0].kwargs["arguments"].get("context") == sent
        assert f"{TAG}extend | direction=end | dur=5.0s | context={shown}" in (
            capsys.readouterr().out)

    def test_video_modes_price_duration_float(self, fal, video, capsys):
        run(mode="retake", video_url="u", resolution="2160p", duration_float=5.0,
            start_time=1.5)
        assert _core.state.ledger[0][2] == ("cost", 0.5)
        assert f"{TAG}retake | mode=replace_audio_and_video | start=1.5s | dur=5.0s" in (
            capsys.readouterr().out)


class TestEntry:
    @pytest.mark.parametrize("mode, rest, sent", [
        # the source video comes right after the seed, then the two tensors, then the two URLs
        ("i2v_fast", (7, "http://v.mp4", None, image(), "http://s.png", ""),
         [("image_url", "http://s.png"), ("prompt", "a fox"), ("duration", 6),
          ("resolution", "1080p"), ("aspect_ratio", "16:9"), ("fps", 25),
          ("generate_audio", True), ("end_image_url", "https://fal.test/uploads/0.png"),
          ("seed", 7)]),
        ("retake", (0, " http://v.mp4 ", None, None, None, None),
         [("video_url", "http://v.mp4"), ("prompt", "a fox"), ("start_time", 0.0),
          ("duration", 5.0), ("retake_mode", "replace_audio_and_video")]),
    ])
    def test_positional_call_in_the_documented_order(self, fal, video, mode, rest, sent):
        required = [dict(DEFAULTS, mode=mode)[name] for name in DEFAULTS]
        ltx.VeskLTX23Node().generate(*required, *rest)
        assert list(fal.jobs[0].kwargs["arguments"].items()) == sent

    def test_optional_inputs_default(self, fal, video):
        assert ltx.VeskLTX23Node().generate(**DEFAULTS)["result"][0].endswith(".mp4")
        assert "seed" not in fal.jobs[0].kwargs["arguments"]

    def test_unexpected_keyword_is_a_type_error(self, fal, video):
        with pytest.raises(TypeError):
            run(bogus=1)
        assert _core.state.calls == ["_VeskBase.__init__"]


class TestRun:
    def test_full_run(self, fal, video, http, bars, capsys, get_spy, tmp_path):
        fal.updates = [_core.Update(logs=["queued"]), _core.Update(logs=[]), object(),
                       _core.Update(logs=["running"])]
        result = run(seed=3)
        (path,) = result["result"]
        assert list(result) == ["result"] and isinstance(result["result"], tuple)
        folder = tmp_path / "temp" / "vesk"
        assert os.path.dirname(path) == str(folder)
        assert re.fullmatch(r"vesk_ltx23_[a-z]{5}\.mp4", os.path.basename(path))
        assert open(path, "rb").read() == VIDEO_BODY
        assert get_spy == [((video,), {"timeout": 300})]
        (bar,) = bars
        assert bar.total == 4 and bar.history == [1, 2, 2, 3, 4]
        assert fal.jobs[0].bar == [1]
        assert capsys.readouterr().out.splitlines() == [
            f"{TAG}t2v_fast | 1080p | 16:9 | 6s | 25fps | audio=True",
            f"{TAG}Video ready: {path}",
        ]
        assert _core.state.ledger == [[("model", "LTX 2.3 - Fal"), ("provider", "Fal"),
                                       ("cost", 0.24), ("media_type", "Video")]]
        assert fal.jobs[0].fal_key == "test-fal-key" == os.environ["FAL_KEY"]
        assert _core.state.calls[:3] == ["_VeskBase.__init__", "_ensure_fal_client",
                                         "_get_vesk_fal_key"]

    def test_updates_whose_logs_fail_to_read(self, fal, video, bars):
        class Failing:
            def __init__(self, error):
                self.error = error

            @property
            def logs(self):
                raise self.error

        # an Exception while reading the logs means no logs; an interrupt stops the run
        fal.updates = [Failing(RuntimeError("no logs")), _core.Update(logs=["running"])]
        run()
        assert bars[0].history == [1, 2, 3, 4]
        fal.updates = [Failing(KeyboardInterrupt())]
        with pytest.raises(KeyboardInterrupt):
            run()

    def test_key_is_set_before_the_first_upload(self, fal, video):
        _core.state.fal_key = "sk-live"
        run(mode="i2v_fast", start_image=image())
        assert fal.uploads[0].fal_key == "sk-live"

    def test_client_errors_pass_unchanged(self, fal):
        _core.state.client_error = ConnectionError("no client")
        with pytest.raises(ConnectionError, match="no client"):
            run()

    def test_api_error_is_wrapped(self, fal, bars):
        fal.error = TimeoutError("queue timed out")
        with pytest.raises(RuntimeError) as err:
            run()
        assert str(err.value) == f"{TAG}API error: queue timed out"
        assert isinstance(err.value.__cause__, TimeoutError)
        assert bars[0].history == [1] and _core.state.ledger == []

    @pytest.mark.parametrize("where", ["upload", "ledger"])
    def test_errors_leave_without_the_fal_key(self, fal, video, where):
        _core.state.fal_key = "sk-live-123"
        error = PermissionError("key sk-live-123 refused")
        setattr(*{"upload": (fal, "upload_error"), "ledger": (_core.state, "ledger_error")}[where],
                error)
        with pytest.raises(PermissionError) as err:
            run(mode="i2v_fast", start_image=image())
        assert "key [redacted] refused" in str(err.value)
        assert "sk-live-123" not in str(err.value) + str(err.value.__cause__)

    @pytest.mark.parametrize(
        "result, key",
        [
            ({"video": {"url": "/a"}, "output_video_url": "/b", "video_url": "/c"}, "/a"),
            ({"video": "/x", "output_video_url": "/b", "video_url": "/c"}, "/b"),
            ({"video": {"url": ""}, "output_video_url": None, "video_url": "/c"}, "/c"),
            ({"video": {}, "video_url": "/c"}, "/c"),
        ],
    )
    def test_result_url_fall_through(self, fal, http, result, key):
        for name in ("/a", "/b", "/c"):
            http.serve(name, name.encode())
        base = http.serve("", b"")
        fal.result = {k: ({"url": base + v["url"]} if isinstance(v, dict) and v.get("url")
                          else base + v if isinstance(v, str) and v.startswith("/") else v)
                      for k, v in result.items()}
        path = run()["result"][0]
        assert open(path, "rb").read() == key.encode()

    def test_failed_download_writes_nothing(self, fal, http, bars, tmp_path):
        fal.result = {"video": {"url": http.serve("/gone.mp4", b"nope", status=404)}}
        with pytest.raises(requests.HTTPError, match="404"):
            run()
        assert not (tmp_path / "temp" / "vesk").exists()
        assert bars[0].history == [1, 3] and _core.state.ledger == []

    def test_existing_folder_and_file_are_reused(self, fal, video, tmp_path, monkeypatch):
        import random
        folder = tmp_path / "temp" / "vesk"
        folder.mkdir()
        (folder / "vesk_ltx23_aaaaa.mp4").write_bytes(b"old")
        monkeypatch.setattr(random, "choice", lambda seq: "a")
        path = run()["result"][0]
        assert path == str(folder / "vesk_ltx23_aaaaa.mp4")
        assert open(path, "rb").read() != b"old"

    def test_ledger_failure_comes_after_the_file(self, fal, video, bars, tmp_path):
        _core.state.ledger_error = OSError("ledger locked")
        with pytest.raises(OSError, match="ledger locked"):
            run()
        assert len(list((tmp_path / "temp" / "vesk").iterdir())) == 1
        assert bars[0].history[-1] == 4


class TestBadInput:
    @pytest.mark.parametrize("name, value", [("duration", "abc"), ("duration", None),
                                             ("fps", "fast")])
    def test_numbers_that_are_not(self, fal, video, name, value):
        with pytest.raises(ValueError, match=re.escape(f"{TAG}{name} must be a whole number")):
            run(**{name: value})
        assert fal.jobs == []

    @pytest.mark.parametrize("start_image, error", [
        (torch.rand(4, 6, 3), ValueError),
        (torch.rand(0, 4, 6, 3), ValueError),
        ("not an image", TypeError),
    ])
    def test_image_that_is_not_a_batch(self, fal, video, start_image, error):
        with pytest.raises(error, match=re.escape(TAG)):
            run(mode="i2v_fast", start_image=start_image)
        assert fal.uploads == [] and fal.jobs == []


class TestImageUpload:
    def test_pixels_follow_the_numpy_rule(self, fal):
        values = torch.tensor([[[[0.0, 0.999, 1.0], [1.7, -0.2, 0.5]],
                                [[0.25, 0.5019608, 0.003], [np.nextafter(1, 0), 1e-9, 254.5 / 255]]]],
                              dtype=torch.float32)
        batch = torch.cat([values, torch.zeros_like(values)])
        url = ltx.VeskLTX23Node()._tensor_to_url(fal, batch)
        (upload,) = fal.uploads
        assert url == upload.url and upload.path.endswith(".png")
        assert os.path.dirname(upload.path) == tempfile.gettempdir()
        assert not os.path.exists(upload.path)
        np.testing.assert_array_equal(decoded(upload), expected_pixels(batch))
        assert decoded(upload)[0, 0].tolist() == [0, 254, 255]
        assert decoded(upload)[0, 1].tolist() == [255, 0, 127]

    def test_random_pixels_bit_for_bit(self, fal):
        batch = torch.rand(2, 33, 47, 3) * 1.4 - 0.2
        ltx.VeskLTX23Node()._tensor_to_url(fal, batch)
        np.testing.assert_array_equal(decoded(fal.uploads[0]), expected_pixels(batch))

    @pytest.mark.parametrize("view", [
        lambda t: t[:, 3:40:2, 5:, :],
        lambda t: t.transpose(1, 2),
        lambda t: t.flip(2),
        lambda t: t[..., [2, 1, 0]].permute(0, 2, 1, 3).permute(0, 2, 1, 3),
        lambda t: t.permute(0, 3, 1, 2).contiguous().permute(0, 2, 3, 1),
    ])
    def test_strided_views_upload_the_same_pixels(self, fal, view):
        strided = view(torch.rand(2, 64, 48, 3))
        node = ltx.VeskLTX23Node()
        node._tensor_to_url(fal, strided)
        node._tensor_to_url(fal, strided.contiguous())
        assert fal.uploads[0].data == fal.uploads[1].data
        np.testing.assert_array_equal(decoded(fal.uploads[0]), expected_pixels(strided))

    def test_float64_follows_the_numpy_rule(self, fal):
        batch = torch.rand(1, 5, 7, 3, dtype=torch.float64)
        ltx.VeskLTX23Node()._tensor_to_url(fal, batch)
        np.testing.assert_array_equal(decoded(fal.uploads[0]), expected_pixels(batch))

    def test_upload_failure_removes_the_file_and_passes(self, fal):
        fal.upload_error = ConnectionError("storage down")
        before = set(os.listdir(tempfile.gettempdir()))
        with pytest.raises(ConnectionError, match="storage down"):
            ltx.VeskLTX23Node()._tensor_to_url(fal, image())
        assert set(os.listdir(tempfile.gettempdir())) - before == set()


class TestResolveImageSlot:
    @pytest.mark.parametrize("url", ["http://x/y.png", "  "])
    def test_url_wins_unchanged(self, fal, capsys, url):
        got = ltx.VeskLTX23Node()._resolve_image_slot(fal, url, image(), "Start frame")
        assert got == url and fal.uploads == []
        assert capsys.readouterr().out == f"{TAG}Start frame: using pre-uploaded URL\n"

    @pytest.mark.parametrize("url", ["", None])
    def test_tensor_or_nothing(self, fal, capsys, url):
        node = ltx.VeskLTX23Node()
        assert node._resolve_image_slot(fal, url, None, "End frame") is None
        assert capsys.readouterr().out == ""
        got = node._resolve_image_slot(fal, url, image(batch=3), "End frame")
        assert got == fal.uploads[0].url and len(fal.uploads) == 1
        assert capsys.readouterr().out == f"{TAG}End frame: uploaded via fal storage → {got}\n"
