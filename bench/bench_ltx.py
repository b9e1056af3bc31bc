"""Prints figures for ltx_video_modes: its import time in a fresh interpreter, and the time
of _tensor_to_url (the staging of an IMAGE's first picture as a level-0 PNG) for a
1×2048×2048×3 IMAGE (contiguous and strided) and a 1×4096×4096×3 one beside the same steps
written with numpy and Pillow in plain Python, and beside the floor of the contiguous ones: the
pixel rule on all cores, libspng at level 0 without filters and the file write (timing.py).
The temporary files go to /dev/shm where it exists, and the upload stand-in only looks at the
file (stat).

Run after a build with -DVESK_BENCH=ON: /usr/bin/python3 bench/bench_ltx.py
(VESK_PACK_DIR picks another build)
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import torch
from PIL import Image

from timing import (floor_module, in_rounds, pack, parts_text, vs_floor, vs_floor_text,
                    work_folder)


class StatClient:
    """Accepts an upload once the file is there; no network, no read-back."""

    def upload_file(self, path):
        os.stat(path)
        return "https://fal.test/upload.png"


def python_tensor_to_url(client, img_tensor):
    arr = np.clip(img_tensor[0].cpu().numpy() * 255.0, 0, 255).astype(np.uint8)
    tmp = tempfile.NamedTemporaryFile(suffix=".png", delete=False)
    Image.fromarray(arr).save(tmp.name, compress_level=0)
    tmp.close()
    try:
        return client.upload_file(tmp.name)
    finally:
        os.remove(tmp.name)


def best(fn, *args, repeat=7):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn(*args)
        times.append(time.perf_counter() - start)
    return min(times)


def import_times(runs=15):
    """Seconds to import the module in a fresh interpreter: whole, and its own share with
    numpy, Pillow and _core already loaded."""
    probe = (
        "import sys, time\n"
        f"sys.path[:0] = [{str(pack.PACK)!r}, {str(pack.HOST)!r}]\n"
        "pre = sys.argv[1] == 'own'\n"
        "if pre:\n"
        "    import numpy, PIL.Image, _core, tempfile, pathlib\n"
        "t = time.perf_counter()\n"
        "import video.ltx_video_modes\n"
        "print(time.perf_counter() - t)\n"
    )
    result = {}
    for kind in ("whole", "own"):
        samples = [float(subprocess.run([sys.executable, "-c", probe, kind], check=True,
                                        capture_output=True, text=True).stdout)
                   for _ in range(runs)]
        result[kind] = statistics.median(samples)
    return result


def staging_rows(node, client, floor, folder):
    """(label, pixels, module step, Python step, floor step or None) of each staged IMAGE."""
    torch.manual_seed(0)
    rows = []
    for label, tensor in (("2048×2048 contiguous", torch.rand(1, 2048, 2048, 3)),
                          ("2048×2048 strided (transposed view)",
                           torch.rand(1, 2048, 2048, 3).transpose(1, 2)),
                          ("4096×4096 contiguous", torch.rand(1, 4096, 4096, 3))):
        step = None
        if tensor.is_contiguous():
            picture = tensor[0].numpy()
            stage = floor.Stage(*picture.shape)
            path = os.path.join(folder, "floor.png")

            def step(stage=stage, picture=picture, path=path):
                stage.run(picture, path)
                client.upload_file(path)
                os.remove(path)

            step.parts = lambda stage=stage, picture=picture, path=path: stage.run(picture, path)
        rows.append((label, tensor.shape[1] * tensor.shape[2],
                     lambda t=tensor: node._tensor_to_url(client, t),
                     lambda t=tensor: python_tensor_to_url(client, t), step))
    return rows


def main():
    ltx = pack.load("ltx_video_modes")
    floor = floor_module()
    node, client = ltx.VeskLTX23Node(), StatClient()
    times = import_times()
    print(f"import ltx_video_modes, fresh interpreter (median of 15): {times['whole'] * 1e3:.1f} ms"
          f" with numpy and Pillow, {times['own'] * 1e3:.2f} ms for the module itself")

    work = work_folder()
    tempfile.tempdir = str(work)
    try:
        print(f"_tensor_to_url, float32 IMAGE, {floor.core_count()} cores (best of 7 in each of 3"
              " rounds; vs floor: median of the rounds, and the rounds):")
        per_pixel = {}
        for label, pixels, native, python, step in staging_rows(node, client, floor, str(work)):
            steps = {"module": native, "python": python}
            if step:
                steps["floor"] = step
            got = in_rounds(steps, lambda: None, 7)
            nt, pt = min(got["module"]), min(got["python"])
            line = (f"  {label:36s} module {nt * 1e3:7.1f} ms   numpy+Pillow {pt * 1e3:7.1f} ms"
                    f"   ratio {nt / pt:.2f}")
            if step:
                line += (f"   floor {min(got['floor']) * 1e3:7.1f} ms   vs floor "
                         f"{vs_floor_text(got['module'], got['floor'])}")
                per_pixel[pixels] = [m / pixels for m in got["module"]]
            print(line, flush=True)
            if step:
                print(f"    floor parts: {parts_text(step.parts())}")
        small, large = per_pixel[2048 * 2048], per_pixel[4096 * 4096]
        median, ratios = vs_floor(large, small)
        print(f"  module time per pixel, 4096² / 2048²: {median:.2f} "
              f"({' '.join(f'{r:.2f}' for r in ratios)}); best runs: "
              f"{min(large) * 1e9:.2f} ns / {min(small) * 1e9:.2f} ns")
        contiguous = torch.rand(1, 2048, 2048, 3, generator=torch.Generator().manual_seed(0))
        pixels = np.clip(contiguous[0].numpy() * 255.0, 0, 255).astype(np.uint8)
        encode = best(lambda: Image.fromarray(pixels).save(f"{work}/x.png", compress_level=0))
        convert = best(lambda: np.clip(contiguous[0].numpy() * 255.0, 0, 255).astype(np.uint8))
        print(f"  both include Pillow's PNG encode at compress_level 0 (2048²): {encode * 1e3:.1f}"
              f" ms; the numpy pixel conversion alone takes {convert * 1e3:.1f} ms")
        print("  (ratio: module time / plain Python time; vs floor: module time / floor time)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
