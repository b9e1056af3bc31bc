"""The "Send to Vesk 🚀" node: its shape, the five media writers, path lookup and copies,
the override folder and the order of a run."""

import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import wave
from pathlib import Path

import numpy as np
import pytest
import torch
from PIL import Image

import _core
from childenv import python_child_env
import conftest
from conftest import load, printed
from fresh_error import is_raised

drop = load("project_drop")
TAG = "[Send to Vesk] "
FFPROBE = shutil.which("ffprobe")
REAL_FFMPEG = shutil.which("ffmpeg")


def node():
    return drop.VeskSendToVeskNode()


def pixels(tensor):
    """The pixel rule as numpy writes it."""
    return np.clip(tensor.cpu().numpy() * 255.0, 0, 255).astype(np.uint8)


def png(path):
    with Image.open(path) as im:
        return im.mode, np.asarray(im)


def gradient(batch, h, w):
    ys, xs = torch.meshgrid(torch.linspace(0, 1, h), torch.linspace(0, 1, w), indexing="ij")
    frames = [torch.stack([xs, ys, torch.full_like(xs, i / max(batch - 1, 1))], -1)
              for i in range(batch)]
    return torch.stack(frames)


STANDIN = """#!{python}
import json, os, shutil, sys
frames = os.path.dirname(sys.argv[5]) if len(sys.argv) > 5 else ""
if os.path.isdir(frames):
    shutil.copytree(frames, {record!r} + ".frames")
with open({record!r}, "w") as f:
    json.dump({{"argv": sys.argv, "frames_dir": frames, "cwd": os.getcwd()}}, f)
sys.stdout.write("ignored output")
sys.stderr.write({stderr!r})
sys.exit({code})
"""


@pytest.fixture
def ffmpeg(tmp_path, core):
    """Points _core at a stand-in ffmpeg that records its command line and the frames it got."""

    class Recorder:
        record = tmp_path / "ffmpeg-call.json"

        def set(self, code=0, stderr=""):
            script = tmp_path / "ffmpeg-standin"
            script.write_text(STANDIN.format(python=sys.executable, record=str(self.record),
                                             stderr=stderr, code=code))
            script.chmod(0o755)
            core.ffmpeg = str(script)
            return self

        @property
        def call(self):
            return json.loads(self.record.read_text())

        @property
        def frames(self):
            return sorted(Path(str(self.record) + ".frames").iterdir())

    return Recorder().set()


