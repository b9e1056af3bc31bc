"""Times the project bridge's local media work against the same steps in plain Python.

    /usr/bin/python3 bench/bench_bridge.py        (after a build into build/)

_save_images: a batch of 16 images of 1024×1024 (project PNGs at level 0 and canvas
previews at level 1). _save_video_from_frames: 120 frames of 512×512 written as PNG
frames; ffmpeg is /bin/true on both sides, so its own encoding time is left out. Each
figure is the best of several runs taken in turns, in three rounds, with the files in /dev/shm
where it exists. The ratio is module time / plain Python time; the peak is the most resident
memory the step added above what the process held before it (Linux VmHWM after clear_refs),
each side measured in a fresh process.

_save_images also runs beside its floor (timing.py), in the same rounds: per picture, on a pool
of the cores, the pixel rule, libspng at level 0 without filters and the write, zlib at level 1
over the rows as the writer filters them and the write. "vs floor" is module time / floor time,
the median of the three rounds' ratios (and the three). Run after a build with -DVESK_BENCH=ON.
"""

import os
import random
import shutil
import string
import subprocess
import tempfile
import time

import numpy as np
import torch
from PIL import Image

from timing import (assemble, floor_module, in_rounds, parts_text, peak_in_child, peak_mb,
                    peak_request, vs_floor_text, work_folder)

RUNS = 5  # per round




# The same steps in plain Python, with numpy and Pillow.

def py_pixels(tensor):
    return np.clip(255.0 * tensor.cpu().numpy(), 0, 255).astype(np.uint8)


def py_save_images(node, images, base_dir):
    import folder_paths

    target = node._get_target_dir(base_dir, "images")
    stem = node._build_stem()
    prefix = "vesk_" + "".join(random.choice(string.ascii_lowercase) for _ in range(5))
    full, filename, counter, subfolder, _ = folder_paths.get_save_image_path(
        prefix, folder_paths.get_temp_directory(), images[0].shape[1], images[0].shape[0])
    previews = []
    for idx, image in enumerate(images):
        img = Image.fromarray(py_pixels(image))
        suffix = f"_{idx}" if len(images) > 1 else ""
        path = target / f"{stem}{suffix}.png"
        img.save(path, compress_level=0)
        print(f"[Send to Vesk] IMAGE saved: {path}")
        preview = f"{filename}_{counter + idx:05}_.png"
        img.save(os.path.join(full, preview), compress_level=1)
        previews.append({"filename": preview, "subfolder": subfolder, "type": "temp"})
    return previews


def py_save_video(node, frames, fps, base_dir, ffmpeg):
    target = node._get_target_dir(base_dir, "video")
    out = target / f"{node._build_stem()}.mp4"
    with tempfile.TemporaryDirectory() as tmp:
        for idx, frame in enumerate(frames):
            Image.fromarray(py_pixels(frame)).save(
                os.path.join(tmp, f"frame_{idx:08d}.png"), compress_level=0)
        cmd = [ffmpeg, "-y", "-framerate", str(fps), "-i", os.path.join(tmp, "frame_%08d.png"),
               "-c:v", "libx264", "-crf", "0", "-preset", "slow", "-pix_fmt", "yuv444p", str(out)]
        result = subprocess.run(cmd, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(result.stderr)
    print(f"[Send to Vesk] VIDEO saved (lossless, {fps}fps): {out}")










def setup(work):
    """The benchmark's rows: (label, native step, plain Python step), and the reset."""
    (work / "systmp").mkdir(exist_ok=True)
    tempfile.tempdir = str(work / "systmp")  # the frame folders of both sides
    assemble(work)
    import _core
    import folder_paths
    from bridge import project_drop

    true = shutil.which("true") or "/bin/true"

    def reset():
        for name in ("temp", "project", "floor-project", "floor-temp"):
            shutil.rmtree(work / name, ignore_errors=True)
            (work / name).mkdir()
        folder_paths.temp_directory = str(work / "temp")
        state = _core.reset()
        state.base_dir = work / "project"
        state.ffmpeg = true

    node = project_drop.VeskSendToVeskNode()
    generator = torch.Generator().manual_seed(0)
    images = torch.rand(16, 1024, 1024, 3, generator=generator)
    frames = torch.rand(120, 512, 512, 3, generator=generator)
    batch_floor = floor_module().Batch(images.numpy())

    def floor_step():
        return batch_floor.run(str(work / "floor-project"), str(work / "floor-temp"))

    rows = [
        ("_save_images, 16 × 1024×1024",
         lambda: node._save_images(images, _core.state.base_dir),
         lambda: py_save_images(node, images, _core.state.base_dir), floor_step, RUNS),
        ("_save_video_from_frames, 120 × 512×512 (ffmpeg = true)",
         lambda: node._save_video_from_frames(frames, 24, _core.state.base_dir),
         lambda: py_save_video(node, frames, 24, _core.state.base_dir, true), None, 2),
    ]
    return rows, reset, images[0]




def main():
    request = peak_request()
    if request:
        work, row, side = request
        rows, reset, _ = setup(work)
        _, native, python, _, _ = rows[row]
        print(peak_mb(native if side == "native" else python, reset))
        return
    work = work_folder()
    try:
        rows, reset, image = setup(work)
        print(f"cores: {os.cpu_count()}")
        print(f"{'step':<58}{'module':>9}{'python':>9}{'ratio':>7}{'peak MB':>17}"
              f"{'floor':>9}  vs floor (rounds)", flush=True)
        for n, (name, native, python, floor, runs) in enumerate(rows):
            steps = {"module": native, "python": python}
            if floor:
                steps["floor"] = floor
            got = in_rounds(steps, reset, runs)
            nt, pt = min(got["module"]), min(got["python"])
            nm, pm = peak_in_child(__file__, work, n, "native"), peak_in_child(__file__, work, n, "python")
            line = f"{name:<58}{nt:>8.3f}s{pt:>8.3f}s{nt / pt:>7.2f}{nm:>8.0f} /{pm:>6.0f}"
            if floor:
                line += f"{min(got['floor']):>8.3f}s  {vs_floor_text(got['module'], got['floor'])}"
            print(line, flush=True)
            if floor:
                reset()
                print(f"  floor parts, summed over the pool's threads: {parts_text(floor())}")
        # The pixel rule alone, where the module's own loop replaces numpy's three passes.
        pixel_py = min(timeit_n(lambda: py_pixels(image)) for _ in range(RUNS))
        print("(ratio: module time / plain Python time; peak MB: module / plain Python; vs floor: "
              "module time / floor time)")
        print(f"(numpy pixel rule for one 1024×1024 image: {pixel_py * 1000:.1f} ms; the module "
              "converts and encodes on worker threads with its own PNG writer over zlib, "
              "Python with Pillow)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def timeit_n(step, n=5):
    start = time.perf_counter()
    for _ in range(n):
        step()
    return (time.perf_counter() - start) / n


if __name__ == "__main__":
    main()
