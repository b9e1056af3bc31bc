"""The cloud upload functions: the picture conversion, the upload to a bucket (public URL or
signed URL), the Cloudinary upload, the first-use installs and the credentials kept out of
what is printed or raised."""

import io
import json
import re
import os
import subprocess
import sys
from types import SimpleNamespace

import numpy as np
import pytest
import torch
from PIL import Image

import _core
from cloud_fakes import FAKES, INFO, KEYS, PRIVATE_KEY, cloud, installer  # noqa: F401
from cloud_fakes import cloudinary, gexc, service_account, storage
from childenv import python_child_env
from conftest import HOST, PACK, load, printed
from fresh_error import is_raised

cu = load("cloud_upload_common")
TAG = "[Vesk Bridge] "
INSTALL = [sys.executable, "-m", "pip", "install"]


def batch(b=1, h=5, w=7, c=3, seed=0):
    return torch.rand(b, h, w, c, generator=torch.Generator().manual_seed(seed))


def expected_pixels(item):
    """The picture the conversion must give, as numpy computes it."""
    return np.clip(255.0 * item.cpu().numpy(), 0, 255).astype(np.uint8)


def decoded(data):
    picture = Image.open(io.BytesIO(data))
    assert picture.format == "PNG"
    return np.asarray(picture)


def picture(seed=0):
    return cu._tensor_to_pil(batch(seed=seed))


class ArrayBatch:
    """An indexable batch whose items have cpu() and numpy(), as the host's tensors do."""

    def __init__(self, values):
        self.values = values

    def __getitem__(self, index):
        return SimpleNamespace(cpu=lambda: SimpleNamespace(numpy=lambda: self.values[index]))


def frozen_clock(monkeypatch, seconds):
    monkeypatch.setattr(cu, "time", SimpleNamespace(time=lambda: seconds))


def test_module_globals_in_load_order():
    names = [n for n in vars(cu) if not n.startswith("__")]
    assert names == ["os", "tempfile", "time", "np", "Image", "Path", "sys", "_get_vesk_key",
                     "_get_vesk_gcp_credentials", "VESK_URL", "_tensor_to_pil", "_upload_to_gcs",
                     "_upload_to_cloudinary"]
    assert cu.VESK_URL == "VESK_URL" and cu._get_vesk_key is _core._get_vesk_key
    for name in ("_tensor_to_pil", "_upload_to_gcs", "_upload_to_cloudinary"):
        assert getattr(cu, name).__doc__ is None


def test_client_libraries_load_at_the_first_upload_only():
    probe = (
        "import sys, json\n"
        f"sys.path[:0] = [{str(PACK)!r}, {str(HOST)!r}, {str(FAKES)!r}]\n"
        "import upload.bucket_upload_public, upload.bucket_upload_private\n"
        "libs = ('google.cloud.storage', 'google.oauth2.service_account', 'cloudinary')\n"
        "before = [m for m in libs if m in sys.modules]\n"
        "import _core, torch\n"
        "_core.state.keys['GCS_BUCKET_NAME_PUBLIC'] = 'b'\n"
        f"_core.state.gcp_credentials = {INFO!r}\n"
        "upload.bucket_upload_public.VeskUploadGCSPublicNode().upload(torch.zeros(1, 2, 2, 3))\n"
        "print(json.dumps([before, [m for m in libs if m in sys.modules]]))\n"
    )
    out = subprocess.run([sys.executable, "-c", probe], check=True, capture_output=True,
                         text=True, env=python_child_env()).stdout.splitlines()[-1]
    assert json.loads(out) == [[], ["google.cloud.storage", "google.oauth2.service_account"]]


