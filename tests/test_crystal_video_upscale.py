"""The Crystal video upscaler node: inputs, cost, the video source and the hosted-job run."""

import os
import re
import types

import pytest
import requests

import _core
from conftest import VIDEO_BODY, load
from fresh_error import is_raised

cvu = load("crystal_video_upscale")
TAG = "[Vesk Crystal Video Upscaler] "
NO_SOURCE = (f"{TAG}A video source is required.\n"
             "Connect 'video_path' (STRING from another node) or 'video_url' (VESK_URL).")

DEFAULTS = dict(scale_factor=2.0, input_width=1280, input_height=720, duration_secs=5.0,
                fps=30.0)


@pytest.fixture
def clip(tmp_path):
    path = tmp_path / "input" / "clip.mp4"
    path.write_bytes(b"source-clip")
    return path


def no_url(keys):
    """The no-URL error with the result's key list, as a pattern that matches it alone."""
    return "^" + re.escape(f"{TAG}No video URL in response. Keys: {keys}") + "$"


def run(**inputs):
    return cvu.VeskCrystalVideoUpscalerNode().upscale(**{**DEFAULTS, **inputs})


class TestModule:
    def test_globals_without_numpy_or_pillow(self):
        names = [n for n in vars(cvu) if not n.startswith("__")]
        assert names == [
            "os", "Path", "sys", "_VeskBase", "_ensure_fal_client", "_get_vesk_fal_key",
            "VESK_URL", "ENDPOINT", "COST_PER_MP_PER_SEC", "_fps_multiplier", "_estimate_cost",
            "VeskCrystalVideoUpscalerNode", "NODE_CLASS_MAPPINGS", "NODE_DISPLAY_NAME_MAPPINGS",
        ]
        modules = {v.__name__ for v in vars(cvu).values() if isinstance(v, types.ModuleType)}
        assert modules == {"os", "sys"}  # no numpy, Pillow or torch
        assert cvu.os is os and cvu.sys is __import__("sys")
        assert cvu.Path is __import__("pathlib").Path
        assert cvu.ENDPOINT == "clarityai/crystal-video-upscaler"
        assert cvu.VESK_URL == "VESK_URL" and cvu.COST_PER_MP_PER_SEC == 0.1

    def test_node_class_and_mappings(self):
        cls = cvu.VeskCrystalVideoUpscalerNode
        assert cls.__bases__ == (_core._VeskBase,)
        assert [n for n in vars(cls) if not n.startswith("__") or n == "__init__"] == [
            "__init__", "INPUT_TYPES", "RETURN_TYPES", "RETURN_NAMES", "FUNCTION", "OUTPUT_NODE",
            "CATEGORY", "upscale"]
        assert (cls.RETURN_TYPES, cls.RETURN_NAMES, cls.FUNCTION) == (
            ("STRING",), ("video_path",), "upscale")
        assert cls.OUTPUT_NODE is True and cls.CATEGORY == "Vesk Bridge 🚀/Fal/Upscaler"
        assert cvu.NODE_CLASS_MAPPINGS == {"VeskCrystalVideoUpscalerNode": cls}
        assert cvu.NODE_DISPLAY_NAME_MAPPINGS == {
            "VeskCrystalVideoUpscalerNode": "Vesk — Crystal Video Upscaler"}


