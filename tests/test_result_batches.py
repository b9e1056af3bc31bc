"""Several result pictures of one job, fetched side by side: the downloads overlap, and yet the
previews are named, written and returned in the answer's order, and a failure at one picture
leaves exactly what fetching them one after the other would leave."""

import io
import itertools
import os
import random
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import numpy as np
import PIL
import pytest
import requests
from PIL import Image

from conftest import load

banana = load("fal_banana_image")
seedream = load("seedream_image")

NODES = {
    "banana": lambda n: banana.VeskNanaBanana2().generate(
        prompt="a fox", resolution="1K", aspect_ratio="auto", num_images=n, output_format="png"),
    "seedream": lambda n: seedream.VeskSeedream45Node().generate(
        prompt="a fox", image_size="auto_2K", num_images=n, format="png"),
}


@pytest.fixture(params=sorted(NODES))
def node(request):
    return NODES[request.param]


def png(value, size=(6, 4)):
    out = io.BytesIO()
    Image.new("RGB", size, (value, 255 - value, value // 2)).save(out, "PNG")
    return out.getvalue()


@pytest.fixture
def letters(monkeypatch):
    """random.choice draws a, b, c ... in turn, so that each preview's name shows its place."""
    alphabet = itertools.cycle("abcdefghijklmnopqrstuvwxyz")
    drawn = []

    def choice(_):
        drawn.append(next(alphabet))
        return drawn[-1]

    monkeypatch.setattr(random, "choice", choice)
    return drawn


def previews(tmp_path):
    return sorted(p.name for p in (tmp_path / "temp").iterdir())


def first_pixel(path):
    with Image.open(path) as im:
        return im.getpixel((0, 0))


class TestOrder:
    def test_names_files_and_tensors_follow_the_answer(self, fal, http, node, tmp_path, letters):
        values = [10, 60, 110, 160]
        fal.result = {"images": [{"url": http.serve(f"/r{i}.png", png(v))}
                                 for i, v in enumerate(values)]}
        (batch,) = node(4)["result"]
        assert [round(float(batch[i, 0, 0, 0]) * 255) for i in range(4)] == values
        names = ["vesk_abcde_00001_.png", "vesk_fghij_00001_.png", "vesk_klmno_00001_.png",
                 "vesk_pqrst_00001_.png"]
        assert previews(tmp_path) == names
        assert [first_pixel(tmp_path / "temp" / n)[0] for n in names] == values

    def test_items_without_a_url_are_skipped_in_place(self, fal, http, node, tmp_path):
        fal.result = {"images": [{"url": http.serve("/a.png", png(20))}, {"url": ""}, {},
                                 {"url": http.serve("/b.png", png(200))}]}
        (batch,) = node(4)["result"]
        assert batch.shape[0] == 2
        assert [round(float(batch[i, 0, 0, 0]) * 255) for i in range(2)] == [20, 200]


class TestFailureAtOnePicture:
    @pytest.mark.parametrize("bad, error", [
        ((404, b"gone"), requests.HTTPError),
        ((200, b"not a picture"), PIL.UnidentifiedImageError),
    ], ids=["download", "decode"])
    def test_the_pictures_before_it_are_previewed_and_nothing_after(
            self, fal, http, node, tmp_path, letters, core, bad, error):
        status, body = bad
        urls = [http.serve("/0.png", png(1)), http.serve("/1.png", png(2)),
                http.serve("/2.png", body, status), http.serve("/3.png", png(4))]
        fal.result = {"images": [{"url": u} for u in urls]}
        with pytest.raises(error):
            node(4)
        assert previews(tmp_path) == ["vesk_abcde_00001_.png", "vesk_fghij_00001_.png"]
        assert len(letters) == 10  # no name was drawn for the failed picture or a later one
        assert core.ledger == []

    def test_an_item_whose_url_fails_to_read_ends_the_list_there(self, fal, http, node,
                                                                 tmp_path, letters):
        class Broken(dict):
            def get(self, key, default=None):
                raise KeyError("no url here")

        fal.result = {"images": [{"url": http.serve("/0.png", png(1))}, Broken(),
                                 {"url": http.serve("/2.png", png(3))}]}
        with pytest.raises(KeyError, match="no url here"):
            node(3)
        assert previews(tmp_path) == ["vesk_abcde_00001_.png"]


class _Gate(BaseHTTPRequestHandler):
    """Answers no request before `parties` requests are waiting at once."""

    def do_GET(self):  # noqa: N802
        try:
            self.server.barrier.wait()
            status, body = 200, self.server.bodies[self.path]
        except threading.BrokenBarrierError:
            status, body = 503, b"the downloads did not overlap"
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def gate():
    parties = min(4, len(os.sched_getaffinity(0)))
    if parties < 2:
        pytest.skip("one core: the pictures are fetched one after the other")
    server = ThreadingHTTPServer(("127.0.0.1", 0), _Gate)
    server.daemon_threads = False
    server.barrier = threading.Barrier(parties, timeout=10)
    server.bodies = {f"/{i}.png": png(40 * i) for i in range(parties)}
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server, [f"http://127.0.0.1:{server.server_address[1]}/{i}.png" for i in range(parties)]
    server.shutdown()
    server.server_close()


def test_the_downloads_overlap(fal, node, gate):
    server, urls = gate
    fal.result = {"images": [{"url": u} for u in urls]}
    (batch,) = node(len(urls))["result"]
    assert batch.shape[0] == len(urls)
    np.testing.assert_array_equal([round(float(batch[i, 0, 0, 0]) * 255) for i in range(len(urls))],
                                  [40 * i for i in range(len(urls))])


class TestImagenAnswer:
    """The Imagen 4 node decodes the pictures of its one answer side by side, named in order."""

    @pytest.fixture
    def imagen(self, genai):
        node = load("imagen_generate")
        return genai, lambda n: node.VeskImagen4Node().generate(
            prompt="a fox", model="imagen-4.0-generate-001", aspect_ratio="1:1",
            resolution="1K", num_images=n, format="png")

    def test_in_the_answer_s_order(self, imagen, tmp_path, letters):
        from google_answers import images_answer

        genai, run = imagen
        genai.images = images_answer(png(30), png(90), png(150))
        result = run(3)
        (batch,) = result["result"]
        assert [round(float(batch[i, 0, 0, 0]) * 255) for i in range(3)] == [30, 90, 150]
        names = ["vesk_abcde_00001_.png", "vesk_fghij_00001_.png", "vesk_klmno_00001_.png"]
        assert [p["filename"] for p in result["ui"]["images"]] == names
        assert previews(tmp_path) == names

    @pytest.mark.parametrize("bad", [b"not a picture", None])
    def test_a_picture_that_fails_leaves_the_ones_before_it(self, imagen, tmp_path, letters,
                                                            core, bad):
        from google_answers import images_answer

        genai, run = imagen
        genai.images = images_answer(png(30), bad, png(150))
        with pytest.raises(PIL.UnidentifiedImageError):
            run(3)
        assert previews(tmp_path) == ["vesk_abcde_00001_.png"]
        assert core.ledger == []
