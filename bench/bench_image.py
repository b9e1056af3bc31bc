"""Times the image nodes' local work against the same steps in plain Python (numpy, Pillow).

    /usr/bin/python3 bench/bench_image.py        (after a build into build/)

Result fetch: a Crystal upscaler run whose job answers with a 2048×2048 PNG served on
loopback: download, decoding to RGB, the preview PNG at compress level 1 and the float32
tensor (the node's other steps are a few Python calls on both sides). Two pictures: a
photo-like one (smooth gradients with sensor-like noise) and a flat graphic.

Reference staging: a Crystal upscaler run given a 2048×2048 IMAGE tensor, whose job answers with
a tiny picture: the pixel rule, the temporary PNG at compress level 0 and the upload (the fake
client reads the file back).

Each time is the best of several runs taken in turns; the peak is the most resident memory the
step added above what the process held before it (Linux VmHWM after clear_refs). Files go to
/dev/shm where it exists. The ratio is module time / plain Python time.
"""

import io
import os
import random
import shutil
import string
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import numpy as np
import requests
import torch
from PIL import Image

from timing import assemble, compare, peak_in_child, peak_mb, peak_request, work_folder

RUNS = 7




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


def photo_like(size):
    ys, xs = np.mgrid[0:size, 0:size].astype(np.float32)
    rgb = np.stack([128 + 100 * np.sin(xs / 97) * np.cos(ys / 131),
                    128 + 90 * np.sin((xs + ys) / 211),
                    128 + 80 * np.cos(xs / 53 - ys / 71)], -1)
    rgb += np.random.default_rng(0).normal(0, 6, rgb.shape)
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










def setup(work):
    """The benchmark's rows: (label, native step, plain Python step, reset)."""
    tempfile.tempdir = str(work / "systmp")
    assemble(work)
    import _core
    import folder_paths
    from image import crystal_image_upscale

    files = {f"/{p.stem}.png": p.read_bytes() for p in sorted((work / "pictures").iterdir())}
    server, base = serve(files)

    def reset_for(path):
        def reset():
            shutil.rmtree(work / "temp", ignore_errors=True)
            (work / "temp").mkdir()
            folder_paths.temp_directory = str(work / "temp")
            state = _core.reset()
            state.client.result = {"image": {"url": base + path}}
        return reset

    native_node = crystal_image_upscale.VeskCrystalUpscalerNode()
    python_node = _core._VeskBase()
    reference = torch.rand(1, 2048, 2048, 3, generator=torch.Generator().manual_seed(0))
    url = "https://cdn.test/in.png"
    rows = []
    for label, path in [("result fetch, 2048×2048 PNG, photo-like", "/photo.png"),
                        ("result fetch, 2048×2048 PNG, flat graphic", "/flat.png")]:
        rows.append((f"{label} ({len(files[path]) / 1e6:.1f} MB)",
                     lambda: native_node.upscale(2.0, 0.0, image_url=url),
                     lambda: py_upscale(python_node, 2.0, 0.0, image_url=url), reset_for(path)))
    rows.append(("reference staging, 2048×2048 IMAGE (result 8×8)",
                 lambda: native_node.upscale(2.0, 0.0, image=reference),
                 lambda: py_upscale(python_node, 2.0, 0.0, image=reference),
                 reset_for("/tiny.png")))
    return rows




def main():
    request = peak_request()
    if request:
        work, row, side = request
        _, native, python, reset = setup(work)[row]
        print(peak_mb(native if side == "native" else python, reset))
        return
    work = work_folder()
    try:
        (work / "systmp").mkdir()
        (work / "pictures").mkdir()
        (work / "pictures" / "photo.png").write_bytes(png_bytes(photo_like(2048)))
        (work / "pictures" / "flat.png").write_bytes(png_bytes(flat_graphic(2048)))
        (work / "pictures" / "tiny.png").write_bytes(png_bytes(np.zeros((8, 8, 3), np.uint8)))
        rows = setup(work)
        print(f"cores: {os.cpu_count()}")
        print(f"{'step':<56}{'module':>9}{'python':>9}{'ratio':>7}{'peak MB':>17}", flush=True)
        for n, (name, native, python, reset) in enumerate(rows):
            nt, pt = compare(native, python, reset, RUNS)
            nm, pm = peak_in_child(__file__, work, n, "native"), peak_in_child(__file__, work, n, "python")
            print(f"{name:<56}{nt:>8.3f}s{pt:>8.3f}s{nt / pt:>7.2f}{nm:>8.0f} /{pm:>6.0f}",
                  flush=True)
        print("(ratio: module time / plain Python time; peak MB: module / plain Python)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
