"""Times the image nodes' local work against the same steps in plain Python (numpy, Pillow).

    /usr/bin/python3 bench/bench_image.py        (after a build into build/)

Result fetch: a Crystal upscaler run whose job answers with a 2048×2048 PNG served on
loopback: download, decoding to RGB, the preview PNG at compress level 1 and the float32
tensor (the node's other steps are a few Python calls on both sides). Two pictures: a
photo-like one (smooth gradients with sensor-like noise) and a flat graphic.

Four results fetched: a Seedream 4.5 run (text to image, four images) whose job answers with
four photo-like 2048×2048 PNGs served on loopback: the same steps for the four side by side,
and the batch stacked.

Reference staging: a Crystal upscaler run given a 2048×2048 IMAGE tensor, whose job answers with
a tiny picture: the pixel rule, the temporary PNG at compress level 0 and the upload (a
stand-in that only looks at the file, stat).

Each time is the best of several runs taken in turns, in three rounds; the peak is the most
resident memory the step added above what the process held before it (Linux VmHWM after
clear_refs). Files go to /dev/shm where it exists. The ratio is module time / plain Python time.

Floors (timing.py; a build with -DVESK_BENCH=ON), run in the same rounds: for a result, the
download (requests.get of the same URL), a libspng decode, zlib at level 1 over the preview's
rows as the PNG writer filters them, the preview's write and the float pass on the worker
threads; for four results, the same for the four side by side on four Python threads (the float
pass on a quarter of the worker threads each); for the staging, the pixel rule on all cores,
libspng at level 0 without filters, the write and the stat (the node's job around it, answered
with a tiny picture, is not in the floor). "vs floor" is module time / floor time, the median of
the three rounds' ratios (and the three).
"""

import io
import os
import random
import shutil
import string
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import numpy as np
import requests
import torch
from PIL import Image

from timing import (assemble, floor_module, in_rounds, parts_text, peak_in_child, peak_mb,
                    peak_request, vs_floor_text, work_folder)

RUNS = 5  # per round




def serve(files):
    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802
            body = files[self.path]
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}"


def photo_like(size, seed=0):
    ys, xs = np.mgrid[0:size, 0:size].astype(np.float32)
    rgb = np.stack([128 + 100 * np.sin(xs / 97) * np.cos(ys / 131),
                    128 + 90 * np.sin((xs + ys) / 211),
                    128 + 80 * np.cos(xs / 53 - ys / 71)], -1)
    rgb += np.random.default_rng(seed).normal(0, 6, rgb.shape)
    return np.clip(rgb, 0, 255).astype(np.uint8)


