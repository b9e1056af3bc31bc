"""Times the speech decoding of the ElevenLabs node (MP3 bytes -> ffmpeg -> WAV -> AUDIO)
against the same steps written in plain Python (wave, numpy astype and division, torch).

    /usr/bin/python3 bench/bench_speech.py [--runs N] [--seconds S]

Loads the module from $VESK_PACK_DIR (default build/pack), assembled with the stand-in host
the way the tests do. The input is S seconds (default 600: ten minutes) of speech-like sound
(pink noise, band-limited, with a syllable-rate tremolo) encoded by ffmpeg as a mono
44100 Hz MP3 at 128 kb/s, the format a speech service sends. Both variants run the same
ffmpeg command, which turns it into a 16-bit stereo 44100 Hz WAV of about 106 MB, and give a
1 × 2 × (S × 44100) float32 waveform of about 212 MB.

What is measured, for each variant in a fresh interpreter of its own, per run:
- total: wall-clock seconds of the whole call;
- ffmpeg: the seconds spent inside subprocess.run (ffmpeg's own run, the same program and
  arguments in both variants), reported apart;
- after ffmpeg: total minus ffmpeg, i.e. the temporary files, the WAV read, the
  conversion to float32 and the tensor;
- memory: the peak resident set size during the call (VmHWM, reset before each run through
  /proc/self/clear_refs) minus the resident size before it, i.e. the most extra memory held
  at once, numpy's, the interpreter's or the C++ code's; ffmpeg's own memory is its
  process's, not counted. The previous run's result is released before each run.
The figures are the first run, the median and the best of N. On a virtual machine whose memory
the host backs lazily, the first touch of memory the process has never had is slow and varies
widely from run to run, whatever the code does with it; so each child first touches and frees
--warm MiB (default 2048), and the runs then mostly get memory the host has already backed.
--warm 0 shows the cold figures.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TAG = "[Vesk ElevenLabs Turbo] "
RATE = 44100


def python_audio_bytes_to_tensor(audio_bytes, fallback_path):
    """The decoder in plain Python, step for step."""
    import wave
    import subprocess
    import numpy as np
    import torch
    import tempfile

    try:
        from _core import _find_ffmpeg
    except ImportError:
        import shutil

        def _find_ffmpeg():
            return shutil.which("ffmpeg") or "ffmpeg"
    try:
        ffmpeg = _find_ffmpeg()
    except Exception:
        ffmpeg = "ffmpeg"

    suffix = Path(fallback_path).suffix or ".mp3"
    with tempfile.NamedTemporaryFile(suffix=suffix, delete=False) as f:
        f.write(audio_bytes)
        in_path = f.name
    with tempfile.NamedTemporaryFile(suffix=".wav", delete=False) as f:
        out_path = f.name
    try:
        subprocess.run([ffmpeg, "-y", "-i", in_path, "-ar", "44100", "-ac", "2",
                        "-sample_fmt", "s16", out_path], capture_output=True, check=True)
        with wave.open(out_path, "rb") as wf:
            n_channels = wf.getnchannels()
            sample_rate = wf.getframerate()
            frames = wf.readframes(wf.getnframes())
        samples = np.frombuffer(frames, dtype=np.int16).astype(np.float32) / 32767.0
        samples = samples.reshape(-1, n_channels).T
        waveform = torch.from_numpy(samples).unsqueeze(0)
        return {"waveform": waveform, "sample_rate": sample_rate}
    except Exception as e:
        print(f"{TAG}ffmpeg decode failed: {e} — returning empty tensor")
        return {"waveform": torch.zeros(1, 2, 1), "sample_rate": 44100}
    finally:
        for path in (in_path, out_path):
            try:
                os.unlink(path)
            except Exception:
                pass


def load_module():
    """The built module, in the tests' pack with the stand-in host."""
    from timing import pack

    return pack.load("elevenlabs_speech")


def variants():
    return {"cpp": load_module()._audio_bytes_to_tensor, "python": python_audio_bytes_to_tensor}


