"""The LTX 2.3 audio-to-video node: inputs, cost, the audio sources, the WAV upload and the
hosted-job run around them."""

import io
import os
import re
import struct
import tempfile
import wave

import numpy as np
import pytest
import requests
import torch
from PIL import Image

import _core
import folder_paths
from conftest import VIDEO_BODY, load, printed
from fresh_error import is_raised

a2v = load("ltx_audio_video")
Node = a2v.VeskLTX23AudioToVideoNode
TAG = "[Vesk LTX 2.3 A2V] "
NO_SOURCE = (f"{TAG}An audio source is required.\nOptions:\n"
             "  • Connect a 'Load Audio' node to the 'audio' input\n"
             "  • Use 'audio_file' to pick a local file\n"
             "  • Connect a VESK_URL to 'audio_url'")


def run(**inputs):
    base = dict(prompt="a fox", guidance_scale=5.0, audio_duration_secs=5.0)
    return Node().generate(**{**base, **inputs})


def clip(shape=(1, 2, 64), rate=44100, seed=0):
    g = torch.Generator().manual_seed(seed)
    return {"waveform": torch.rand(*shape, generator=g) * 3 - 1.5, "sample_rate": rate}


def pcm(samples):
    """The sample rule as numpy writes it, interleaved by frame."""
    return (np.clip(samples, -1, 1) * 32767).astype(np.int16).T.tobytes()


def wave_file(samples, rate):
    """The same clip written by the interpreter's wave module."""
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(samples.shape[0])
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm(samples))
    return out.getvalue()


def parsed(upload):
    with wave.open(io.BytesIO(upload.data), "rb") as w:
        params = (w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())
        return params, w.readframes(w.getnframes())


class NoArray:
    ndim, shape = 2, (2, 8)

    def __array__(self, *args, **kwargs):
        raise RuntimeError("no array")


class Ragged:
    ndim, shape = 2, (2, 8)

    def numpy(self):
        return [[0.0] * 8, [0.0]]


def exactly(text):
    """A pattern that matches `text` and nothing else."""
    return f"^{re.escape(text)}$"


def args(fal):
    return list(fal.jobs[0].kwargs["arguments"].items())


def temp_files():
    return set(os.listdir(tempfile.gettempdir()))


class TestModule:
    def test_globals_in_load_order(self):
        names = [n for n in vars(a2v) if not n.startswith("__")]
        assert names == [
            "os", "tempfile", "np", "Image", "Path", "sys", "_VeskBase", "_ensure_fal_client",
            "_get_vesk_fal_key", "VESK_URL", "ENDPOINT", "COST_PER_SEC", "_estimate_cost",
            "VeskLTX23AudioToVideoNode", "NODE_CLASS_MAPPINGS", "NODE_DISPLAY_NAME_MAPPINGS",
        ]
        assert (a2v.VESK_URL, a2v.ENDPOINT, a2v.COST_PER_SEC) == (
            "VESK_URL", "fal-ai/ltx-2.3/audio-to-video", 0.1)
        assert a2v.np.__name__ == "numpy" and a2v.Image.__name__ == "PIL.Image"

    def test_class(self):
        assert Node.__bases__ == (_core._VeskBase,) and Node.__module__ == a2v.__name__
        assert (Node.RETURN_TYPES, Node.RETURN_NAMES, Node.FUNCTION, Node.OUTPUT_NODE) == (
            ("STRING",), ("video_path",), "generate", True)
        assert Node.CATEGORY == "Vesk Bridge 🚀/Fal/Video"
        members = [n for n in vars(Node) if not n.startswith("__") or n == "__init__"]
        assert members == ["__init__", "INPUT_TYPES", "RETURN_TYPES", "RETURN_NAMES",
                           "FUNCTION", "OUTPUT_NODE", "CATEGORY", "_tensor_to_url",
                           "_audio_tensor_to_url", "generate"]
        assert Node._tensor_to_url.__doc__ is None and Node.generate.__doc__ is None
        assert "no audio codec library" in Node._audio_tensor_to_url.__doc__.lower()
        assert "WAV container" in Node._audio_tensor_to_url.__doc__
        assert a2v.NODE_CLASS_MAPPINGS == {"VeskLTX23AudioToVideoNode": Node}
        assert a2v.NODE_DISPLAY_NAME_MAPPINGS == {
            "VeskLTX23AudioToVideoNode": "Vesk — LTX 2.3 Audio to Video"}
        Node()
        assert _core.state.calls == ["_VeskBase.__init__"] and vars(Node()) == {}


