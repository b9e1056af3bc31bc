"""Prints figures for the cloud upload functions: _tensor_to_pil for a 1×2048×2048×3 IMAGE
(contiguous and strided) beside the numpy expression it replaces, and a whole public upload
to the recording fake bucket (conversion, uncompressed PNG, upload, removal) beside the same
steps written in plain Python.

Run after a build: /usr/bin/python3 bench/bench_upload.py   (VESK_PACK_DIR picks another build)
"""

import contextlib
import io
import os
import tempfile
import time

from timing import pack

pack.install()
import cloud_fakes  # noqa: E402  (puts the fake client libraries on the path)

import _core  # noqa: E402
import numpy as np  # noqa: E402
import torch  # noqa: E402
from PIL import Image  # noqa: E402
from google.cloud import storage  # noqa: E402
from google.oauth2 import service_account  # noqa: E402


def python_tensor_to_pil(tensor):
    return Image.fromarray(np.clip(255.0 * tensor[0].cpu().numpy(), 0, 255).astype(np.uint8))


def python_upload(picture):
    creds = service_account.Credentials.from_service_account_info(cloud_fakes.INFO)
    blob = storage.Client(credentials=creds, project="p").bucket("b").blob(
        f"comfyui_refs/ref_{int(time.time() * 1000)}.png")
    with tempfile.NamedTemporaryFile(suffix=".png", delete=False) as tmp:
        picture.save(tmp.name, compress_level=0)
    try:
        blob.upload_from_filename(tmp.name, content_type="image/png")
        blob.make_public()
        return blob.public_url
    finally:
        os.unlink(tmp.name)


def best(fn, *args, repeat=7):
    times = []
    for _ in range(repeat):
        storage.reset()
        start = time.perf_counter()
        fn(*args)
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    cu = pack.load("cloud_upload_common")
    _core.state.keys["GCS_BUCKET_NAME_PUBLIC"] = "b"
    _core.state.gcp_credentials = dict(cloud_fakes.INFO)
    images = torch.rand(1, 2048, 2048, 3, generator=torch.Generator().manual_seed(0))
    strided = torch.rand(1, 2048, 4096, 4, generator=torch.Generator().manual_seed(1))
    strided = strided[:, :, ::2, :3]
    assert np.array_equal(np.asarray(cu._tensor_to_pil(strided)),
                          np.asarray(python_tensor_to_pil(strided)))
    print("_tensor_to_pil, 1×2048×2048×3 float32 (best of 7)")
    for label, tensor in (("contiguous", images), ("strided", strided)):
        ours, ref = best(cu._tensor_to_pil, tensor), best(python_tensor_to_pil, tensor)
        print(f"  {label:10s}  native {ours * 1e3:7.1f} ms   numpy {ref * 1e3:7.1f} ms"
              f"   ratio {ours / ref:4.2f}")
    picture = cu._tensor_to_pil(images)
    with contextlib.redirect_stdout(io.StringIO()):
        ours = best(cu._upload_to_gcs, picture, "GCS_BUCKET_NAME_PUBLIC", True)
    ref = best(python_upload, picture)
    print("_upload_to_gcs to the fake bucket, 2048×2048 RGB, PNG level 0 (best of 7)")
    print(f"  native {ours * 1e3:7.1f} ms   plain Python {ref * 1e3:7.1f} ms"
          f"   ratio {ours / ref:4.2f}")
    print("(ratio: module time / plain Python time)")


if __name__ == "__main__":
    main()
