"""The toolkit's PNG writer, through the modules that write PNG files: the modes Pillow's
fromarray would give, the two compress levels, the pixel rule on large strided pictures, and
what a batch leaves behind when one of its files fails."""

import errno
import io
import os
import pickle
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

import numpy as np
import pytest
from pathlib import Path
import torch
from PIL import Image

from childenv import python_child_env
from conftest import BUILT_PACK, HOST, load, printed
from image_results import level_1

ltx = load("ltx_video_modes")
drop = load("project_drop")
LTX_TAG = "[Vesk LTX 2.3] "
DROP_TAG = "[Send to Vesk] "


def numpy_pixels(values):
    return np.clip(values.cpu().numpy() * 255.0, 0, 255).astype(np.uint8)


def pillow_pixels(array):
    """The pixels of Pillow's own PNG of `array`, decoded."""
    out = io.BytesIO()
    Image.fromarray(array).save(out, format="PNG", compress_level=0)
    with Image.open(out) as im:
        return im.mode, np.asarray(im)


def decoded(data):
    with Image.open(io.BytesIO(data) if isinstance(data, bytes) else data) as im:
        return im.mode, np.asarray(im)


def chunks(data):
    """The (type, body) chunks of a PNG file."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, out = 8, []
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert crc == zlib.crc32(kind + body)
        out.append((kind, body))
        pos += 12 + length
    return out


def scanlines(data):
    """The IHDR fields, the zlib stream and the filter byte of every row of a PNG file."""
    parts = chunks(data)
    assert parts[0][0] == b"IHDR" and parts[-1] == (b"IEND", b"")
    width, height, depth, color, *_ = struct.unpack(">IIBBBBB", parts[0][1])
    stream = b"".join(body for kind, body in parts if kind == b"IDAT")
    raw = zlib.decompress(stream)
    channels = {0: 1, 4: 2, 2: 3, 6: 4}[color]
    row = 1 + width * channels
    assert depth == 8 and len(raw) == row * height
    return stream, [raw[y * row] for y in range(height)]


# A write as user "nobody", in a child process: root passes every permission check. The child
# imports the built modules themselves (the test's pack and temporary folders sit below folders
# only root may enter) and prints the pickled exception of the write, or of None.
UNPRIVILEGED_WRITE = """
import pathlib, pickle, sys
sys.path[:0] = [{pack!r}, {host!r}]
import numpy as np
import folder_paths
folder_paths.temp_directory = {temp!r}
from bridge import project_drop
node = project_drop.VeskSendToVeskNode()
node._get_target_dir = lambda base_dir, media: pathlib.Path({folder!r})
node._build_stem = lambda: "shot_001"
value = np.zeros({shape!r}, np.float32)
try:
    getattr(node, {writer!r})(value, "unused")
    result = None
except Exception as e:
    result = e