class TestTensorToPil:
    @pytest.mark.parametrize("value, pixel", [
        (0.5, 127), (1.0, 255), (1.5, 255), (-0.25, 0), (0.999, 254), (0.0, 0), (2.0 / 255, 2),
    ])
    def test_pixel_rule(self, value, pixel):
        out = cu._tensor_to_pil(torch.full((1, 2, 3, 3), value))
        assert np.asarray(out).tolist() == [[[pixel] * 3] * 3] * 2

    @pytest.mark.parametrize("shape, mode", [
        ((3, 4, 6, 3), "RGB"),
        ((1, 4, 6, 4), "RGBA"),
        ((1, 4, 6, 2), "LA"),
        ((2, 4, 6), "L"),  # a MASK batch: its first mask
        ((2, 5), "L"),  # a batch of rows: Pillow makes a one-pixel-wide picture of the first
    ], ids=["RGB", "RGBA", "LA", "mask batch", "rows"])
    def test_first_item_with_the_mode_pillow_picks_from_its_shape(self, shape, mode):
        images = torch.rand(*shape, generator=torch.Generator().manual_seed(2))
        out, theirs = cu._tensor_to_pil(images), Image.fromarray(expected_pixels(images[0]))
        assert isinstance(out, Image.Image) and (out.mode, out.size) == (mode, theirs.size)
        assert np.array_equal(np.asarray(out), np.asarray(theirs))

    @pytest.mark.parametrize("shape", [(1, 4, 6, 5), (1, 4, 6, 1), (1, 2, 2, 0), (1, 1, 2, 2, 3),
                                       (3,)],
                             ids=["5 channels", "1 channel", "no channels", "5-D", "scalars"])
    def test_what_pillow_refuses_fails_with_pillows_own_error(self, shape):
        images = torch.rand(*shape)
        with pytest.raises(Exception) as refused:
            Image.fromarray(expected_pixels(images[0]))
        with pytest.raises(type(refused.value)) as err:
            cu._tensor_to_pil(images)
        assert str(err.value) == str(refused.value) and not str(err.value).startswith(TAG)

    def test_strided_views_are_read_as_they_lie(self):
        wide = batch(b=2, h=6, w=10, c=4)
        view = wide[1:, ::2, 1:9:2, :3]
        assert not view.is_contiguous()
        assert np.array_equal(np.asarray(cu._tensor_to_pil(view)), expected_pixels(view[0]))

    def test_any_indexable_object_with_cpu_and_numpy(self):
        out = cu._tensor_to_pil(ArrayBatch(np.full((1, 2, 2, 3), 0.5, dtype=np.float32)))
        assert np.asarray(out).tolist() == [[[127] * 3] * 2] * 2

    @pytest.mark.parametrize("dtype", [">f4", ">f8"])
    def test_arrays_in_the_other_byte_order_are_read_by_value(self, dtype):
        values = np.random.default_rng(1).random((1, 3, 4, 3)).astype(dtype)
        out = cu._tensor_to_pil(ArrayBatch(values))
        assert np.array_equal(np.asarray(out), np.clip(255.0 * values[0], 0, 255).astype(np.uint8))

    @pytest.mark.parametrize("value, error, message", [
        (torch.rand(0, 4, 6, 3), IndexError, "index 0 is out of bounds for dimension 0"),
        (None, TypeError, "not subscriptable"),
        ("text", ValueError, "could not convert string to float"),
    ])
    def test_bad_images_raise(self, value, error, message):
        with pytest.raises(error, match=re.escape(message)):
            cu._tensor_to_pil(value)

    @pytest.mark.parametrize("error", [RuntimeError, KeyboardInterrupt])
    def test_an_object_whose_attributes_raise_reports_nothing_on_the_side(self, monkeypatch,
                                                                         error):
        class Unreadable:
            def __getattr__(self, name):
                raise error(f"no {name}")

            def __getitem__(self, index):
                raise error("no item")

        unraisable = []  # what 3.13's C hasattr would report as "Exception ignored"
        monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
        with pytest.raises(error):
            cu._tensor_to_pil(Unreadable())
        assert unraisable == []


