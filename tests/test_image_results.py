"""What the four fal image nodes share: the job step of their run, the result image fetch
(download, decoding to RGB, the preview PNG, the float32 tensor), its failures, and the IMAGE
inputs a reference slot refuses."""

import io
import os
import random
import re
import zlib

import numpy as np
import pytest
import requests
import torch
from PIL import Image

import _core
from conftest import load
from fresh_error import is_raised
from image_results import bomb, closed_url, idat_stream, image, level_1, picture, rgb_values

flux = load("flux_pro_image")
banana = load("fal_banana_image")
seedream = load("seedream_image")
crystal = load("crystal_image_upscale")


class Node:
    """One node as these tests drive it. `wraps`: a failed job is its "API error";
    `bar_at_job`: the bar's history when the job is submitted."""

    def __init__(self, name, tag, run, slots, answer=lambda url: {"images": [{"url": url}]},
                 wraps=False, bar_at_job=(1,)):
        self.name, self.tag, self._run, self.slots, self.answer = name, tag, run, slots, answer
        self.wraps, self.bar_at_job = wraps, list(bar_at_job)

    def __repr__(self):
        return self.name

    def run(self, **inputs):
        return self._run(**inputs)


NODES = [
    Node("flux", "[Vesk Flux 2 Pro] ",
         lambda **kw: flux.VeskFlux2ProNode().generate(
             prompt="a fox", aspect_ratio="1:1", resolution="1K", format="png", **kw),
         ["reference_image"]),
    Node("banana", "[Vesk Nano Banana 2] ",
         lambda **kw: banana.VeskNanaBanana2().generate(
             prompt="a fox", resolution="1K", aspect_ratio="auto", num_images=1,
             output_format="png", **kw),
         ["image_1", "image_2", "image_3", "image_4"], bar_at_job=()),
    Node("seedream", "[Vesk Seedream 4.5] ",
         lambda **kw: seedream.VeskSeedream45Node().generate(
             prompt="a fox", image_size="auto_2K", num_images=1, format="png", **kw),
         ["image_1", "image_2", "image_3", "image_4"]),
    Node("crystal", "[Vesk Crystal Upscaler] ",
         lambda **kw: crystal.VeskCrystalUpscalerNode().upscale(
             scale_factor=2.0, creativity=0.0, **({"image_url": "https://cdn.test/in.png"}
                                                   if "image" not in kw else {}), **kw),
         ["image"], answer=lambda url: {"image": {"url": url}}, wraps=True),
]


@pytest.fixture(params=NODES, ids=repr)
def node(request):
    return request.param


def answer_with(fal, http, node, body, status=200, path="/result"):
    url = http.serve(path, body, status)
    fal.result = node.answer(url)
    return url


def previews(tmp_path):
    return sorted(p.name for p in (tmp_path / "temp").iterdir())


class TestJob:
    @pytest.mark.parametrize("error", [
        RuntimeError("queue full"), TimeoutError("queue timed out"), ValueError("bad prompt"),
        KeyboardInterrupt(), SystemExit(),
    ], ids=repr)
    def test_job_error(self, fal, node, bars, core, error):
        """A failed job ends the run with the client's own error, or with the node's "API
        error" where it wraps one (an interrupt or exit always passes)."""
        fal.error = error
        wrapped = node.wraps and isinstance(error, Exception)
        with pytest.raises(RuntimeError if wrapped else type(error)) as err:
            node.run()
        if wrapped:
            assert str(err.value) == f"{node.tag}API error: {error}"
            assert is_raised(err.value.__cause__, error)
        else:
            assert is_raised(err.value, error)
        assert bars[0].history == node.bar_at_job and core.ledger == []


class TestDecoding:
    @pytest.mark.parametrize("fmt, mode", [
        ("PNG", "RGB"), ("PNG", "RGBA"), ("PNG", "L"), ("PNG", "LA"), ("PNG", "P"),
        ("JPEG", "RGB"), ("JPEG", "L"), ("WEBP", "RGB"), ("WEBP", "RGBA"),
    ])
    def test_any_picture_becomes_three_channels(self, fal, http, node, fmt, mode):
        data = picture(fmt, size=(9, 5), mode=mode)
        answer_with(fal, http, node, data)
        (batch,) = node.run()["result"]
        assert batch.dtype == torch.float32 and tuple(batch.shape) == (1, 5, 9, 3)
        np.testing.assert_array_equal(batch[0].numpy(), rgb_values(data))
        assert float(batch.min()) >= 0.0 and float(batch.max()) <= 1.0

    def test_width_and_height_are_not_swapped(self, fal, http, node):
        answer_with(fal, http, node, picture(size=(1000, 800)))
        (batch,) = node.run()["result"]
        assert tuple(batch.shape) == (1, 800, 1000, 3)

    def test_the_tensor_owns_its_memory(self, fal, http, node):
        answer_with(fal, http, node, picture())
        (batch,) = node.run()["result"]
        batch += 1  # writable, and not shared with anything the node keeps
        assert float(batch.min()) >= 1.0

    def test_download_uses_requests_with_the_time_out(self, fal, http, node, get_spy):
        url = answer_with(fal, http, node, picture())
        node.run()
        timeout = 300 if node.name == "crystal" else 60
        assert get_spy == [((url,), {"timeout": timeout})]


