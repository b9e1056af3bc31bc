"""The ElevenLabs Turbo v2.5 speech node and its decoding of the speech file to AUDIO through
the real ffmpeg and the wave module."""

import os
import re
import shutil
import struct
import subprocess
import sys
import types
import wave

import numpy as np
import pytest
import requests
import torch

import _core
from conftest import load, printed

el = load("elevenlabs_speech")
TAG = "[Vesk ElevenLabs Turbo] "
ENDPOINT = "fal-ai/elevenlabs/tts/turbo-v2.5"
FFMPEG = shutil.which("ffmpeg")
VOICES = ["Rachel", "Aria", "Roger", "Sarah", "Laura", "Charlie", "George", "Callum", "River",
          "Liam", "Charlotte", "Alice", "Matilda", "Will", "Jessica", "Eric", "Chris", "Brian",
          "Daniel", "Lily", "Bill"]
DEFAULTS = dict(text="Hello there.", voice="Rachel", stability=0.5, similarity_boost=0.75,
                style=0.0, speed=1.0, apply_text_normalization="auto", timestamps=False)
FAILED = re.compile(re.escape(TAG) + r"ffmpeg decode failed: (.*) — returning empty tensor")


def run(**inputs):
    return el.VeskElevenLabsTurboNode().generate(**{**DEFAULTS, **inputs})


def ffmpeg(*args):
    subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-y", *map(str, args)],
                   check=True)


def reference(data, suffix):
    """What the decoder must give: the same ffmpeg command, wave and the numpy expression."""
    import tempfile

    with tempfile.TemporaryDirectory() as folder:
        src, out = os.path.join(folder, "in" + suffix), os.path.join(folder, "out.wav")
        with open(src, "wb") as f:
            f.write(data)
        subprocess.run([FFMPEG, "-y", "-i", src, "-ar", "44100", "-ac", "2", "-sample_fmt",
                        "s16", out], check=True, capture_output=True)
        with wave.open(out, "rb") as w:
            channels, rate, raw = w.getnchannels(), w.getframerate(), w.readframes(
                w.getnframes())
    samples = np.frombuffer(raw, dtype=np.int16).astype(np.float32) / 32767.0
    return torch.from_numpy(samples.reshape(-1, channels).T).unsqueeze(0), rate


class Media:
    """Speech files made by ffmpeg once per session."""

    def __init__(self, folder):
        self.folder = folder
        # 1.5 s of mono 22050 Hz MP3 (as a speech service would send), and a stereo 44100 Hz one
        ffmpeg("-f", "lavfi", "-i", "sine=frequency=330:sample_rate=22050:duration=1.5",
               "-ac", "1", "-b:a", "64k", folder / "mono22k.mp3")
        ffmpeg("-f", "lavfi", "-i", "anoisesrc=color=pink:sample_rate=44100:duration=1:a=0.3",
               "-ac", "2", "-b:a", "128k", folder / "stereo.mp3")
        # a stereo 44100 Hz WAV holding the extreme and some chosen 16-bit values
        self.known = np.array([32767, -32768, 16384, 0, 1, -1, -16384, 12345], dtype=np.int16)
        (folder / "known.raw").write_bytes(self.known.tobytes())
        ffmpeg("-f", "s16le", "-ar", "44100", "-ac", "2", "-i", folder / "known.raw",
               folder / "known.wav")
        # every 16-bit value, repeated to 8.5 million samples (read in many runs, into an
        # array whose pages are mapped on several threads), as a stereo 44100 Hz WAV
        every = np.arange(-32768, 32768, dtype=np.int16)
        self.every = np.tile(every, 130)
        (folder / "every.raw").write_bytes(self.every.tobytes())
        ffmpeg("-f", "s16le", "-ar", "44100", "-ac", "2", "-i", folder / "every.raw",
               folder / "every.wav")
        # a WAV cut inside its header: no decoder reads it
        (folder / "broken.wav").write_bytes((folder / "known.wav").read_bytes()[:30])

    def read(self, name):
        return (self.folder / name).read_bytes()


@pytest.fixture(scope="session")
def media(tmp_path_factory):
    return Media(tmp_path_factory.mktemp("media"))


@pytest.fixture
def temp_dir(tmp_path, monkeypatch):
    """The folder that tempfile uses during the test; the test checks it is left empty."""
    import tempfile

    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