class TestModule:
    def test_globals_in_load_order(self):
        names = [n for n in vars(drop) if not n.startswith("__")]
        assert names == [
            "os", "shutil", "wave", "subprocess", "tempfile", "random", "np", "Image", "Path",
            "sys", "_VeskBase", "_find_ffmpeg", "folder_paths", "PromptServer", "web",
            "_HIDDEN_FOLDERS", "_vesk_tree", "VeskSendToVeskNode", "NODE_CLASS_MAPPINGS",
            "NODE_DISPLAY_NAME_MAPPINGS",
        ]
        assert drop._VeskBase is _core._VeskBase and drop._find_ffmpeg is _core._find_ffmpeg
        assert drop.Image.__name__ == "PIL.Image" and drop.np is np and drop.wave is wave

    def test_mappings_and_class(self):
        cls = drop.VeskSendToVeskNode
        assert drop.NODE_CLASS_MAPPINGS == {"VeskSendToVeskNode": cls}
        assert drop.NODE_DISPLAY_NAME_MAPPINGS == {"VeskSendToVeskNode": "Send to Vesk 🚀"}
        assert cls.__bases__ == (_core._VeskBase,) and cls.__module__ == drop.__name__
        assert cls.RETURN_TYPES == () and not hasattr(cls, "RETURN_NAMES")
        assert cls.FUNCTION == "save" and cls.OUTPUT_NODE is True
        assert cls.CATEGORY == "Vesk Bridge 🚀"
        methods = [n for n in vars(cls) if n in {
            "__init__", "_get_target_dir", "INPUT_TYPES", "_save_images",
            "_save_video_from_frames", "_save_audio_tensor", "_save_mask", "_save_mesh",
            "_resolve_path", "_copy_file", "save"}]
        assert methods == ["__init__", "_get_target_dir", "INPUT_TYPES", "_save_images",
                           "_save_video_from_frames", "_save_audio_tensor", "_save_mask",
                           "_save_mesh", "_resolve_path", "_copy_file", "save"]
        assert cls._save_images.__doc__ == (
            "Save IMAGE tensors as PNG and return ComfyUI preview metadata.")
        assert cls._save_mesh.__doc__ == "Export a MESH object to .obj in the Vesk 3D folder."
        assert cls.save.__doc__ is None

    def test_inputs(self):
        spec = drop.VeskSendToVeskNode.INPUT_TYPES()
        assert spec["required"] == {}
        opt = spec["optional"]
        assert list(opt) == ["images", "images_as_video", "fps", "video_path", "audio",
                             "audio_path", "mask", "model_3d", "mesh", "model_3d_path",
                             "override_path"]
        assert [opt[k][0] for k in opt] == ["IMAGE", "IMAGE", "INT", "STRING", "AUDIO", "STRING",
                                            "MASK", "MESH", "MESH", "STRING", "STRING"]
        assert opt["fps"] == ("INT", {"default": 24, "min": 1, "max": 120})
        for name in ("video_path", "audio_path", "model_3d_path"):
            assert opt[name][1]["forceInput"] is True and "default" not in opt[name][1]
        assert opt["mesh"][1] == {
            "tooltip": "Alias for model_3d — accepts MESH from any ComfyUI 3D node."}
        assert opt["video_path"][1]["tooltip"] == (
            "Path to an existing video file (e.g. from Seedance, Kling…). Copied directly, "
            "no re-encoding.")
        assert opt["override_path"] == ("STRING", {
            "default": "",
            "tooltip": "Leave empty to use the active Vesk project. Set via the Explore button "
                       "on the node."})
        spec["optional"].clear()
        assert len(drop.VeskSendToVeskNode.INPUT_TYPES()["optional"]) == 11

    def test_init_runs_the_base_then_clears_the_override(self, core):
        n = node()
        assert core.calls == ["_VeskBase.__init__"] and n._force_target is None
        assert vars(n) == {"_force_target": None}