class TestUploadToGcs:
    def test_public_upload(self, cloud, monkeypatch, capsys):
        frozen_clock(monkeypatch, 1700000000.1239)
        image = batch(seed=3)
        url = cu._upload_to_gcs(cu._tensor_to_pil(image), "GCS_BUCKET_NAME_PUBLIC",
                                make_public=True)
        name = "comfyui_refs/ref_1700000000123.png"
        assert url == f"https://storage.googleapis.com/vesk-public/{name}"
        data, content_type = cloud.gcs.objects[("vesk-public", name)]
        assert content_type == "image/png"
        assert np.array_equal(decoded(data), expected_pixels(image[0]))
        assert cloud.gcs.public == {("vesk-public", name)}
        credentials = cloud.gcs.calls[0][2][0][1]
        upload_path = cloud.gcs.calls[3][1][0]
        assert cloud.credentials == [("from_service_account_info", (INFO,), [])]
        assert isinstance(credentials, service_account.Credentials)
        assert cloud.gcs.calls == [
            ("client", (), [("credentials", credentials), ("project", "vesk-test")]),
            ("bucket", ("vesk-public",), []),
            ("blob", (name,), []),
            ("upload", (upload_path,),
             [("content_type", "image/png"), ("if_generation_match", 0)]),
            ("make_public", (), []),
        ]
        assert upload_path.endswith(".png") and os.path.dirname(upload_path) == str(cloud.tmp)
        assert list(cloud.tmp.iterdir()) == []
        assert printed(capsys) == [TAG + "Uploaded to GCS (public): " + url]

    def test_private_upload_prints_the_url_without_its_query(self, cloud, monkeypatch, capsys):
        frozen_clock(monkeypatch, 1.9999)
        url = cu._upload_to_gcs(picture(), "GCS_BUCKET_NAME_PRIVATE", False)
        base = "https://storage.googleapis.com/vesk-private/comfyui_refs/ref_1999.png"
        assert url.startswith(base + "?X-Goog-Algorithm=GOOG4-RSA-SHA256&")
        assert "X-Goog-Expires=3600" in url and "X-Goog-Signature=" in url
        assert [c[0] for c in cloud.gcs.calls] == ["client", "bucket", "blob", "upload", "sign"]
        assert cloud.gcs.calls[-1] == ("sign", (), [("expiration", 3600), ("version", "v4")])
        assert type(cloud.gcs.calls[-1][2][0][1]) is int
        assert cloud.gcs.public == set()
        assert printed(capsys) == [TAG + "Uploaded to GCS (private): " + base]

    @pytest.mark.parametrize("flag, public", [(1, True), ("yes", True), (0, False), ("", False),
                                              ([], False), (None, False)])
    def test_make_public_by_its_truth(self, cloud, capsys, flag, public):
        url = cu._upload_to_gcs(picture(), "GCS_BUCKET_NAME_PUBLIC", flag)
        assert ("?" not in url) is public
        assert bool(cloud.gcs.public) is public
        word = "public" if public else "private"
        assert printed(capsys) == [f"{TAG}Uploaded to GCS ({word}): " + url.split("?")[0]]

    @pytest.mark.parametrize("public, url, error, message", [
        (True, None, AttributeError, "'NoneType' object has no attribute 'split'"),
        (True, 5, AttributeError, "'int' object has no attribute 'split'"),
        (False, b"https://x/o.png?sig=1", TypeError, "a bytes-like object is required, not 'str'"),
    ], ids=["None", "int", "bytes"])
    def test_a_url_that_is_not_a_text_fails_where_it_is_cut(self, cloud, monkeypatch, capsys,
                                                           public, url, error, message):
        if public:
            monkeypatch.setattr(storage.Blob, "public_url", url)
        else:
            monkeypatch.setattr(storage.Blob, "generate_signed_url", lambda self, **kw: url)
        with pytest.raises(error) as err:
            cu._upload_to_gcs(picture(), "GCS_BUCKET_NAME_PUBLIC", public)
        assert str(err.value) == message
        assert len(cloud.gcs.objects) == 1  # the object went up before its URL was cut
        assert printed(capsys) == [] and list(cloud.tmp.iterdir()) == []

    def test_a_url_text_is_printed_and_returned_whatever_its_characters(self, cloud,
                                                                       monkeypatch):
        url = "https://x/\udc80.png?sig"
        monkeypatch.setattr(storage.Blob, "generate_signed_url", lambda self, **kw: url)
        out = io.StringIO()  # a stream that takes any text; the host's may refuse a surrogate
        monkeypatch.setattr(sys, "stdout", out)
        assert cu._upload_to_gcs(picture(), "GCS_BUCKET_NAME_PRIVATE", False) is url
        assert out.getvalue() == TAG + "Uploaded to GCS (private): https://x/\udc80.png\n"

    def test_object_name_is_the_clock_in_milliseconds(self, cloud):
        import time

        before = int(time.time() * 1000)
        cu._upload_to_gcs(picture(), "GCS_BUCKET_NAME_PUBLIC", make_public=True)
        after = int(time.time() * 1000)
        (_, name), = cloud.gcs.objects
        assert name.startswith("comfyui_refs/ref_") and name.endswith(".png")
        assert before <= int(name[len("comfyui_refs/ref_"):-len(".png")]) <= after

    def test_a_second_upload_in_the_same_millisecond_does_not_replace_the_first(
            self, cloud, monkeypatch):
        frozen_clock(monkeypatch, 1700000000.5)
        cu._upload_to_gcs(picture(seed=1), "GCS_BUCKET_NAME_PUBLIC", make_public=True)
        first = dict(cloud.gcs.objects)
        with pytest.raises(gexc.PreconditionFailed):
            cu._upload_to_gcs(picture(seed=2), "GCS_BUCKET_NAME_PUBLIC", make_public=True)
        assert cloud.gcs.objects == first and list(cloud.tmp.iterdir()) == []

    def test_project_is_none_without_project_id(self, cloud):
        del cloud.core.gcp_credentials["project_id"]
        cu._upload_to_gcs(picture(), "GCS_BUCKET_NAME_PUBLIC", make_public=True)
        assert cloud.gcs.calls[0][2][1] == ("project", None)

    @pytest.mark.parametrize("bucket, creds, message", [
        ("", None, "GCS bucket 'GCS_BUCKET_NAME_PUBLIC' not configured in Vesk."),
        (None, INFO, "GCS bucket 'GCS_BUCKET_NAME_PUBLIC' not configured in Vesk."),
        ("vesk-public", None, "GCP credentials not configured in Vesk."),
        ("vesk-public", {}, "GCP credentials not configured in Vesk."),
    ])
    def test_missing_configuration(self, cloud, capsys, bucket, creds, message):
        cloud.core.keys["GCS_BUCKET_NAME_PUBLIC"] = bucket
        cloud.core.gcp_credentials = creds
        with pytest.raises(ValueError) as err:
            cu._upload_to_gcs(picture(), "GCS_BUCKET_NAME_PUBLIC", make_public=True)
        assert str(err.value) == TAG + message
        assert cloud.gcs.calls == [] and cloud.credentials == []
        assert list(cloud.tmp.iterdir()) == [] and printed(capsys) == []

    def test_service_account_info_is_only_read_for_the_project(self, cloud, monkeypatch):
        reads = []

        class Info(dict):
            def get(self, key, default=None):
                reads.append(key)
                return super().get(key, default)

        cloud.core.gcp_credentials = Info(INFO)
        monkeypatch.setattr(service_account.Credentials, "from_service_account_info",
                            lambda info: "credentials")
        cu._upload_to_gcs(picture(), "GCS_BUCKET_NAME_PUBLIC", make_public=True)
        assert reads == ["project_id"]

    def test_the_key_name_is_shown_as_text(self, cloud):
        with pytest.raises(ValueError, match=r"^\[Vesk Bridge\] GCS bucket '42' not configured"):
            cu._upload_to_gcs(picture(), 42, make_public=True)

    @pytest.mark.parametrize("step", ["client", "upload", "make_public", "sign"])
    def test_a_failing_step_passes_its_error_and_leaves_no_file(self, cloud, capsys, step):
        error = gexc.Forbidden(f"{step} refused")
        cloud.gcs.errors[step] = error
        with pytest.raises(gexc.Forbidden) as err:
            cu._upload_to_gcs(picture(), "GCS_BUCKET_NAME_PUBLIC", step != "sign")
        assert is_raised(err.value, error) and str(err.value) == f"403 {step} refused"
        assert list(cloud.tmp.iterdir()) == [] and printed(capsys) == []

    def test_rejected_credentials_pass_unchanged(self, cloud):
        del cloud.core.gcp_credentials["client_email"]
        with pytest.raises(ValueError, match="missing fields client_email"):
            cu._upload_to_gcs(picture(), "GCS_BUCKET_NAME_PUBLIC", make_public=True)
        assert cloud.gcs.calls == [] and list(cloud.tmp.iterdir()) == []

    @pytest.mark.parametrize("kind", ["RGB", "LA", "RGBA", "L", "P", "I;16", "RGB+icc"])
    def test_the_file_holds_the_picture_as_pillow_writes_it(self, cloud, kind):
        rng = np.random.default_rng(4)
        rgba = Image.fromarray(rng.integers(0, 256, (7, 9, 4), dtype=np.uint8))
        picture = {"RGB": rgba.convert("RGB"), "LA": rgba.convert("LA"), "RGBA": rgba,
                   "L": rgba.convert("L"), "P": rgba.convert("P"),
                   "I;16": Image.fromarray(rng.integers(0, 65536, (7, 9), dtype=np.uint16)),
                   "RGB+icc": rgba.convert("RGB")}[kind]
        if kind == "RGB+icc":
            picture.info["icc_profile"] = b"a profile Pillow copies into the file"
        cu._upload_to_gcs(picture, "GCS_BUCKET_NAME_PUBLIC", make_public=True)
        (data, _), = cloud.gcs.objects.values()
        ours, theirs = Image.open(io.BytesIO(data)), io.BytesIO()
        picture.save(theirs, format="PNG", compress_level=0)
        theirs = Image.open(theirs)
        assert ours.mode == theirs.mode
        assert np.array_equal(np.asarray(ours), np.asarray(theirs))
        assert ours.info.get("icc_profile") == picture.info.get("icc_profile")
        if kind == "P":
            assert ours.getpalette() == theirs.getpalette()

    class FullDisk:
        def save(self, path, **options):
            with open(path, "wb") as file:
                file.write(b"\x89PNG partial")
            raise OSError(28, "No space left on device")

    @pytest.mark.parametrize("bad", ["not a picture", FullDisk()])
    def test_a_failed_png_write_leaves_no_file(self, cloud, bad):
        with pytest.raises(Exception):
            cu._upload_to_gcs(bad, "GCS_BUCKET_NAME_PUBLIC", make_public=True)
        assert list(cloud.tmp.iterdir()) == []
        assert [c[0] for c in cloud.gcs.calls] == ["client", "bucket", "blob"]

    def test_configuration_is_read_at_every_call(self, cloud):
        cu._upload_to_gcs(picture(), "GCS_BUCKET_NAME_PUBLIC", make_public=True)
        cloud.core.keys["GCS_BUCKET_NAME_PUBLIC"] = "other-bucket"
        cloud.core.gcp_credentials = {**INFO, "project_id": "other"}
        cu._upload_to_gcs(picture(), "GCS_BUCKET_NAME_PUBLIC", make_public=True)
        clients = [c for c in cloud.gcs.calls if c[0] == "client"]
        assert [c[2][1] for c in clients] == [("project", "vesk-test"), ("project", "other")]
        assert clients[0][2][0][1] is not clients[1][2][0][1]
        assert {bucket for bucket, _ in cloud.gcs.objects} == {"vesk-public", "other-bucket"}


