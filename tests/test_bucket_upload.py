"""The public and private bucket upload nodes: one node code with each module's own class,
display name, bucket key and access, on top of the cloud upload functions."""

import importlib
import io
import re
import sys
import types

import numpy as np
import pytest
import torch
from PIL import Image

import _core
from cloud_fakes import cloud, gexc, storage  # noqa: F401
from conftest import load, printed
from fresh_error import is_raised

cu = load("cloud_upload_common")
TAG = "[Vesk Bridge] "

NODES = {
    "bucket_upload_public": ("VeskUploadGCSPublicNode", "Vesk — Upload GCS Public ☁️",
                             "GCS_BUCKET_NAME_PUBLIC", True),
    "bucket_upload_private": ("VeskUploadGCSPrivateNode", "Vesk — Upload GCS Private 🔒",
                              "GCS_BUCKET_NAME_PRIVATE", False),
}
BUCKETS = {"GCS_BUCKET_NAME_PUBLIC": "vesk-public", "GCS_BUCKET_NAME_PRIVATE": "vesk-private"}


@pytest.fixture(params=sorted(NODES))
def module(request):
    return load(request.param)


def node_of(module):
    class_name, display, key, public = NODES[module.__name__.split(".")[-1]]
    return getattr(module, class_name), display, key, public


def test_module_globals_in_load_order(module):
    cls, _, _, _ = node_of(module)
    names = [n for n in vars(module) if not n.startswith("__")]
    assert names == ["Path", "sys", "VESK_URL", "_tensor_to_pil", "_upload_to_gcs", cls.__name__,
                     "NODE_CLASS_MAPPINGS", "NODE_DISPLAY_NAME_MAPPINGS"]
    assert module._tensor_to_pil is cu._tensor_to_pil and module._upload_to_gcs is cu._upload_to_gcs
    assert sys.modules["upload.cloud_upload_common"] is cu


def test_class_and_registration(module):
    cls, display, _, _ = node_of(module)
    assert module.NODE_CLASS_MAPPINGS == {cls.__name__: cls}
    assert module.NODE_DISPLAY_NAME_MAPPINGS == {cls.__name__: display}
    assert cls.__bases__ == (object,) and cls.__module__ == module.__name__
    assert cls.__qualname__ == cls.__name__ and "__init__" not in vars(cls)
    members = [n for n in vars(cls) if not n.startswith("__")]
    assert members == ["INPUT_TYPES", "RETURN_TYPES", "RETURN_NAMES", "FUNCTION", "CATEGORY",
                       "OUTPUT_NODE", "upload"]
    assert cls.RETURN_TYPES == ("VESK_URL",) and cls.RETURN_NAMES == ("url",)
    assert cls.FUNCTION == "upload" and cls.CATEGORY == "Vesk Bridge 🚀/Upload"
    assert cls.OUTPUT_NODE is False


def test_input_types_fresh_on_every_call(module):
    cls, _, _, _ = node_of(module)
    first = cls.INPUT_TYPES()
    assert first == {"required": {"image": ("IMAGE",)}}
    first["required"]["extra"] = ("INT",)
    first["optional"] = {}
    assert cls.INPUT_TYPES() == {"required": {"image": ("IMAGE",)}}


def test_upload_of_the_first_image(module, cloud, capsys):
    cls, _, key, public = node_of(module)
    images = torch.rand(3, 4, 5, 3, generator=torch.Generator().manual_seed(7))
    result = cls().upload(image=images)
    assert type(result) is tuple and len(result) == 1
    (url,) = result
    ((bucket, name), (data, _)), = cloud.gcs.objects.items()
    assert bucket == BUCKETS[key] and name.startswith("comfyui_refs/ref_")
    expected = np.clip(255.0 * images[0].numpy(), 0, 255).astype(np.uint8)
    assert np.array_equal(np.asarray(Image.open(io.BytesIO(data))), expected)
    base = f"https://storage.googleapis.com/{bucket}/{name}"
    assert (url == base) if public else url.startswith(base + "?X-Goog-Algorithm=")
    assert bool(cloud.gcs.public) is public
    word = "public" if public else "private"
    assert printed(capsys) == [f"{TAG}Uploaded to GCS ({word}): {base}"]