class TestImages:
    def test_single_image_has_no_index(self, core, capsys):
        previews = node()._save_images(gradient(1, 4, 6), core.base_dir)
        files = sorted(p.name for p in (core.base_dir / "images").iterdir())
        assert files == ["shot_001.png"]
        assert printed(capsys) == [f"{TAG}IMAGE saved: {core.base_dir / 'images' / 'shot_001.png'}"]
        assert len(previews) == 1 and list(previews[0]) == ["filename", "subfolder", "type"]

    def test_batch_shares_one_stem_and_numbers_previews_from_the_counter(
            self, core, tmp_path, monkeypatch, capsys):
        monkeypatch.setattr(random, "choice", lambda letters: "q")
        temp = tmp_path / "temp"
        (temp / "vesk_qqqqq_00041_.png").write_bytes(b"earlier preview")
        batch = gradient(3, 5, 7)
        previews = node()._save_images(batch, core.base_dir)
        assert previews == [{"filename": f"vesk_qqqqq_{n:05}_.png", "subfolder": "", "type": "temp"}
                            for n in (42, 43, 44)]
        assert core.calls.count("_build_stem") == 1
        for idx in range(3):
            mode, data = png(core.base_dir / "images" / f"shot_001_{idx}.png")
            assert mode == "RGB" and np.array_equal(data, pixels(batch[idx]))
            assert np.array_equal(png(temp / previews[idx]["filename"])[1], data)
        assert [line.rsplit("/", 1)[1] for line in printed(capsys)] == [
            "shot_001_0.png", "shot_001_1.png", "shot_001_2.png"]

    def test_pixel_rule_and_strided_input(self, core):
        values = torch.tensor([0.999, 1.0, 1.7, -0.2, 0.5, 0.0])
        image = values.repeat(4, 3, 1).permute(0, 2, 1)  # 4 × 6 × 3, one value per column
        wide = torch.rand(1, 9, 4, 3)
        wide[0, :6, :, :] = image.permute(1, 0, 2)
        strided = wide.transpose(1, 2)[:, :, :6, :]  # a non-contiguous 1 × 4 × 6 × 3 view
        assert not strided.is_contiguous()
        drop_node = node()
        drop_node._save_images(strided, core.base_dir)
        drop_node._save_images(strided.contiguous(), core.base_dir)
        first = png(core.base_dir / "images" / "shot_001.png")[1]
        second = png(core.base_dir / "images" / "shot_002.png")[1]
        assert np.array_equal(first, second)
        assert first[0, :, 0].tolist() == [254, 255, 255, 0, 127, 0]

    def test_project_png_uncompressed_preview_compressed(self, core, tmp_path):
        flat = torch.full((1, 64, 64, 3), 0.5)
        preview = node()._save_images(flat, core.base_dir)[0]["filename"]
        assert (core.base_dir / "images" / "shot_001.png").stat().st_size > 64 * 64 * 3
        assert (tmp_path / "temp" / preview).stat().st_size < 64 * 64

    def test_preview_subfolder_comes_from_the_host(self, core, monkeypatch, tmp_path):
        real = drop.folder_paths.get_save_image_path
        asked = []

        def host(prefix, folder, width, height):
            asked.append((prefix, folder, width, height))
            full, name, counter, _, p = real(prefix, folder, width, height)
            (Path(full) / "sub").mkdir()
            return str(Path(full) / "sub"), name, counter, "sub", p

        monkeypatch.setattr(drop.folder_paths, "get_save_image_path", host)
        entry = node()._save_images(gradient(1, 5, 8), core.base_dir)[0]
        (prefix, folder, width, height), = asked
        assert prefix.startswith("vesk_") and len(prefix) == 10 and prefix[5:].islower()
        assert (folder, width, height) == (str(tmp_path / "temp"), 8, 5)
        assert entry["subfolder"] == "sub" and (tmp_path / "temp" / "sub" / entry["filename"]).exists()

    def test_empty_batch_fails_before_writing(self, core):
        with pytest.raises(ValueError, match=r"^\[Send to Vesk\] the IMAGE batch is empty"):
            node()._save_images(torch.zeros(0, 4, 4, 3), core.base_dir)
        assert core.calls[-2:] == [("_get_target_dir", "images"), "_build_stem"]
        assert list((core.base_dir / "images").iterdir()) == []


