"""The bad-input campaign: every node and the module functions it is built from, called first
as a valid call would, then with each input in turn replaced through one table of wrong values,
and (for the nodes that talk to a hosted service, the host or the cloud) with the service's
answers, downloads and clients mutated through one table of mutations.

A case is named "<module>:<target>:<input>=<wrong value>" or "<module>:<target>:~<mutation>".
`cases()` lists them in a fixed order and `run_case()` runs one in this process; the child
runner (campaign_child.py) runs batches of them and test_bad_inputs.py runs the children.
"""

import copy
import fractions
import decimal
import io
import json
import numbers
import os
import shutil
import socket
import types
import wave
from dataclasses import dataclass
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import torch

MODULES = ("ltx_video_modes", "ltx_audio_video", "seedance_video", "crystal_video_upscale",
           "flux_pro_image", "fal_banana_image", "seedream_image", "crystal_image_upscale",
           "project_drop", "gemini_image_pro", "imagen_generate", "gemini_prompt_nodes",
           "meshy_multi_image", "hunyuan_multi_view", "elevenlabs_speech",
           "cloud_upload_common", "bucket_upload_public", "bucket_upload_private")


# --- values that misbehave -------------------------------------------------------------------

INTERRUPTS = []  # each interrupt that a wrong value raised during the current case


class Raising:
    """Every attribute access, conversion, comparison or call raises `error` (RuntimeError
    unless told otherwise)."""

    def __init__(self, error=RuntimeError):
        object.__setattr__(self, "_error", error)

    def _raise(self, *args, **kwargs):
        error = object.__getattribute__(self, "_error")
        if issubclass(error, KeyboardInterrupt):
            INTERRUPTS.append(error)
        raise error("raising value")

    __getattribute__ = __getattr__ = __setattr__ = __delattr__ = _raise
    __bool__ = __int__ = __float__ = __index__ = __complex__ = _raise
    __str__ = __repr__ = __format__ = __bytes__ = __fspath__ = __hash__ = _raise
    __len__ = __iter__ = __getitem__ = __contains__ = __call__ = _raise
    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _raise
    __add__ = __radd__ = __mul__ = __rmul__ = __truediv__ = __rtruediv__ = _raise
    __array__ = __reduce__ = __reduce_ex__ = _raise


class RaisingStr(str):
    """A text whose methods raise."""

    def _raise(self, *args, **kwargs):
        raise RuntimeError("raising text")

    strip = lstrip = rstrip = split = lower = replace = startswith = endswith = _raise
    encode = __len__ = __iter__ = __getitem__ = __str__ = __format__ = _raise


class RaisingDict(dict):
    """A mapping whose lookups raise."""

    def _raise(self, *args, **kwargs):
        raise RuntimeError("raising mapping")

    __getitem__ = get = keys = items = values = __iter__ = __contains__ = _raise


class AsFolder:
    """A file of the Vesk folder that is a folder instead."""


class Unprintable(Exception):
    """An error whose text, message and arguments fail to read."""

    def __str__(self):
        raise RuntimeError("unprintable")

    __repr__ = __str__

    @property
    def message(self):
        raise RuntimeError("no message")


class Duck:
    """A tensor look-alike whose `shape`, `ndim`, items and array are set independently, so
    that they can disagree."""

    def __init__(self, shape=(1, 4, 6, 3), ndim=4, array=None, items=None):
        self.shape, self.ndim, self._items = shape, ndim, items
        self._array = np.zeros((1, 4, 6, 3), np.float32) if array is None else array

    def __getitem__(self, index):
        if self._items is not None:
            item = self._items[index]
            return item() if callable(item) else item
        return self

    def __len__(self):
        return self.shape[0]

    def cpu(self):
        return self

    def numpy(self):
        return self._array() if callable(self._array) else self._array


def _raise(error):
    def fail(*args):
        if issubclass(error, KeyboardInterrupt):
            INTERRUPTS.append(error)
        raise error("raised on purpose")
    return fail


@dataclass(frozen=True)
class Wrong:
    label: str
    make: object                 # () -> the value, fresh for every case
    deliberate: tuple = ()       # BaseException types the value raises on purpose


def _const(label, value):
    return Wrong(label, lambda: value)


def _tensor(shape=(1, 4, 6, 3), dtype=torch.float32, fill=None, seed=0):
    t = torch.rand(*shape, generator=torch.Generator().manual_seed(seed))
    if fill is not None:
        t = torch.full(shape, fill)
    return t.to(dtype)


# What every input may receive, whatever it is.
COMMON = [
    _const("None", None),
    Wrong("raising", Raising),
    Wrong("interrupt", lambda: Raising(KeyboardInterrupt), (KeyboardInterrupt,)),
    _const("object", object()),
    Wrong("dict", lambda: {"a": 1}),
    Wrong("bytes", lambda: b"\x00\xff"),
]

TEXTS = [
    _const("int", 12), _const("float", 1.5), _const("nan", float("nan")),
    Wrong("list", lambda: ["a", "b"]), _const("empty", ""), _const("blanks", " \t\n"),
    _const("surrogate", "a\ud800b"), _const("nul", "a\x00b"), _const("emoji", "\U0001F98A 🦊"),
    Wrong("long", lambda: "x" * 200_000), Wrong("str_subclass", lambda: RaisingStr("text")),
    _const("path_traversal", "../../../../etc/passwd"),
]

INTS = [
    _const("negative", -1), _const("zero", 0), _const("2**64", 2 ** 64),
    _const("2**64-1", 2 ** 64 - 1), _const("-2**63-1", -2 ** 63 - 1), _const("2**1000", 2 ** 1000),
    _const("True", True), _const("float", 1.5), _const("nan", float("nan")),
    _const("inf", float("inf")), _const("text", "12"), _const("surrogate", "\ud800"),
    Wrong("np.int64", lambda: np.int64(5)), Wrong("np.uint64", lambda: np.uint64(2 ** 64 - 1)),
    Wrong("tensor", lambda: torch.tensor(3)), Wrong("list", lambda: [1]),
]

FLOATS = [
    _const("nan", float("nan")), _const("inf", float("inf")), _const("-inf", float("-inf")),
    _const("-0.0", -0.0), _const("1e308", 1e308), _const("-1e308", -1e308),
    _const("denormal", 5e-324), _const("2**1100", 2 ** 1100), _const("negative", -1),
    _const("zero", 0), _const("text", "1.5"), _const("True", True),
    Wrong("np.float32_nan", lambda: np.float32("nan")), Wrong("np.float64", lambda: np.float64(2.5)),
    Wrong("decimal", lambda: decimal.Decimal("1.5")), Wrong("fraction", lambda: fractions.Fraction(1, 3)),
    Wrong("tensor", lambda: torch.tensor(1.0)), Wrong("list", lambda: [1.0]),
]

BOOLS = [
    _const("text_false", "false"), _const("empty", ""), _const("two", 2), _const("zero", 0),
    _const("nan", float("nan")), Wrong("np.bool_", lambda: np.bool_(True)), Wrong("list", lambda: []),
    Wrong("tensor", lambda: torch.tensor([True, False])),
]

OPTIONS = [
    _const("unknown", "no-such-option"), _const("empty", ""), _const("surrogate", "\ud800"),
    _const("nul", "1K\x00"), _const("int", 0), _const("float", 1.5), Wrong("list", lambda: ["1K"]),
    Wrong("str_subclass", lambda: RaisingStr("1K")),
]


def _typed(shape, dtype):
    if dtype is torch.bool:
        return _tensor(shape) > 0.5
    if dtype.is_floating_point or dtype.is_complex:
        return _tensor(shape).to(dtype)
    return (_tensor(shape) * 200).to(dtype)