def test_calls_the_upload_function_through_its_globals(module, monkeypatch):
    cls, _, key, public = node_of(module)
    calls = []
    monkeypatch.setattr(module, "_tensor_to_pil", lambda image: ("picture", image))
    monkeypatch.setattr(module, "_upload_to_gcs",
                        lambda *args, **kwargs: calls.append((args, kwargs)) or "gs-url")
    assert cls().upload("batch") == ("gs-url",)
    assert calls == [((("picture", "batch"), key), {"make_public": public})]


@pytest.mark.parametrize("image, error, message", [
    (torch.zeros(0, 2, 2, 3), IndexError, "index 0 is out of bounds"),
    (torch.zeros(1, 2, 2, 5), TypeError, "Cannot handle this data type: (1, 1, 5), |u1"),
], ids=["empty batch", "five channels"])
def test_bad_image_raises_before_any_upload(module, cloud, image, error, message):
    cls, _, _, _ = node_of(module)
    with pytest.raises(error, match=re.escape(message)):
        cls().upload(image)
    assert cloud.gcs.calls == [] and list(cloud.tmp.iterdir()) == []


def test_a_mask_batch_uploads_its_first_mask_in_greyscale(module, cloud):
    cls, _, _, _ = node_of(module)
    masks = torch.stack([torch.tensor([[0.0, 0.5], [1.0, 0.25]]), torch.ones(2, 2)])
    cls().upload(masks)
    ((data, _),) = cloud.gcs.objects.values()
    picture = Image.open(io.BytesIO(data))
    assert picture.mode == "L" and np.asarray(picture).tolist() == [[0, 127], [255, 63]]


@pytest.mark.parametrize("url, error", [(None, AttributeError), (5, AttributeError),
                                        (b"https://x/o.png", TypeError)],
                         ids=["None", "int", "bytes"])
def test_a_url_that_is_not_a_text_fails_the_node(module, cloud, monkeypatch, capsys, url,
                                                 error):
    cls, _, _, public = node_of(module)
    if public:
        monkeypatch.setattr(storage.Blob, "public_url", url)
    else:
        monkeypatch.setattr(storage.Blob, "generate_signed_url", lambda self, **kw: url)
    with pytest.raises(error, match="split|bytes-like"):
        cls().upload(torch.zeros(1, 2, 2, 3))
    assert printed(capsys) == [] and list(cloud.tmp.iterdir()) == []


def test_upload_errors_reach_the_host_unchanged(module, cloud, capsys):
    cls, _, _, public = node_of(module)
    error = gexc.Forbidden("bucket policy refuses")
    cloud.gcs.errors["make_public" if public else "sign"] = error
    with pytest.raises(gexc.Forbidden) as err:
        cls().upload(torch.zeros(1, 2, 2, 3))
    assert is_raised(err.value, error) and printed(capsys) == []
    assert list(cloud.tmp.iterdir()) == []


def test_fails_to_load_when_the_upload_functions_do_not(module, monkeypatch):
    dotted = module.__name__
    partial = types.ModuleType("_core")
    partial._get_vesk_key = _core._get_vesk_key
    monkeypatch.setitem(sys.modules, "_core", partial)
    monkeypatch.delitem(sys.modules, "upload.cloud_upload_common")
    monkeypatch.delitem(sys.modules, dotted)
    with pytest.raises(ImportError, match="'_get_vesk_gcp_credentials' from '_core'"):
        importlib.import_module(dotted)
    assert dotted not in sys.modules and "upload.cloud_upload_common" not in sys.modules