class TestInputs:
    def test_specs_in_order(self):
        spec = Node.INPUT_TYPES()
        assert list(spec) == ["required", "optional"]
        expected_required = {
            "prompt": ("STRING", {"default": "", "multiline": True, "tooltip": (
                "Describes how the video should look.\nRequired if no start image is provided. "
                "When an image is connected, describes how it should be animated.")}),
            "guidance_scale": ("FLOAT", {"default": 5.0, "min": 1.0, "max": 50.0, "step": 0.5,
                                         "tooltip": (
                "How closely the output follows the prompt.\n"
                "Default: 5 for text-to-video, 9 when an image is provided.")}),
            "audio_duration_secs": ("FLOAT", {"default": 5.0, "min": 2.0, "max": 20.0,
                                              "step": 0.5, "tooltip": (
                "Duration of your audio file in seconds (2–20 s).\n"
                "Used only for cost estimation — the API reads duration from the file.")}),
        }
        expected_optional = {
            "audio": ("AUDIO", {"tooltip": "Connect the output of a 'Load Audio' node."}),
            "audio_file": ("STRING", {"default": "", "upload": "audio",
                                      "tooltip": "Pick a local audio file to upload to fal."}),
            "audio_url": ("VESK_URL",),
            "start_image": ("IMAGE", {"tooltip": (
                "Optional first frame. If omitted, prompt alone drives generation.")}),
            "start_image_url": ("VESK_URL",),
        }
        for got, want in ((spec["required"], expected_required),
                          (spec["optional"], expected_optional)):
            assert list(got) == list(want)
            for name, value in want.items():
                assert got[name] == value and type(got[name]) is tuple, name
                if len(value) == 2:
                    assert list(got[name][1]) == list(value[1]), name
        for name in ("guidance_scale", "audio_duration_secs"):
            assert all(type(v) is float for k, v in spec["required"][name][1].items()
                       if k != "tooltip")
        assert spec["required"]["prompt"][1]["multiline"] is True

    def test_url_sockets_read_the_global_and_every_call_is_fresh(self, monkeypatch):
        first = Node.INPUT_TYPES()
        first["required"]["prompt"][1]["default"] = "changed"
        first["optional"]["audio_file"][1]["upload"] = "image"
        monkeypatch.setattr(a2v, "VESK_URL", "OTHER")
        again = Node.INPUT_TYPES()
        assert again["required"]["prompt"][1]["default"] == ""
        assert again["optional"]["audio_file"][1]["upload"] == "audio"
        assert again["optional"]["audio_url"] == ("OTHER",) == again["optional"]["start_image_url"]


class TestEstimateCost:
    @pytest.mark.parametrize("duration, cost, label", [
        (20.0, 2.0, "$2.000 USD  ·  20.0s × $0.1/s"),
        (5.0, 0.5, "$0.500 USD  ·  5.0s × $0.1/s"),
        (2.5, 0.25, "$0.250 USD  ·  2.5s × $0.1/s"),
        (7.25, 0.725, "$0.725 USD  ·  7.25s × $0.1/s"),
        (3.33333, 0.3333, "$0.333 USD  ·  3.33333s × $0.1/s"),
    ])
    def test_table(self, duration, cost, label):
        assert a2v._estimate_cost(duration) == (cost, label)

    def test_rate_read_at_call_time_and_errors_pass(self, monkeypatch):
        monkeypatch.setattr(a2v, "COST_PER_SEC", 0.25)
        assert a2v._estimate_cost(4.0) == (1.0, "$1.000 USD  ·  4.0s × $0.25/s")
        with pytest.raises(TypeError):
            a2v._estimate_cost(None)