class TestVideo:
    @pytest.mark.parametrize("fps", [24, 7])
    def test_command_line_and_frames(self, core, ffmpeg, systmp, capsys, fps):
        frames = gradient(3, 6, 10)
        assert node()._save_video_from_frames(frames, fps, core.base_dir) is None
        call = ffmpeg.call
        out = core.base_dir / "video" / "shot_001.mp4"
        frames_dir = call["frames_dir"]
        assert call["argv"] == [
            core.ffmpeg, "-y", "-framerate", str(fps), "-i",
            os.path.join(frames_dir, "frame_%08d.png"), "-c:v", "libx264", "-crf", "0",
            "-preset", "slow", "-pix_fmt", "yuv444p", str(out)]
        assert Path(frames_dir).parent == systmp and not Path(frames_dir).exists()
        assert [p.name for p in ffmpeg.frames] == [f"frame_{i:08d}.png" for i in range(3)]
        for i, path in enumerate(ffmpeg.frames):
            assert np.array_equal(png(path)[1], pixels(frames[i]))
        assert printed(capsys) == [f"{TAG}VIDEO saved (lossless, {fps}fps): {out}"]
        assert list(systmp.iterdir()) == []

    def test_failure_carries_the_whole_error_output(self, core, ffmpeg, systmp):
        stderr = "line one\nUnknown encoder 'libx264'\n  trailing  \n"
        ffmpeg.set(code=1, stderr=stderr)
        with pytest.raises(RuntimeError) as err:
            node()._save_video_from_frames(gradient(2, 4, 4), 24, core.base_dir)
        assert str(err.value) == f"{TAG}ffmpeg encoding failed:\n{stderr}"
        assert list(systmp.iterdir()) == []

    def test_missing_ffmpeg_writes_no_frame(self, core, systmp):
        core.ffmpeg_error = FileNotFoundError("no ffmpeg in PATH")
        with pytest.raises(RuntimeError) as err:
            node()._save_video_from_frames(gradient(2, 4, 4), 24, core.base_dir)
        assert str(err.value) == f"{TAG}ffmpeg not found — cannot encode video: no ffmpeg in PATH"
        assert is_raised(err.value.__cause__, core.ffmpeg_error)
        assert core.calls[-3:] == [("_get_target_dir", "video"), "_build_stem", "_find_ffmpeg"]
        assert list(systmp.iterdir()) == []

    @pytest.mark.parametrize("case, error", [
        ("ffmpeg cannot start", FileNotFoundError),
        ("frame cannot be saved", TypeError),
        ("not an IMAGE batch", ValueError),
    ])
    def test_frame_folder_removed_on_every_failure(self, core, tmp_path, systmp, case, error):
        frames = gradient(2, 4, 4)
        if case == "ffmpeg cannot start":
            core.ffmpeg = str(tmp_path / "no-such-ffmpeg")
        elif case == "frame cannot be saved":
            frames = torch.rand(2, 4, 4, 5)  # five channels: Pillow has no mode for it
        else:
            frames = torch.rand(4, 4, 3)
        with pytest.raises(error):
            node()._save_video_from_frames(frames, 24, core.base_dir)
        assert list(systmp.iterdir()) == []

    def test_a_temp_folder_whose_name_is_not_utf8_leaves_no_frame_folder(self, core, systmp,
                                                                         monkeypatch):
        odd = systmp / os.fsdecode(b"\xff")  # the byte comes back as a lone surrogate
        odd.mkdir()
        monkeypatch.setattr(tempfile, "tempdir", str(odd))
        with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
            node()._save_video_from_frames(gradient(2, 4, 4), 24, core.base_dir)
        assert list(odd.iterdir()) == []

    def test_relative_output_folder_cannot_pass_for_an_option(
            self, core, ffmpeg, tmp_path, monkeypatch, capsys):
        monkeypatch.chdir(tmp_path)
        (tmp_path / "-y").mkdir()
        n = node()
        n._force_target = Path("-y")
        n._save_video_from_frames(gradient(1, 4, 4), 24, None)
        assert ffmpeg.call["argv"][-1] == str(tmp_path / "-y" / "video" / "shot_001.mp4")
        assert printed(capsys) == [f"{TAG}VIDEO saved (lossless, 24fps): -y/video/shot_001.mp4"]

    @pytest.mark.skipif(not (REAL_FFMPEG and FFPROBE), reason="needs ffmpeg and ffprobe")
    def test_real_ffmpeg_makes_a_lossless_h264(self, core):
        core.ffmpeg = REAL_FFMPEG
        frames = gradient(5, 24, 40)
        node()._save_video_from_frames(frames, 12, core.base_dir)
        out = core.base_dir / "video" / "shot_001.mp4"
        probe = json.loads(subprocess.run(
            [FFPROBE, "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
             "stream=codec_name,pix_fmt,width,height,nb_read_frames,r_frame_rate", "-of", "json",
             str(out)], check=True, capture_output=True, text=True).stdout)["streams"][0]
        assert probe == {"codec_name": "h264", "width": 40, "height": 24, "pix_fmt": "yuv444p",
                         "r_frame_rate": "12/1", "nb_read_frames": "5"}
        raw = subprocess.run([REAL_FFMPEG, "-v", "error", "-i", str(out), "-f", "rawvideo",
                              "-pix_fmt", "rgb24", "-"], check=True, capture_output=True).stdout
        decoded = np.frombuffer(raw, np.uint8).reshape(5, 24, 40, 3).astype(int)
        assert np.abs(decoded - pixels(frames).astype(int)).max() <= 3