class TestUploadToCloudinary:
    def test_upload(self, cloud, capsys):
        image = batch(seed=5)
        url = cu._upload_to_cloudinary(cu._tensor_to_pil(image))
        assert url == "https://res.cloudinary.com/vesk-cloud/image/upload/v1/comfyui_refs/upload_1.png"
        path = cloud.cloudinary[1][1][0]
        assert cloud.cloudinary == [
            ("config", (), [("cloud_name", "vesk-cloud"), ("api_key", KEYS["CLOUDINARY_API_KEY"]),
                            ("api_secret", KEYS["CLOUDINARY_API_SECRET"])]),
            ("upload", (path,), [("folder", "comfyui_refs"), ("use_filename", False)]),
        ]
        assert np.array_equal(decoded(cloudinary.uploader.uploads[0]), expected_pixels(image[0]))
        assert os.path.dirname(path) == str(cloud.tmp) and list(cloud.tmp.iterdir()) == []
        assert printed(capsys) == [TAG + "Uploaded to Cloudinary: " + url]

    def test_answer_without_secure_url(self, cloud, monkeypatch, capsys):
        monkeypatch.setattr(cloudinary.uploader, "result", {"public_id": "x"})
        assert cu._upload_to_cloudinary(picture()) is None
        assert printed(capsys) == [TAG + "Uploaded to Cloudinary: None"]

    @pytest.mark.parametrize("blank", ["CLOUDINARY_CLOUD_NAME", "CLOUDINARY_API_KEY",
                                       "CLOUDINARY_API_SECRET"])
    def test_a_missing_value_raises_after_all_three_are_read(self, cloud, monkeypatch, blank):
        cloud.core.keys[blank] = ""
        asked = []
        monkeypatch.setattr(cu, "_get_vesk_key", lambda name: asked.append(name) or
                            _core._get_vesk_key(name))
        with pytest.raises(ValueError) as err:
            cu._upload_to_cloudinary(picture())
        assert str(err.value) == TAG + "Cloudinary credentials not configured in Vesk."
        assert asked == ["CLOUDINARY_CLOUD_NAME", "CLOUDINARY_API_KEY", "CLOUDINARY_API_SECRET"]
        assert cloud.cloudinary == [] and list(cloud.tmp.iterdir()) == []

    def test_upload_error_removes_the_file(self, cloud, monkeypatch, capsys):
        error = cloudinary.exceptions.Error("Upload preset not found")
        monkeypatch.setattr(cloudinary.uploader, "error", error)
        with pytest.raises(cloudinary.exceptions.Error) as err:
            cu._upload_to_cloudinary(picture())
        assert is_raised(err.value, error) and list(cloud.tmp.iterdir()) == []
        assert printed(capsys) == []