@pytest.fixture
def runs(monkeypatch):
    """Records the argument lists given to subprocess.run and lets the real call through."""
    calls = []
    real = subprocess.run

    def spy(command, *args, **kwargs):
        calls.append((list(command), kwargs))
        return real(command, *args, **kwargs)

    monkeypatch.setattr(subprocess, "run", spy)
    return calls


def is_silent(audio):
    waveform = audio["waveform"]
    return (list(audio) == ["waveform", "sample_rate"] and audio["sample_rate"] == 44100
            and waveform.shape == (1, 2, 1) and waveform.dtype == torch.get_default_dtype()
            and not waveform.any())


class TestDecode:
    @pytest.mark.parametrize("name, suffix", [
        ("mono22k.mp3", ".mp3"), ("stereo.mp3", ".mp3"), ("known.wav", ".wav")])
    def test_decodes_as_ffmpeg_wave_and_numpy_do(self, media, temp_dir, runs, capsys, name,
                                                 suffix):
        data = media.read(name)
        audio = el._audio_bytes_to_tensor(data, f"/somewhere/vesk_tts_abcde{suffix}")
        expected, rate = reference(data, suffix)
        assert list(audio) == ["waveform", "sample_rate"]
        waveform = audio["waveform"]
        assert waveform.dtype == torch.float32 and waveform.shape[:2] == (1, 2)
        assert torch.equal(waveform, expected) and waveform.stride() == expected.stride()
        assert audio["sample_rate"] == rate == 44100 and type(audio["sample_rate"]) is int
        # the mono 22050 Hz file comes back as stereo at 44100 Hz: about twice the samples
        if name == "mono22k.mp3":
            assert abs(waveform.shape[2] - 1.5 * 44100) < 4000
        command, kwargs = runs[0]  # (the reference ran ffmpeg after it)
        assert command[0] == FFMPEG and command[1:3] == ["-y", "-i"]
        assert command[4:10] == ["-ar", "44100", "-ac", "2", "-sample_fmt", "s16"]
        assert command[3].endswith(suffix) and command[10].endswith(".wav")
        assert os.path.dirname(command[3]) == os.path.dirname(command[10]) == str(temp_dir)
        assert kwargs == {"capture_output": True, "check": True}
        assert printed(capsys) == [] and list(temp_dir.iterdir()) == []

    def test_samples_follow_the_formula(self, media, temp_dir):
        audio = el._audio_bytes_to_tensor(media.read("known.wav"), "x.wav")
        waveform = audio["waveform"][0]
        frames = media.known.reshape(-1, 2)
        assert waveform.shape == (2, len(frames))
        assert torch.equal(waveform.T, torch.from_numpy(frames.astype(np.float32) / 32767.0))
        assert waveform[0, 0].item() == 1.0                      # 32767
        assert waveform[1, 0].item() == pytest.approx(-1.0000305, abs=1e-7)  # -32768
        assert waveform[1, 0].item() < -1.0
        assert waveform[0, 1].item() == pytest.approx(0.500015, abs=1e-6)  # 16384
        assert waveform[1, 1].item() == 0.0

    def test_every_value_bit_exact_over_many_runs(self, media, temp_dir):
        audio = el._audio_bytes_to_tensor(media.read("every.wav"), "every.wav")
        expected = (media.every.astype(np.float32) / 32767.0).reshape(-1, 2).T
        got = audio["waveform"][0].numpy()
        assert got.shape == expected.shape
        assert np.array_equal(got.view(np.uint32), expected.view(np.uint32))
        # the memory holds the frames with the channels interleaved
        assert audio["waveform"].stride()[1:] == (1, 2)

    @pytest.mark.parametrize("fallback, suffix", [
        ("/in/vesk_tts_abcde.wav", ".wav"),
        ("/in/vesk_tts_abcde.MP3", ".MP3"),
        ("/in/vesk_tts_abcde", ".mp3"),
        ("/in/.hidden", ".mp3"),
        ("/in/name.", ".mp3"),
        ("/in/a.b/name", ".mp3"),
        ("", ".mp3"),
    ])
    def test_input_copy_takes_the_suffix_of_the_fallback_path(self, media, temp_dir, runs,
                                                               fallback, suffix):
        el._audio_bytes_to_tensor(media.read("known.wav"), fallback)
        command = runs[0][0]
        assert os.path.basename(command[3]).endswith(suffix)
        assert not os.path.basename(command[3])[:-len(suffix)].endswith(".")

    def test_the_file_at_the_fallback_path_is_never_opened(self, media, temp_dir, tmp_path):
        other = tmp_path / "other.wav"
        other.write_bytes(b"not this one")
        audio = el._audio_bytes_to_tensor(media.read("known.wav"), str(other))
        assert audio["waveform"].shape == (1, 2, 4)

    @pytest.mark.parametrize("data", [b"", b"<html>not audio</html>", "broken.wav"])
    def test_undecodable_bytes_give_the_silent_clip(self, media, temp_dir, capsys, data):
        if isinstance(data, str):
            data = media.read(data)
        audio = el._audio_bytes_to_tensor(data, "x.mp3")
        assert is_silent(audio)
        (line,) = printed(capsys)
        reason = FAILED.fullmatch(line).group(1)
        assert reason.startswith("Command '[") and "returned non-zero exit status" in reason
        assert list(temp_dir.iterdir()) == []

    @pytest.mark.parametrize("program, reason", [
        ("/nonexistent/ffmpeg", "No such file or directory"),
        (None, "expected str, bytes or os.PathLike object, not NoneType"),
        (5, "expected str, bytes or os.PathLike object, not int"),
        (["ffmpeg"], "expected str, bytes or os.PathLike object, not list"),
        ("ff\0mpeg", "embedded null byte"),
    ])
    def test_a_program_that_cannot_start_gives_the_silent_clip(self, media, temp_dir, capsys,
                                                               program, reason):
        _core.state.ffmpeg = program
        assert is_silent(el._audio_bytes_to_tensor(media.read("known.wav"), "x.wav"))
        (line,) = printed(capsys)
        assert reason in FAILED.fullmatch(line).group(1)
        assert list(temp_dir.iterdir()) == []

    def test_finder_is_looked_up_at_every_call(self, media, temp_dir, runs, monkeypatch):
        el._audio_bytes_to_tensor(media.read("known.wav"), "x.wav")
        monkeypatch.setattr(_core, "_find_ffmpeg", lambda: "/elsewhere/ffmpeg")
        assert is_silent(el._audio_bytes_to_tensor(media.read("known.wav"), "x.wav"))
        assert [c[0][0] for c in runs] == [FFMPEG, "/elsewhere/ffmpeg"]

    @pytest.mark.parametrize("finder, program, decoded", [
        ("raises", "ffmpeg", True),  # the bare name, found on the search path
        ("missing from _core", FFMPEG, True),
        ("no _core at all", FFMPEG, True),
        ("missing, and none on the search path", "ffmpeg", False),
    ])
    def test_the_program_when_the_finder_fails_or_is_missing(
            self, media, temp_dir, runs, capsys, monkeypatch, tmp_path, finder, program,
            decoded):
        if finder == "raises":
            _core.state.ffmpeg_error = RuntimeError("no ffmpeg configured")
        elif finder == "no _core at all":
            monkeypatch.setitem(sys.modules, "_core", None)
        else:
            monkeypatch.delattr(_core, "_find_ffmpeg")
        if finder.endswith("search path"):
            empty = tmp_path / "empty-bin"
            empty.mkdir()
            monkeypatch.setenv("PATH", str(empty))
        audio = el._audio_bytes_to_tensor(media.read("known.wav"), "x.wav")
        assert runs[0][0][0] == program and list(temp_dir.iterdir()) == []
        lines = printed(capsys)
        if decoded:
            assert audio["waveform"].shape == (1, 2, 4) and lines == []
        else:
            assert is_silent(audio) and "No such file or directory" in FAILED.fullmatch(
                lines[0]).group(1)

    @pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
    def test_an_interrupt_in_the_finder_passes_before_any_file(self, media, temp_dir, runs,
                                                               error):
        _core.state.ffmpeg_error = error()
        with pytest.raises(error):
            el._audio_bytes_to_tensor(media.read("known.wav"), "x.wav")
        assert runs == [] and list(temp_dir.iterdir()) == []

    def test_another_error_of_the_core_import_passes(self, media, temp_dir, monkeypatch):
        broken = types.ModuleType("_core")

        def __getattr__(name):
            raise RuntimeError("core is broken")

        broken.__getattr__ = __getattr__
        monkeypatch.setitem(sys.modules, "_core", broken)
        with pytest.raises(RuntimeError, match="^core is broken$"):
            el._audio_bytes_to_tensor(media.read("known.wav"), "x.wav")
        assert list(temp_dir.iterdir()) == []

    @pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
    def test_an_interrupt_during_ffmpeg_removes_both_files(self, media, temp_dir, monkeypatch,
                                                           error):
        seen = []

        def interrupted(command, **kwargs):
            seen.append([os.path.exists(command[3]), os.path.exists(command[10])])
            raise error()

        monkeypatch.setattr(subprocess, "run", interrupted)
        with pytest.raises(error):
            el._audio_bytes_to_tensor(media.read("known.wav"), "x.wav")
        assert seen == [[True, True]] and list(temp_dir.iterdir()) == []

    def test_input_copy_holds_the_bytes_and_is_closed_before_ffmpeg(self, media, temp_dir,
                                                                   monkeypatch):
        seen = []
        real = subprocess.run

        def check(command, **kwargs):
            seen.append((open(command[3], "rb").read(), os.path.getsize(command[10])))
            return real(command, **kwargs)

        monkeypatch.setattr(subprocess, "run", check)
        data = media.read("stereo.mp3")
        el._audio_bytes_to_tensor(data, "x.mp3")
        assert seen == [(data, 0)]

    def test_removal_failure_of_the_input_copy_is_ignored(self, media, temp_dir, monkeypatch):
        real = os.unlink
        tried = []

        def unlink(path, *args, **kwargs):
            tried.append(os.path.splitext(path)[1])
            if path.endswith(".mp3"):
                raise PermissionError("locked")
            return real(path, *args, **kwargs)

        monkeypatch.setattr(os, "unlink", unlink)
        audio = el._audio_bytes_to_tensor(media.read("stereo.mp3"), "x.mp3")
        assert audio["waveform"].shape[:2] == (1, 2) and audio["waveform"].shape[2] > 40000
        assert tried == [".mp3", ".wav"]
        monkeypatch.undo()
        assert [p.suffix for p in temp_dir.iterdir()] == [".mp3"]  # only the locked one

    def test_a_temp_folder_whose_name_is_not_utf8_raises_and_leaves_nothing(
            self, media, tmp_path, monkeypatch, runs):
        import tempfile

        folder = tmp_path / os.fsdecode(b"tmp-\xff")  # the byte comes back as a lone surrogate
        folder.mkdir()
        monkeypatch.setattr(tempfile, "tempdir", str(folder))
        with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
            el._audio_bytes_to_tensor(media.read("known.wav"), "x.wav")
        assert runs == [] and list(folder.iterdir()) == []

    def test_bytes_that_cannot_be_written_raise_and_leave_nothing(self, temp_dir, runs):
        with pytest.raises(TypeError):
            el._audio_bytes_to_tensor("text, not bytes", "x.mp3")
        assert runs == [] and list(temp_dir.iterdir()) == []


