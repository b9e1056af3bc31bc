"""Pictures that the fake image services answer with, and what the nodes must make of them,
for the tests of the four fal image nodes."""

import io
import socket
import struct
import zlib

import numpy as np
import torch
from PIL import Image


def picture(fmt="PNG", size=(6, 4), mode="RGB", seed=0):
    """The bytes of a noisy picture of `mode` ("RGB", "RGBA", "L", "LA" or "P"); pictures of
    more than 0.1 megapixel are a quick gradient instead."""
    rng = np.random.default_rng(seed)
    if size[0] * size[1] > 100_000:
        ramp = np.linspace(0, 255, size[0], dtype=np.uint8)
        rgba = np.broadcast_to(ramp[None, :, None], (size[1], size[0], 4)).copy()
    else:
        rgba = rng.integers(0, 256, (size[1], size[0], 4), dtype=np.uint8)
    image = Image.fromarray(rgba, "RGBA")
    if mode == "P":
        image = image.convert("RGB").quantize(16)
    elif mode != "RGBA":
        image = image.convert(mode)
    out = io.BytesIO()
    image.save(out, fmt)
    return out.getvalue()


def rgb_values(data):
    """What an output tensor must hold for these bytes: Pillow's RGB / 255.0 in float32."""
    return np.asarray(Image.open(io.BytesIO(data)).convert("RGB")).astype(np.float32) / 255.0


def bomb():
    """A PNG header declaring more pixels than Pillow's decompression-bomb limit allows."""
    side = int((2 * Image.MAX_IMAGE_PIXELS) ** 0.5) + 100

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(
            ">I", zlib.crc32(kind + body))

    header = struct.pack(">IIBBBBB", side, side, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(b"\x00" * 64)) + chunk(b"IEND", b""))


def idat_stream(data):
    """The zlib stream of a PNG file: its IDAT chunks joined."""
    pos, stream = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if kind == b"IDAT":
            stream += data[pos + 8:pos + 8 + length]
        pos += 12 + length
    return stream


def level_1(raw):
    """`raw` deflated by zlib at level 1 with its default strategy."""
    deflate = zlib.compressobj(1, zlib.DEFLATED, 15, 8, zlib.Z_DEFAULT_STRATEGY)
    return deflate.compress(raw) + deflate.flush()


def closed_url():
    """A loopback URL on which nothing listens: the GET is refused."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}/result.png"


def image(batch=1, h=4, w=6, channels=3, seed=0):
    g = torch.Generator().manual_seed(seed)
    return torch.rand(batch, h, w, channels, generator=g)


def uploaded(upload):
    """The pixels of a staged reference as the service received them."""
    with Image.open(io.BytesIO(upload.data)) as im:
        return im.mode, np.asarray(im)


def pixel_rule(tensor):
    """The first image of a batch under the numpy pixel rule."""
    return np.clip(tensor[0].cpu().numpy() * 255.0, 0, 255).astype(np.uint8)