class TestFirstUseInstall:
    GOOGLE = ("google.cloud.storage", "google.oauth2.service_account")

    @pytest.mark.parametrize("hidden", [GOOGLE, GOOGLE[:1], GOOGLE[1:]])
    def test_google_libraries_installed_once(self, cloud, installer, capsys, monkeypatch,
                                             hidden):
        installer.hide(*hidden)
        # Two uploads in one millisecond would share an object name, which the bucket refuses.
        frozen_clock(monkeypatch, 1700000000.0)
        url = cu._upload_to_gcs(picture(), "GCS_BUCKET_NAME_PUBLIC", make_public=True)
        assert installer.runs == [((INSTALL + ["google-cloud-storage"],),
                                   {"check": True, "capture_output": True})]
        assert printed(capsys) == [TAG + "Installing google-cloud-storage...",
                                   TAG + "Uploaded to GCS (public): " + url]
        frozen_clock(monkeypatch, 1700000001.0)
        cu._upload_to_gcs(picture(), "GCS_BUCKET_NAME_PUBLIC", make_public=True)
        assert len(installer.runs) == 1

    def test_install_comes_before_the_configuration_checks(self, cloud, installer, capsys):
        installer.hide("google.cloud.storage")
        cloud.core.keys.clear()
        with pytest.raises(ValueError, match="GCS bucket"):
            cu._upload_to_gcs(picture(), "GCS_BUCKET_NAME_PUBLIC", make_public=True)
        assert len(installer.runs) == 1
        assert printed(capsys) == [TAG + "Installing google-cloud-storage..."]

    def test_cloudinary_installed(self, cloud, installer, capsys):
        installer.hide("cloudinary.uploader")
        url = cu._upload_to_cloudinary(picture())
        assert installer.runs == [((INSTALL + ["cloudinary"],),
                                   {"check": True, "capture_output": True})]
        assert printed(capsys) == [TAG + "Installing cloudinary...",
                                   TAG + "Uploaded to Cloudinary: " + url]

    @pytest.mark.parametrize("upload, hidden", [
        (lambda: cu._upload_to_gcs(picture(), "GCS_BUCKET_NAME_PUBLIC", True), GOOGLE[0]),
        (lambda: cu._upload_to_cloudinary(picture()), "cloudinary"),
    ])
    def test_a_failing_installer_raises(self, cloud, installer, upload, hidden):
        installer.hide(hidden)
        installer.fail = True
        with pytest.raises(subprocess.CalledProcessError) as err:
            upload()
        assert "no index" not in str(err.value)
        assert cloud.gcs.calls == [] and cloud.cloudinary == []
        assert list(cloud.tmp.iterdir()) == []

    @pytest.mark.parametrize("upload, hidden", [
        (lambda: cu._upload_to_gcs(picture(), "GCS_BUCKET_NAME_PUBLIC", True), GOOGLE[1]),
        (lambda: cu._upload_to_cloudinary(picture()), "cloudinary.uploader"),
    ])
    def test_still_missing_after_the_install(self, cloud, installer, upload, hidden):
        installer.hide(hidden)
        installer.installs = False
        with pytest.raises(ImportError):
            upload()
        assert len(installer.runs) == 1 and list(cloud.tmp.iterdir()) == []

    def test_other_import_errors_pass_without_install(self, cloud, installer, monkeypatch):
        installer.hide("google.cloud.storage")

        class Broken:
            def find_spec(self, name, path=None, target=None):
                if name == "google.cloud.storage":
                    raise RuntimeError("corrupt installation")

        monkeypatch.delitem(sys.modules, "google.cloud.storage")
        monkeypatch.setattr(sys, "meta_path", [Broken()] + sys.meta_path)
        with pytest.raises(RuntimeError, match="corrupt installation"):
            cu._upload_to_gcs(picture(), "GCS_BUCKET_NAME_PUBLIC", make_public=True)
        assert installer.runs == []