def make_speech(path, seconds):
    subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         f"anoisesrc=color=pink:sample_rate={RATE}:duration={seconds}:amplitude=0.4,"
         "lowpass=f=3800,highpass=f=90,tremolo=f=4:d=0.85",
         "-ac", "1", "-b:a", "128k", str(path)], check=True)


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def child(variant, runs, mp3, warm):
    import gc

    import torch  # noqa: F401  (imported before the baseline, as the host has it)

    decode = variants()[variant]
    data = Path(mp3).read_bytes()
    ffmpeg_times = []
    real_run = subprocess.run

    def timed_run(*args, **kwargs):
        start = time.perf_counter()
        try:
            return real_run(*args, **kwargs)
        finally:
            ffmpeg_times.append(time.perf_counter() - start)

    subprocess.run = timed_run
    if warm:
        # Touch (and free) more memory than a run takes, so that the runs get memory the
        # host has already backed.
        import numpy as np

        np.ones(warm * 1024 * 1024 // 8).sum()
    records, audio = [], None
    for _ in range(runs):
        audio = None
        gc.collect()
        before = status_kib("VmRSS")
        reset_peak()
        start = time.perf_counter()
        audio = decode(data, "/input/vesk_tts_bench.mp3")
        total = time.perf_counter() - start
        peak = status_kib("VmHWM")
        records.append({"total": total, "ffmpeg": ffmpeg_times[-1],
                        "growth": (peak - before) * 1024})
    waveform = audio["waveform"]
    print(json.dumps({"runs": records, "shape": list(waveform.shape),
                      "rate": audio["sample_rate"], "mp3": len(data)}))


def same_result_check(folder):
    """Both variants must give the same waveform, bit for bit (a 20 s clip)."""
    import torch

    mp3 = folder / "check.mp3"
    make_speech(mp3, 20)
    data = mp3.read_bytes()
    got = [decode(data, "check.mp3") for decode in variants().values()]
    if got[0]["sample_rate"] != got[1]["sample_rate"] or not torch.equal(
            got[0]["waveform"], got[1]["waveform"]):
        raise SystemExit("the two variants decoded different waveforms")
    if got[0]["waveform"].stride() != got[1]["waveform"].stride():
        raise SystemExit("the two variants laid the waveform out differently")


def measure(variant, runs, mp3, warm):
    out = subprocess.run([sys.executable, __file__, "--child", variant, "--runs", str(runs),
                          "--mp3", str(mp3), "--warm", str(warm)],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--seconds", type=int, default=600)
    parser.add_argument("--child", choices=["cpp", "python"])
    parser.add_argument("--mp3")
    parser.add_argument("--warm", type=int, default=2048,
                        help="MiB of memory touched before the runs (0: none)")
    opts = parser.parse_args()
    if opts.child:
        child(opts.child, opts.runs, opts.mp3, opts.warm)
        return

    mib = 1024 * 1024
    with tempfile.TemporaryDirectory(prefix="vesk-bench-") as name:
        folder = Path(name)
        same_result_check(folder)
        mp3 = folder / "speech.mp3"
        make_speech(mp3, opts.seconds)
        results = {v: measure(v, opts.runs, mp3, opts.warm) for v in ("cpp", "python")}

    shape = results["cpp"]["shape"]
    if shape != results["python"]["shape"]:
        raise SystemExit("the two variants gave waveforms of different shapes")
    frames = shape[2]
    wav_data = frames * shape[1] * 2
    float_copy = frames * shape[1] * 4
    print(f"Speech decode: {opts.seconds} s MP3 (mono {RATE} Hz, 128 kb/s, "
          f"{results['cpp']['mp3'] / mib:.1f} MiB) -> AUDIO 1 × {shape[1]} × {frames} float32 "
          f"({float_copy / mib:.1f} MiB), WAV data {wav_data / mib:.1f} MiB; "
          f"{opts.runs} runs per variant, each variant in a fresh interpreter "
          f"({opts.warm} MiB touched first)")
    print(f"  {'seconds':<36}{'total':>8}{'ffmpeg':>8}{'after':>8}   peak RSS growth")
    figures = {}
    for variant, label in (("cpp", "C++ _audio_bytes_to_tensor"), ("python", "Python wave + numpy")):
        runs = results[variant]["runs"]
        for r in runs:
            r["after"] = r["total"] - r["ffmpeg"]
        picks = {"first run": runs[0]}
        picks["median"] = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
        picks["best"] = {k: min(r[k] for r in runs) for k in runs[0]}
        figures[variant] = picks
        for kind, r in picks.items():
            print(f"  {label + ', ' + kind:<36}{r['total']:8.3f}{r['ffmpeg']:8.3f}{r['after']:8.3f}"
                  f"   {r['growth'] / mib:7.1f} MiB")
    for kind in ("first run", "median", "best"):
        c, p = figures["cpp"][kind], figures["python"][kind]
        print(f"  ratio, {kind + ':':<11} overall {c['total'] / p['total']:.2f} "
              f"(goal <= 0.85), after ffmpeg {c['after'] / p['after']:.2f} (goal <= 0.30)")
    print("  (ratio: module time / plain Python time)")
    for variant, label in (("cpp", "C++"), ("python", "Python")):
        growth = max(r["growth"] for r in results[variant]["runs"])
        print(f"  {label + ':':<8}largest peak growth {growth / mib:6.1f} MiB = the float32 "
              f"waveform + {(growth - float_copy) / mib:6.1f} MiB "
              f"({(growth - float_copy) / wav_data:.2f} × the WAV data; "
              f"goal: at most one float32 copy beyond the WAV bytes)")


if __name__ == "__main__":
    main()
