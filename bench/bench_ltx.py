"""Prints figures for ltx_video_modes: its import time in a fresh interpreter, and the time
of _tensor_to_url for a 1×2048×2048×3 IMAGE (contiguous and strided) beside the same steps
written with numpy and Pillow in plain Python.

Run after a build: /usr/bin/python3 bench/bench_ltx.py   (VESK_PACK_DIR picks another build)
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import torch
from PIL import Image

from timing import pack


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


def main():
    ltx = pack.load("ltx_video_modes")
    node, client = ltx.VeskLTX23Node(), StatClient()
    times = import_times()
    print(f"import ltx_video_modes, fresh interpreter (median of 15): {times['whole'] * 1e3:.1f} ms"
          f" with numpy and Pillow, {times['own'] * 1e3:.2f} ms for the module itself")

    torch.manual_seed(0)
    contiguous = torch.rand(1, 2048, 2048, 3)
    strided = torch.rand(1, 2048, 2048, 3).transpose(1, 2)
    print("_tensor_to_url, 1×2048×2048×3 float32 IMAGE (best of 7):")
    for name, tensor in (("contiguous", contiguous), ("strided (transposed view)", strided)):
        native = best(node._tensor_to_url, client, tensor)
        python = best(python_tensor_to_url, client, tensor)
        print(f"  {name:26s} module {native * 1e3:7.1f} ms   numpy+Pillow {python * 1e3:7.1f} ms"
              f"   ratio {native / python:.2f}")
    pixels = np.clip(contiguous[0].numpy() * 255.0, 0, 255).astype(np.uint8)
    with tempfile.TemporaryDirectory() as folder:
        encode = best(lambda: Image.fromarray(pixels).save(f"{folder}/x.png", compress_level=0))
    convert = best(lambda: np.clip(contiguous[0].numpy() * 255.0, 0, 255).astype(np.uint8))
    print(f"  both include Pillow's PNG encode at compress_level 0: {encode * 1e3:.1f} ms;"
          f" the numpy pixel conversion alone takes {convert * 1e3:.1f} ms")
    print("  (ratio: module time / plain Python time)")


if __name__ == "__main__":
    main()