class TestCredentialsStayHidden:
    """No printed line and no error text shows a key, a secret or a private key."""

    SECRETS = [KEYS["CLOUDINARY_API_KEY"], KEYS["CLOUDINARY_API_SECRET"], PRIVATE_KEY,
               INFO["private_key_id"], repr(PRIVATE_KEY)[1:-1]]

    def shown(self, text):
        return [s for s in self.SECRETS if s in text]

    def test_cloudinary_error_quoting_the_api_key(self, cloud, monkeypatch, capsys):
        cause = OSError("401 for https://api.cloudinary.com/v1_1/vesk-cloud/image/upload "
                        f"api_key={KEYS['CLOUDINARY_API_KEY']}")
        error = cloudinary.exceptions.AuthorizationRequired(
            f"Unknown API key {KEYS['CLOUDINARY_API_KEY']}")
        error.__cause__ = cause
        monkeypatch.setattr(cloudinary.uploader, "error", error)
        with pytest.raises(cloudinary.exceptions.AuthorizationRequired) as err:
            cu._upload_to_cloudinary(picture())
        assert is_raised(err.value, error) and str(err.value) == "Unknown API key [redacted]"
        assert err.value.__cause__ is cause and self.shown(str(cause)) == []
        assert list(cloud.tmp.iterdir()) == [] and printed(capsys) == []

    @pytest.mark.parametrize("where, secret", [
        ("upload", PRIVATE_KEY), ("sign", INFO["private_key_id"]),
        ("cloudinary", KEYS["CLOUDINARY_API_SECRET"]), ("cloudinary", KEYS["CLOUDINARY_API_KEY"]),
    ], ids=["gcs private key", "gcs key id", "cloudinary secret", "cloudinary key"])
    def test_a_note_quoting_a_secret(self, cloud, monkeypatch, capsys, where, secret):
        error = (cloudinary.exceptions.Error if where == "cloudinary" else gexc.Forbidden)(
            "request refused")
        error.add_note(f"while signing with {secret!r}")
        error.add_note("see the service's log")
        if where == "cloudinary":
            monkeypatch.setattr(cloudinary.uploader, "error", error)
            upload = lambda: cu._upload_to_cloudinary(picture())  # noqa: E731
        else:
            cloud.gcs.errors[where] = error
            upload = lambda: cu._upload_to_gcs(picture(), "GCS_BUCKET_NAME_PRIVATE", False)  # noqa
        with pytest.raises(type(error)) as err:
            upload()
        assert is_raised(err.value, error) and "request refused" in str(err.value)
        assert err.value.__notes__ == ["while signing with '[redacted]'", "see the service's log"]
        assert list(cloud.tmp.iterdir()) == [] and printed(capsys) == []

    def test_error_text_from_a_message_attribute(self, cloud):
        cloud.gcs.errors["upload"] = gexc.Forbidden(
            f"caller key {INFO['private_key_id']} lacks storage.objects.create")
        with pytest.raises(gexc.Forbidden) as err:
            cu._upload_to_gcs(picture(), "GCS_BUCKET_NAME_PUBLIC", make_public=True)
        assert str(err.value) == "403 caller key [redacted] lacks storage.objects.create"

    def test_an_error_whose_message_fails_to_read_passes_as_it_is(self, cloud, monkeypatch):
        class Opaque(Exception):
            @property
            def message(self):
                raise RuntimeError("no message")

        unraisable = []
        monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
        cloud.gcs.errors["upload"] = Opaque(f"key {INFO['private_key_id']}")
        with pytest.raises(Opaque) as err:
            cu._upload_to_gcs(picture(), "GCS_BUCKET_NAME_PUBLIC", make_public=True)
        assert str(err.value) == "key [redacted]" and unraisable == []

    def test_error_quoting_the_credentials_mapping(self, cloud, monkeypatch):
        class Refused(Exception):
            def __str__(self):
                return f"refused service account info {INFO!r}"

        def refuse(info, **kwargs):
            raise Refused()

        monkeypatch.setattr(service_account.Credentials, "from_service_account_info", refuse)
        with pytest.raises(RuntimeError) as err:
            cu._upload_to_gcs(picture(), "GCS_BUCKET_NAME_PRIVATE", make_public=False)
        text = str(err.value)
        assert text.startswith("Refused: refused service account info {")
        assert "'private_key': '[redacted]'" in text and self.shown(text) == []
        assert err.value.__suppress_context__ and list(cloud.tmp.iterdir()) == []

    def test_nothing_printed_shows_a_secret(self, cloud, capsys):
        cu._upload_to_gcs(picture(), "GCS_BUCKET_NAME_PRIVATE", make_public=False)
        cu._upload_to_cloudinary(picture())
        out = capsys.readouterr().out
        assert self.shown(out) == [] and "X-Goog-Signature" not in out and "?" not in out


