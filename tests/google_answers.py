"""Answers of the fake Google model service and the pictures they carry, for the Google
node tests (built with the fake library's own types, so the `genai` fixture must be active),
and the console and error texts those tests look at."""

import io
import sys
import traceback

import numpy as np
import pytest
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


def shown(error):
    """The whole text the host shows for an error: its traceback, with the chained errors and
    every note."""
    return "".join(traceback.format_exception(error))


def refused_key_error(key):
    """What a service answers to a refused key when it quotes the key back."""
    from google.genai import errors

    return errors.ClientError(400, f"API_KEY_INVALID: API key '{key}' not valid")


def strict_console(monkeypatch):
    """A console that refuses what UTF-8 cannot encode, as a terminal does (pytest's capture
    replaces such characters instead). Called in the test itself: the capture sets its own
    stdout again when the test starts."""
    monkeypatch.setattr(sys, "stdout", io.TextIOWrapper(io.BytesIO(), encoding="utf-8"))


def _api_error(kind, code, message):
    from google.genai import errors

    return getattr(errors, kind)(code, message)


def _noted(error, note):
    error.add_note(note)
    return error


def _caused(error, cause):
    error.__cause__ = cause
    return error


def key_leaks(key):
    """Errors of the service that quote `key` somewhere the host would show it, each with str()
    of the error once the key is taken out: in the message, in a note, in the chained cause, and
    in an interrupt or exit, which a node lets pass (redacted)."""
    return [
        pytest.param(lambda: refused_key_error(key),
                     "400 API_KEY_INVALID: API key '[redacted]' not valid", id="message"),
        pytest.param(lambda: _noted(_api_error("ClientError", 400, "INVALID_ARGUMENT"),
                                    f"request sent with api_key={key}"),
                     "400 INVALID_ARGUMENT", id="note"),
        pytest.param(lambda: _caused(_api_error("ServerError", 503, "UNAVAILABLE"),
                                     ConnectionError(f"POST /v1/models?key={key}: refused")),
                     "503 UNAVAILABLE", id="cause"),
        pytest.param(lambda: KeyboardInterrupt(f"stopped while sending key={key}"),
                     "stopped while sending key=[redacted]", id="interrupt"),
        pytest.param(lambda: _noted(KeyboardInterrupt(), f"request sent with api_key={key}"), "",
                     id="interrupt-note"),
        # an argument that is not a text cannot be cleaned in place: a clean interrupt stands in
        pytest.param(lambda: KeyboardInterrupt({"api_key": key}), "{'api_key': '[redacted]'}",
                     id="interrupt-mapping"),
        pytest.param(lambda: SystemExit(f"exit while sending key={key}"),
                     "exit while sending key=[redacted]", id="exit"),
    ]