class TestInputTypes:
    def test_inputs(self):
        inputs = cvu.VeskCrystalVideoUpscalerNode.INPUT_TYPES()
        assert list(inputs) == ["required", "optional"]
        assert list(inputs["required"]) == [
            "scale_factor", "input_width", "input_height", "duration_secs", "fps"]
        assert list(inputs["optional"]) == ["video_path", "video_url"]
        note = " Used only for cost estimation — not sent to the API."
        expected = {
            "scale_factor": ("FLOAT", 2.0, 1.0, 200.0, 0.5,
                             "Output scale multiplier. Output must not exceed 5K resolution.\n"
                             "Cost = out_MP × duration_s × FPS_multiplier × $0.10"),
            "input_width": ("INT", 1280, 64, 4096, 16, "Input video width (pixels)." + note),
            "input_height": ("INT", 720, 64, 4096, 16, "Input video height (pixels)." + note),
            "duration_secs": ("FLOAT", 5.0, 0.1, 300.0, 0.5,
                              "Input video duration in seconds." + note),
            "fps": ("FLOAT", 30.0, 1.0, 90.0, 1.0,
                    "Input video FPS. Determines FPS multiplier:\n  ≤30 FPS → 1×\n"
                    "  ≤60 FPS → 2×\n  ≤90 FPS → 3×\n" + note.lstrip()),
        }
        for name, (kind, default, lo, hi, step, tooltip) in expected.items():
            socket, opts = inputs["required"][name]
            assert socket == kind
            assert list(opts.items()) == [("default", default), ("min", lo), ("max", hi),
                                          ("step", step), ("tooltip", tooltip)]
            assert type(opts["default"]) is type(default) and type(opts["min"]) is type(lo)
        assert inputs["optional"]["video_path"] == ("STRING", {
            "default": "",
            "tooltip": "Path to a local video file, or connect the video_path output of another "
                       "generation node.\nTakes priority over video_url if both are provided."})
        assert list(inputs["optional"]["video_path"][1]) == ["default", "tooltip"]
        assert inputs["optional"]["video_url"] == ("VESK_URL",)

    def test_fresh_dict_and_url_type_read_at_call_time(self, monkeypatch):
        first = cvu.VeskCrystalVideoUpscalerNode.INPUT_TYPES()
        first["required"]["fps"][1]["default"] = 99.0
        first["optional"].clear()
        monkeypatch.setattr(cvu, "VESK_URL", "OTHER_URL")
        second = cvu.VeskCrystalVideoUpscalerNode.INPUT_TYPES()
        assert second["required"]["fps"][1]["default"] == 30.0
        assert second["optional"]["video_url"] == ("OTHER_URL",)


class TestEstimateCost:
    @pytest.mark.parametrize("fps, multiplier", [
        (1.0, 1), (30.0, 1), (30, 1), (30.5, 2), (60.0, 2), (60.5, 3), (90.0, 3), (120, 3),
    ])
    def test_fps_multiplier(self, fps, multiplier):
        got = cvu._fps_multiplier(fps)
        assert got == multiplier and type(got) is int

    @pytest.mark.parametrize("args, cost, label", [
        ((1280, 720, 2.0, 5.0, 30.0), 1.8432,
         "$1.8432 USD  ·  2560×1440  3.69MP  × 5.0s × 1× FPS"),
        ((1920, 1080, 2.0, 10.0, 60.0), 16.5888,
         "$16.5888 USD  ·  3840×2160  8.29MP  × 10.0s × 2× FPS"),
        # priced with 1921.5 pixels (1921 would give 1.0373), labelled 1921
        ((1281, 720, 1.5, 5.0, 30.0), 1.0376,
         "$1.0376 USD  ·  1921×1080  2.08MP  × 5.0s × 1× FPS"),
        # fixed decimals, not the shortest form: 0.1 shows as 0.1000, 1.0 MP as 1.00
        ((1000, 1000, 1.0, 1.0, 24.0), 0.1, "$0.1000 USD  ·  1000×1000  1.00MP  × 1.0s × 1× FPS"),
        ((640, 480, 3.0, 2.5, 90.0), 2.0736, "$2.0736 USD  ·  1920×1440  2.76MP  × 2.5s × 3× FPS"),
        ((64, 64, 1.0, 0.1, 30.0), 0.0, "$0.0000 USD  ·  64×64  0.00MP  × 0.1s × 1× FPS"),
    ])
    def test_table(self, args, cost, label):
        got = cvu._estimate_cost(*args)
        assert got == (cost, label) and type(got[0]) is float

    @pytest.mark.parametrize("args", [
        ("1280", 720, 2.0, 5.0, 30.0),
        (1280, 720, 2.0, None, 30.0),
        (1280, 720, 2.0, 5.0, "30"),
        (1280, 720, float("inf"), 5.0, 30.0),
    ])
    def test_failure_gives_the_unknown_label(self, args):
        assert cvu._estimate_cost(*args) == (0.0, "~$?.???? USD")

    def test_interrupt_is_not_swallowed(self):
        class Fps:
            def __le__(self, other):
                raise KeyboardInterrupt

        with pytest.raises(KeyboardInterrupt):
            cvu._estimate_cost(1280, 720, 2.0, 5.0, Fps())

    def test_reads_the_rate_at_call_time(self, monkeypatch):
        monkeypatch.setattr(cvu, "COST_PER_MP_PER_SEC", 1.0)
        assert cvu._estimate_cost(1000, 1000, 1.0, 2.0, 30.0)[0] == 2.0