class Shaped:
    """An object that reports a shape of its own."""

    def __init__(self, ndim, shape):
        self.ndim, self.shape = ndim, shape


class Falsehood:
    def __bool__(self):
        raise ValueError("no truth value")


def gcs(image=None, key="GCS_BUCKET_NAME_PUBLIC", make_public=True):
    def attempt(cloud, monkeypatch):
        picture = cu._tensor_to_pil(batch() if image is None else image)
        cu._upload_to_gcs(picture, key, make_public=make_public)
    return attempt


def patched(obj, name, value, then):
    def attempt(cloud, monkeypatch):
        monkeypatch.setattr(obj, name, value)
        then(cloud, monkeypatch)
    return attempt


def credentials(value):
    def attempt(cloud, monkeypatch):
        cloud.core.gcp_credentials = value
        gcs()(cloud, monkeypatch)
    return attempt


@pytest.mark.parametrize("attempt, error, message", [
    (gcs(torch.rand(1, 1, 2, 2, 3)), TypeError, "Cannot handle this data type"),
    (gcs(torch.rand(1, 2, 2, 0)), TypeError, "Cannot handle this data type"),
    (gcs(torch.rand(1, 2, 2, 3, requires_grad=True)), RuntimeError, "requires grad"),
    (gcs(torch.rand(1, 2, 2, 3).bfloat16()), TypeError, "BFloat16"),
    (gcs(Shaped(2 ** 70, (1, 2, 2, 3))), TypeError, "'Shaped' object is not subscriptable"),
    (gcs(key="\udc80"), UnicodeEncodeError, "surrogates not allowed"),
    (gcs(make_public=Falsehood()), ValueError, "no truth value"),
    (credentials(["not", "a", "mapping"]), AttributeError, "'list' object has no attribute"),
    (patched(storage.Bucket, "blob", lambda self, name: None, gcs()), AttributeError,
     "'NoneType' object has no attribute 'upload_from_filename'"),
    (patched(cloudinary.uploader, "upload", lambda path, **kw: None,
             lambda cloud, monkeypatch: cu._upload_to_cloudinary(picture())),
     AttributeError, "'get'"),
], ids=["5-D", "no channels", "needs grad", "bfloat16", "huge ndim", "surrogate key",
        "make_public raises", "credentials list", "blob None", "answer None"])
def test_bad_input_raises_and_leaves_no_file(cloud, monkeypatch, attempt, error, message):
    with pytest.raises(error, match=re.escape(message)):
        attempt(cloud, monkeypatch)
    assert list(cloud.tmp.iterdir()) == []