class TestPreview:
    def test_named_by_the_host_counter_and_written_at_level_1(
            self, fal, http, node, tmp_path, monkeypatch):
        monkeypatch.setattr(random, "choice", lambda letters: "k")
        for n in range(1, 7):
            (tmp_path / "temp" / f"vesk_kkkkk_{n:05}_.png").write_bytes(b"older")
        tile = np.random.default_rng(1).integers(0, 256, (6, 8, 4), dtype=np.uint8)
        out = io.BytesIO()  # noise repeated every 8 pixels: deflate finds the repeats
        Image.fromarray(np.tile(tile, (5, 5, 1)), "RGBA").save(out, "PNG")
        data = out.getvalue()
        answer_with(fal, http, node, data)
        node.run()
        written = tmp_path / "temp" / "vesk_kkkkk_00007_.png"
        stream = idat_stream(written.read_bytes())
        assert stream == level_1(zlib.decompress(stream))  # as Pillow's compress_level 1
        with Image.open(written) as im:
            assert im.mode == "RGB"
            rgb = np.asarray(Image.open(io.BytesIO(data)).convert("RGB"))
            np.testing.assert_array_equal(np.asarray(im), rgb)

    def test_host_gets_prefix_folder_width_and_height(self, fal, http, node, tmp_path,
                                                      monkeypatch):
        import folder_paths

        real = folder_paths.get_save_image_path
        asked = []

        def host(prefix, folder, width, height):
            asked.append((prefix, folder, width, height))
            full, name, counter, _, p = real(prefix, folder, width, height)
            (tmp_path / "temp" / "sub").mkdir()
            return str(tmp_path / "temp" / "sub"), name, counter, "sub", p

        monkeypatch.setattr(folder_paths, "get_save_image_path", host)
        answer_with(fal, http, node, picture(size=(12, 7)))
        result = node.run()
        ((prefix, folder, width, height),) = asked
        assert re.fullmatch(r"vesk_[a-z]{5}", prefix)
        assert (folder, width, height) == (str(tmp_path / "temp"), 12, 7)
        (name,) = os.listdir(tmp_path / "temp" / "sub")
        assert name == f"{prefix}_00001_.png"
        if node.name == "crystal":
            assert result["ui"] == {"images": [{"filename": name, "subfolder": "sub",
                                                "type": "temp"}]}
        else:
            assert list(result) == ["result"]


class TestBadResults:
    @pytest.mark.parametrize("body, error", [
        (b"<html>not a picture</html>", Image.UnidentifiedImageError),
        (picture(size=(64, 64))[:300], OSError),
        (bomb(), Image.DecompressionBombError),
    ], ids=["not-a-picture", "truncated-png", "decompression-bomb"])
    def test_undecodable_body(self, fal, http, node, core, tmp_path, systmp, body, error):
        answer_with(fal, http, node, body)
        with pytest.raises(error):
            node.run()
        assert previews(tmp_path) == [] and core.ledger == []
        assert list(systmp.iterdir()) == []

    @pytest.mark.parametrize("status", [404, 500])
    def test_http_error_status(self, fal, http, node, core, tmp_path, status):
        answer_with(fal, http, node, b"gone", status=status)
        with pytest.raises(requests.HTTPError):
            node.run()
        assert previews(tmp_path) == [] and core.ledger == []

    def test_cut_short_download(self, fal, http, node, core, tmp_path):
        # Pillow would decode this picture without its last 20 bytes.
        data = picture(size=(64, 64))
        fal.result = node.answer(http.serve("/cut.png", data[:-20], length=len(data)))
        with pytest.raises(requests.exceptions.ChunkedEncodingError):
            node.run()
        assert previews(tmp_path) == [] and core.ledger == []

    def test_connection_refused(self, fal, node, core, tmp_path):
        fal.result = node.answer(closed_url())
        with pytest.raises(requests.ConnectionError):
            node.run()
        assert previews(tmp_path) == [] and core.ledger == []

    def test_unwritable_preview_folder_is_the_os_error(self, fal, http, node, core, tmp_path,
                                                       monkeypatch):
        import folder_paths

        monkeypatch.setattr(folder_paths, "get_save_image_path",
                            lambda p, f, w, h: (str(tmp_path / "nowhere"), p, 1, "", p))
        answer_with(fal, http, node, picture())
        with pytest.raises(FileNotFoundError):
            node.run()
        assert core.ledger == []