def _huge(shape):
    """`shape` with its two spatial axes (the last two of a MASK or waveform) made large."""
    if len(shape) == 4:
        return (shape[0], 2048, 2048, shape[3])
    return (*shape[:-2], 2048, 2048) if len(shape) >= 2 else (2048 * 2048,)


def tensors(shape):
    """Wrong values of a tensor input whose valid value has `shape` (float32 in 0..1)."""
    rank = len(shape)
    out = [
        _const("text", "not a tensor"), _const("int", 7),
        Wrong("rank0", lambda: torch.tensor(0.5)), Wrong("rank1", lambda: torch.rand(3)),
        Wrong("rank-1", lambda: _tensor(shape[1:])), Wrong("rank+1", lambda: _tensor((1, *shape))),
        Wrong("rank+2", lambda: _tensor((1, 1, *shape))),
    ]
    for axis in range(rank):
        out.append(Wrong(f"zero_axis{axis}",
                         lambda a=axis: _tensor(tuple(0 if i == a else n for i, n in enumerate(shape)))))
    if rank == 4:  # an IMAGE: the channel count
        for channels in (1, 2, 4, 5, 64):
            out.append(Wrong(f"channels{channels}", lambda c=channels: _tensor((*shape[:3], c))))
    for name in ("float16", "bfloat16", "float64", "int64", "int8", "uint8", "bool", "complex64"):
        out.append(Wrong(name, lambda d=getattr(torch, name): _typed(shape, d)))
    out += [
        Wrong("nan", lambda: _tensor(shape, fill=float("nan"))),
        Wrong("inf", lambda: _tensor(shape, fill=float("inf"))),
        Wrong("-inf", lambda: _tensor(shape, fill=float("-inf"))),
        Wrong("huge_values", lambda: _tensor(shape, fill=3e38)),
        Wrong("strided", lambda: _tensor(tuple(n * 2 for n in shape))[
            tuple(slice(None, None, 2) for _ in shape)]),
        Wrong("permuted", lambda: _tensor(shape[::-1]).permute(*range(rank - 1, -1, -1))),
        Wrong("broadcast", lambda: _tensor((1,) * rank).expand(*shape)),
        Wrong("huge_broadcast", lambda: _tensor((1,) * rank).expand(*_huge(shape))),
        Wrong("numpy", lambda: _tensor(shape).numpy()),
        Wrong("numpy_flipped", lambda: _tensor(shape).numpy()[::-1, ::-1]),
        Wrong("big_endian", lambda: _tensor(shape).numpy().astype(">f4")),
        Wrong("numpy_object", lambda: _tensor(shape).numpy().astype(object)),
        Wrong("numpy_readonly", lambda: np.broadcast_to(_tensor(shape).numpy(), shape)),
        Wrong("nested_list", lambda: _tensor(shape).tolist()),
        Wrong("ragged_list", lambda: [[[0.1, 0.2, 0.3]], [[0.1], [0.2, 0.3]]]),
        Wrong("requires_grad", lambda: _tensor(shape).requires_grad_()),
        Wrong("meta_device", lambda: torch.empty(shape, device="meta")),
        Wrong("sparse", lambda: _tensor(shape).to_sparse()),
        Wrong("longdouble", lambda: _tensor(shape).numpy().astype(np.longdouble)),
        Wrong("unicode_array", lambda: np.full(shape, "a")),
        Wrong("structured", lambda: np.zeros(shape, dtype=[("a", "f4"), ("b", "i1")])),
        Wrong("datetime", lambda: np.zeros(shape, dtype="datetime64[s]")),
        Wrong("unaligned", lambda: np.frombuffer(b"\0" + _tensor(shape).numpy().tobytes(),
                                                 np.float32, offset=1).reshape(shape)),
        Wrong("fortran", lambda: np.asfortranarray(_tensor(shape).numpy())),
        Wrong("duck_lying_shape", lambda: Duck(shape, rank, np.zeros((2, 2), np.float32))),
        Wrong("duck_huge_shape", lambda: Duck((2 ** 64, *shape[1:]), rank)),
        Wrong("duck_huge_ndim", lambda: Duck(shape, 2 ** 64)),
        Wrong("duck_ndim_text", lambda: Duck(shape, str(rank))),
        Wrong("duck_shape_raising", lambda: Duck(Raising(), rank)),
        Wrong("duck_shape_item_raising", lambda: Duck((Raising(), *shape[1:]), rank)),
        Wrong("duck_numpy_none", lambda: Duck(shape, rank, lambda: None)),
        Wrong("duck_numpy_raising", lambda: Duck(shape, rank, Raising)),
        Wrong("duck_numpy_scalar", lambda: Duck(shape, rank, lambda: np.float32(0.5))),
        Wrong("duck_second_item_raising", lambda: Duck((2, *shape[1:]), rank, items=[
            lambda: _tensor(shape[1:]), _raise(RuntimeError)])),
        Wrong("duck_short_batch", lambda: Duck((3, *shape[1:]), rank, items=[
            lambda: _tensor(shape[1:])])),
        Wrong("duck_index_interrupt", lambda: Duck(shape, rank, items=[
            _raise(KeyboardInterrupt)]), (KeyboardInterrupt,)),
    ]
    return out


def audios(shape=(1, 2, 64)):
    """Wrong values of an AUDIO input: the mapping, its waveform and its sample rate."""
    def clip(**entries):
        return lambda: {"waveform": _tensor(shape) * 2 - 1, "sample_rate": 44100, **{
            k: v() for k, v in entries.items()}}
    out = [_const("text", "audio"), Wrong("tensor", lambda: _tensor(shape)),
           Wrong("empty_dict", dict), Wrong("raising_dict", lambda: RaisingDict(a=1)),
           Wrong("no_waveform", lambda: {"sample_rate": 44100}),
           Wrong("no_sample_rate", lambda: {"waveform": _tensor(shape)}),
           Wrong("list", lambda: [_tensor(shape), 44100])]
    for wrong in tensors(shape) + COMMON:
        out.append(Wrong("waveform=" + wrong.label, clip(waveform=wrong.make), wrong.deliberate))
    for wrong in INTS + COMMON[:3] + [_const("float_rate", 44100.5), _const("2**31", 2 ** 31)]:
        out.append(Wrong("sample_rate=" + wrong.label, clip(sample_rate=wrong.make),
                         wrong.deliberate))
    return out


class _Mesh:
    def __init__(self, export):
        self.export = export


def _export_nothing(path):
    pass


def _export_raising(path):
    raise OSError("export failed")


MESHES = [
    _const("text", "mesh.obj"), Wrong("no_export", object),
    Wrong("export_raising", lambda: _Mesh(_export_raising)),
    Wrong("export_writes_nothing", lambda: _Mesh(_export_nothing)),
    Wrong("export_not_callable", lambda: _Mesh(5)),
    Wrong("export_interrupt", lambda: _Mesh(Raising(KeyboardInterrupt)), (KeyboardInterrupt,)),
]

BYTES = [
    _const("text", "RIFF"), _const("empty", b""), _const("not_audio", b"<html>oops</html>"),
    Wrong("wav_header_only", lambda: _wav(b"")[:44]),
    Wrong("wav_truncated", lambda: _wav(b"\x01\x00" * 400)[:60]),
    Wrong("wav_huge_header", lambda: _wav_header(channels=16383, width=4, frames=65000, rate=8000)),
    Wrong("wav_zero_channels", lambda: _wav_header(channels=0, width=2, frames=8)),
    Wrong("bytearray", lambda: bytearray(_wav(b"\x01\x00" * 16))),
    Wrong("memoryview", lambda: memoryview(_wav(b"\x01\x00" * 16))),
    Wrong("numpy", lambda: np.frombuffer(_wav(b"\x01\x00" * 16), np.uint8)),
    Wrong("random", lambda: np.random.default_rng(0).bytes(4096)),
    _const("int", 3), Wrong("list", lambda: [1, 2]),
]