def wav_bytes(channels, rate, data, announced=None):
    """A PCM WAV file whose header announces `announced` data bytes (default: len(data))."""
    size = len(data) if announced is None else announced
    fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * 2 * channels, 2 * channels, 16)
    return (b"RIFF" + struct.pack("<I", 36 + size) + b"WAVEfmt " + struct.pack("<I", 16) + fmt
            + b"data" + struct.pack("<I", size) + data)


class TestWavRead:
    """ffmpeg replaced by a stand-in that writes a given WAV to the output path."""

    @pytest.fixture
    def ffmpeg_writes(self, monkeypatch):
        def install(content):
            def fake(command, **kwargs):
                with open(command[-1], "wb") as f:
                    f.write(content)
                return subprocess.CompletedProcess(command, 0, b"", b"")

            monkeypatch.setattr(subprocess, "run", fake)
        return install

    def test_header_announcing_more_frames_than_held(self, temp_dir, ffmpeg_writes, capsys):
        samples = np.array([100, -100, 200, -200, 300, -300], dtype=np.int16)
        ffmpeg_writes(wav_bytes(2, 44100, samples.tobytes(), announced=4000))
        audio = el._audio_bytes_to_tensor(b"x", "x.mp3")
        expected = torch.from_numpy((samples.astype(np.float32) / 32767.0).reshape(-1, 2).T)
        assert torch.equal(audio["waveform"][0], expected) and printed(capsys) == []

    def test_channel_count_and_rate_come_from_the_file(self, temp_dir, ffmpeg_writes):
        ffmpeg_writes(wav_bytes(3, 8000, np.arange(9, dtype=np.int16).tobytes()))
        audio = el._audio_bytes_to_tensor(b"x", "x.mp3")
        assert audio["waveform"].shape == (1, 3, 3) and audio["sample_rate"] == 8000
        assert audio["waveform"][0, :, 0].tolist() == pytest.approx([0, 1 / 32767, 2 / 32767])

    @pytest.mark.parametrize("channels, width", [(2**32, 2**32), (2, 2**63 - 1), (0x10000, 2)])
    def test_a_reader_reporting_counts_no_header_holds(self, temp_dir, ffmpeg_writes,
                                                       monkeypatch, capsys, channels, width):
        class Reader:
            def getnchannels(self):
                return channels

            def getsampwidth(self):
                return width

            getframerate = getnframes = lambda self: 8
            readframes = lambda self, n: b"\0" * 16
            close = lambda self: None

        ffmpeg_writes(b"")
        monkeypatch.setattr(wave, "open", lambda path, mode: Reader())
        assert is_silent(el._audio_bytes_to_tensor(b"x", "x.mp3"))
        assert "the WAV header announces" in FAILED.fullmatch(printed(capsys)[0]).group(1)
        assert list(temp_dir.iterdir()) == []

    def test_no_frames_give_an_empty_waveform(self, temp_dir, ffmpeg_writes):
        ffmpeg_writes(wav_bytes(2, 44100, b""))
        audio = el._audio_bytes_to_tensor(b"x", "x.mp3")
        assert audio["waveform"].shape == (1, 2, 0)

    @pytest.mark.parametrize("content, reason", [
        (wav_bytes(2, 44100, b"\x01\x02\x03", announced=4000), "not a whole number of 16-bit"),
        (wav_bytes(2, 44100, b"\x01\x02\x03\x04\x05\x06", announced=4000),
         "not a whole number of frames"),
        (wav_bytes(0, 44100, b"\x00" * 8), "bad # of channels"),
        (b"RIFF\x00\x00\x00\x00JUNK", "not a WAVE file"),
        (b"", ""),
    ])
    def test_unreadable_output_gives_the_silent_clip(self, temp_dir, ffmpeg_writes, capsys,
                                                     content, reason):
        ffmpeg_writes(content)
        assert is_silent(el._audio_bytes_to_tensor(b"x", "x.mp3"))
        (line,) = printed(capsys)
        assert reason in FAILED.fullmatch(line).group(1)
        assert list(temp_dir.iterdir()) == []