class TestAudio:
    @pytest.mark.parametrize("shape", ["batch", "channels", "strided", "several clips"])
    def test_two_channel_wav(self, core, capsys, shape):
        left = torch.tensor([-1.0, 1.5, 0.5, -0.25, 0.0])
        right = torch.tensor([0.1, -2.0, 1.0, 0.99999, -0.5])
        clip = torch.stack([left, right])
        waveform = {"batch": clip[None], "channels": clip,
                    "strided": torch.stack([left, right], 1).t(),
                    "several clips": torch.stack([clip, -clip])}[shape]
        node()._save_audio_tensor({"waveform": waveform, "sample_rate": 44100.0}, core.base_dir)
        out = core.base_dir / "sound" / "shot_001.wav"
        with wave.open(str(out)) as wav:
            assert (wav.getnchannels(), wav.getsampwidth(), wav.getframerate(),
                    wav.getnframes()) == (2, 2, 44100, 5)
            data = np.frombuffer(wav.readframes(5), "<i2").reshape(5, 2)
        assert data[:, 0].tolist() == [-32767, 32767, 16383, -8191, 0]
        assert data[:, 1].tolist() == [3276, -32767, 32767, 32766, -16383]
        assert printed(capsys) == [f"{TAG}AUDIO saved: {out}"]

    def test_many_channels_of_one_frame_take_little_memory(self, tmp_path):
        # 32767 channels × 1 frame is a 65 KB file; its write must not size a buffer for
        # thousands of frames. Measured in a fresh process, whose peak is its own.
        script = f"""
import pathlib, resource, sys
sys.path[:0] = [{str(conftest.PACK)!r}, {str(conftest.HOST)!r}]
import numpy as np
from bridge import project_drop
node = project_drop.VeskSendToVeskNode()
node._get_target_dir = lambda base, media: pathlib.Path({str(tmp_path)!r})
node._build_stem = lambda: "many"
audio = {{"waveform": np.full((32767, 1), 0.5, np.float32), "sample_rate": 8000}}
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
node._save_audio_tensor(audio, "unused")
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""
        grown_kb = int(subprocess.run([sys.executable, "-c", script], check=True,
                                      capture_output=True, text=True,
                                      env=python_child_env()).stdout.split()[-1])
        assert grown_kb < 64 * 1024
        with wave.open(str(tmp_path / "many.wav")) as wav:
            assert (wav.getnchannels(), wav.getnframes()) == (32767, 1)
            assert set(np.frombuffer(wav.readframes(1), "<i2")) == {16383}

    @pytest.mark.parametrize("audio, error", [
        ({"sample_rate": 8000}, KeyError),
        ({"waveform": torch.zeros(1, 4)}, KeyError),
        ({"waveform": torch.zeros(4), "sample_rate": 8000}, ValueError),
    ])
    def test_bad_audio_fails_the_writer(self, core, audio, error):
        with pytest.raises(error):
            node()._save_audio_tensor(audio, core.base_dir)
        assert list((core.base_dir / "sound").iterdir()) == []


class NoArray:
    """A tensor-like value whose conversion to an array raises."""
    ndim, shape = 2, (2, 3)

    def __array__(self, *args, **kwargs):
        raise RuntimeError("no array")


class Ragged:
    ndim, shape = 2, (2, 3)

    def numpy(self):
        return [[0.0, 1.0, 0.5], [0.0]]


class Failing:
    def __getattr__(self, name):
        raise RuntimeError(name)


# Values numpy cannot turn into an array: each writer refuses them with the node's tag.
UNCONVERTIBLE = pytest.mark.parametrize("value", [NoArray(), Ragged(), Failing()],
                                        ids=["__array__-raises", "ragged", "attributes-raise"])


class TestUnconvertibleValues:
    @UNCONVERTIBLE
    @pytest.mark.parametrize("call", [
        lambda value, base: node()._save_mask(value, base),
        lambda value, base: node().save(mask=value),
        lambda value, base: node()._save_audio_tensor({"waveform": value, "sample_rate": 8000},
                                                      base),
    ], ids=["_save_mask", "save", "_save_audio_tensor"])
    def test_refused_with_the_tag(self, core, value, call):
        with pytest.raises(TypeError) as err:
            call(value, core.base_dir)
        assert str(err.value).startswith(TAG)
        for folder in ("images", "sound"):
            assert not any((core.base_dir / folder).glob("*.*"))


class TestMask:
    @pytest.mark.parametrize("batched", [True, False])
    def test_first_mask_as_greyscale(self, core, capsys, batched):
        first = torch.tensor([[0.999, 1.0, 1.7], [-0.2, 0.5, 0.0]])
        mask = torch.stack([first, torch.ones(2, 3)]) if batched else first
        node()._save_mask(mask, core.base_dir)
        out = core.base_dir / "images" / "shot_001_mask.png"
        mode, data = png(out)
        assert mode == "L" and data.tolist() == [[254, 255, 255], [0, 127, 0]]
        assert printed(capsys) == [f"{TAG}MASK saved: {out}"]

    def test_other_shapes_are_refused(self, core):
        with pytest.raises(ValueError, match=r"MASK must be .* got shape \(1, 2, 3, 4\)"):
            node()._save_mask(torch.zeros(1, 2, 3, 4), core.base_dir)


class Mesh:
    def __init__(self):
        self.paths = []

    def export(self, path):
        self.paths.append(path)
        Path(path).write_text("o mesh\n")


class NoExport:
    def __getattr__(self, name):
        raise AttributeError(name)


class UnreadableExport:
    @property
    def export(self):
        raise RuntimeError("mesh data not loaded")


class TestMesh:
    def test_export(self, core, capsys):
        mesh = Mesh()
        assert node()._save_mesh(mesh, core.base_dir) is True
        out = core.base_dir / "3d" / "shot_001.obj"
        assert mesh.paths == [str(out)] and type(mesh.paths[0]) is str
        assert printed(capsys) == [f"{TAG}MESH saved: {out}"]

    @pytest.mark.parametrize("mesh", [object(), NoExport()], ids=["plain object", "getattr"])
    def test_without_export_is_skipped_after_folder_and_stem(self, core, tmp_path, capsys, mesh):
        n = node()
        n._force_target = tmp_path / "override"
        assert n._save_mesh(mesh, core.base_dir) is False
        assert printed(capsys) == [f"{TAG} MESH object has no .export() method — skipped."]
        assert core.calls[-1] == "_build_stem"
        assert (tmp_path / "override" / "3d").is_dir()
        assert list((tmp_path / "override" / "3d").iterdir()) == []


    def test_an_export_that_fails_to_read_is_not_a_missing_one(self, core, capsys):
        # Only an AttributeError of the lookup means "no export", as hasattr answers.
        with pytest.raises(RuntimeError, match="^mesh data not loaded$"):
            node().save(mesh=UnreadableExport())
        assert printed(capsys) == [] and list((core.base_dir / "3d").iterdir()) == []


class TestResolvePath:
    @pytest.fixture
    def files(self, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path / "input")
        (tmp_path / "input" / "local.mp4").write_bytes(b"local")
        (tmp_path / "output" / "sub").mkdir()
        (tmp_path / "output" / "sub" / "below.mp4").write_bytes(b"below")
        (tmp_path / "output" / "flat.mp4").write_bytes(b"flat")
        (tmp_path / "my clips").mkdir()
        (tmp_path / "my clips" / "take 1.mp4").write_bytes(b"take")
        (tmp_path / "link.mp4").symlink_to(tmp_path / "my clips" / "take 1.mp4")
        return tmp_path

    @pytest.mark.parametrize("text, expected", [
        ('  "{t}/my clips/take 1.mp4"\n', "my clips/take 1.mp4"),
        ("'{t}/my clips/take 1.mp4'", "my clips/take 1.mp4"),
        ("\"'{t}/my clips/take 1.mp4'\"", "my clips/take 1.mp4"),
        ("'\"{t}/my clips/take 1.mp4\"'", None),  # double quotes are stripped first
        ("{t}//my clips/./x/../take 1.mp4", "my clips/take 1.mp4"),
        ("{t}/my cl\r\nips/take 1.mp4", "my clips/take 1.mp4"),
        ("{t}/link.mp4", "my clips/take 1.mp4"),
        ("local.mp4", "input/local.mp4"),
        ("sub/below.mp4", "output/sub/below.mp4"),
        ("elsewhere/flat.mp4", "output/flat.mp4"),
        ("{t}/missing/flat.mp4", "output/flat.mp4"),
        ("{t}/missing.mp4", None),
        ("", None),
        (None, None),
    ])
    def test_cleaning_and_lookup(self, files, text, expected):
        given = None if text is None else text.format(t=files)
        found = node()._resolve_path(given)
        assert found == (None if expected is None else files / expected)
        if found is not None:
            assert found.is_absolute() and isinstance(found, Path)


class TestCopies:
    def test_pasted_path_is_copied_with_the_source_extension(self, core, tmp_path, capsys):
        source = tmp_path / "clip.MOV"
        source.write_bytes(b"movie")
        os.utime(source, (1_000_000, 1_000_000))
        (core.base_dir / "video").mkdir()
        (core.base_dir / "video" / "shot_001.MOV").write_bytes(b"earlier")
        result = node().save(video_path=f'  "{source}"\n')
        copy = core.base_dir / "video" / "shot_001.MOV"
        assert copy.read_bytes() == b"movie" and copy.stat().st_mtime == 1_000_000
        assert result == {"ui": {"images": []}}
        assert printed(capsys) == [f"{TAG}VIDEO copied: shot_001.MOV", f"{TAG}Done: video_path"]

    def test_each_input_goes_to_its_folder_under_its_own_stem(self, core, tmp_path, capsys):
        plain = tmp_path / "model"
        plain.write_bytes(b"mesh bytes")
        node().save(audio_path=str(plain), model_3d_path=str(plain), video_path=str(plain))
        assert (core.base_dir / "video" / "shot_001").read_bytes() == b"mesh bytes"
        assert (core.base_dir / "sound" / "shot_002").exists()
        assert (core.base_dir / "3d" / "shot_003").exists()
        assert printed(capsys) == [f"{TAG}VIDEO copied: shot_001", f"{TAG}SOUND copied: shot_002",
                                   f"{TAG}3D copied: shot_003",
                                   f"{TAG}Done: video_path, audio_path, model_3d_path"]

    def test_missing_file_is_reported_and_skipped(self, core, tmp_path, capsys):
        source = tmp_path / "speech.wav"
        source.write_bytes(b"RIFF")
        node().save(video_path=" nowhere.mp4\n", audio_path=str(source))
        assert printed(capsys) == [f"{TAG} File not found:  nowhere.mp4", "",
                                   f"{TAG}SOUND copied: shot_001.wav", f"{TAG}Done: audio_path"]
        assert not (core.base_dir / "video").exists() and core.stems == 1

    @pytest.mark.parametrize("blank", ["", "   ", "\n\t", None])
    def test_blank_path_inputs_are_skipped_silently(self, core, capsys, blank):
        assert node().save(video_path=blank, audio_path=blank, model_3d_path=blank) == {
            "ui": {"images": []}}
        assert printed(capsys) == [] and core.calls == ["_VeskBase.__init__", "_get_base_dir"]

    def test_a_folder_fails_the_copy(self, tmp_path):
        (tmp_path / "folder.mp4").mkdir()
        with pytest.raises(IsADirectoryError):
            node().save(video_path=str(tmp_path / "folder.mp4"))


class TestOverride:
    def test_files_land_below_the_override_and_the_next_run_resets_it(
            self, core, ffmpeg, tmp_path, capsys):
        target = tmp_path / "delivery"
        target.mkdir()
        source = tmp_path / "clip.mp4"
        source.write_bytes(b"clip")
        n = node()
        n.save(images=gradient(1, 4, 4), images_as_video=gradient(2, 4, 4), video_path=str(source),
               audio={"waveform": torch.zeros(1, 1, 8), "sample_rate": 8000},
               audio_path="missing.wav", mask=torch.ones(4, 4), mesh=Mesh(),
               override_path=f"  {target}  ")
        assert sorted(p.name for p in target.iterdir()) == ["3d", "images", "sound", "video"]
        assert sorted(p.name for p in (target / "images").iterdir()) == [
            "shot_001.png", "shot_005_mask.png"]
        assert [p.name for p in (target / "video").iterdir()] == ["shot_003.mp4"]
        assert ffmpeg.call["argv"][-1] == str(target / "video" / "shot_002.mp4")
        assert (target / "sound" / "shot_004.wav").exists() and (target / "3d" / "shot_006.obj").exists()
        assert not any(isinstance(c, tuple) for c in core.calls)  # the base folders were never asked
        assert "_get_base_dir" in core.calls and n._force_target == target
        assert printed(capsys)[0] == f"{TAG}Override path: {target}"

        n.save(images=gradient(1, 4, 4))
        assert n._force_target is None
        assert (core.base_dir / "images" / "shot_007.png").exists()

    @pytest.mark.parametrize("kind", ["file", "quoted", "missing"])
    def test_fallback_to_the_active_project(self, core, tmp_path, capsys, kind):
        (tmp_path / "a file").write_text("x")
        (tmp_path / "folder").mkdir()
        text = {"file": str(tmp_path / "a file"), "quoted": f'"{tmp_path / "folder"}"',
                "missing": str(tmp_path / "gone")}[kind]
        node().save(images=gradient(1, 2, 2), override_path=text)
        assert printed(capsys)[0] == (
            f"{TAG} override_path does not exist, falling back to active project: {text}")
        assert (core.base_dir / "images" / "shot_001.png").exists()


class TestRun:
    def test_nothing_connected(self, core, capsys):
        assert node().save() == {"ui": {"images": []}}
        assert printed(capsys) == [] and core.calls == ["_VeskBase.__init__", "_get_base_dir"]

    @pytest.mark.parametrize("by", ["keyword", "position"])
    def test_every_input_in_order_then_done(self, core, ffmpeg, tmp_path, capsys, by):
        source = tmp_path / "file.bin"
        source.write_bytes(b"x")
        inputs = dict(
            images=gradient(2, 3, 3), images_as_video=gradient(2, 4, 4), fps=30,
            video_path=str(source), audio={"waveform": torch.zeros(2, 4), "sample_rate": 8000},
            audio_path=str(source), mask=torch.zeros(3, 3), model_3d=Mesh(), mesh=Mesh(),
            model_3d_path=str(source), override_path="")
        # the documented order of the parameters is the order of the inputs
        result = node().save(**inputs) if by == "keyword" else node().save(*inputs.values())
        lines = printed(capsys)
        assert [line.split(": ")[0] for line in lines] == [
            f"{TAG}IMAGE saved", f"{TAG}IMAGE saved", f"{TAG}VIDEO saved (lossless, 30fps)",
            f"{TAG}VIDEO copied", f"{TAG}AUDIO saved", f"{TAG}SOUND copied", f"{TAG}MASK saved",
            f"{TAG}MESH saved", f"{TAG}MESH saved", f"{TAG}3D copied", f"{TAG}Done"]
        assert lines[-1] == (f"{TAG}Done: images, video_from_frames, video_path, audio, "
                             "audio_path, mask, model_3d, mesh, model_3d_path")
        assert list(result) == ["ui"] and len(result["ui"]["images"]) == 2
        assert core.calls[:2] == ["_VeskBase.__init__", "_get_base_dir"]

    def test_skipped_mesh_is_not_listed(self, core, capsys):
        node().save(model_3d=object(), mesh=Mesh())
        assert printed(capsys)[-1] == f"{TAG}Done: mesh"

    @pytest.mark.parametrize("failure, message", [
        ("exits with an error", "ffmpeg encoding failed:\nencoder exploded"),
        ("cannot be found", "ffmpeg not found — cannot encode video: no ffmpeg here"),
    ])
    def test_failing_middle_step_keeps_earlier_files_and_stops(self, core, ffmpeg, capsys,
                                                               failure, message):
        # Without ffmpeg the frame input ends the run: the later inputs are not filed.
        if failure == "cannot be found":
            core.ffmpeg_error = FileNotFoundError("no ffmpeg here")
        else:
            ffmpeg.set(code=1, stderr="encoder exploded\n")
        with pytest.raises(RuntimeError, match=re.escape(TAG + message)):
            node().save(images=gradient(2, 3, 3), images_as_video=gradient(2, 3, 3),
                        audio={"waveform": torch.zeros(1, 4), "sample_rate": 8000})
        assert sorted(p.name for p in (core.base_dir / "images").iterdir()) == [
            "shot_001_0.png", "shot_001_1.png"]
        assert not (core.base_dir / "sound").exists()
        assert not any(line.startswith(f"{TAG}Done") for line in printed(capsys))
