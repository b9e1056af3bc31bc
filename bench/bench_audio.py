"""Times the AUDIO-to-WAV upload of the LTX 2.3 audio-to-video node against the same steps
written in plain Python (numpy clip/multiply/astype, .T.tobytes(), the wave module).

    /usr/bin/python3 bench/bench_audio.py [--runs N] [--seconds S] [--rate R]

Loads the module from $VESK_PACK_DIR (default build/pack), assembled with the stand-in
host the way the tests do, and the floor from build/bench (a build with -DVESK_BENCH=ON).
The clip is S seconds (default 600: ten minutes) of stereo float32 at R Hz (default 44100),
a 1 × 2 × 26.5M torch waveform, which makes a WAV of about 106 MB. The temporary files go to
/dev/shm where it exists, and the upload stand-in only looks at the file (stat).

What is measured, for each variant in a fresh interpreter of its own:
- time: wall-clock seconds of the whole call (conversion, WAV written to a temporary file,
  the fake upload, removal), the best of N runs;
- memory: growth of the process's peak resident set size (getrusage(RUSAGE_SELF).ru_maxrss)
  over the call, i.e. the most extra memory the conversion held at once, whether numpy's,
  the interpreter's or the C++ code's. tracemalloc would see only Python-side allocations.
  The baseline is read after the imports and after the input waveform has been allocated
  and touched, so that the waveform itself (230 MB) is the process's high point before the
  call and is not counted. Data written to the temporary file sits in the page cache, not in
  the process, so it does not count either.
- vs floor: in the module's process, in three rounds of N runs each, the module and its floor
  run in turns; the floor is the vector sample pass of vesk_kernels and the writes of 1 MiB
  pieces into a file of the same folder, which the same stand-in looks at and which is then
  removed. The figure is the median of the rounds' ratios of the best times (and the three).
"""

import argparse
import contextlib
import io
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import wave
from pathlib import Path

RATE = 44100
TAG = "[Vesk LTX 2.3 A2V] "


class StatClient:
    """A fal client whose upload only looks at the file's size (no 115 MB read back)."""

    def __init__(self):
        self.sizes = []

    def upload_file(self, path):
        self.sizes.append(os.stat(path).st_size)
        return "https://fal.test/uploads/bench.wav"


class ReadClient:
    """A fal client that keeps the uploaded bytes, for the equality check."""

    def __init__(self):
        self.data = []

    def upload_file(self, path):
        self.data.append(Path(path).read_bytes())
        return "https://fal.test/uploads/check.wav"


def python_audio_to_url(fal_client, audio):
    """The node's AUDIO upload in plain Python, step for step."""
    import numpy as np

    waveform = audio["waveform"]
    rate = int(audio["sample_rate"])
    if waveform.dim() == 3:
        waveform = waveform.squeeze(0)
    samples = waveform.cpu().numpy()
    pcm = (np.clip(samples, -1.0, 1.0) * 32767).astype(np.int16)
    channels = pcm.shape[0]
    frames = pcm.T.tobytes()
    handle = tempfile.NamedTemporaryFile(suffix=".wav", delete=False)
    path = handle.name
    handle.close()
    try:
        with wave.open(path, "wb") as w:
            w.setnchannels(channels)
            w.setsampwidth(2)
            w.setframerate(rate)
            w.writeframes(frames)
        url = fal_client.upload_file(path)
        print(f"{TAG}AUDIO tensor uploaded -> {url}")
        return url
    finally:
        os.remove(path)


def load_node():
    """The built module, in the tests' pack with the stand-in host."""
    from timing import pack

    return pack.load("ltx_audio_video").VeskLTX23AudioToVideoNode


def variants():
    node = load_node()()
    return {"cpp": node._audio_tensor_to_url, "python": python_audio_to_url}


def peak_rss_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # kilobytes on Linux