class TestAudioSources:
    def test_audio_value_wins_without_a_word_on_the_rest(self, fal, video, tmp_path, capsys):
        picked = tmp_path / "voice.mp3"
        picked.write_bytes(b"ID3 mp3")
        run(audio=clip(), audio_file=str(picked), audio_url="http://a/url.wav")
        (upload,) = fal.uploads
        assert upload.path.endswith(".wav") and args(fal)[0] == ("audio_url", upload.url)
        assert printed(capsys)[:2] == [
            f"{TAG}Audio source: AUDIO tensor (from Load Audio node)",
            f"{TAG}AUDIO tensor uploaded -> {upload.url}",
        ]

    def test_picked_file_goes_up_unchanged_and_beats_the_url(self, fal, video, tmp_path,
                                                             capsys):
        picked = tmp_path / "voice.mp3"
        picked.write_bytes(b"ID3\x04 not converted")
        run(audio_file=f"  {picked}\t\n", audio_url="http://a/url.wav")
        (upload,) = fal.uploads
        assert (upload.path, upload.data) == (str(picked), b"ID3\x04 not converted")
        assert args(fal)[0] == ("audio_url", upload.url)
        assert printed(capsys)[:2] == [f"{TAG}Audio source: file picker → {picked}",
                                       f"{TAG}Uploaded → {upload.url}"]

    def test_relative_file_is_taken_from_the_input_folder(self, fal, video, tmp_path):
        (tmp_path / "input" / "sub").mkdir()
        (tmp_path / "input" / "sub" / "take.wav").write_bytes(b"RIFF")
        run(audio_file="sub/take.wav")
        assert fal.uploads[0].path == os.path.join(str(tmp_path / "input"), "sub/take.wav")

    @pytest.mark.parametrize("failure", [OSError("no input folder"), None])
    def test_input_folder_errors_leave_the_path_relative(self, fal, video, tmp_path,
                                                         monkeypatch, failure):
        def input_directory():
            if failure is not None:
                raise failure
            return None  # os.path.join(None, ...) fails too, and is ignored as well

        monkeypatch.setattr(folder_paths, "get_input_directory", input_directory)
        monkeypatch.chdir(tmp_path)
        (tmp_path / "here.flac").write_bytes(b"fLaC")
        run(audio_file="here.flac")
        assert fal.uploads[0].path == "here.flac" and fal.uploads[0].data == b"fLaC"

    @pytest.mark.parametrize("audio_file, warned", [
        ("gone.wav", True), ("    ", False), ("", False), (None, False)])
    def test_url_when_no_file_goes_up(self, fal, video, tmp_path, capsys, audio_file, warned):
        # a missing file warns and falls through; a blank one is not looked for at all
        run(audio_file=audio_file, audio_url="http://a/url.wav")
        assert fal.uploads == [] and args(fal)[0] == ("audio_url", "http://a/url.wav")
        joined = os.path.join(str(tmp_path / "input"), "gone.wav")
        warning = [f"{TAG}Warning: audio_file path not found: {joined}"] if warned else []
        assert printed(capsys)[:len(warning) + 1] == [
            *warning, f"{TAG}Audio source: pre-uploaded URL"]

    def test_missing_file_without_url_is_no_source(self, fal, bars, tmp_path, capsys):
        with pytest.raises(ValueError) as err:
            run(audio_file="gone.wav")
        assert str(err.value) == NO_SOURCE
        joined = os.path.join(str(tmp_path / "input"), "gone.wav")
        assert printed(capsys) == [f"{TAG}Warning: audio_file path not found: {joined}"]

    @pytest.mark.parametrize("audio_file, audio_url", [
        ("", None), ("   \n", ""), (None, None), ("", "")])
    def test_no_source(self, fal, bars, capsys, audio_file, audio_url):
        with pytest.raises(ValueError) as err:
            run(audio_file=audio_file, audio_url=audio_url, start_image_url="http://s.png")
        assert str(err.value) == NO_SOURCE
        assert printed(capsys) == [] and fal.uploads == [] and fal.jobs == []
        assert bars[0].total == 4 and bars[0].history == []

    def test_upload_errors_pass_unchanged(self, fal, tmp_path):
        picked = tmp_path / "voice.wav"
        picked.write_bytes(b"RIFF")
        fal.upload_error = ConnectionError("storage down")
        before = temp_files()
        for audio in (dict(audio_file=str(picked)), dict(audio=clip())):
            with pytest.raises(ConnectionError, match="storage down"):
                run(**audio)
        assert temp_files() - before == set() and picked.exists() and fal.jobs == []


FRAME = torch.rand(1, 4, 4, 3, generator=torch.Generator().manual_seed(1))
UPLOAD0 = "https://fal.test/uploads/0.png"