class TestEstimateCost:
    @pytest.mark.parametrize("text, cost, label", [
        ("x" * 1234, 0.0617, "$0.0617 USD  ·  1234 chars"),
        ("x" * 999, 0.04995, "$0.0500 USD  ·  999 chars"),
        ("x" * 9, 0.00045, "$0.0004 USD  ·  9 chars"),
        ("x", 5e-05, "$0.0001 USD  ·  1 chars"),
        ("", 0.0, "$0.0000 USD  ·  0 chars"),
        ("  é😀\n", 0.00025, "$0.0003 USD  ·  5 chars"),  # characters, not UTF-8 bytes
    ])
    def test_table(self, text, cost, label):
        got = el._estimate_cost(text)
        assert got == (cost, label) and type(got[0]) is float

    def test_rate_read_at_call_time(self, monkeypatch):
        monkeypatch.setattr(el, "COST_PER_1K_CHARS", 1.0)
        assert el._estimate_cost("x" * 1500) == (1.5, "$1.5000 USD  ·  1500 chars")


class TestInputs:
    EXPECTED = {
        "required": {
            "text": ("STRING", {"multiline": True, "default": "",
                                "tooltip": "Text to convert. $0.05 per 1,000 characters."}),
            "voice": (VOICES,),
            "stability": ("FLOAT", {"default": 0.5, "min": 0.0, "max": 1.0, "step": 0.05}),
            "similarity_boost": ("FLOAT", {"default": 0.75, "min": 0.0, "max": 1.0,
                                           "step": 0.05}),
            "style": ("FLOAT", {"default": 0.0, "min": 0.0, "max": 1.0, "step": 0.05,
                                "tooltip": "Style exaggeration. 0 = neutral."}),
            "speed": ("FLOAT", {"default": 1.0, "min": 0.7, "max": 1.2, "step": 0.05}),
            "apply_text_normalization": (["auto", "on", "off"],),
            "timestamps": ("BOOLEAN", {"default": False,
                                       "tooltip": "Return word-level timestamps alongside audio."}),
        },
        "optional": {
            "language_code": ("STRING", {
                "default": "", "tooltip": "ISO 639-1 code, e.g. 'en', 'es'. Leave empty for auto."}),
            "previous_text": ("STRING", {
                "multiline": True, "default": "",
                "tooltip": "Text before this segment — improves continuity."}),
            "next_text": ("STRING", {
                "multiline": True, "default": "",
                "tooltip": "Text after this segment — improves continuity."}),
        },
    }

    def test_spec_exactly(self):
        assert repr(el.VeskElevenLabsTurboNode.INPUT_TYPES()) == repr(self.EXPECTED)

    def test_fresh_tables_but_the_voices_list_itself(self, monkeypatch):
        first = el.VeskElevenLabsTurboNode.INPUT_TYPES()
        first["required"]["stability"][1]["max"] = 9
        first["optional"]["next_text"][1]["default"] = "x"
        assert repr(el.VeskElevenLabsTurboNode.INPUT_TYPES()) == repr(self.EXPECTED)
        assert first["required"]["voice"][0] is el.VOICES
        monkeypatch.setattr(el, "VOICES", ["Solo"])
        assert el.VeskElevenLabsTurboNode.INPUT_TYPES()["required"]["voice"] == (["Solo"],)

    def test_module_and_class(self):
        names = [n for n in vars(el) if not n.startswith("__")]
        assert names == ["os", "Path", "sys", "_VeskBase", "_ensure_fal_client",
                         "_get_vesk_fal_key", "ENDPOINT", "COST_PER_1K_CHARS", "VOICES",
                         "_estimate_cost", "_audio_bytes_to_tensor", "VeskElevenLabsTurboNode",
                         "NODE_CLASS_MAPPINGS", "NODE_DISPLAY_NAME_MAPPINGS"]
        assert (el.ENDPOINT, el.COST_PER_1K_CHARS, el.VOICES) == (ENDPOINT, 0.05, VOICES)
        assert el.__doc__ is None and el._estimate_cost.__doc__ is None
        assert el._audio_bytes_to_tensor.__doc__ == (
            "Decode audio bytes to a ComfyUI AUDIO tensor dict using ffmpeg + stdlib wave.\n"
            "    No torchaudio or torchcodec required.\n    ")
        cls = el.VeskElevenLabsTurboNode
        assert cls.__bases__ == (_core._VeskBase,) and cls.__doc__ is None
        members = [n for n in vars(cls) if not n.startswith("__") or n == "__init__"]
        assert members == ["__init__", "INPUT_TYPES", "RETURN_TYPES", "RETURN_NAMES", "FUNCTION",
                           "OUTPUT_NODE", "CATEGORY", "generate"]
        assert (cls.RETURN_TYPES, cls.RETURN_NAMES, cls.FUNCTION, cls.OUTPUT_NODE) == (
            ("AUDIO", "STRING"), ("audio", "audio_path"), "generate", True)
        assert cls.CATEGORY == "Vesk Bridge 🚀/Fal/Audio"
        assert el.NODE_CLASS_MAPPINGS == {"VeskElevenLabsTurboNode": cls}
        assert el.NODE_DISPLAY_NAME_MAPPINGS == {
            "VeskElevenLabsTurboNode": "Vesk — ElevenLabs Turbo v2.5 🗣"}