def flat_graphic(size):
    from PIL import ImageDraw

    im = Image.new("RGB", (size, size), (240, 240, 235))
    draw = ImageDraw.Draw(im)
    for i in range(0, size, 64):
        draw.rectangle([i, i // 2, i + 300, i // 2 + 200], fill=(i % 255, 100, 200 - i % 200))
    for y in range(0, size, 24):
        draw.text((10, y), "Lorem ipsum dolor sit amet " * 6, fill=(0, 0, 0))
    return np.asarray(im)


def png_bytes(pixels):
    out = io.BytesIO()
    Image.fromarray(pixels).save(out, "PNG")
    return out.getvalue()


# The Crystal upscaler's run in plain Python, with numpy and Pillow.

def py_upscale(node, scale_factor, creativity, image=None, image_url=None):
    import folder_paths
    from comfy.utils import ProgressBar
    from _core import _ensure_fal_client, _get_vesk_fal_key

    fal_client = _ensure_fal_client()
    os.environ["FAL_KEY"] = _get_vesk_fal_key()
    pbar = ProgressBar(4)
    if image_url:
        input_url = image_url
        print("[Vesk Crystal Upscaler] Using pre-uploaded URL")
    else:
        arr = np.clip(255.0 * image[0].cpu().numpy(), 0, 255).astype(np.uint8)
        with tempfile.NamedTemporaryFile(suffix=".png", delete=False) as tmp:
            path = tmp.name
            Image.fromarray(arr).save(path, compress_level=0)
        try:
            input_url = fal_client.upload_file(path)
            print(f"[Vesk Crystal Upscaler] Uploaded via fal storage → {input_url}")
        finally:
            os.unlink(path)
    pbar.update_absolute(1)

    def on_update(update):
        if hasattr(update, "logs") and update.logs:
            pbar.update_absolute(2)

    result = fal_client.subscribe(
        "clarityai/crystal-upscaler",
        arguments={"image_url": input_url, "scale_factor": scale_factor,
                   "creativity": creativity},
        on_queue_update=on_update, with_logs=True)
    pbar.update_absolute(3)
    img_url = result.get("image", {}).get("url")
    r = requests.get(img_url, timeout=300)
    r.raise_for_status()
    pic = Image.open(io.BytesIO(r.content)).convert("RGB")
    out_w, out_h = pic.size
    actual_mp = out_w * out_h / 1_000_000
    actual_cost = round(actual_mp * 0.016, 4)
    print(f"[Vesk Crystal Upscaler] Output: {out_w}×{out_h} ({actual_mp:.2f} MP) → "
          f"${actual_cost:.4f}")
    temp_dir = folder_paths.get_temp_directory()
    prefix = "vesk_" + "".join(random.choice(string.ascii_lowercase) for _ in range(5))
    full, filename, counter, subfolder, _ = folder_paths.get_save_image_path(
        prefix, temp_dir, out_w, out_h)
    preview = f"{filename}_{counter:05}_.png"
    pic.save(os.path.join(full, preview), compress_level=1)
    pbar.update_absolute(4)
    node._write_ledger(model="Crystal Upscaler - Fal", provider="Fal", cost=actual_cost,
                       media_type="Upscaler")
    tensor = torch.from_numpy(np.array(pic).astype(np.float32) / 255.0).unsqueeze(0)
    return {"ui": {"images": [{"filename": preview, "subfolder": subfolder, "type": "temp"}]},
            "result": (tensor,)}










# The Seedream 4.5 text-to-image run in plain Python, with requests, Pillow and torch.

def py_seedream(node, prompt, image_size, num_images):
    import folder_paths
    from comfy.utils import ProgressBar
    from _core import _ensure_fal_client, _get_vesk_fal_key

    fal_client = _ensure_fal_client()
    os.environ["FAL_KEY"] = _get_vesk_fal_key()
    pbar = ProgressBar(4)
    pbar.update_absolute(1)
    print(f"[Vesk Seedream 4.5] Mode: text2img | size: {image_size} | batch: {num_images}")

    def on_update(update):
        if hasattr(update, "logs") and update.logs:
            pbar.update_absolute(2)

    result = fal_client.subscribe(
        "fal-ai/bytedance/seedream/v4.5/text-to-image",
        arguments={"prompt": prompt, "image_size": {"width": 2048, "height": 2048},
                   "num_images": num_images, "enable_safety_checker": False},
        on_queue_update=on_update, with_logs=True)
    pbar.update_absolute(3)
    temp_dir = folder_paths.get_temp_directory()
    tensors = []
    for item in result.get("images", []):
        if not item.get("url"):
            continue
        r = requests.get(item["url"], timeout=60)
        r.raise_for_status()
        pic = Image.open(io.BytesIO(r.content)).convert("RGB")
        prefix = "vesk_" + "".join(random.choice(string.ascii_lowercase) for _ in range(5))
        full, filename, counter, subfolder, _ = folder_paths.get_save_image_path(
            prefix, temp_dir, pic.width, pic.height)
        pic.save(os.path.join(full, f"{filename}_{counter:05}_.png"), compress_level=1)
        tensors.append(torch.from_numpy(np.array(pic).astype(np.float32) / 255.0))
    pbar.update_absolute(4)
    node._write_ledger(model="Seedream 4.5 - Fal", provider="Fal",
                       cost=round(0.04 * len(tensors), 4), media_type="Image")
    return {"result": (torch.stack(tensors),)}


class StatUpload:
    """The fal client's upload as a stand-in that only looks at the file."""

    def __init__(self, client):
        self.client = client

    def __call__(self, path):
        os.stat(path)
        return f"https://fal.test/uploads/{len(self.client.uploads)}.png"


def fetch_floor(url, picture, preview, threads):
    """The floor of one result: its download, then the native steps (bench/floor.cpp)."""
    content = requests.get(url, timeout=300).content
    return picture.run(content, preview, threads)


def setup(work):
    """The benchmark's rows: (label, native step, plain Python step, reset, floor step)."""
    tempfile.tempdir = str(work / "systmp")
    assemble(work)
    import _core
    import folder_paths
    from image import crystal_image_upscale, seedream_image

    floor = floor_module()
    files = {f"/{p.stem}.png": p.read_bytes() for p in sorted((work / "pictures").iterdir())}
    server, base = serve(files)
    floor_temp = work / "floor-temp"

    def reset_for(result):
        def reset():
            for folder in (work / "temp", floor_temp):
                shutil.rmtree(folder, ignore_errors=True)
                folder.mkdir()
            folder_paths.temp_directory = str(work / "temp")
            state = _core.reset()
            state.client.result = result
            state.client.upload_file = StatUpload(state.client)
        return reset

    def one_floor(path):
        picture = floor.Result(files[path])

        def step():
            return fetch_floor(base + path, picture, str(floor_temp / "preview.png"),
                               floor.worker_count())
        return step

    def four_floor(paths):
        pictures = [floor.Result(files[path]) for path in paths]

        def step():
            threads = max(1, floor.worker_count() // len(paths))
            with ThreadPoolExecutor(len(paths)) as pool:
                parts = list(pool.map(
                    lambda n: fetch_floor(base + paths[n], pictures[n],
                                          str(floor_temp / f"preview{n}.png"), threads),
                    range(len(paths))))
            return {name: sum(p[name] for p in parts) for name in parts[0]}
        return step

    native_node = crystal_image_upscale.VeskCrystalUpscalerNode()
    python_node = _core._VeskBase()
    seedream = seedream_image.VeskSeedream45Node()
    reference = torch.rand(1, 2048, 2048, 3, generator=torch.Generator().manual_seed(0))
    url = "https://cdn.test/in.png"
    rows = []
    for label, path in [("result fetch, 2048×2048 PNG, photo-like", "/photo.png"),
                        ("result fetch, 2048×2048 PNG, flat graphic", "/flat.png")]:
        rows.append((f"{label} ({len(files[path]) / 1e6:.1f} MB)",
                     lambda: native_node.upscale(2.0, 0.0, image_url=url),
                     lambda: py_upscale(python_node, 2.0, 0.0, image_url=url),
                     reset_for({"image": {"url": base + path}}), one_floor(path)))
    four = [f"/photo{n}.png" for n in range(4)]
    rows.append(("four results fetched, 4 × 2048×2048 PNG, photo-like",
                 lambda: seedream.generate("p", "1:1", 4, "png", 0),
                 lambda: py_seedream(python_node, "p", "1:1", 4),
                 reset_for({"images": [{"url": base + path} for path in four]}),
                 four_floor(four)))
    stage = floor.Stage(2048, 2048, 3)
    reference_values = reference[0].numpy()

    def stage_floor():
        path = str(work / "systmp" / "floor.png")
        parts = stage.run(reference_values, path)
        os.stat(path)
        os.remove(path)
        return parts

    rows.append(("reference staging, 2048×2048 IMAGE (result 8×8)",
                 lambda: native_node.upscale(2.0, 0.0, image=reference),
                 lambda: py_upscale(python_node, 2.0, 0.0, image=reference),
                 reset_for({"image": {"url": base + "/tiny.png"}}), stage_floor))
    return rows




def main():
    request = peak_request()
    if request:
        work, row, side = request
        _, native, python, reset, _ = setup(work)[row]
        print(peak_mb(native if side == "native" else python, reset))
        return
    work = work_folder()
    try:
        (work / "systmp").mkdir()
        (work / "pictures").mkdir()
        (work / "pictures" / "photo.png").write_bytes(png_bytes(photo_like(2048)))
        (work / "pictures" / "flat.png").write_bytes(png_bytes(flat_graphic(2048)))
        for n in range(4):
            (work / "pictures" / f"photo{n}.png").write_bytes(png_bytes(photo_like(2048, n + 1)))
        (work / "pictures" / "tiny.png").write_bytes(png_bytes(np.zeros((8, 8, 3), np.uint8)))
        rows = setup(work)
        print(f"cores: {os.cpu_count()}")
        print(f"{'step':<56}{'module':>9}{'python':>9}{'ratio':>7}{'peak MB':>17}{'floor':>9}"
              "  vs floor (rounds)", flush=True)
        for n, (name, native, python, reset, floor) in enumerate(rows):
            got = in_rounds({"module": native, "python": python, "floor": floor}, reset, RUNS)
            nt, pt = min(got["module"]), min(got["python"])
            nm, pm = peak_in_child(__file__, work, n, "native"), peak_in_child(__file__, work, n, "python")
            print(f"{name:<56}{nt:>8.3f}s{pt:>8.3f}s{nt / pt:>7.2f}{nm:>8.0f} /{pm:>6.0f}"
                  f"{min(got['floor']):>8.3f}s  {vs_floor_text(got['module'], got['floor'])}",
                  flush=True)
            reset()
            print(f"  floor parts: {parts_text(floor())}", flush=True)
        print("(ratio: module time / plain Python time; peak MB: module / plain Python; "
              "vs floor: module time / floor time; floor parts of four results: summed)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
