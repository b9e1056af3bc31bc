"""Prints figures for the local work of the Google image nodes, answered at once by the
recording fake of google-genai, beside the same steps written in plain Python:

- Nano Banana Pro: four IMAGE references of 1×1024×1024×3 staged as uncompressed PNG bytes,
  then two answers of a 1024×1024 PNG decoded, each with its preview (PNG level 1) and its
  tensor, and the batch stacked;
- Imagen 4: one answer of four 1024×1024 JPEGs decoded with previews and tensors.

Each figure is the best of several runs taken in turns, with the temporary folders in /dev/shm
where it exists. Run after a build: /usr/bin/python3 bench/bench_google.py
(VESK_PACK_DIR picks another build)
"""

import contextlib
import io
import os
import random
import shutil
import string
import sys
import tempfile
import time

from timing import pack

pack.install()
sys.path.insert(0, str(pack.FAKES))
import _core  # noqa: E402
import folder_paths  # noqa: E402
import numpy as np  # noqa: E402
import torch  # noqa: E402
from google import genai  # noqa: E402
from google.genai import types  # noqa: E402
from PIL import Image  # noqa: E402

RUNS = 5


def picture_bytes(fmt, seed, size=1024):
    rng = np.random.default_rng(seed)
    # A smooth picture with a little noise, closer to a generated image than pure noise.
    ys, xs = np.mgrid[0:size, 0:size].astype(np.float32) / size
    rgb = np.stack([xs, ys, (xs + ys) / 2], -1) * 200 + rng.normal(0, 8, (size, size, 3))
    out = io.BytesIO()
    Image.fromarray(np.clip(rgb, 0, 255).astype(np.uint8)).save(out, fmt)
    return out.getvalue()


def stream_answer(data):
    blob = types.Part(inline_data=types.Blob(data=data, mime_type="image/png"))
    content = types.Content(parts=[blob], role="model")
    return [types.GenerateContentResponse(candidates=[
        types.Candidate(content=content, finish_reason=types.FinishReason.STOP)])]


def python_decode(data, temp_dir):
    """The decode, preview and tensor steps as the plain-Python node writes them."""
    img = Image.open(io.BytesIO(data)).convert("RGB")
    prefix = "vesk_" + "".join(random.choice(string.ascii_lowercase) for _ in range(5))
    full, name, counter, subfolder, _ = folder_paths.get_save_image_path(
        prefix, temp_dir, img.width, img.height)
    filename = f"{name}_{counter:05}_.png"
    img.save(os.path.join(full, filename), compress_level=1)
    preview = {"filename": filename, "subfolder": subfolder, "type": "temp"}
    return preview, torch.from_numpy(np.array(img).astype(np.float32) / 255.0)


def python_nano_banana(refs, answers, temp_dir):
    parts = [types.Part.from_text(text="p")]
    for ref in refs:
        arr = np.clip(ref[0].cpu().numpy() * 255.0, 0, 255).astype(np.uint8)
        tmp = tempfile.NamedTemporaryFile(suffix=".png", delete=False)
        try:
            Image.fromarray(arr).save(tmp.name, compress_level=0)
            tmp.close()
            with open(tmp.name, "rb") as f:
                parts.append(types.Part.from_bytes(data=f.read(), mime_type="image/png"))
        finally:
            os.unlink(tmp.name)
    decoded = [python_decode(data, temp_dir) for data in answers]
    return torch.stack([t for _, t in decoded])


def python_imagen(answers, temp_dir):
    decoded = [python_decode(data, temp_dir) for data in answers]
    return torch.stack([t for _, t in decoded])


def clear(folder):
    for entry in os.listdir(folder):
        os.unlink(os.path.join(folder, entry))


def best_of_turns(steps, folder):
    """{label: best seconds} over RUNS rounds, the steps taken in turns."""
    times = {label: [] for label in steps}
    for _ in range(RUNS):
        for label, step in steps.items():
            clear(folder)
            start = time.perf_counter()
            with contextlib.redirect_stdout(io.StringIO()):
                step()
            times[label].append(time.perf_counter() - start)
    return {label: min(values) for label, values in times.items()}


def main():
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    home = tempfile.mkdtemp(prefix="vesk-bench-", dir=base)
    try:
        temp_dir = os.path.join(home, "temp")
        os.mkdir(temp_dir)
        folder_paths.temp_directory = temp_dir
        tempfile.tempdir = home
        _core.state.keys["GOOGLE_CLOUD_API_KEY"] = "bench-key"
        nb = pack.load("gemini_image_pro")
        im = pack.load("imagen_generate")
        service = genai.service

        gen = torch.Generator().manual_seed(0)
        refs = [torch.rand(1, 1024, 1024, 3, generator=gen) for _ in range(4)]
        pngs = [picture_bytes("PNG", seed) for seed in range(2)]
        jpegs = [picture_bytes("JPEG", seed) for seed in range(4)]

        def nano():
            service.reset()
            service.streams = [stream_answer(data) for data in pngs]
            nb.VeskNanaBananaPro().generate(
                prompt="p", aspect_ratio="1:1", resolution="1K", num_images=2, format="png",
                image_1=refs[0], image_2=refs[1], image_3=refs[2], image_4=refs[3])

        def imagen():
            service.reset()
            service.images = types.GenerateImagesResponse(generated_images=[
                types.GeneratedImage(image=types.Image(image_bytes=d)) for d in jpegs])
            im.VeskImagen4Node().generate(prompt="p", model="imagen-4.0-generate-001",
                                          aspect_ratio="1:1", resolution="1K", num_images=4,
                                          format="jpg")

        figures = best_of_turns({
            "nano native": nano,
            "nano python": lambda: python_nano_banana(refs, pngs, temp_dir),
            "imagen native": imagen,
            "imagen python": lambda: python_imagen(jpegs, temp_dir),
        }, temp_dir)
        print(f"Google image nodes, local work only (best of {RUNS}, files in {home})")
        for node, what in (("nano", "Nano Banana Pro: 4 refs staged + 2 PNG answers decoded"),
                           ("imagen", "Imagen 4: 4 JPEG answers decoded")):
            ours, ref = figures[f"{node} native"], figures[f"{node} python"]
            print(f"  {what:55s} native {ours * 1e3:7.1f} ms   plain Python {ref * 1e3:7.1f} ms"
                  f"   ratio {ours / ref:4.2f}")
        print("  (ratio: module time / plain Python time)")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