CLIENTS = [
    _const("text", "client"), Wrong("no_upload", object),
    Wrong("upload_returns_none", lambda: SimpleNamespace(upload_file=lambda p: None)),
    Wrong("upload_returns_int", lambda: SimpleNamespace(upload_file=lambda p: 7)),
    Wrong("upload_returns_raising", lambda: SimpleNamespace(upload_file=lambda p: Raising())),
    Wrong("upload_interrupt", lambda: SimpleNamespace(upload_file=Raising(KeyboardInterrupt)),
          (KeyboardInterrupt,)),
]

FOLDERS = [
    _const("empty", ""), _const("int", 12), _const("surrogate", "\ud800"),
    _const("nul", "a\x00b"), Wrong("file", lambda: str(_ctx.work / "input" / "clip.mp4")),
    Wrong("nonexistent", lambda: str(_ctx.work / "gone" / "deeper")),
    Wrong("bytes_path", lambda: os.fsencode(_ctx.work / "project")),
    Wrong("str_subclass", lambda: RaisingStr(str(_ctx.work / "project"))),
]

PICTURES = [
    _const("text", "picture"), Wrong("array", lambda: np.zeros((4, 6, 3), np.uint8)),
    Wrong("save_raising", lambda: SimpleNamespace(save=Raising())),
    Wrong("save_interrupt", lambda: SimpleNamespace(save=Raising(KeyboardInterrupt)),
          (KeyboardInterrupt,)),
    Wrong("zero_size", lambda: __import__("PIL.Image").Image.new("RGB", (0, 0))),
    Wrong("mode_F", lambda: __import__("PIL.Image").Image.new("F", (3, 2))),
    Wrong("mode_CMYK", lambda: __import__("PIL.Image").Image.new("CMYK", (3, 2))),
]

LIBRARIES = [
    _const("text", "genai"), Wrong("no_client", lambda: types.ModuleType("genai")),
    Wrong("client_raising", lambda: SimpleNamespace(Client=Raising())),
    Wrong("client_interrupt", lambda: SimpleNamespace(Client=Raising(KeyboardInterrupt)),
          (KeyboardInterrupt,)),
]

REQUESTS = [
    Wrong("no_rel_url", object), Wrong("rel_url_none", lambda: SimpleNamespace(rel_url=None)),
    Wrong("query_none", lambda: SimpleNamespace(rel_url=SimpleNamespace(query=None))),
    Wrong("query_raising", lambda: SimpleNamespace(rel_url=SimpleNamespace(query=RaisingDict()))),
    Wrong("query_list", lambda: SimpleNamespace(rel_url=SimpleNamespace(query=[("root", "/")]))),
]

# The contents of a file that the host or the user writes.
FILES = [
    _const("empty", b""), _const("nul", b"/a\x00b"), _const("not_utf8", b"\xff\xfe not utf-8"),
    _const("blanks", b"  \r\n"), _const("long", b"/" + b"x" * 5000),
    _const("deep", "/" + "a/" * 2000), _const("folder", AsFolder), _const("surrogate", "/\ud800"),
    _const("json_numbers", b"[1, null]"), _const("json_broken", b"["), _const("json_text", b'"/"'),
    _const("json_nested", b"[[1]]"), _const("json_nul", b'["/a\\u0000b"]'),
    _const("json_surrogate", b'["\\ud800"]'), _const("json_object", b'{"a": 1}'),
    _const("json_deep", b"[" * 100_000),
]

WRONG = {
    "text": TEXTS, "int": INTS, "float": FLOATS, "bool": BOOLS, "option": OPTIONS,
    "image": tensors((1, 4, 6, 3)), "mask": tensors((1, 4, 6)), "audio": audios(),
    "mesh": MESHES, "bytes": BYTES, "client": CLIENTS, "folder": FOLDERS,
    "picture": PICTURES, "library": LIBRARIES, "request": REQUESTS, "file": FILES,
}
NO_COMMON = {"file"}  # a file holds bytes or text; other values say nothing of the node
KINDS = {"STRING": "text", "VESK_URL": "text", "INT": "int", "FLOAT": "float",
         "BOOLEAN": "bool", "IMAGE": "image", "MASK": "mask", "AUDIO": "audio", "MESH": "mesh"}


# --- the answers of the services, and how they are mutated -----------------------------------

def _wav_header(channels, width, frames, rate=22050):
    import struct
    size = channels * width * frames
    return (b"RIFF" + struct.pack("<I", 36 + size) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * channels * width,
                        channels * width, width * 8) + b"data" + struct.pack("<I", size))


def _wav(frames, channels=1, rate=22050):
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(frames)
    return out.getvalue()


def _png(size=(6, 4), seed=0):
    from PIL import Image
    pixels = np.random.default_rng(seed).integers(0, 256, (size[1], size[0], 3), dtype=np.uint8)
    out = io.BytesIO()
    Image.fromarray(pixels).save(out, "PNG")
    return out.getvalue()


def _closed_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{s.getsockname()[1]}/refused.png"