def child(variant, runs, seconds):
    import torch

    from timing import ROUNDS, floor_module

    convert = variants()[variant]
    generator = torch.Generator().manual_seed(1)
    # Filled in place, so no temporary outgrows the waveform before the baseline.
    waveform = torch.empty(1, 2, seconds * RATE).uniform_(-1.2, 1.2, generator=generator)
    audio = {"waveform": waveform, "sample_rate": RATE}
    client = StatClient()
    floor, floor_times, parts = None, [], {}
    if variant == "cpp":
        # The floor's own buffer is 1 MiB: it adds nothing that shows in the growth.
        wav, clip = floor_module().wav, waveform[0].numpy()
        path = os.path.join(tempfile.gettempdir(), "floor.wav")

        def floor():
            parts.update(wav(clip, path, RATE))
            client.upload_file(path)
            os.remove(path)

    baseline = peak_rss_bytes()
    times = []
    for _ in range(runs * (ROUNDS if floor else 1)):
        with contextlib.redirect_stdout(io.StringIO()):
            start = time.perf_counter()
            convert(client, audio)
            times.append(time.perf_counter() - start)
            if floor:
                start = time.perf_counter()
                floor()
                floor_times.append(time.perf_counter() - start)
    print(json.dumps({"times": times, "floor": floor_times, "floor_parts": parts,
                      "baseline": baseline, "growth": peak_rss_bytes() - baseline,
                      "sizes": client.sizes[:1]}))


def same_file_check():
    """Both variants must write the same bytes (a short clip with out-of-range samples)."""
    import torch

    waveform = torch.empty(1, 2, RATE + 12345).uniform_(-1.5, 1.5)
    waveform[0, :, :4] = torch.tensor([1.0, -1.0, 1.7, -3.0])
    files = []
    for convert in variants().values():
        client = ReadClient()
        with contextlib.redirect_stdout(io.StringIO()):
            convert(client, {"waveform": waveform, "sample_rate": RATE})
        files.append(client.data[0])
    if files[0] != files[1]:
        raise SystemExit("the two variants wrote different WAV files")


def measure(variant, runs, seconds, folder):
    out = subprocess.run(
        [sys.executable, __file__, "--child", variant, "--runs", str(runs),
         "--seconds", str(seconds), "--rate", str(RATE)],
        check=True, capture_output=True, text=True, env=dict(os.environ, TMPDIR=str(folder)))
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    global RATE
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=600)
    parser.add_argument("--rate", type=int, default=RATE)
    parser.add_argument("--child", choices=["cpp", "python"])
    opts = parser.parse_args()
    RATE = opts.rate
    if opts.child:
        child(opts.child, opts.runs, opts.seconds)
        return

    from timing import ROUNDS, parts_text, vs_floor_text, work_folder

    same_file_check()
    mib = 1024 * 1024
    print(f"AUDIO: {opts.seconds} s of stereo float32 at {RATE} Hz "
          f"(waveform 1 × 2 × {opts.seconds * RATE}), best of {opts.runs} runs "
          f"({opts.runs} in each of {ROUNDS} rounds beside the floor)")
    folder = work_folder()
    try:
        results = {}
        for variant, label in (("cpp", "C++ _audio_tensor_to_url"),
                               ("python", "Python numpy + wave     ")):
            r = results[variant] = measure(variant, opts.runs, opts.seconds, folder)
            print(f"  {label}: {min(r['times']):7.3f} s   peak RSS growth "
                  f"{r['growth'] / mib:8.1f} MiB   (WAV {r['sizes'][0]} bytes, "
                  f"baseline peak RSS {r['baseline'] / mib:.0f} MiB)")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if results["cpp"]["sizes"] != results["python"]["sizes"]:
        raise SystemExit("the two variants wrote WAV files of different sizes")
    ratio = min(results["cpp"]["times"]) / min(results["python"]["times"])
    print(f"  ratio (module time / plain Python time): {ratio:.2f}")
    cpp, runs = results["cpp"], opts.runs
    module = [min(cpp["times"][i * runs:(i + 1) * runs]) for i in range(ROUNDS)]
    floor = [min(cpp["floor"][i * runs:(i + 1) * runs]) for i in range(ROUNDS)]
    print(f"  floor (vector sample pass + writes of 1 MiB, stat, removal): {min(floor):7.3f} s"
          f"   vs floor (module / floor, median of the rounds): {vs_floor_text(module, floor)}")
    print(f"  floor parts (last run): {parts_text(cpp['floor_parts'])}")


if __name__ == "__main__":
    main()