class TestStartFrame:
    @pytest.mark.parametrize("inputs, uploads, sent, line", [
        # the URL wins and the tensor is not uploaded
        (dict(start_image=FRAME, start_image_url="http://s/start.png"), 0, "http://s/start.png",
         "Start frame: pre-uploaded URL"),
        # blanks are a URL too, sent unchanged
        (dict(start_image_url="  "), 0, "  ", "Start frame: pre-uploaded URL"),
        (dict(start_image=FRAME, start_image_url=""), 1, UPLOAD0,
         f"Start frame: uploaded → {UPLOAD0}"),
        (dict(start_image=FRAME), 1, UPLOAD0, f"Start frame: uploaded → {UPLOAD0}"),
        # no start frame: no line and no "image_url"
        (dict(start_image_url=""), 0, None, None),
    ])
    def test_url_else_tensor_else_nothing(self, fal, video, capsys, inputs, uploads, sent, line):
        run(audio_url="http://a.wav", **inputs)
        assert len(fal.uploads) == uploads
        assert fal.jobs[0].kwargs["arguments"].get("image_url") == sent
        out = printed(capsys)
        assert out[1] == (f"{TAG}{line}" if line else f"{TAG}mode=text+audio | guidance=5.0 | ~5.0s")
        assert (f"{TAG}mode=img+audio | guidance=5.0 | ~5.0s" in out) is (sent is not None)

    def test_tensor_goes_up_through_the_nodes_own_method(self, fal, video, monkeypatch, capsys):
        seen = []

        def upload(self, fal_client, img_tensor):
            seen.append((fal_client, img_tensor))
            return "http://patched/start.png"

        monkeypatch.setattr(Node, "_tensor_to_url", upload)
        run(audio_url="http://a.wav", start_image=FRAME)
        assert seen == [(fal, FRAME)] and fal.uploads == []
        assert args(fal)[-1] == ("image_url", "http://patched/start.png")
        assert printed(capsys)[1] == f"{TAG}Start frame: uploaded → http://patched/start.png"

    def test_tensor_uploads_its_first_image(self, fal, video, capsys):
        batch = torch.rand(2, 5, 7, 3) * 1.4 - 0.2
        run(audio_url="http://a.wav", start_image=batch, start_image_url="")
        (upload,) = fal.uploads
        assert upload.path.endswith(".png") and not os.path.exists(upload.path)
        pixels = np.asarray(Image.open(io.BytesIO(upload.data)))
        np.testing.assert_array_equal(
            pixels, np.clip(batch[0].numpy() * 255.0, 0, 255).astype(np.uint8))
        assert args(fal)[-1] == ("image_url", upload.url)
        assert printed(capsys)[1] == f"{TAG}Start frame: uploaded → {upload.url}"


class TestArguments:
    @pytest.mark.parametrize("inputs, sent, line", [
        (dict(prompt=" a fox \n"),
         [("guidance_scale", 5.0), ("prompt", "a fox")],
         "mode=text+audio | guidance=5.0 | ~5.0s"),
        (dict(prompt="   ", start_image_url="http://s.png", guidance_scale=9.5,
              audio_duration_secs=20.0),
         [("guidance_scale", 9.5), ("image_url", "http://s.png")],
         "mode=img+audio | guidance=9.5 | ~20.0s"),
        (dict(prompt="go", start_image_url="http://s.png", audio_duration_secs=2.5),
         [("guidance_scale", 5.0), ("prompt", "go"), ("image_url", "http://s.png")],
         "mode=img+audio | guidance=5.0 | ~2.5s"),
        (dict(prompt="go", guidance_scale=7),
         [("guidance_scale", 7), ("prompt", "go")],
         "mode=text+audio | guidance=7 | ~5.0s"),
    ])
    def test_dict_and_mode_line(self, fal, video, capsys, inputs, sent, line):
        run(audio_url="http://a.wav", **inputs)
        (job,) = fal.jobs
        assert job.endpoint == "fal-ai/ltx-2.3/audio-to-video" and job.args == ()
        assert list(job.kwargs) == ["arguments", "on_queue_update", "with_logs"]
        assert job.kwargs["with_logs"] is True
        assert args(fal) == [("audio_url", "http://a.wav")] + sent
        assert [type(v) for _, v in args(fal)] == [str] + [type(v) for _, v in sent]
        assert f"{TAG}{line}" in printed(capsys)

    @pytest.mark.parametrize("prompt", ["", "  \n\t"])
    def test_prompt_or_start_image_is_required_after_the_uploads(self, fal, bars, prompt):
        with pytest.raises(ValueError) as err:
            run(prompt=prompt, audio=clip())
        assert str(err.value) == f"{TAG}Either a prompt or a start image is required."
        assert len(fal.uploads) == 1 and fal.jobs == [] and bars[0].history == [1]