REPLACEMENTS = [
    ("None", lambda: None), ("int", lambda: 7), ("text", lambda: "oops"), ("list", list),
    ("dict", dict), ("raising", Raising), ("error", lambda: RuntimeError("cut short")),
]
BYTES_REPLACEMENTS = [
    ("truncated", lambda b: b[:len(b) // 2]), ("not_format", lambda b: b"<html>oops</html>"),
    ("empty", lambda b: b""), ("bomb", lambda b: __import__("image_results").bomb()),
]
# What the loopback server sends in place of each file it serves: (status, body, length).
DOWNLOADS = [
    ("404", lambda b: (404, b"not found", None)), ("500", lambda b: (500, b"boom", None)),
    ("truncated", lambda b: (200, b[: len(b) // 2], len(b))),
    ("length_beyond", lambda b: (200, b, len(b) + 10_000)),
    ("empty", lambda b: (200, b"", None)), ("not_format", lambda b: (200, b"<html>no</html>", None)),
    ("oversized", lambda b: (200, b + b"\0" * (8 << 20), None)),
]


def _fields(node):
    """The (key, child) pairs of a node of an answer tree: dict keys, list indices or the
    fields of the fake Google library's types."""
    if isinstance(node, dict):
        return list(node.items())
    if isinstance(node, (list, tuple)):
        return list(enumerate(node))
    if hasattr(type(node), "FIELDS"):
        return [(name, getattr(node, name)) for name in type(node).FIELDS]
    return []


def _paths(node, prefix=()):
    for key, child in _fields(node):
        path = prefix + (key,)
        yield path, child
        yield from _paths(child, path)


def _path_text(path):
    text = "".join(f"[{k}]" if isinstance(k, int) else f".{k}" for k in path)
    return "answer" + text if text.startswith("[") else text[1:]


def _set(tree, path, value, delete=False):
    """A deep copy of `tree` with the node at `path` replaced (or removed)."""
    tree = copy.deepcopy(tree)
    if not path:
        return value
    parent = tree
    for key in path[:-1]:
        parent = parent[key] if isinstance(parent, (dict, list)) else getattr(parent, key)
    key = path[-1]
    if isinstance(parent, dict):
        if delete:
            del parent[key]
        else:
            parent[key] = value
    elif isinstance(parent, list):
        if delete:
            del parent[key]
        else:
            parent[key] = value
    elif isinstance(parent, tuple):
        raise TypeError("tuples are not mutated")
    else:
        object.__setattr__(parent, key, None if delete else value)
    return tree


def tree_mutations(answer):
    """(label, function of the answer) for every way an answer tree is mutated."""
    out = [(f"answer={label}", lambda a, m=make: m()) for label, make in REPLACEMENTS]
    for path, child in _paths(answer):
        where = _path_text(path)
        out.append((f"{where}:missing", lambda a, p=path: _set(a, p, None, delete=True)))
        for label, make in REPLACEMENTS:
            out.append((f"{where}={label}", lambda a, p=path, m=make: _set(a, p, m())))
        if isinstance(child, bytes):
            for label, change in BYTES_REPLACEMENTS:
                out.append((f"{where}={label}",
                            lambda a, p=path, c=change, b=child: _set(a, p, c(b))))
    return out


# --- the context of one case -----------------------------------------------------------------

class _Server:
    """The loopback file server of the child, shared by its cases."""

    def __init__(self):
        from loopback import LoopbackFileServer
        self.http = LoopbackFileServer().start()

    def url(self, path):
        return f"http://127.0.0.1:{self.http.server_address[1]}{path}"


_server = None
_ctx = None


def stop_server():
    """Stops the child's loopback server, if a case started it, and waits for its threads."""
    if _server is not None:
        _server.http.stop()


class Context:
    """The host, services and folders of one case, made afresh by `fresh()`."""

    def __init__(self, work):
        import _core
        import folder_paths
        from comfy.utils import ProgressBar
        global _server
        if _server is None:
            _server = _Server()
        self.server = _server
        self.work = Path(work)
        if self.work.exists():
            shutil.rmtree(self.work)
        for name in ("temp", "input", "output", "project", "home/Documents/Vesk/output"):
            (self.work / name).mkdir(parents=True)
        os.chdir(self.work)  # what a relative folder names stays in the case's folder
        (self.work / "input" / "clip.mp4").write_bytes(b"\x00\x00\x00\x18ftypmp42-source")
        (self.work / "input" / "voice.wav").write_bytes(_wav(b"\x01\x00" * 64))
        self.core = _core.reset()
        self.core.base_dir = self.work / "project"
        self.fal = self.core.client
        folder_paths.temp_directory = str(self.work / "temp")
        folder_paths.input_directory = str(self.work / "input")
        folder_paths.output_directory = str(self.work / "output")
        ProgressBar.instances.clear()
        os.environ.pop("FAL_KEY", None)
        os.environ["HOME"] = str(self.work / "home")
        self.server.http.files.clear()
        self.served = []
        self.undo = []
        self._google = self._cloud = None

    def serve(self, path, body):
        self.server.http.files[path] = (200, body, None)
        self.served.append(path)
        return self.server.url(path)

    def patch(self, owner, name, value):
        self.undo.append((owner, name, getattr(owner, name)))
        setattr(owner, name, value)

    def restore(self):
        for owner, name, value in reversed(self.undo):
            setattr(owner, name, value)
        self.undo.clear()

    @property
    def genai(self):
        if self._google is None:
            from google import genai
            genai.service.reset()
            self.core.keys["GOOGLE_CLOUD_API_KEY"] = "test-google-key"
            self._google = genai.service
        return self._google

    @property
    def cloud(self):
        if self._cloud is None:
            import cloud_fakes as cf
            self.core.keys.update(cf.KEYS)
            self.core.gcp_credentials = dict(cf.INFO)
            cf.service_account.calls.clear()
            cf.cloudinary.reset()
            cf.cloudinary.uploader.reset()
            self._cloud = SimpleNamespace(gcs=cf.storage.reset(), fakes=cf)
        return self._cloud


# --- the targets: what is called, with which valid arguments ---------------------------------

@dataclass
class Answer:
    value: object
    place: object                # (value) -> None: installs the value as the service's answer


@dataclass
class Target:
    module: str
    name: str
    call: object                 # (module, ctx, kwargs) -> result
    valid: object                # (ctx) -> dict of valid arguments, fresh objects
    kinds: dict                  # argument name -> kind (a key of WRONG)
    service: str = None          # "fal", "google", "cloud", "host" or "route": its mutations
    answer: object = None        # (ctx) -> Answer, the valid answer of the service
    returns: tuple = None        # RETURN_TYPES of a node entry, for the result check
    check: object = None         # (result) -> None, raises when the result is implausible
    stand_in_ffmpeg: bool = False  # the argument sweep runs a do-nothing ffmpeg (it is slow)


def _image(batch=1, h=4, w=6, seed=0):
    return _tensor((batch, h, w, 3), seed=seed)


def _clip():
    return {"waveform": _tensor((1, 2, 64)) * 2 - 1, "sample_rate": 44100}


def _node_kinds(cls):
    kinds = {}
    for group in cls.INPUT_TYPES().values():
        for name, spec in group.items():
            kinds[name] = "option" if isinstance(spec[0], (list, tuple)) else KINDS[spec[0]]
    return kinds


def _entry(module, cls_name, variant, valid, service, answer, only=None, **extra):
    """A node's entry method called with keywords, every input swept (or those in `only`)."""
    from pack import load
    cls = getattr(load(module), cls_name)
    kinds = _node_kinds(cls)
    if only is not None:
        kinds = {k: v for k, v in kinds.items() if k in only}

    def call(mod, ctx, kwargs):
        node = getattr(mod, cls_name)()
        return getattr(node, cls.FUNCTION)(**kwargs)

    return Target(module, f"{cls_name}.{cls.FUNCTION}/{variant}", call, valid, kinds, service,
                  answer, tuple(cls.RETURN_TYPES), **extra)


def _function(module, name, kinds, valid, service=None, answer=None, method_of=None,
              **extra):
    """A module function (or a node method when `method_of` names the class) called with
    positional arguments in the order of `kinds`."""
    def call(mod, ctx, kwargs):
        owner = getattr(mod, method_of)() if method_of else mod
        return getattr(owner, name)(*kwargs.values())

    return Target(module, f"{method_of + '.' if method_of else ''}{name}", call, valid, kinds,
                  service, answer, **extra)


def _fal_answer(shape):
    def answer(ctx):
        return Answer(shape(ctx), lambda v: setattr(ctx.fal, "result", v))
    return answer


VIDEO = b"\x00\x00\x00\x18ftypmp42-result"
video_answer = _fal_answer(lambda ctx: {"video": {"url": ctx.serve("/r.mp4", VIDEO)}})
images_answer = _fal_answer(lambda ctx: {"images": [
    {"url": ctx.serve("/a.png", _png(seed=1))}, {"url": ctx.serve("/b.png", _png(seed=2))}]})
image_answer = _fal_answer(lambda ctx: {"image": {"url": ctx.serve("/up.png", _png())}})
mesh_answer = _fal_answer(lambda ctx: {"model_mesh": {"url": ctx.serve("/m.glb", b"glTF-mesh")}})
speech_answer = _fal_answer(lambda ctx: {"audio": {"url": ctx.serve(
    "/speech.wav", _wav(np.sin(np.arange(800) / 5).__mul__(9000).astype("<i2").tobytes()))}})


def _cost_check(result):
    cost, label = result
    # a numpy scalar duration gives a numpy scalar cost, as the arithmetic does
    assert isinstance(cost, numbers.Real) and isinstance(label, str), "not (cost, label)"


def _fal_targets():
    urls = dict(video_url="https://cdn.test/in.mp4")
    ltx = dict(mode="i2v_fast", prompt="a fox", resolution="1080p", aspect_ratio="16:9",
               fps="25", duration="6", generate_audio=True, duration_float=5.0,
               start_time=0.0, retake_mode="replace_audio_and_video", extend_direction="end",
               extend_context=-1.0, seed=0)
    fal = lambda ctx: ctx.fal  # noqa: E731
    out = [
        _entry("ltx_video_modes", "VeskLTX23Node", "i2v", lambda ctx: dict(
            ltx, start_image=_image(), end_image=_image(seed=1)), "fal", video_answer),
        _entry("ltx_video_modes", "VeskLTX23Node", "retake", lambda ctx: dict(
            ltx, mode="retake", **urls), "fal", video_answer,
            only=("duration_float", "start_time", "retake_mode", "video_url", "generate_audio",
                  "extend_context", "mode")),
        _function("ltx_video_modes", "_estimate_cost",
                  {"mode": "option", "resolution": "option", "duration": "float"},
                  lambda ctx: dict(mode="t2v_pro", resolution="1440p", duration=8.0),
                  check=_cost_check),
        _entry("ltx_audio_video", "VeskLTX23AudioToVideoNode", "audio", lambda ctx: dict(
            prompt="a fox", guidance_scale=5.0, audio_duration_secs=5.0, audio=_clip(),
            start_image=_image()), "fal", video_answer),
        _entry("ltx_audio_video", "VeskLTX23AudioToVideoNode", "file", lambda ctx: dict(
            prompt="a fox", guidance_scale=5.0, audio_duration_secs=5.0, audio_file="voice.wav",
            start_image_url="https://cdn.test/s.png"), "fal", video_answer,
            only=("audio_file", "audio_url", "start_image_url")),
        _function("ltx_audio_video", "_estimate_cost", {"duration": "float"},
                  lambda ctx: dict(duration=5.0), check=_cost_check),
        _function("ltx_audio_video", "_audio_tensor_to_url", {"fal_client": "client",
                                                              "audio": "audio"},
                  lambda ctx: dict(fal_client=fal(ctx), audio=_clip()),
                  method_of="VeskLTX23AudioToVideoNode"),
        _entry("seedance_video", "VeskSeedance15ProNode", "i2v", lambda ctx: dict(
            prompt="a fox", aspect_ratio="16:9", resolution="720p", duration="5",
            generate_audio=True, camera_fixed=False, seed=0, start_image=_image(),
            end_image=_image(seed=1)), "fal", video_answer),
        _function("seedance_video", "_estimate_cost",
                  {"resolution": "option", "duration": "option", "audio": "bool"},
                  lambda ctx: dict(resolution="720p", duration="5", audio=True),
                  check=_cost_check),
        _entry("crystal_video_upscale", "VeskCrystalVideoUpscalerNode", "url", lambda ctx: dict(
            scale_factor=2.0, input_width=1280, input_height=720, duration_secs=5.0, fps=30.0,
            **urls), "fal", video_answer),
        _entry("crystal_video_upscale", "VeskCrystalVideoUpscalerNode", "path", lambda ctx: dict(
            scale_factor=2.0, input_width=1280, input_height=720, duration_secs=5.0, fps=30.0,
            video_path=str(ctx.work / "input" / "clip.mp4")), "fal", video_answer,
            only=("video_path",)),
        _function("crystal_video_upscale", "_estimate_cost",
                  {"w": "int", "h": "int", "scale": "float", "duration": "float", "fps": "float"},
                  lambda ctx: dict(w=1280, h=720, scale=2.0, duration=5.0, fps=30.0),
                  check=_cost_check),
        _function("crystal_video_upscale", "_fps_multiplier", {"fps": "float"},
                  lambda ctx: dict(fps=30.0)),
        _entry("flux_pro_image", "VeskFlux2ProNode", "ref", lambda ctx: dict(
            prompt="a red fox", aspect_ratio="16:9", resolution="1K", format="png", seed=0,
            reference_image=_image()), "fal", images_answer),
        _function("flux_pro_image", "_estimate_cost",
                  {"resolution": "option", "aspect_ratio": "option", "has_ref": "bool"},
                  lambda ctx: dict(resolution="2K", aspect_ratio="16:9", has_ref=True),
                  check=_cost_check),
        _function("flux_pro_image", "_mp", {"w": "int", "h": "int"},
                  lambda ctx: dict(w=1920, h=1080)),
        _entry("fal_banana_image", "VeskNanaBanana2", "edit", lambda ctx: dict(
            prompt="two cats", resolution="1K", aspect_ratio="auto", num_images=2,
            output_format="png", seed=0, image_1=_image(), url_2="https://cdn.test/2.png"),
            "fal", images_answer),
        _entry("seedream_image", "VeskSeedream45Node", "edit", lambda ctx: dict(
            prompt="a lighthouse", image_size="auto_2K", num_images=2, format="png", seed=0,
            image_1=_image(), url_2="https://cdn.test/2.png"), "fal", images_answer),
        _entry("crystal_image_upscale", "VeskCrystalUpscalerNode", "image", lambda ctx: dict(
            scale_factor=2.0, creativity=0.0, image=_image()), "fal", image_answer),
        _function("crystal_image_upscale", "_estimate_cost",
                  {"w": "int", "h": "int", "scale": "float"},
                  lambda ctx: dict(w=1024, h=1024, scale=2.0), check=_cost_check),
        _entry("meshy_multi_image", "VeskMeshy5Node", "images", lambda ctx: dict(
            topology="triangle", target_polycount=30000, symmetry_mode="auto", pose_mode="",
            should_remesh=True, should_texture=True, enable_pbr=False, enable_rigging=True,
            rigging_height_meters=1.7, enable_animation=True, animation_action_id=1001,
            image_1=_image(), image_2=_image(seed=1), image_url_3="https://cdn.test/3.png",
            texture_prompt="stone", texture_image_url="https://cdn.test/t.png"),
            "fal", mesh_answer),
        _function("meshy_multi_image", "_estimate_cost", {"texture": "bool", "pbr": "bool"},
                  lambda ctx: dict(texture=True, pbr=True), check=_cost_check),
        _entry("hunyuan_multi_view", "VeskHunyuan3Dv2Node", "views", lambda ctx: dict(
            num_inference_steps=50, guidance_scale=7.5, octree_resolution=256,
            textured_mesh=True, seed=0, front_image=_image(), back_image=_image(seed=1),
            left_image_url="https://cdn.test/l.png"), "fal", mesh_answer),
        _function("hunyuan_multi_view", "_estimate_cost", {"textured": "bool"},
                  lambda ctx: dict(textured=True), check=_cost_check),
        _entry("elevenlabs_speech", "VeskElevenLabsTurboNode", "speech", lambda ctx: dict(
            text="Hello there.", voice="Rachel", stability=0.5, similarity_boost=0.75,
            style=0.0, speed=1.0, apply_text_normalization="auto", timestamps=True,
            language_code="en", previous_text="Before.", next_text="After."),
            "fal", speech_answer, stand_in_ffmpeg=True),
        _function("elevenlabs_speech", "_estimate_cost", {"text": "text"},
                  lambda ctx: dict(text="Hello there."), check=_cost_check),
        _function("elevenlabs_speech", "_audio_bytes_to_tensor",
                  {"audio_bytes": "bytes", "fallback_path": "text"},
                  lambda ctx: dict(audio_bytes=_wav(b"\x01\x00" * 64), fallback_path="x.wav")),
    ]
    # The slot resolvers and the tensor upload of every module that carries them.
    for module, cls, resolver in [("ltx_video_modes", "VeskLTX23Node", "_resolve_image_slot"),
                                  ("seedance_video", "VeskSeedance15ProNode", "_resolve_image_slot"),
                                  ("meshy_multi_image", "VeskMeshy5Node", "_resolve_slot"),
                                  ("hunyuan_multi_view", "VeskHunyuan3Dv2Node", "_resolve_slot")]:
        out.append(_function(module, resolver, {"fal_client": "client", "url_input": "text",
                                                "tensor_input": "image", "label": "text"},
                             lambda ctx: dict(fal_client=fal(ctx), url_input="",
                                              tensor_input=_image(), label="Slot"),
                             method_of=cls))
    for module, cls in [("ltx_video_modes", "VeskLTX23Node"),
                        ("ltx_audio_video", "VeskLTX23AudioToVideoNode"),
                        ("seedance_video", "VeskSeedance15ProNode"),
                        ("meshy_multi_image", "VeskMeshy5Node"),
                        ("hunyuan_multi_view", "VeskHunyuan3Dv2Node")]:
        out.append(_function(module, "_tensor_to_url", {"fal_client": "client",
                                                        "img_tensor": "image"},
                             lambda ctx: dict(fal_client=fal(ctx), img_tensor=_image()),
                             method_of=cls))
    return out


def _mesh():
    def export(path):
        Path(path).write_text("o mesh\n")
    return _Mesh(export)


class _Query:
    """The valid request of the route: one whose query holds the "root" argument."""


def _route_call(mod, ctx, kwargs):
    import asyncio
    vesk = Path(os.environ["HOME"]) / "Documents" / "Vesk"
    for name in (".vesk_root", ".last_project", ".vesk_recents"):
        content = kwargs.get(name)
        if isinstance(content, bytes):
            (vesk / name).write_bytes(content)
        elif isinstance(content, str):
            (vesk / name).write_text(content, errors="surrogatepass")
        elif content is AsFolder:
            (vesk / name).mkdir()
    request = kwargs["request"]
    if request is _Query:
        query = {"root": kwargs["root"]} if "root" in kwargs else {}
        request = SimpleNamespace(rel_url=SimpleNamespace(query=query))
    async def answer():
        return await mod._vesk_tree(request)
    return asyncio.run(answer())


def _route_check(result):
    from aiohttp import web
    assert isinstance(result, web.Response), "not a web response"


def _bridge_targets():
    cls = "VeskSendToVeskNode"
    base = lambda ctx: ctx.work / "project"  # noqa: E731
    projects = lambda ctx: ctx.work / "home" / "Documents" / "Vesk" / "output"  # noqa: E731
    return [
        _entry("project_drop", cls, "all", lambda ctx: dict(
            images=_image(batch=2), video_path=str(ctx.work / "input" / "clip.mp4"),
            audio=_clip(), audio_path=str(ctx.work / "input" / "voice.wav"),
            mask=_tensor((1, 4, 6)), model_3d=_mesh(), mesh=_mesh(),
            model_3d_path=str(ctx.work / "input" / "clip.mp4"), override_path=""),
            "host", None, only=("images", "video_path", "audio", "audio_path", "mask",
                                "model_3d", "mesh", "model_3d_path", "override_path")),
        _entry("project_drop", cls, "frames", lambda ctx: dict(
            images_as_video=_image(batch=2), fps=24), "host", None,
            only=("images_as_video", "fps"), stand_in_ffmpeg=True),
        _function("project_drop", "_save_images", {"images": "image", "base_dir": "folder"},
                  lambda ctx: dict(images=_image(batch=2), base_dir=base(ctx)), method_of=cls),
        _function("project_drop", "_save_video_from_frames",
                  {"frames": "image", "fps": "int", "base_dir": "folder"},
                  lambda ctx: dict(frames=_image(batch=2), fps=24, base_dir=base(ctx)),
                  method_of=cls, stand_in_ffmpeg=True),
        _function("project_drop", "_save_audio_tensor", {"audio": "audio", "base_dir": "folder"},
                  lambda ctx: dict(audio=_clip(), base_dir=base(ctx)), method_of=cls),
        _function("project_drop", "_save_mask", {"mask": "mask", "base_dir": "folder"},
                  lambda ctx: dict(mask=_tensor((1, 4, 6)), base_dir=base(ctx)), method_of=cls),
        _function("project_drop", "_save_mesh", {"mesh": "mesh", "base_dir": "folder"},
                  lambda ctx: dict(mesh=_mesh(), base_dir=base(ctx)), method_of=cls),
        _function("project_drop", "_resolve_path", {"path_str": "text"},
                  lambda ctx: dict(path_str=str(ctx.work / "input" / "clip.mp4")),
                  method_of=cls),
        _function("project_drop", "_copy_file",
                  {"file_path": "text", "subfolder": "text", "base_dir": "folder"},
                  lambda ctx: dict(file_path=str(ctx.work / "input" / "clip.mp4"),
                                   subfolder="video", base_dir=base(ctx)), method_of=cls),
        _function("project_drop", "_get_target_dir", {"base_dir": "folder", "media_type": "text"},
                  lambda ctx: dict(base_dir=base(ctx), media_type="images"), method_of=cls),
        Target("project_drop", "_vesk_tree", _route_call, lambda ctx: dict(
            request=_Query, root=str(projects(ctx)), **{
                ".vesk_root": str(projects(ctx)), ".last_project": "/output/Film",
                ".vesk_recents": json.dumps([str(projects(ctx))])}),
            {"request": "request", "root": "text", ".vesk_root": "file",
             ".last_project": "file", ".vesk_recents": "file"}, check=_route_check),
    ]


def _google_targets():
    def stream_answer(ctx):
        from google_answers import image_chunk
        chunk = [image_chunk(_png())]

        def place(value):
            ctx.genai.streams = [value] + [copy.deepcopy(chunk) for _ in range(3)]
        return Answer(chunk, place)

    def images_answer_(ctx):
        from google_answers import images_answer
        return Answer(images_answer(_png(), _png(seed=1)),
                      lambda v: setattr(ctx.genai, "images", v))

    def text_answer_(ctx):
        from google_answers import text_answer
        return Answer(text_answer("  a richer prompt  "), lambda v: setattr(ctx.genai, "content", v))

    def library(ctx):
        ctx.genai  # the fake service is fresh and the key set
        from google import genai
        return genai

    return [
        _entry("gemini_image_pro", "VeskNanaBananaPro", "refs", lambda ctx: dict(
            prompt="a banana", aspect_ratio="1:1", resolution="1K", num_images=2, format="png",
            url_1="gs://vesk-bucket/ref.png", image_2=_image()), "google", stream_answer),
        _function("gemini_image_pro", "_estimate_cost", {"resolution": "option", "n": "int"},
                  lambda ctx: dict(resolution="4K", n=2), check=_cost_check),
        _function("gemini_image_pro", "_build_client", {"library": "library"},
                  lambda ctx: dict(library=library(ctx))),
        _entry("imagen_generate", "VeskImagen4Node", "two", lambda ctx: dict(
            prompt="a lighthouse", model="imagen-4.0-generate-001", aspect_ratio="1:1",
            resolution="2K", num_images=2, format="png"), "google", images_answer_),
        _function("imagen_generate", "_estimate_cost", {"model": "option", "n": "int"},
                  lambda ctx: dict(model="imagen-4.0-generate-001", n=2), check=_cost_check),
        _entry("gemini_prompt_nodes", "VeskPromptEnhancerNode", "enhance", lambda ctx: dict(
            prompt="un chat", action="shorten"), "google", text_answer_),
        _entry("gemini_prompt_nodes", "VeskTranslateNode", "translate", lambda ctx: dict(
            prompt="un chat"), "google", text_answer_),
        _function("gemini_prompt_nodes", "_call_gemini", {"system": "text", "prompt": "text"},
                  lambda ctx: dict(system="be brief", prompt="un chat"), "google", text_answer_),
        _function("gemini_prompt_nodes", "_build_client", {"library": "library"},
                  lambda ctx: dict(library=library(ctx))),
    ]


def _cloud_targets():
    def credentials(ctx):
        return Answer(dict(ctx.cloud.fakes.INFO),
                      lambda v: setattr(ctx.core, "gcp_credentials", v))

    def cloudinary_answer(ctx):
        uploader = ctx.cloud.fakes.cloudinary.uploader
        return Answer({"public_id": "refs/upload_1",
                       "secure_url": "https://res.cloudinary.com/vesk/image/upload/v1/x.png"},
                      lambda v: setattr(uploader, "result", v))

    def picture(ctx):
        from PIL import Image
        return Image.fromarray(np.zeros((4, 6, 3), np.uint8))

    out = [
        _function("cloud_upload_common", "_tensor_to_pil", {"tensor": "image"},
                  lambda ctx: dict(tensor=_image())),
        _function("cloud_upload_common", "_upload_to_gcs",
                  {"pil_image": "picture", "bucket_key": "text", "make_public": "bool"},
                  lambda ctx: dict(pil_image=picture(ctx), bucket_key="GCS_BUCKET_NAME_PRIVATE",
                                   make_public=False), "cloud", credentials),
        _function("cloud_upload_common", "_upload_to_cloudinary", {"pil_image": "picture"},
                  lambda ctx: dict(pil_image=picture(ctx)), "cloudinary", cloudinary_answer),
    ]
    for module, cls in [("bucket_upload_public", "VeskUploadGCSPublicNode"),
                        ("bucket_upload_private", "VeskUploadGCSPrivateNode")]:
        out.append(_entry(module, cls, "image", lambda ctx: dict(image=_image()), "cloud",
                          credentials))
        out.append(_function(module, "_tensor_to_pil", {"tensor": "image"},
                             lambda ctx: dict(tensor=_image())))
    return out


_targets = None


def targets():
    global _targets
    if _targets is None:
        _targets = _fal_targets() + _bridge_targets() + _google_targets() + _cloud_targets()
    return _targets


# --- the mutations of each service -----------------------------------------------------------

@dataclass(frozen=True)
class Mutation:
    label: str
    apply: object                # (ctx, answer value) -> the answer value to install
    deliberate: tuple = ()


def _state(attr, make):
    """Sets an attribute of the case's `_core` state (or of the fal client: "fal.<attr>") to
    what `make()` gives."""
    def apply(ctx, answer):
        owner, name = (ctx.fal, attr[4:]) if attr.startswith("fal.") else (ctx.core, attr)
        setattr(owner, name, make())
        return answer
    return apply


def _downloads():
    out = []
    for label, change in DOWNLOADS:
        def apply(ctx, answer, c=change):
            files = ctx.server.http.files
            for path in ctx.served:
                files[path] = c(files[path][1])
            return answer
        out.append(Mutation(f"download={label}", apply))

    def refused(ctx, answer):
        urls = {ctx.server.url(p) for p in ctx.served}
        for path, child in list(_paths(answer)):
            if isinstance(child, str) and child in urls:
                answer = _set(answer, path, _closed_url())
        return answer
    out.append(Mutation("download=refused", refused))
    return out


def _answer_tree(ctx_answer):
    return [Mutation(label, lambda ctx, a, f=f: f(a)) for label, f in tree_mutations(ctx_answer)]


KEY_VALUES = [("None", lambda: None), ("empty", str), ("int", lambda: 123),
              ("surrogate", lambda: "\ud800"), ("nul", lambda: "k\x00ey"), ("raising", Raising)]


class _InterruptingUpdate:
    logs = property(_raise(KeyboardInterrupt))


def _fal_mutations():
    def raising_result(endpoint, kwargs):
        raise RuntimeError("result lost")

    out = [
        Mutation("client_error", _state("client_error", lambda: RuntimeError("no client"))),
        Mutation("client_interrupt", _state("client_error", KeyboardInterrupt),
                 (KeyboardInterrupt,)),
        Mutation("client=raising", _state("client", Raising)),
        Mutation("client=None", _state("client", lambda: None)),
        Mutation("subscribe_error", _state("fal.error", lambda: RuntimeError("job failed"))),
        Mutation("subscribe_interrupt", _state("fal.error", KeyboardInterrupt),
                 (KeyboardInterrupt,)),
        Mutation("subscribe_exit", _state("fal.error", lambda: SystemExit(3)), (SystemExit,)),
        Mutation("subscribe_error_unprintable", _state("fal.error", Unprintable)),
        Mutation("upload_error", _state("fal.upload_error", lambda: OSError("storage down"))),
        Mutation("upload_error_unprintable", _state("fal.upload_error", Unprintable)),
        Mutation("client_error_unprintable", _state("client_error", Unprintable)),
        Mutation("result_raising", _state("fal.result", lambda: raising_result)),
        Mutation("ledger_error", _state("ledger_error", lambda: RuntimeError("ledger down"))),
        Mutation("update=raising", _state("fal.updates", lambda: [Raising()])),
        Mutation("update.logs=raising", _state("fal.updates", lambda: [
            SimpleNamespace(logs=Raising())])),
        Mutation("update.logs=text", _state("fal.updates", lambda: [
            SimpleNamespace(logs="queued")])),
        Mutation("update=None", _state("fal.updates", lambda: [None])),
        Mutation("update.logs=interrupt", _state("fal.updates", lambda: [_InterruptingUpdate()]),
                 (KeyboardInterrupt,)),
    ]
    out += [Mutation(f"fal_key={label}", _state("fal_key", value)) for label, value in KEY_VALUES]
    return out


def _google_mutations():
    def key(value):
        def apply(ctx, answer):
            ctx.genai
            ctx.core.keys["GOOGLE_CLOUD_API_KEY"] = value()
            return answer
        return apply

    out = [Mutation(f"google_key={label}", key(value)) for label, value in KEY_VALUES]
    out.append(Mutation("google_key=missing", lambda ctx, a: (
        ctx.genai, ctx.core.keys.pop("GOOGLE_CLOUD_API_KEY"), a)[2]))
    out.append(Mutation("service_error", lambda ctx, a: RuntimeError("service down")))
    out.append(Mutation("service_error_unprintable", lambda ctx, a: Unprintable()))
    out.append(Mutation("service_interrupt", lambda ctx, a: KeyboardInterrupt(),
                        (KeyboardInterrupt,)))
    out.append(Mutation("credentials=raising", _state("gcp_credentials", Raising)))
    return out


def _cloud_key_mutations(names):
    """Each of the host's keys `names` set to each of KEY_VALUES, with the cloud fakes in place."""
    out = []
    for name in names:
        for label, value in KEY_VALUES:
            def apply(ctx, answer, n=name, v=value):
                ctx.cloud
                ctx.core.keys[n] = v()
                return answer
            out.append(Mutation(f"{name}={label}", apply))
    return out


def _cloud_mutations():
    out = _cloud_key_mutations(("GCS_BUCKET_NAME_PUBLIC", "GCS_BUCKET_NAME_PRIVATE"))
    for step in ("client", "bucket", "blob", "upload", "make_public", "sign"):
        def apply(ctx, answer, s=step):
            ctx.cloud.gcs.errors[s] = RuntimeError(f"{s} failed")
            return answer
        out.append(Mutation(f"gcs_{step}_error", apply))

    def interrupt(ctx, answer):
        ctx.cloud.gcs.errors["upload"] = KeyboardInterrupt()
        return answer
    out.append(Mutation("gcs_upload_interrupt", interrupt, (KeyboardInterrupt,)))

    def unprintable(ctx, answer):
        ctx.cloud.gcs.errors["upload"] = Unprintable()
        return answer
    out.append(Mutation("gcs_upload_error_unprintable", unprintable))
    return out


def _cloudinary_mutations():
    out = _cloud_key_mutations(("CLOUDINARY_CLOUD_NAME", "CLOUDINARY_API_KEY",
                                "CLOUDINARY_API_SECRET"))

    def error(ctx, answer):
        ctx.cloud.fakes.cloudinary.uploader.error = RuntimeError("cloudinary down")
        return answer
    out.append(Mutation("upload_error", error))

    def unprintable(ctx, answer):
        ctx.cloud.fakes.cloudinary.uploader.error = Unprintable()
        return answer
    out.append(Mutation("upload_error_unprintable", unprintable))
    return out


def _host_mutations():
    def folder_paths_patch(name, value):
        def apply(ctx, answer):
            import folder_paths
            ctx.patch(folder_paths, name, value() if callable(value) else value)
            return answer
        return apply

    def save_path_raising(*args, **kwargs):
        raise OSError("no output folder")

    out = [Mutation(f"ffmpeg={label}", _state("ffmpeg", lambda v=value: v)) for label, value in [
        ("None", None), ("empty", ""), ("int", 5), ("missing", "/nonexistent/ffmpeg"),
        ("false", "/bin/false"), ("folder", "/"), ("nul", "ff\x00mpeg")]]
    out.append(Mutation("ffmpeg=raising", _state("ffmpeg", Raising)))
    out += [
        Mutation("ffmpeg_error", _state("ffmpeg_error", lambda: RuntimeError("no ffmpeg"))),
        Mutation("ffmpeg_interrupt", _state("ffmpeg_error", KeyboardInterrupt),
                 (KeyboardInterrupt,)),
        Mutation("save_image_path_error", folder_paths_patch(
            "get_save_image_path", lambda: save_path_raising)),
        Mutation("save_image_path=None", folder_paths_patch(
            "get_save_image_path", lambda: lambda *a, **k: None)),
        Mutation("save_image_path=short", folder_paths_patch(
            "get_save_image_path", lambda: lambda *a, **k: ("/", "x"))),
        Mutation("output_directory=None", folder_paths_patch("output_directory", lambda: None)),
    ]
    for wrong in FOLDERS + COMMON[:3]:
        def apply(ctx, answer, w=wrong):
            ctx.core.base_dir = w.make()
            return answer
        out.append(Mutation(f"base_dir={wrong.label}", apply, wrong.deliberate))
    return out


def mutations(target, answer):
    """The mutations that apply to a target, given its valid answer value (or None)."""
    service = target.service
    tree = _answer_tree(answer) if answer is not None else []
    if service == "fal":
        return _fal_mutations() + tree + _downloads()
    if service == "google":
        return _google_mutations() + tree
    if service == "cloud":
        return _cloud_mutations() + tree
    if service == "cloudinary":
        return _cloudinary_mutations() + tree
    if service == "host":
        return _host_mutations()
    return []


# --- cases -----------------------------------------------------------------------------------

@dataclass
class Case:
    id: str
    target: Target
    argument: str = None
    wrong: Wrong = None
    mutation: Mutation = None

    @property
    def deliberate(self):
        return (self.wrong or self.mutation).deliberate if (self.wrong or self.mutation) else ()


_MISSING = Wrong("missing", lambda: _MISSING)


def cases(work):
    """Every case, in a fixed order: for each target its valid call, each of its arguments
    through the wrong values of its kind, then each mutation of its service."""
    global _ctx
    out = []
    for target in targets():
        prefix = f"{target.module}:{target.name}"
        out.append(Case(f"{prefix}:valid", target))
        for argument, kind in target.kinds.items():
            common = [] if kind in NO_COMMON else COMMON
            for wrong in [_MISSING] + common + WRONG[kind]:
                out.append(Case(f"{prefix}:{argument}={wrong.label}", target, argument, wrong))
        if target.service:
            _ctx = Context(work)
            answer = target.answer(_ctx).value if target.answer else None
            for mutation in mutations(target, answer):
                out.append(Case(f"{prefix}:~{mutation.label}", target, mutation=mutation))
    ids = [case.id for case in out]
    assert len(set(ids)) == len(ids), "case ids repeat: " + ", ".join(
        sorted({i for i in ids if ids.count(i) > 1}))
    return out


def _check_result(target, result, arguments):
    if target.check is not None:
        target.check(result)
    if target.returns is None:
        return
    values = result
    if isinstance(result, dict):
        assert set(result) <= {"ui", "result"} and result, "a result dict without ui or result"
        if "result" not in result:
            return
        values = result["result"]
    assert isinstance(values, tuple) and len(values) == len(target.returns), \
        "result is not a tuple of the RETURN_TYPES' length"
    for kind, value in zip(target.returns, values):
        if kind == "IMAGE":
            assert isinstance(value, torch.Tensor) and value.ndim == 4 and \
                value.shape[-1] == 3 and value.dtype == torch.float32, "not an IMAGE batch"
        elif kind == "AUDIO":
            assert isinstance(value, dict) and isinstance(value.get("waveform"), torch.Tensor) \
                and value["waveform"].ndim == 3 and type(value.get("sample_rate")) is int, \
                "not an AUDIO mapping"
        elif kind in ("STRING", "VESK_URL"):
            # an input handed back unchanged is what some nodes do with a blank one
            assert isinstance(value, str) or any(value is v for v in arguments.values()), \
                f"{kind} output is not a text"


def run_case(case, work):
    """Runs one case; returns (passed, outcome text)."""
    global _ctx
    from pack import load
    ctx = _ctx = Context(work)
    target = case.target
    try:
        module = load(target.module)
        kwargs = target.valid(ctx)
        answer = target.answer(ctx) if target.answer else None
        value = answer.value if answer else None
        if case.mutation is not None:
            value = case.mutation.apply(ctx, value)
        if answer is not None:
            answer.place(value)
        if case.wrong is not None:
            if target.stand_in_ffmpeg:
                ctx.core.ffmpeg = "/bin/true"
            made = case.wrong.make()
            if made is _MISSING:
                kwargs.pop(case.argument, None)
            else:
                kwargs[case.argument] = made
    except BaseException as error:  # the set-up of a case is the campaign's own fault
        ctx.restore()
        return False, f"set-up failed: {type(error).__name__}: {_text(error)}"

    INTERRUPTS.clear()
    try:
        result = target.call(module, ctx, kwargs)
    except SystemError as error:
        # a SystemError that a library's own Python code raised passes unchanged; one that
        # surfaces right at the call is a C-API misuse of the module
        where = _raised_in(error)
        if where == __file__:
            return False, f"SystemError: {_text(error)}"
        outcome = f"SystemError of {Path(where).name}"
    except Exception as error:
        outcome = type(error).__name__
    except BaseException as error:
        if not isinstance(error, case.deliberate):
            return False, f"{type(error).__name__} that the case did not raise: {_text(error)}"
        outcome = type(error).__name__
    else:
        try:
            _check_result(target, result, kwargs)
        except Exception as error:
            return False, f"wrong success: {_text(error)}"
        outcome = "returned"
    finally:
        ctx.restore()
        del kwargs
    if INTERRUPTS and outcome != "KeyboardInterrupt":
        return False, f"an interrupt of the value was swallowed ({outcome})"
    return True, outcome


def _raised_in(error):
    """The file of the innermost Python frame through which `error` passed."""
    tb = error.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb.tb_frame.f_code.co_filename


def _text(error):
    try:
        return str(error)[:300]
    except BaseException:
        return "<no text>"
