"""Answers of the fake Google model service and the pictures they carry, for the Google
node tests (built with the fake library's own types, so the `genai` fixture must be active),
and the console and error texts those tests look at."""

import io
import sys

import numpy as np
from PIL import Image


def picture(fmt="PNG", size=(6, 4), mode="RGB", seed=0):
    """The bytes of a small noisy picture in the given format."""
    rng = np.random.default_rng(seed)
    channels = {"RGB": 3, "RGBA": 4, "L": 1}[mode]
    pixels = rng.integers(0, 256, (size[1], size[0], channels), dtype=np.uint8)
    image = Image.fromarray(pixels[..., 0] if channels == 1 else pixels, mode)
    out = io.BytesIO()
    image.save(out, fmt)
    return out.getvalue()


def rgb_values(data):
    """What a node's tensor must hold for these picture bytes: RGB / 255.0 in float32."""
    return np.asarray(Image.open(io.BytesIO(data)).convert("RGB")).astype(np.float32) / 255.0


def _types():
    from google.genai import types

    return types


def part(data=None, text=None):
    t = _types()
    if data is not None:
        return t.Part(inline_data=t.Blob(data=data, mime_type="image/png"))
    return t.Part(text=text)


def candidate(*parts, finish="STOP"):
    t = _types()
    return t.Candidate(content=t.Content(parts=list(parts), role="model"),
                       finish_reason=t.FinishReason(finish) if finish else None)


def chunk(*candidates):
    return _types().GenerateContentResponse(candidates=list(candidates))


def image_chunk(data, finish="STOP"):
    """One chunk whose first candidate carries `data` inline."""
    return chunk(candidate(part(data), finish=finish))


def text_answer(text):
    return chunk(candidate(part(text=text)))


def images_answer(*datas):
    t = _types()
    return t.GenerateImagesResponse(generated_images=[
        t.GeneratedImage(image=t.Image(image_bytes=d, mime_type="image/png")) for d in datas])


def error_texts(error):
    """The texts of an error and of every error chained to it."""
    texts, seen = [], set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        texts.append(str(error))
        error = error.__cause__ or error.__context__
    return texts


def refused_key_error(key):
    """What a service answers to a refused key when it quotes the key back."""
    from google.genai import errors

    return errors.ClientError(400, f"API_KEY_INVALID: API key '{key}' not valid")


def strict_console(monkeypatch):
    """A console that refuses what UTF-8 cannot encode, as a terminal does (pytest's capture
    replaces such characters instead). Called in the test itself: the capture sets its own
    stdout again when the test starts."""
    monkeypatch.setattr(sys, "stdout", io.TextIOWrapper(io.BytesIO(), encoding="utf-8"))