class TestEntry:
    def test_positional_call_in_the_documented_order(self, fal, video):
        path = Node().generate("a fox", 9.5, 20.0, None, "", "http://a.wav", None,
                               "http://s.png")["result"][0]
        assert path.endswith(".mp4") and fal.uploads == []
        assert args(fal) == [("audio_url", "http://a.wav"), ("guidance_scale", 9.5),
                             ("prompt", "a fox"), ("image_url", "http://s.png")]
        assert _core.state.ledger[0][2] == ("cost", 2.0)

    def test_optional_inputs_default(self, fal, video):
        path = Node().generate(prompt="p", guidance_scale=5.0, audio_duration_secs=5.0,
                               audio_url="http://a.wav")["result"][0]
        assert path.endswith(".mp4")
        with pytest.raises(ValueError, match=re.escape(NO_SOURCE)):
            Node().generate(prompt="p", guidance_scale=5.0, audio_duration_secs=5.0)

    @pytest.mark.parametrize("call", [
        lambda node: node.generate(guidance_scale=5.0, audio_duration_secs=5.0,
                                   audio_url="http://a.wav"),
        lambda node: node.generate("p", 5.0, 5.0, None, "", "http://a.wav", None, None, "extra"),
        lambda node: node.generate("p", 5.0, 5.0, seed=1),
    ])
    def test_calls_outside_the_signature_are_type_errors(self, fal, call):
        node = Node()
        with pytest.raises(TypeError):
            call(node)
        assert _core.state.calls == ["_VeskBase.__init__"]


class TestRun:
    def test_full_run(self, fal, video, bars, capsys, get_spy, tmp_path):
        fal.updates = [_core.Update(logs=["queued"]), _core.Update(logs=[]), object(),
                       _core.Update(logs=["running"])]
        result = run(audio=clip(), audio_duration_secs=20.0)
        (path,) = result["result"]
        assert list(result) == ["result"] and type(result["result"]) is tuple
        assert os.path.dirname(path) == str(tmp_path / "temp" / "vesk")
        assert re.fullmatch(r"vesk_ltx23a2v_[a-z]{5}\.mp4", os.path.basename(path))
        assert open(path, "rb").read() == VIDEO_BODY
        assert get_spy == [((video,), {"timeout": 300})]
        (bar,) = bars
        assert bar.total == 4 and bar.history == [1, 2, 2, 3, 4] and fal.jobs[0].bar == [1]
        url = fal.uploads[0].url
        assert printed(capsys) == [
            f"{TAG}Audio source: AUDIO tensor (from Load Audio node)",
            f"{TAG}AUDIO tensor uploaded -> {url}",
            f"{TAG}mode=text+audio | guidance=5.0 | ~20.0s",
            f"{TAG}Done → {path}",
        ]
        assert _core.state.ledger == [[("model", "LTX 2.3 - Fal"), ("provider", "Fal"),
                                       ("cost", 2.0), ("media_type", "Video")]]
        assert fal.uploads[0].fal_key == fal.jobs[0].fal_key == "test-fal-key"
        assert os.environ["FAL_KEY"] == "test-fal-key"
        assert _core.state.calls[:3] == ["_VeskBase.__init__", "_ensure_fal_client",
                                         "_get_vesk_fal_key"]

    def test_api_error_is_wrapped(self, fal, bars):
        fal.error = TimeoutError("queue timed out")
        with pytest.raises(RuntimeError) as err:
            run(audio_url="http://a.wav")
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
            run(audio=clip())
        assert "key [redacted] refused" in str(err.value)
        assert "sk-live-123" not in str(err.value) + str(err.value.__cause__)

    @pytest.mark.parametrize("result, served", [
        ({"video": {"url": "/a"}, "video_url": "/b", "output_video_url": "/c"}, "/a"),
        ({"video": {"url": ""}, "video_url": "", "output_video_url": "/c"}, "/c"),
        ({"video": "/a", "output_video_url": "/c", "video_url": "/b"}, "/b"),
        ({"video": {}, "video_url": None, "output_video_url": "/c"}, "/c"),
    ])
    def test_result_url_fall_through(self, fal, http, result, served):
        base = http.serve("", b"")
        for name in ("/a", "/b", "/c"):
            http.serve(name, name.encode())
        full = lambda v: base + v if isinstance(v, str) and v.startswith("/") else v  # noqa: E731
        fal.result = {k: ({"url": full(v["url"])} if isinstance(v, dict) and "url" in v
                          else full(v)) for k, v in result.items()}
        path = run(audio_url="http://a.wav")["result"][0]
        assert open(path, "rb").read() == served.encode()

    @pytest.mark.parametrize("answer, error, message", [
        ({}, RuntimeError, exactly(f"{TAG}No video URL in response. Keys: []")),
        ("404", requests.HTTPError, "404"),
    ])
    def test_failed_result_writes_nothing(self, fal, http, bars, tmp_path, answer, error,
                                          message):
        if answer == "404":
            answer = {"video_url": http.serve("/gone.mp4", b"nope", status=404)}
        fal.result = answer
        with pytest.raises(error, match=message):
            run(audio_url="http://a.wav")
        assert not (tmp_path / "temp" / "vesk").exists()
        assert bars[0].history == [1, 3] and _core.state.ledger == []

    def test_ledger_failure_comes_after_the_file(self, fal, video, bars, tmp_path):
        _core.state.ledger_error = OSError("ledger locked")
        with pytest.raises(OSError, match="ledger locked"):
            run(audio_url="http://a.wav")
        assert len(list((tmp_path / "temp" / "vesk").iterdir())) == 1
        assert bars[0].history[-1] == 4