BASE_ARGS = [("text", "Hello there."), ("voice", "Rachel"), ("stability", 0.5),
             ("similarity_boost", 0.75), ("style", 0.0), ("speed", 1.0), ("timestamps", False),
             ("apply_text_normalization", "auto")]


@pytest.fixture
def speech(fal, http, media):
    """A job that answers with the stereo MP3 on the loopback server; returns its bytes."""
    data = media.read("stereo.mp3")
    fal.result = {"audio": {"url": http.serve("/files/speech.mp3", data)}}
    return data


class TestRun:
    def test_full_run(self, fal, speech, bars, capsys, get_spy, tmp_path, temp_dir):
        fal.updates = [_core.Update(logs=["queued"]), _core.Update(logs=None), object()]
        result = run(text="  Hello there.  ", language_code=" en ", next_text="\tAfter.\n")
        assert list(result) == ["ui", "result"] and type(result["result"]) is tuple
        audio, path = result["result"]
        folder = tmp_path / "input"
        name = os.path.basename(path)
        assert os.path.dirname(path) == str(folder)
        assert re.fullmatch(r"vesk_tts_[a-z]{5}\.mp3", name)
        assert open(path, "rb").read() == speech
        assert result["ui"] == {"audio": [{"filename": name, "subfolder": "", "type": "input"}]}
        assert list(result["ui"]["audio"][0]) == ["filename", "subfolder", "type"]
        expected, rate = reference(speech, ".mp3")
        assert torch.equal(audio["waveform"], expected) and audio["sample_rate"] == rate
        (job,) = fal.jobs
        assert job.endpoint == ENDPOINT and job.args == ()
        assert list(job.kwargs) == ["arguments", "on_queue_update", "with_logs"]
        assert job.kwargs["with_logs"] is True
        assert list(job.kwargs["arguments"].items()) == [
            ("text", "  Hello there.  "), *BASE_ARGS[1:], ("language_code", "en"),
            ("next_text", "After.")]
        assert get_spy == [((fal.result["audio"]["url"],), {"timeout": 120})]
        (bar,) = bars
        assert bar.total == 3 and bar.history == [1, 2, 2, 3] and job.bar == [1]
        assert _core.state.ledger == [[("model", "ElevenLabs Turbo v2.5 - Fal"),
                                       ("provider", "Fal"), ("cost", 0.0008),
                                       ("media_type", "Sound")]]
        assert job.fal_key == os.environ["FAL_KEY"] == "test-fal-key"
        assert printed(capsys) == [] and list(temp_dir.iterdir()) == []

    @pytest.mark.parametrize("inputs, sent", [
        ({}, BASE_ARGS),
        (dict(language_code="   ", previous_text="", next_text=None), BASE_ARGS),
        (dict(language_code=None, previous_text=" Before. ", next_text=" After "),
         BASE_ARGS + [("previous_text", "Before."), ("next_text", "After")]),
        (dict(timestamps=True, voice="Bill", apply_text_normalization="off", speed=1.2),
         [("text", "Hello there."), ("voice", "Bill"), ("stability", 0.5),
          ("similarity_boost", 0.75), ("style", 0.0), ("speed", 1.2), ("timestamps", True),
          ("apply_text_normalization", "off")]),
    ], ids=["defaults", "blank-optionals", "context-texts", "timestamps"])
    def test_arguments(self, fal, speech, inputs, sent):
        result = run(**inputs)
        assert list(fal.jobs[0].kwargs["arguments"].items()) == sent
        assert len(result["result"]) == 2  # the audio and its path, never timestamps

    def test_positional_call_in_the_documented_order(self, fal, speech):
        el.VeskElevenLabsTurboNode().generate("Hi.", "Bill", 0.1, 0.2, 0.3, 0.9, "on", True,
                                              " de ", " Before. ", " After. ")
        assert list(fal.jobs[0].kwargs["arguments"].items()) == [
            ("text", "Hi."), ("voice", "Bill"), ("stability", 0.1), ("similarity_boost", 0.2),
            ("style", 0.3), ("speed", 0.9), ("timestamps", True),
            ("apply_text_normalization", "on"), ("language_code", "de"),
            ("previous_text", "Before."), ("next_text", "After.")]

    @pytest.mark.parametrize("text", ["", "   \n\t ", None])
    def test_blank_text_raises_before_the_client(self, fal, bars, text):
        _core.state.fal_key = ""
        with pytest.raises(ValueError) as err:
            run(text=text)
        assert str(err.value) == f"{TAG}'text' is required."
        assert _core.state.calls == ["_VeskBase.__init__"] and bars == []

    def test_cost_of_the_text_as_received_goes_to_the_ledger(self, fal, speech):
        run(text="x" * 9)
        assert _core.state.ledger[0][2] == ("cost", 0.00045)

    def test_api_error_is_wrapped(self, fal, bars):
        fal.error = ValueError("bad voice")
        with pytest.raises(RuntimeError) as err:
            run()
        assert str(err.value) == f"{TAG}API error: bad voice"
        assert bars[0].history == [1] and _core.state.ledger == []

    @pytest.mark.parametrize("result, keys", [
        ({}, "[]"),
        ({"audio": "https://x/a.mp3"}, "['audio']"),
        ({"audio": {}, "audio_url": "", "url": None}, "['audio', 'audio_url', 'url']"),
        ({"audio": {"url": 7}, "timings": [1, 2]}, "['audio', 'timings']"),
        ({"audio_url": {"url": "https://x/a.mp3"}, 3: "x"}, "['audio_url', 3]"),
    ])
    def test_no_audio_url(self, fal, bars, tmp_path, result, keys):
        fal.result = result
        with pytest.raises(RuntimeError) as err:
            run()
        assert str(err.value) == f"{TAG}No audio URL in response. Keys: {keys}"
        assert bars[0].history == [1, 2] and _core.state.ledger == []
        assert list((tmp_path / "input").iterdir()) == []

    @pytest.mark.parametrize("layout", ["audio", "audio_url", "url", "empty-audio"])
    def test_result_url_search(self, fal, http, media, get_spy, layout):
        url = http.serve("/s.mp3", media.read("stereo.mp3"))
        fal.result = {
            "audio": {"audio": {"url": url}, "audio_url": "http://not.used/x", "url": "x"},
            "audio_url": {"audio": url, "audio_url": url, "url": "http://not.used/y"},
            "url": {"audio": {"file": 1}, "audio_url": "", "url": url},
            "empty-audio": {"audio": {}, "url": url},
        }[layout]
        run()
        assert get_spy[0][0] == (url,)

    @pytest.mark.parametrize("path, ending", [
        ("/a/speech.wav?token=abc.mp3", ".wav"),
        ("/a/speech", ".mp3"),
        ("/a/SPEECH.OGG", ".OGG"),
        ("/a.b/speech/", ".mp3"),
        ("/a/.mp3", ".mp3"),
    ])
    def test_file_extension_from_the_url_path(self, fal, http, media, path, ending):
        fal.result = {"audio": {"url": http.serve(path, media.read("stereo.mp3"))}}
        audio, saved = run()["result"]
        assert re.fullmatch(r"vesk_tts_[a-z]{5}" + re.escape(ending), os.path.basename(saved))
        assert audio["waveform"].shape[2] > 40000  # decoded whatever the name says

    def test_bytes_that_are_not_audio_still_succeed(self, fal, http, bars, capsys, temp_dir):
        fal.result = {"audio": {"url": http.serve("/bad.mp3", b"<html>oops</html>")}}
        result = run(text="x" * 1234)
        audio, path = result["result"]
        assert is_silent(audio) and open(path, "rb").read() == b"<html>oops</html>"
        assert _core.state.ledger[0][2] == ("cost", 0.0617)
        (line,) = printed(capsys)
        assert FAILED.fullmatch(line) and bars[0].history == [1, 2, 3]
        assert list(temp_dir.iterdir()) == []

    @pytest.mark.parametrize("status, length, error", [
        (404, None, requests.HTTPError),
        (200, 10_000, requests.exceptions.ChunkedEncodingError),  # cut short
    ])
    def test_failed_download_writes_nothing(self, fal, http, bars, tmp_path, status, length,
                                            error):
        fal.result = {"audio": {"url": http.serve("/s.mp3", b"ID3 partial", status, length)}}
        with pytest.raises(error):
            run()
        assert list((tmp_path / "input").iterdir()) == []
        assert bars[0].history == [1, 2] and _core.state.ledger == []

    def test_missing_input_folder_is_not_created(self, fal, speech, tmp_path, monkeypatch):
        import folder_paths

        monkeypatch.setattr(folder_paths, "input_directory", str(tmp_path / "absent"))
        with pytest.raises(FileNotFoundError):
            run()
        assert not (tmp_path / "absent").exists() and _core.state.ledger == []

    def test_same_name_drawn_again_replaces_the_file(self, fal, speech, tmp_path, monkeypatch):
        import random

        (tmp_path / "input" / "vesk_tts_zzzzz.mp3").write_bytes(b"old")
        monkeypatch.setattr(random, "choice", lambda seq: "z")
        assert run()["result"][1] == str(tmp_path / "input" / "vesk_tts_zzzzz.mp3")
        assert (tmp_path / "input" / "vesk_tts_zzzzz.mp3").read_bytes() == speech

    def test_decoder_is_the_module_function(self, fal, speech, monkeypatch):
        calls = []
        monkeypatch.setattr(el, "_audio_bytes_to_tensor",
                            lambda data, path: calls.append((data, path)) or "AUDIO")
        audio, path = run()["result"]
        assert audio == "AUDIO" and calls == [(speech, path)]
