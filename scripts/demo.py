"""Offline demo of the built pack in the stand-in host.

Loads every module under build/pack the way ComfyUI does, lists the nodes by category,
then files an image batch, a 48-frame sequence (lossless MP4 through the real ffmpeg) and
a tone into a demo project with "Send to Vesk 🚀", and asks GET /vesk/tree on a loopback
aiohttp server for the project tree. Run it through scripts/demo, which builds first.
"""

import asyncio
import importlib
import json
import math
import os
import shutil
import subprocess
import sys
import sysconfig
from collections import defaultdict
from pathlib import Path

import torch

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests"))
import pack  # noqa: E402  (the built modules with the stand-in _core beside them)

BUILD = REPO / "build"
EXT = sysconfig.get_config_var("EXT_SUFFIX")

PROJECTS = BUILD / "demo-project"  # the Vesk projects root
PROJECT = PROJECTS / "Demo Film"  # the active project
HOME = BUILD / "demo-home"
HOST_FOLDERS = BUILD / "demo-host"  # ComfyUI's temp, input and output folders
PACK = BUILD / "demo-pack"  # the pack folder the host loads


def fresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    return folder


def load_pack():
    """Imports each <folder>.<module> and merges the mappings, as ComfyUI's loader does."""
    classes, names = {}, {}
    for library in sorted(PACK.glob(f"*/*{EXT}")):
        dotted = f"{library.parent.name}.{library.name[:-len(EXT)]}"
        try:
            module = importlib.import_module(dotted)
        except Exception as error:  # the host reports a broken module and loads on
            print(f"  could not load {dotted}: {error}")
            continue
        classes.update(getattr(module, "NODE_CLASS_MAPPINGS", {}))
        names.update(getattr(module, "NODE_DISPLAY_NAME_MAPPINGS", {}))
    return classes, names


def print_nodes(classes, names):
    by_category = defaultdict(list)
    for key, cls in classes.items():
        by_category[cls.CATEGORY].append(names.get(key, key))
    print(f"\n{len(classes)} nodes:")
    for category in sorted(by_category):
        print(f"  {category}")
        for name in sorted(by_category[category]):
            print(f"    {name}")


def setup_host():
    import _core
    import folder_paths

    for name in ("temp", "input", "output"):
        fresh(HOST_FOLDERS / name)
    folder_paths.temp_directory = str(HOST_FOLDERS / "temp")
    folder_paths.input_directory = str(HOST_FOLDERS / "input")
    folder_paths.output_directory = str(HOST_FOLDERS / "output")

    fresh(PROJECTS)
    for sub in ("shots/010", "shots/020", "_workflows", "storyboard"):
        (PROJECT / sub).mkdir(parents=True)
    (PROJECTS / "Spot 30s" / "edit").mkdir(parents=True)
    (PROJECTS / ".cache").mkdir()

    vesk = fresh(HOME) / "Documents" / "Vesk"
    vesk.mkdir(parents=True)
    (vesk / ".vesk_root").write_text(f"{PROJECTS}\n", encoding="utf-8")
    (vesk / ".last_project").write_text(f"/{PROJECTS.name}/{PROJECT.name}", encoding="utf-8")
    recents = [str(PROJECT / "shots" / "010"), str(PROJECTS / "gone"), str(PROJECTS / "Spot 30s")]
    (vesk / ".vesk_recents").write_text(json.dumps(recents), encoding="utf-8")
    os.environ["HOME"] = str(HOME)

    state = _core.reset()
    state.base_dir = PROJECT
    state.ffmpeg = shutil.which("ffmpeg") or "ffmpeg"
    return state


def gradients(count, height, width):
    ys = torch.linspace(0, 1, height)[:, None].expand(height, width)
    xs = torch.linspace(0, 1, width)[None, :].expand(height, width)
    images = []
    for i in range(count):
        t = i / max(count - 1, 1)
        images.append(torch.stack([xs, ys * (1 - t) + (1 - ys) * t, torch.full_like(xs, t)], -1))
    return torch.stack(images)


