"""Times the project bridge's local media work against the same steps in plain Python.

    /usr/bin/python3 bench/bench_bridge.py        (after a build into build/)

_save_images: a batch of 16 images of 1024×1024 (project PNGs at level 0 and canvas
previews at level 1). _save_video_from_frames: 120 frames of 512×512 written as PNG
frames; ffmpeg is /bin/true on both sides, so its own encoding time is left out. Each
figure is the best of several runs taken in turns, with the files in /dev/shm where it
exists. The ratio is module time / plain Python time; the peak is the most resident memory
the step added above what the process held before it (Linux VmHWM after clear_refs), each
side measured in a fresh process.
"""

import contextlib
import io
import os
import random
import shutil
import string
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import torch
from PIL import Image

REPO = Path(__file__).resolve().parent.parent
BUILT_PACK = Path(os.environ.get("VESK_PACK_DIR", REPO / "build" / "pack"))
HOST = REPO / "tests" / "host"
RUNS = 5


def assemble(into):
    pack = into / "pack"
    if pack.is_dir():  # made by the parent process
        sys.path[:0] = [str(pack), str(HOST)]
        return
    pack.mkdir()
    for folder in BUILT_PACK.iterdir():
        if folder.is_dir():
            (pack / folder.name).symlink_to(folder.resolve(), target_is_directory=True)
    (pack / "_core.py").symlink_to(HOST / "_core.py")
    sys.path[:0] = [str(pack), str(HOST)]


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


def timed(step, reset):
    reset()
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        step()
    return time.perf_counter() - start


def compare(native, python, reset):
    """Best times of both, run in turns after one warm-up each, so that neither side
    gains from the page cache or the disk's write-back of the other."""
    timed(native, reset)
    timed(python, reset)
    native_times, python_times = [], []
    for _ in range(RUNS):
        native_times.append(timed(native, reset))
        python_times.append(timed(python, reset))
    return min(native_times), min(python_times)


def rss_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def peak_mb(step, reset):
    """The resident memory that one run of `step` adds at its peak, after a warm-up run. The
    process runs with a fixed mmap threshold, so that large buffers go back to the system when
    freed and an earlier run's freed memory cannot hide a later run's peak."""
    timed(step, reset)
    reset()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # VmHWM := VmRSS
    before = rss_kb("VmRSS")
    with contextlib.redirect_stdout(io.StringIO()):
        step()
    return (rss_kb("VmHWM") - before) / 1024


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
        for name in ("temp", "project"):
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
    rows = [
        ("_save_images, 16 × 1024×1024",
         lambda: node._save_images(images, _core.state.base_dir),
         lambda: py_save_images(node, images, _core.state.base_dir)),
        ("_save_video_from_frames, 120 × 512×512 (ffmpeg = true)",
         lambda: node._save_video_from_frames(frames, 24, _core.state.base_dir),
         lambda: py_save_video(node, frames, 24, _core.state.base_dir, true)),
    ]
    return rows, reset, images[0]


def peak_in_child(work, row, side):
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072")
    out = subprocess.run([sys.executable, __file__, "--peak", str(work), str(row), side],
                         env=env, check=True, capture_output=True, text=True).stdout
    return float(out.split()[-1])


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--peak":
        work, row, side = Path(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
        rows, reset, _ = setup(work)
        _, native, python = rows[row]
        print(peak_mb(native if side == "native" else python, reset))
        return
    if not BUILT_PACK.is_dir():
        sys.exit(f"no built pack in {BUILT_PACK}: build into build/ first")
    # Files go to memory where the machine offers it, so that the disk's write-back of
    # one run does not land in the time of the next.
    shm = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    work = Path(tempfile.mkdtemp(prefix="vesk-bench-", dir=shm))
    try:
        rows, reset, image = setup(work)
        print(f"cores: {os.cpu_count()}")
        print(f"{'step':<58}{'module':>9}{'python':>9}{'ratio':>7}{'peak MB':>17}", flush=True)
        for n, (name, native, python) in enumerate(rows):
            nt, pt = compare(native, python, reset)
            nm, pm = peak_in_child(work, n, "native"), peak_in_child(work, n, "python")
            print(f"{name:<58}{nt:>8.3f}s{pt:>8.3f}s{nt / pt:>7.2f}{nm:>8.0f} /{pm:>6.0f}",
                  flush=True)
        # The pixel rule alone, where the module's own loop replaces numpy's three passes.
        pixel_py = min(timeit_n(lambda: py_pixels(image)) for _ in range(RUNS))
        print("(ratio: module time / plain Python time; peak MB: module / plain Python)")
        print(f"(numpy pixel rule for one 1024×1024 image: {pixel_py * 1000:.1f} ms; the module "
              "converts and encodes on worker threads with libspng, Python with Pillow)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def timeit_n(step, n=5):
    start = time.perf_counter()
    for _ in range(n):
        step()
    return (time.perf_counter() - start) / n


if __name__ == "__main__":
    main()