class Raising:
    error = RuntimeError

    def __getattr__(self, name):
        raise self.error(name)


class Interrupting(Raising):
    error = KeyboardInterrupt


class HugeNdim:
    shape, ndim = (1, 4, 6, 3), 2**70


class TestBadImageInputs:
    @pytest.mark.parametrize("value, error, message", [
        (torch.rand(4, 6, 3), ValueError, "expected an IMAGE tensor"),
        (torch.rand(1, 1, 4, 6, 3), ValueError, "expected an IMAGE tensor"),
        (torch.rand(0, 4, 6, 3), ValueError, "the IMAGE batch is empty"),
        ("not a tensor", TypeError, "expected an IMAGE tensor"),
        (Raising(), TypeError, "expected an IMAGE tensor"),
        (HugeNdim(), ValueError, "expected an IMAGE tensor"),
        (torch.rand(1, 4, 6, 1), TypeError, "cannot write an image of shape (4, 6, 1)"),
        (torch.rand(1, 4, 6, 5), TypeError, "cannot write an image of shape (4, 6, 5)"),
        (torch.rand(1, 0, 6, 3), ValueError, "cannot write PNG: a PNG needs at least one row"),
    ], ids=["3-d", "5-d", "empty", "not-a-tensor", "attributes-raise", "huge-ndim", "1-channel",
            "5-channels", "no-rows"])
    # an attribute that fails to read is no attribute, and nothing is reported as unraisable
    @pytest.mark.filterwarnings("error::pytest.PytestUnraisableExceptionWarning")
    def test_refused_in_every_slot(self, fal, http, node, core, systmp, value, error, message):
        answer_with(fal, http, node, picture())
        for slot in node.slots:
            with pytest.raises(error) as err:
                node.run(**{slot: value})
            assert str(err.value).startswith(node.tag + message)
        assert fal.uploads == [] and fal.jobs == [] and core.ledger == []
        assert list(systmp.iterdir()) == []

    def test_an_interrupt_while_probing_passes(self, fal, http, node):
        answer_with(fal, http, node, picture())
        with pytest.raises(KeyboardInterrupt):
            node.run(**{node.slots[0]: Interrupting()})
        assert fal.jobs == []

    @pytest.mark.parametrize("value", [
        torch.rand(1, 4, 6, 3, dtype=torch.float64) * 1.4 - 0.2,
        torch.randint(-1, 3, (1, 4, 6, 3)),
        torch.rand(1, 4, 6, 3) > 0.5,
        torch.rand(3, 6, 5, 2).permute(3, 1, 2, 0),
        np.random.default_rng(0).random((1, 4, 6, 3), np.float32)[:, ::-1, ::-2],
        np.random.default_rng(0).random((1, 4, 6, 3)).astype(">f4"),
    ], ids=["float64", "int64", "bool", "permuted", "negative-strides", "big-endian"])
    def test_staged_as_the_numpy_rule_gives(self, fal, http, value):
        answer_with(fal, http, NODES[-1], picture())
        NODES[-1].run(image=value)
        (upload,) = fal.uploads
        expected = np.clip(np.asarray(value)[0] * 255.0, 0, 255).astype(np.uint8)
        with Image.open(io.BytesIO(upload.data)) as im:
            np.testing.assert_array_equal(np.asarray(im), expected)

    def test_upload_error_removes_the_staged_file(self, fal, http, node, systmp):
        answer_with(fal, http, node, picture())
        fal.upload_error = ConnectionError("storage down")
        with pytest.raises(ConnectionError) as err:
            node.run(**{node.slots[-1]: image()})
        assert is_raised(err.value, fal.upload_error)
        assert fal.jobs == [] and list(systmp.iterdir()) == []

    def test_staged_png_is_uncompressed_first_image(self, fal, http, node, systmp):
        answer_with(fal, http, node, picture())
        batch = image(batch=3, h=5, w=7)
        node.run(**{node.slots[0]: batch})
        (upload,) = fal.uploads
        assert os.path.dirname(upload.path) == str(systmp) and upload.path.endswith(".png")
        assert not os.path.exists(upload.path) and list(systmp.iterdir()) == []
        with Image.open(io.BytesIO(upload.data)) as im:
            assert im.mode == "RGB"
            np.testing.assert_array_equal(
                np.asarray(im), np.clip(batch[0].numpy() * 255.0, 0, 255).astype(np.uint8))
        stream = upload.data[upload.data.index(b"IDAT") + 4:]
        assert stream[1] >> 6 == 0 and (stream[2] >> 1) & 3 == 0  # a stored deflate block
        raw = zlib.decompressobj().decompress(stream)
        assert raw[0] == 0  # no row filter
        assert upload.fal_key == _core.state.fal_key