sys.stdout.buffer.write(pickle.dumps(result))
"""


def write_as_nobody(writer, shape, folder, temp):
    script = UNPRIVILEGED_WRITE.format(pack=str(BUILT_PACK), host=str(HOST), temp=str(temp),
                                       folder=str(folder), shape=shape, writer=writer)
    def as_nobody(code):
        return subprocess.run([sys.executable, "-c", code], capture_output=True,
                              env=python_child_env(), user=65534, group=65534, extra_groups=[],
                              cwd="/")

    probe = as_nobody(script.split("node =")[0])  # the imports alone
    if probe.returncode != 0:
        pytest.skip("the built modules cannot be read by an unprivileged user here: " +
                    probe.stderr.decode(errors="replace").strip().splitlines()[-1])
    run = as_nobody(script)
    assert run.returncode == 0, run.stderr.decode(errors="replace")
    return pickle.loads(run.stdout)


class TestModes:
    @pytest.mark.parametrize("channels, mode", [(2, "LA"), (3, "RGB"), (4, "RGBA")])
    def test_image_channels_as_fromarray_names_them(self, fal, core, tmp_path, channels, mode):
        batch = torch.rand(2, 9, 13, channels) * 1.4 - 0.2
        ltx.VeskLTX23Node()._tensor_to_url(fal, batch)
        got_mode, got = decoded(fal.uploads[0].data)
        want_mode, want = pillow_pixels(numpy_pixels(batch[0]))
        assert got_mode == want_mode == mode and got.shape[:2] == (9, 13)
        assert np.array_equal(got, want)
        # the batch writer: project files and previews alike
        previews = drop.VeskSendToVeskNode()._save_images(batch, core.base_dir)
        for i, preview in enumerate(previews):
            for path in (core.base_dir / "images" / f"shot_001_{i}.png",
                         tmp_path / "temp" / preview["filename"]):
                got_mode, got = decoded(path)
                want_mode, want = pillow_pixels(numpy_pixels(batch[i]))
                assert got_mode == want_mode and np.array_equal(got, want)

    def test_mask_is_greyscale(self, core):
        mask = torch.rand(3, 17, 11)
        drop.VeskSendToVeskNode()._save_mask(mask, core.base_dir)
        with Image.open(core.base_dir / "images" / "shot_001_mask.png") as im:
            assert im.mode == "L"
            assert np.array_equal(np.asarray(im), numpy_pixels(mask[0]))

    @pytest.mark.parametrize("channels", [1, 5])
    def test_channels_pillow_has_no_mode_for(self, fal, systmp, channels):
        with pytest.raises(TypeError) as err:
            ltx.VeskLTX23Node()._tensor_to_url(fal, torch.rand(1, 4, 6, channels))
        assert str(err.value).startswith(f"{LTX_TAG}cannot write an image of shape (4, 6, "
                                         f"{channels}) as PNG")
        assert fal.uploads == [] and list(systmp.iterdir()) == []

    @pytest.mark.parametrize("shape", [(1, 0, 5, 3), (1, 5, 0, 3)])
    def test_empty_picture_is_a_value_error(self, fal, systmp, shape):
        with pytest.raises(ValueError, match=r"^\[Vesk LTX 2\.3\] cannot write PNG: a PNG needs"):
            ltx.VeskLTX23Node()._tensor_to_url(fal, torch.rand(*shape))
        assert fal.uploads == [] and list(systmp.iterdir()) == []


class UnconvertibleBatch:
    """An IMAGE batch whose first item numpy cannot turn into an array."""
    ndim, shape = 4, (1, 4, 6, 3)

    def __init__(self, item):
        self.item = item

    def __getitem__(self, index):
        return self.item


class NoArray:
    def __array__(self, *args, **kwargs):
        raise RuntimeError("no array")


class TestUnconvertibleFirstImage:
    @pytest.mark.parametrize("item", [NoArray(), [[[0.0, 1.0, 0.5]], [[0.0]]]],
                             ids=["__array__-raises", "ragged"])
    def test_staging_refuses_it_with_the_tag(self, fal, systmp, item):
        with pytest.raises(TypeError, match=r"^\[Vesk LTX 2\.3\] cannot read the value"):
            ltx.VeskLTX23Node()._tensor_to_url(fal, UnconvertibleBatch(item))
        assert fal.uploads == [] and list(systmp.iterdir()) == []


class TestLevels:
    def test_level_0_is_stored_and_unfiltered(self, fal):
        ltx.VeskLTX23Node()._tensor_to_url(fal, torch.rand(1, 40, 30, 3))
        stream, filters = scanlines(fal.uploads[0].data)
        assert filters == [0] * 40
        # zlib header of level 0, then a stored (uncompressed) block
        assert stream[0] == 0x78 and stream[1] >> 6 == 0 and (stream[2] >> 1) & 3 == 0

    def test_level_1_chooses_a_filter_per_row(self, core, tmp_path):
        # Rows that repeat the one above favour "up"; a horizontal ramp favours "sub".
        picture = torch.zeros(1, 24, 64, 3)
        picture[0, :12] = torch.linspace(0, 1, 64)[None, :, None]
        picture[0, 12:] = torch.rand(1, 64, 3)
        picture[0, 18] = torch.linspace(1, 0, 64)[:, None] * torch.tensor([0.2, 0.5, 1.0])
        preview = drop.VeskSendToVeskNode()._save_images(picture, core.base_dir)[0]
        data = (tmp_path / "temp" / preview["filename"]).read_bytes()
        stream, filters = scanlines(data)
        # zlib's level 1 with its default strategy, as Pillow's compress_level 1 deflates
        assert stream == level_1(zlib.decompress(stream))
        assert set(filters) >= {1, 2} and set(filters) <= {0, 1, 2, 3, 4}
        with Image.open(io.BytesIO(data)) as im:
            assert im.mode == "RGB" and np.array_equal(np.asarray(im), numpy_pixels(picture[0]))


class TestLargePictures:
    @pytest.mark.parametrize("view", [
        lambda t: t,
        lambda t: t.transpose(1, 2),
        lambda t: t[:, ::2, 1:, [2, 0, 1]],
    ])
    def test_pixel_rule_split_over_threads(self, fal, view):
        torch.manual_seed(3)
        picture = view(torch.rand(1, 700, 900, 3) * 1.5 - 0.25)
        ltx.VeskLTX23Node()._tensor_to_url(fal, picture)
        with Image.open(io.BytesIO(fal.uploads[0].data)) as im:
            assert np.array_equal(np.asarray(im), numpy_pixels(picture[0]))

    @pytest.mark.parametrize("view", [
        lambda t: t.transpose(1, 2),
        lambda t: t[:, 1::2, 5:, [2, 0, 1]],
        lambda t: t.numpy().astype(">f4"),
        lambda t: t.numpy().astype(">f8")[:, :, ::3],
    ], ids=["transposed", "sliced", "big-endian", "big-endian-strided"])
    def test_strided_input_gives_the_file_of_its_contiguous_copy(self, core, tmp_path, view):
        torch.manual_seed(5)
        picture = view(torch.rand(3, 40, 60, 3) * 1.2 - 0.1)
        copy = np.ascontiguousarray(np.asarray(picture), dtype=np.float32)
        files = []
        for i, batch in enumerate([picture, copy]):
            node = drop.VeskSendToVeskNode()
            node._build_stem = lambda i=i: f"take{i}"
            previews = node._save_images(batch, core.base_dir)
            files.append([(core.base_dir / "images" / f"take{i}_{k}.png").read_bytes()
                          for k in range(3)] +
                         [(tmp_path / "temp" / p["filename"]).read_bytes() for p in previews])
        assert files[0] == files[1]
        assert decoded(files[0][0])[1].tolist() == numpy_pixels(torch.from_numpy(copy[0])).tolist()

    def test_existing_larger_file_is_replaced_whole(self, core):
        folder = core.base_dir / "images"
        folder.mkdir(parents=True)
        (folder / "shot_001.png").write_bytes(b"x" * 1_000_000)
        picture = torch.rand(1, 8, 8, 3)
        drop.VeskSendToVeskNode()._save_images(picture, core.base_dir)
        with Image.open(folder / "shot_001.png") as im:
            assert np.array_equal(np.asarray(im), numpy_pixels(picture[0]))
        assert (folder / "shot_001.png").stat().st_size < 1000


class TestBatch:
    def test_a_failing_file_leaves_what_one_at_a_time_would(self, core, tmp_path, capsys):
        folder = core.base_dir / "images"
        folder.mkdir(parents=True)
        (folder / "shot_001_3.png").mkdir()  # the project file of image 3 cannot be written
        batch = torch.rand(9, 32, 48, 3)
        with pytest.raises(IsADirectoryError) as err:
            drop.VeskSendToVeskNode()._save_images(batch, core.base_dir)
        assert err.value.filename == str(folder / "shot_001_3.png")
        assert sorted(p.name for p in folder.iterdir()) == [
            "shot_001_0.png", "shot_001_1.png", "shot_001_2.png", "shot_001_3.png"]
        previews = sorted(p.name for p in (tmp_path / "temp").iterdir())
        assert len(previews) == 3
        assert printed(capsys) == [f"{DROP_TAG}IMAGE saved: {folder / f'shot_001_{i}.png'}"
                                   for i in range(3)]
        for i in range(3):
            with Image.open(folder / f"shot_001_{i}.png") as im:
                assert np.array_equal(np.asarray(im), numpy_pixels(batch[i]))

    def test_a_failing_preview_keeps_its_project_file(self, core, tmp_path, monkeypatch):
        real = drop.folder_paths.get_save_image_path

        def host(prefix, folder, width, height):
            full, name, counter, sub, p = real(prefix, folder, width, height)
            (tmp_path / "temp" / f"{name}_{counter + 1:05}_.png").mkdir()
            return full, name, counter, sub, p

        monkeypatch.setattr(drop.folder_paths, "get_save_image_path", host)
        with pytest.raises(IsADirectoryError):
            drop.VeskSendToVeskNode()._save_images(torch.rand(4, 8, 8, 3), core.base_dir)
        assert sorted(p.name for p in (core.base_dir / "images").iterdir()) == [
            "shot_001_0.png", "shot_001_1.png"]

    def test_missing_folder_is_the_os_error(self, core, tmp_path):
        node = drop.VeskSendToVeskNode()
        node._get_target_dir = lambda base_dir, media: tmp_path / "gone" / media
        with pytest.raises(FileNotFoundError) as err:
            node._save_images(torch.rand(2, 8, 8, 3), core.base_dir)
        assert err.value.errno == errno.ENOENT
        assert err.value.filename == str(tmp_path / "gone" / "images" / "shot_001_0.png")
        assert not (tmp_path / "gone").exists()

    @pytest.mark.parametrize("writer, shape", [("_save_images", (2, 8, 8, 3)),
                                               ("_save_mask", (8, 8))])
    def test_read_only_folder_is_a_permission_error(self, core, monkeypatch, writer, shape):
        # Folders an unprivileged user can reach, the target one read-only.
        root = Path(tempfile.mkdtemp(prefix="vesk-read-only-", dir="/var/tmp"))
        try:
            root.chmod(0o755)
            (root / "temp").mkdir(mode=0o777)
            (root / "temp").chmod(0o777)
            folder = root / "images"
            folder.mkdir(mode=0o555)
            if os.getuid() == 0:
                error = write_as_nobody(writer, shape, folder, root / "temp")
            else:
                monkeypatch.setattr(drop.folder_paths, "temp_directory", str(root / "temp"))
                node = drop.VeskSendToVeskNode()
                node._get_target_dir = lambda base_dir, media: folder
                with pytest.raises(PermissionError) as caught:
                    getattr(node, writer)(np.zeros(shape, np.float32), core.base_dir)
                error = caught.value
            assert type(error) is PermissionError and error.errno == errno.EACCES
            assert os.path.dirname(error.filename) == str(folder)
            assert list(folder.iterdir()) == []
        finally:
            shutil.rmtree(root)

    def test_many_frames_in_order(self, core, monkeypatch):
        # The frames of a long sequence are encoded ahead and written in order.
        names, decoded = [], []
        real_run = drop.subprocess.run

        def run(command, **kwargs):
            folder = os.path.dirname(command[5])
            names.extend(sorted(os.listdir(folder)))
            decoded.extend(np.asarray(Image.open(os.path.join(folder, n))) for n in names)
            return real_run(["true"], **kwargs)

        monkeypatch.setattr(drop.subprocess, "run", run)
        frames = torch.rand(40, 16, 24, 3)
        drop.VeskSendToVeskNode()._save_video_from_frames(frames, 24, core.base_dir)
        assert names == [f"frame_{i:08d}.png" for i in range(40)]
        for i in range(40):
            assert np.array_equal(decoded[i], numpy_pixels(frames[i]))