class TestWav:
    def upload(self, fal, audio):
        url = Node()._audio_tensor_to_url(fal, audio)
        assert url == fal.uploads[-1].url
        return fal.uploads[-1]

    def test_edge_values_interleaved(self, fal, capsys):
        left = [1.0, -1.0, 1.7, -3.0, 0.99999, -0.99999, 0.5, 1e-5, 0.0, -1e-5]
        waveform = torch.tensor([[left, left[::-1]]], dtype=torch.float32)
        upload = self.upload(fal, {"waveform": waveform, "sample_rate": 48000})
        params, frames = parsed(upload)
        assert params == (2, 2, 48000, len(left))
        assert frames == pcm(waveform[0].numpy())
        values = struct.unpack(f"<{2 * len(left)}h", frames)
        assert values[0::2] == (32767, -32767, 32767, -32767, 32766, -32766, 16383, 0, 0, 0)
        assert values[1::2] == values[0::2][::-1]
        assert upload.data == wave_file(waveform[0].numpy(), 48000)
        assert printed(capsys) == [f"{TAG}AUDIO tensor uploaded -> {upload.url}"]

    def test_random_samples_bit_for_bit(self, fal):
        # Long enough to cross the writer's internal chunks.
        audio = clip((1, 2, 40001), rate=22050)
        upload = self.upload(fal, audio)
        assert upload.data == wave_file(audio["waveform"][0].numpy(), 22050)

    @pytest.mark.parametrize("shape, first_clip", [
        ((1, 2, 50), lambda w: w[0]),
        ((2, 50), lambda w: w),
        ((1, 1, 50), lambda w: w[0]),
        ((1, 6, 50), lambda w: w[0]),
        ((3, 2, 50), lambda w: w[0]),  # a batch of several clips sends its first clip
        ((1, 2, 0), lambda w: w[0]),
    ])
    def test_shapes(self, fal, shape, first_clip):
        audio = clip(shape, rate=16000)
        expected = first_clip(audio["waveform"]).numpy()
        params, frames = parsed(self.upload(fal, audio))
        assert params == (expected.shape[0], 2, 16000, expected.shape[1])
        assert frames == pcm(expected)

    @pytest.mark.parametrize("view", [
        lambda r: r(1, 300, 2).transpose(1, 2),
        lambda r: r(1, 2, 900)[:, :, ::3],
        lambda r: r(1, 4, 300)[:, 1:3, 7:],
        lambda r: r(300, 2).t(),
        lambda r: r(1, 1, 300).expand(1, 2, 300),
    ])
    def test_strided_views_give_the_same_file(self, fal, view):
        strided = view(lambda *shape: torch.rand(*shape) * 2.6 - 1.3)
        assert not strided.is_contiguous()
        rate = 8000
        first = self.upload(fal, {"waveform": strided, "sample_rate": rate}).data
        second = self.upload(fal, {"waveform": strided.contiguous(), "sample_rate": rate}).data
        assert first == second
        samples = strided[0] if strided.dim() == 3 else strided
        assert first == wave_file(samples.numpy(), rate)

    def test_float64_follows_the_numpy_rule(self, fal):
        waveform = torch.rand(1, 2, 500, dtype=torch.float64) * 2.2 - 1.1
        waveform[0, 0, :3] = torch.tensor([0.99999999, -0.99999999, 1.0], dtype=torch.float64)
        _, frames = parsed(self.upload(fal, {"waveform": waveform, "sample_rate": 44100}))
        assert frames == pcm(waveform[0].numpy())

    @pytest.mark.parametrize("dtype", [">f4", ">f8"])
    def test_samples_in_the_other_byte_order_are_read_by_value(self, fal, dtype):
        native = (np.random.default_rng(5).random((2, 400)) * 2.2 - 1.1).astype(dtype[1:])
        swapped = native.astype(dtype)
        _, frames = parsed(self.upload(fal, {"waveform": swapped, "sample_rate": 8000}))
        assert frames == pcm(native)

    @pytest.mark.parametrize("rate, written", [(22050.9, 22050), (44100, 44100),
                                               (np.int64(32000), 32000)])
    def test_rate_is_the_integer_part(self, fal, rate, written):
        params, _ = parsed(self.upload(fal, clip(rate=rate)))
        assert params[2] == written

    @pytest.mark.parametrize("audio, error, message", [
        ("not audio", TypeError, "AUDIO must be a dict"),
        ({"sample_rate": 44100}, KeyError, "waveform"),
        ({"waveform": torch.zeros(1, 2, 8)}, KeyError, "sample_rate"),
        ({"waveform": torch.zeros(8), "sample_rate": 44100}, ValueError, "got shape"),
        ({"waveform": torch.zeros(1, 1, 2, 8), "sample_rate": 44100}, ValueError, "got shape"),
        ({"waveform": torch.zeros(0, 2, 8), "sample_rate": 44100}, ValueError, "got shape"),
        ({"waveform": None, "sample_rate": 44100}, TypeError, "must be a tensor"),
        ({"waveform": torch.zeros(1, 0, 8), "sample_rate": 44100}, ValueError, "channels"),
        ({"waveform": torch.zeros(1, 2, 8), "sample_rate": 0}, ValueError, "sample_rate"),
        # Header fields that would overflow: block align (16 bits) and byte rate (32 bits).
        ({"waveform": torch.zeros(1, 40000, 2), "sample_rate": 8000}, ValueError, "channels"),
        ({"waveform": torch.zeros(1, 2, 8), "sample_rate": 2**31}, ValueError, "too high"),
        # values numpy cannot turn into an array
        ({"waveform": NoArray(), "sample_rate": 44100}, TypeError, f"{TAG}cannot read the value"),
        ({"waveform": Ragged(), "sample_rate": 44100}, TypeError, f"{TAG}cannot read the value"),
    ])
    def test_bad_audio_is_a_clear_error(self, fal, audio, error, message):
        before = temp_files()
        with pytest.raises(error, match=re.escape(message)):
            Node()._audio_tensor_to_url(fal, audio)
        assert fal.uploads == [] and temp_files() - before == set()

    @pytest.mark.parametrize("failure", [None, ConnectionError("storage down")])
    def test_no_temporary_wav_remains(self, fal, failure):
        fal.upload_error = failure
        before = temp_files()
        if failure is None:
            upload = self.upload(fal, clip())
            assert os.path.dirname(upload.path) == tempfile.gettempdir()
            assert upload.path.endswith(".wav") and not os.path.exists(upload.path)
        else:
            with pytest.raises(ConnectionError, match="storage down") as err:
                Node()._audio_tensor_to_url(fal, clip())
            assert is_raised(err.value, failure)
        assert temp_files() - before == set()