class TestVideoSource:
    def test_local_file_trimmed_and_uploaded_before_url(self, fal, video, clip, bars, capsys):
        run(video_path=f"  {clip}\n", video_url="https://cdn.test/other.mp4")
        (upload,) = fal.uploads
        assert upload.path == str(clip) and upload.data == b"source-clip"
        assert upload.fal_key == "test-fal-key"
        assert fal.jobs[0].kwargs["arguments"]["video_url"] == upload.url
        out = capsys.readouterr().out.splitlines()
        assert out[:2] == [f"{TAG}Uploading local file: {clip}", f"{TAG}Uploaded → {upload.url}"]
        assert bars[0].history[0] == 1

    def test_relative_path_counts_from_the_working_folder(self, fal, video, clip, monkeypatch):
        monkeypatch.chdir(clip.parent)
        run(video_path="clip.mp4")
        assert fal.uploads[0].path == "clip.mp4"

    @pytest.mark.parametrize("video_path", ["/no/such/clip.mp4", "", None, "   "])
    def test_url_when_no_local_file(self, fal, video, capsys, video_path):
        url = " https://cdn.test/in.mp4 "  # used as given, not trimmed
        run(video_path=video_path, video_url=url)
        assert fal.uploads == []
        assert fal.jobs[0].kwargs["arguments"]["video_url"] == url
        assert capsys.readouterr().out.splitlines()[0] == f"{TAG}Using pre-uploaded URL"

    @pytest.mark.parametrize("video_path, video_url", [
        ("", None), (None, ""), ("/no/such/clip.mp4", None), ("  ", ""),
    ])
    def test_no_source(self, fal, bars, video_path, video_url):
        with pytest.raises(ValueError) as err:
            run(video_path=video_path, video_url=video_url)
        assert str(err.value) == NO_SOURCE
        assert fal.uploads == [] and fal.jobs == []
        assert bars[0].history == []  # after the key check and the bar, before step 1

    @pytest.mark.parametrize("key", ["", None])
    def test_missing_key_comes_before_the_source_check(self, fal, key):
        _core.state.fal_key = key
        with pytest.raises(ValueError) as err:
            run()  # no video source either
        assert str(err.value) == (
            f"{TAG}FAL API key not found.\nConfigure FAL key in Vesk's Config tab.")

    def test_upload_error_passes_unchanged(self, fal, clip, bars):
        fal.upload_error = ConnectionError("storage down")
        with pytest.raises(ConnectionError) as err:
            run(video_path=str(clip), video_url="https://cdn.test/in.mp4")
        assert is_raised(err.value, fal.upload_error)
        assert fal.jobs == [] and bars[0].history == []