def moving_bar(frames, height, width):
    video = torch.zeros(frames, height, width, 3)
    video[..., 2] = torch.linspace(0.1, 0.4, height)[:, None]
    for i in range(frames):
        left = int(i / frames * (width - width // 8))
        video[i, :, left:left + width // 8, 0] = 1.0
        video[i, :, left:left + width // 8, 1] = i / (frames - 1)
    return video


def tone(seconds=2.0, rate=44100, hz=440.0):
    t = torch.arange(int(seconds * rate)) / rate
    left = 0.4 * torch.sin(2 * math.pi * hz * t)
    right = 0.4 * torch.sin(2 * math.pi * hz * 1.5 * t)
    return {"waveform": torch.stack([left, right])[None], "sample_rate": rate}


def describe_video(path):
    probe = shutil.which("ffprobe")
    if not probe:
        return ""
    out = subprocess.run(
        [probe, "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
         "stream=codec_name,pix_fmt,width,height,nb_read_frames", "-of", "json", str(path)],
        capture_output=True, text=True)
    if out.returncode != 0:
        return ""
    s = json.loads(out.stdout)["streams"][0]
    return (f"  ({s['codec_name']} {s['pix_fmt']}, {s['width']}×{s['height']}, "
            f"{s['nb_read_frames']} frames)")


def file_results(classes):
    node = classes["VeskSendToVeskNode"]()
    print(f"\nSend to Vesk 🚀 → {PROJECT}")
    result = node.save(images=gradients(4, 256, 384), images_as_video=moving_bar(48, 180, 320),
                       fps=24, audio=tone())
    print(f"\nFiled into {PROJECT.relative_to(REPO)}:")
    for path in sorted(p for p in PROJECT.rglob("*") if p.is_file()):
        extra = describe_video(path) if path.suffix == ".mp4" else ""
        print(f"  {path.relative_to(PROJECT)}  {path.stat().st_size:,} bytes{extra}")
    previews = [entry["filename"] for entry in result["ui"]["images"]]
    print(f"Canvas previews in the host's temp folder: {', '.join(previews)}")


async def ask_tree():
    import aiohttp
    from aiohttp import web
    import server

    app = web.Application()
    app.add_routes(server.PromptServer.instance.routes)
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    port = runner.addresses[0][1]
    try:
        async with aiohttp.ClientSession() as session:
            async with session.get(f"http://127.0.0.1:{port}/vesk/tree") as answer:
                answer.raise_for_status()
                return port, await answer.json()
    finally:
        await runner.cleanup()


def print_tree(node, depth=0):
    print(f"  {'  ' * depth}{node['name'] or node['path']}/")
    for child in node["children"]:
        print_tree(child, depth + 1)


def main():
    if not pack.BUILT_PACK.is_dir():
        sys.exit(f"no built pack in {pack.BUILT_PACK}: run scripts/demo")
    shutil.rmtree(PACK, ignore_errors=True)  # a fresh one, of the modules built now
    pack.install(PACK)
    shown = pack.BUILT_PACK
    print(f"Loading the pack from {shown.relative_to(REPO) if shown.is_relative_to(REPO) else shown}")
    classes, names = load_pack()
    print_nodes(classes, names)
    if "VeskSendToVeskNode" not in classes:
        sys.exit("project_drop is not built")
    setup_host()
    file_results(classes)

    port, answer = asyncio.run(ask_tree())
    print(f"\nGET http://127.0.0.1:{port}/vesk/tree")
    print(f"  root:        {answer['root']}")
    print(f"  current_abs: {answer['current_abs']}")
    print(f"  recents:     {answer['recents']}")
    print("  tree (media folders, dot folders and files are not listed):")
    print_tree(answer["tree"], 1)


if __name__ == "__main__":
    main()