class TestEntry:
    def test_positional_call_in_the_documented_order(self, fal, video, clip, capsys):
        node = cvu.VeskCrystalVideoUpscalerNode()
        node.upscale(1.5, 1920, 1080, 10.0, 60.0, str(clip), "https://cdn.test/unused.mp4")
        node.upscale(1.5, 1920, 1080, 10.0, 60.0, "", "https://cdn.test/in.mp4")
        assert [job.kwargs["arguments"] for job in fal.jobs] == [
            {"video_url": fal.uploads[0].url, "scale_factor": 1.5},
            {"video_url": "https://cdn.test/in.mp4", "scale_factor": 1.5}]
        assert f"{TAG}scale=1.5× | ~1920×1080 → ~2880×1620" in capsys.readouterr().out
        # 2880 × 1620 is 4.6656 MP, for 10 s at the 2× rate of 60 fps
        assert [entry[2] for entry in _core.state.ledger] == [("cost", 9.3312)] * 2

    def test_defaults_of_the_optional_inputs(self, fal):
        with pytest.raises(ValueError, match=re.escape(NO_SOURCE)):
            run()

    @pytest.mark.parametrize("call", [
        lambda node: node.upscale(2.0, 1280, 720, 5.0),
        lambda node: node.upscale(2.0, 1280, 720, 5.0, 30.0, "", None, "extra"),
        lambda node: node.upscale(**DEFAULTS, video_path="", image=None),
    ])
    def test_calls_outside_the_signature_are_type_errors(self, fal, call):
        with pytest.raises(TypeError):
            call(cvu.VeskCrystalVideoUpscalerNode())
        assert _core.state.calls == ["_VeskBase.__init__"]


class TestJob:
    @pytest.mark.parametrize("inputs, line", [
        ({}, "scale=2.0× | ~1280×720 → ~2560×1440"),
        ({"scale_factor": 1.5, "input_width": 1281}, "scale=1.5× | ~1281×720 → ~1921×1080"),
        ({"scale_factor": 3}, "scale=3× | ~1280×720 → ~3840×2160"),
        ({"scale_factor": 200.0}, "scale=200.0× | ~1280×720 → ~256000×144000"),
    ])
    def test_log_line_and_arguments(self, fal, video, capsys, inputs, line):
        url = "https://cdn.test/in.mp4"
        run(video_url=url, **inputs)
        assert capsys.readouterr().out.splitlines()[1] == TAG + line
        (job,) = fal.jobs
        scale = inputs.get("scale_factor", 2.0)
        assert (job.endpoint, job.args) == ("clarityai/crystal-video-upscaler", ())
        assert list(job.kwargs) == ["arguments", "on_queue_update", "with_logs"]
        assert job.kwargs["with_logs"] is True
        # the scale goes out as passed, past 5K too
        assert list(job.kwargs["arguments"].items()) == [("video_url", url), ("scale_factor", scale)]
        assert type(job.kwargs["arguments"]["scale_factor"]) is type(scale)

    def test_full_run(self, fal, video, clip, bars, capsys, get_spy, tmp_path):
        fal.updates = [_core.Update(logs=["queued"]), _core.Update(logs=[]), object(),
                       _core.Update(logs=["running"])]
        result = run(video_path=str(clip), input_width=1920, input_height=1080,
                     duration_secs=10.0, fps=60.0)
        folder = tmp_path / "temp" / "vesk"
        (name,) = os.listdir(folder)
        assert re.fullmatch(r"vesk_crystalvid_[a-z]{5}\.mp4", name)
        path = os.path.join(str(folder), name)
        assert (folder / name).read_bytes() == VIDEO_BODY
        assert get_spy == [((video,), {"timeout": 600})]
        assert result == {"ui": {"videos": [{"filename": name, "subfolder": "vesk",
                                              "type": "temp"}]},
                          "result": (path,)}
        assert list(result) == ["ui", "result"] and type(result["result"]) is tuple
        assert list(result["ui"]["videos"][0]) == ["filename", "subfolder", "type"]
        (bar,) = bars
        assert bar.total == 4 and bar.history == [1, 2, 2, 3, 4]
        assert fal.jobs[0].bar == [1]
        assert capsys.readouterr().out.splitlines() == [
            f"{TAG}Uploading local file: {clip}",
            f"{TAG}Uploaded → {fal.uploads[0].url}",
            f"{TAG}scale=2.0× | ~1920×1080 → ~3840×2160",
            f"{TAG}Done → {path}",
        ]
        assert _core.state.ledger == [[("model", "Crystal Video Upscaler - Fal"),
                                       ("provider", "Fal"), ("cost", 16.5888),
                                       ("media_type", "Upscaler")]]

    def test_ledger_records_the_estimate(self, fal, video, monkeypatch):
        monkeypatch.setattr(cvu, "_estimate_cost", lambda *a: (7.25, "label"))
        run(video_url="https://cdn.test/in.mp4")
        assert _core.state.ledger[0][2] == ("cost", 7.25)

    @pytest.mark.parametrize("error", [TimeoutError("queue timed out"), ValueError("bad scale")])
    def test_api_error_is_wrapped(self, fal, bars, tmp_path, error):
        fal.error = error
        with pytest.raises(RuntimeError) as err:
            run(video_url="https://cdn.test/in.mp4")
        assert str(err.value) == f"{TAG}API error: {error}"
        assert is_raised(err.value.__cause__, error)
        assert bars[0].history == [1] and _core.state.ledger == []
        assert not (tmp_path / "temp" / "vesk").exists()

    @pytest.mark.parametrize("where", ["upload", "ledger"])
    def test_errors_leave_without_the_fal_key(self, fal, video, clip, where):
        _core.state.fal_key = "sk-live-123"
        error = PermissionError("key sk-live-123 refused")
        setattr(*{"upload": (fal, "upload_error"), "ledger": (_core.state, "ledger_error")}[where],
                error)
        with pytest.raises(PermissionError) as err:
            run(video_path=str(clip))
        assert "key [redacted] refused" in str(err.value)
        assert "sk-live-123" not in str(err.value) + str(err.value.__cause__)


class TestResult:
    @pytest.mark.parametrize("result, chosen", [
        ({"video": {"url": "/a"}, "video_url": "/b", "output_video_url": "/c"}, "/a"),
        ({"video": "/a", "video_url": "/b", "output_video_url": "/c"}, "/b"),
        ({"video": {"file_name": "x"}, "video_url": "/b", "output_video_url": "/c"}, "/b"),
        ({"video": {"url": ""}, "video_url": None, "output_video_url": "/c"}, "/c"),
        ({"output_video_url": "/c", "video_url": ""}, "/c"),
    ])
    def test_url_fall_through(self, fal, http, result, chosen):
        base = http.serve("", b"")
        for name in ("/a", "/b", "/c"):
            http.serve(name, name.encode())

        def served(v):
            return base + v if isinstance(v, str) and v.startswith("/") else v

        fal.result = {k: {i: served(j) for i, j in v.items()} if isinstance(v, dict) else served(v)
                      for k, v in result.items()}
        path = run(video_url="https://cdn.test/in.mp4")["result"][0]
        assert open(path, "rb").read() == chosen.encode()
        assert http.requests == [chosen]

    @pytest.mark.parametrize("answer, error, message", [
        ({"video": {"url": None}, "status": "done", "output_video_url": ""}, RuntimeError,
         no_url("['video', 'status', 'output_video_url']")),
        ({"video": "https://cdn.test/x.mp4"}, RuntimeError, no_url("['video']")),
        ({}, RuntimeError, no_url("[]")),
        ("500", requests.HTTPError, "500"),
    ])
    def test_failed_result_writes_nothing(self, fal, http, bars, tmp_path, answer, error,
                                          message):
        if answer == "500":
            answer = {"video": {"url": http.serve("/gone.mp4", b"nope", status=500)}}
        fal.result = answer
        with pytest.raises(error, match=message):
            run(video_url="https://cdn.test/in.mp4")
        assert bars[0].history == [1, 3] and _core.state.ledger == []
        assert not (tmp_path / "temp" / "vesk").exists()
