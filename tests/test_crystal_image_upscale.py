"""The Crystal image upscaler node: module shape, inputs, the estimate, the input picture, the
request, the result URL and the priced, previewed output."""

import os

import numpy as np
import pytest

import _core
from conftest import load, printed
from image_results import image, picture, pixel_rule, rgb_values, uploaded

crystal = load("crystal_image_upscale")
TAG = "[Vesk Crystal Upscaler] "
URL = "https://cdn.test/in.png"


def run(**inputs):
    return crystal.VeskCrystalUpscalerNode().upscale(**{"scale_factor": 2.0, "creativity": 0.0,
                                                        **inputs})


@pytest.fixture
def answer(fal, http):
    """Makes the job answer with a picture of the given size under {"image": {"url": ...}}."""

    def set_answer(w=6, h=4):
        data = picture(size=(w, h))
        fal.result = {"image": {"url": http.serve("/up.png", data)}, "timings": {}}
        return data

    set_answer()
    return set_answer


class TestModule:
    def test_globals_in_load_order(self):
        names = [n for n in vars(crystal) if not n.startswith("__")]
        assert names == [
            "os", "io", "tempfile", "np", "Image", "Path", "sys", "_VeskBase",
            "_ensure_fal_client", "_get_vesk_fal_key", "VESK_URL", "ENDPOINT", "COST_PER_MP",
            "_estimate_cost", "VeskCrystalUpscalerNode", "NODE_CLASS_MAPPINGS",
            "NODE_DISPLAY_NAME_MAPPINGS"]
        assert (crystal.ENDPOINT, crystal.COST_PER_MP) == ("clarityai/crystal-upscaler", 0.016)
        assert crystal.__doc__ is None

    def test_class_and_mappings(self):
        cls = crystal.VeskCrystalUpscalerNode
        assert cls.__bases__ == (_core._VeskBase,)
        assert [n for n in vars(cls) if not n.startswith("__") or n == "__init__"] == [
            "__init__", "INPUT_TYPES", "RETURN_TYPES", "RETURN_NAMES", "FUNCTION", "CATEGORY",
            "upscale"]
        assert (cls.RETURN_TYPES, cls.RETURN_NAMES, cls.FUNCTION, cls.CATEGORY) == (
            ("IMAGE",), ("image",), "upscale", "Vesk Bridge 🚀/Fal/Upscaler")
        assert not hasattr(cls, "OUTPUT_NODE")
        assert crystal.NODE_CLASS_MAPPINGS == {"VeskCrystalUpscalerNode": cls}
        assert crystal.NODE_DISPLAY_NAME_MAPPINGS == {
            "VeskCrystalUpscalerNode": "Vesk — Crystal Upscaler"}

    def test_inputs(self, monkeypatch):
        spec = crystal.VeskCrystalUpscalerNode.INPUT_TYPES()
        assert list(spec) == ["required", "optional"]
        assert list(spec["required"]) == ["scale_factor", "creativity"]
        scale, creativity = spec["required"]["scale_factor"], spec["required"]["creativity"]
        assert scale[0] == "FLOAT" and list(scale[1].items()) == [
            ("default", 2.0), ("min", 1.0), ("max", 200.0), ("step", 0.5),
            ("tooltip", "Output scale multiplier.\nCost = (input_w × scale) × (input_h × scale) "
                        "/ 1M × $0.016\nExample: 1024×1024 × 2× → 4MP → $0.064")]
        assert creativity[0] == "FLOAT" and list(creativity[1].items()) == [
            ("default", 0.0), ("min", 0.0), ("max", 10.0), ("step", 0.5),
            ("tooltip", "Higher values allow more creative reinterpretation during upscaling.")]
        assert all(type(v) is float for v in list(creativity[1].values())[:4])
        assert spec["optional"] == {"image": ("IMAGE", {"tooltip": "Input image tensor."}),
                                    "image_url": ("VESK_URL",)}
        monkeypatch.setattr(crystal, "VESK_URL", "LINK")
        assert crystal.VeskCrystalUpscalerNode.INPUT_TYPES()["optional"]["image_url"] == (
            "LINK",)


class TestEstimate:
    @pytest.mark.parametrize("args, cost, label", [
        ((1024, 1024, 2.0), 0.0671, "$0.0671 USD  ·  2048×2048  (4.19 MP × $0.016)"),
        ((512, 512, 2.0), 0.0168, "$0.0168 USD  ·  1024×1024  (1.05 MP × $0.016)"),
        ((1023, 767, 1.5), 0.0282, "$0.0282 USD  ·  1534×1150  (1.77 MP × $0.016)"),
        ((1000, 1000, 1), 0.016, "$0.0160 USD  ·  1000×1000  (1.00 MP × $0.016)"),
    ])
    def test_table(self, args, cost, label):
        assert crystal._estimate_cost(*args) == (cost, label)
        assert crystal._estimate_cost.__doc__ == (
            "Cost based on output resolution = input × scale_factor².")

    @pytest.mark.parametrize("args", [(None, 512, 2.0), (512, "512", 2.0),
                                      (512, 512, float("nan"))])
    def test_failure_gives_the_unknown_pair(self, args):
        assert crystal._estimate_cost(*args) == (0.0, "~$?.???? USD")

    def test_an_interrupt_is_no_failure(self):
        class Interrupting:
            def __mul__(self, other):
                raise KeyboardInterrupt

        with pytest.raises(KeyboardInterrupt):
            crystal._estimate_cost(Interrupting(), 512, 2.0)

    def test_rate_read_at_call_time(self, monkeypatch):
        monkeypatch.setattr(crystal, "COST_PER_MP", 1.0)
        assert crystal._estimate_cost(1000, 1000, 1.0) == (
            1.0, "$1.0000 USD  ·  1000×1000  (1.00 MP × $1.0)")


class TestInput:
    def test_url_wins_and_is_not_printed(self, fal, answer, capsys):
        run(image_url=" " + URL, image=image())
        assert fal.uploads == []
        assert fal.jobs[0].kwargs["arguments"]["image_url"] == " " + URL
        assert printed(capsys)[0] == f"{TAG}Using pre-uploaded URL"

    @pytest.mark.parametrize("url", ["", None])
    def test_first_image_is_uploaded(self, fal, answer, capsys, url):
        batch = image(batch=3, h=7, w=5)
        run(image_url=url, image=batch)
        (upload,) = fal.uploads
        assert np.array_equal(uploaded(upload)[1], pixel_rule(batch))
        assert fal.jobs[0].kwargs["arguments"]["image_url"] == upload.url
        assert printed(capsys)[0] == f"{TAG}Uploaded via fal storage → {upload.url}"

    @pytest.mark.parametrize("inputs", [{}, {"image_url": ""}, {"image_url": None, "image": None}])
    def test_neither_input(self, fal, bars, core, inputs):
        with pytest.raises(ValueError) as err:
            run(**inputs)
        assert str(err.value) == (f"{TAG}An input image is required.\n"
                                  "Connect 'image' or 'image_url'.")
        assert bars[0].history == [] and fal.jobs == [] and core.ledger == []


class TestJob:
    def test_arguments_sent_unchanged(self, fal, answer):
        run(image_url=URL, scale_factor=200.0, creativity=10.0)
        (job,) = fal.jobs
        assert (job.endpoint, job.args) == ("clarityai/crystal-upscaler", ())
        assert list(job.kwargs) == ["arguments", "on_queue_update", "with_logs"]
        assert list(job.kwargs["arguments"].items()) == [
            ("image_url", URL), ("scale_factor", 200.0), ("creativity", 10.0)]
        assert job.bar == [1]

    def test_positional_call_in_the_documented_order(self, fal, answer):
        node = crystal.VeskCrystalUpscalerNode()
        node.upscale(3.0, 1.5, None, URL)
        assert list(fal.jobs[0].kwargs["arguments"].items()) == [
            ("image_url", URL), ("scale_factor", 3.0), ("creativity", 1.5)]
        with pytest.raises(TypeError):
            node.upscale(3.0)  # creativity has no default

    def test_missing_endpoint_is_wrapped_too(self, fal, monkeypatch):
        monkeypatch.delattr(crystal, "ENDPOINT")
        with pytest.raises(RuntimeError) as err:
            run(image_url=URL)
        assert str(err.value) == f"{TAG}API error: name 'ENDPOINT' is not defined"
        assert fal.jobs == []


class TestResult:
    @pytest.mark.parametrize("result, chosen", [
        ({"image": {"url": "/a"}, "image_url": "/b", "output_image_url": "/c"}, "/a"),
        ({"image": "/a", "image_url": "/b", "output_image_url": "/c"}, "/b"),
        ({"image": {"url": ""}, "image_url": "/b"}, "/b"),
        ({"image": {"file": "x"}, "image_url": None, "output_image_url": "/c"}, "/c"),
        ({"output_image_url": "/c"}, "/c"),
    ])
    def test_url_fall_through(self, fal, http, result, chosen):
        base = http.serve("/a", picture(seed=1))[:-2]
        http.serve("/b", picture(seed=2))
        http.serve("/c", picture(seed=3))

        def served(v):
            return base + v if isinstance(v, str) and v.startswith("/") else v

        fal.result = {k: ({i: served(j) for i, j in v.items()} if isinstance(v, dict)
                          else served(v)) for k, v in result.items()}
        run(image_url=URL)
        assert http.requests == [chosen]

    @pytest.mark.parametrize("result, keys", [
        ({"images": [{"url": "https://cdn.test/x.png"}]}, "['images']"),
        ({"image": {"url": None}, "image_url": "", "status": "ok"},
         "['image', 'image_url', 'status']"),
        ({}, "[]"),
    ])
    def test_no_url_lists_the_keys(self, fal, bars, core, result, keys):
        fal.result = result
        with pytest.raises(RuntimeError) as err:
            run(image_url=URL)
        assert str(err.value) == f"{TAG}No image URL in response. Keys: {keys}"
        assert bars[0].history == [1, 3] and core.ledger == []

    @pytest.mark.parametrize("size, cost, line", [
        ((2048, 2048), 0.0671, "2048×2048 (4.19 MP) → $0.0671"),
        ((1000, 1000), 0.016, "1000×1000 (1.00 MP) → $0.0160"),
        ((6, 4), 0.0, "6×4 (0.00 MP) → $0.0000"),
    ])
    def test_priced_from_the_picture(self, fal, answer, core, capsys, size, cost, line):
        answer(*size)
        run(image_url=URL)
        assert core.ledger == [[("model", "Crystal Upscaler - Fal"), ("provider", "Fal"),
                                ("cost", cost), ("media_type", "Upscaler")]]
        assert printed(capsys)[-1] == f"{TAG}Output: {line}"

    def test_full_run(self, fal, answer, bars, tmp_path):
        data = answer(9, 7)
        fal.updates = [_core.Update(logs=["a"]), _core.Update(logs=[]), _core.Update(logs=["b"])]
        out = run(image=image())
        assert list(out) == ["ui", "result"]
        ((entry,),) = out["ui"].values()
        assert list(out["ui"]) == ["images"] and list(entry) == ["filename", "subfolder", "type"]
        assert entry["type"] == "temp" and entry["subfolder"] == ""
        assert os.listdir(tmp_path / "temp") == [entry["filename"]]
        (tensor,) = out["result"]
        assert type(out["result"]) is tuple and tuple(tensor.shape) == (1, 7, 9, 3)
        np.testing.assert_array_equal(tensor[0].numpy(), rgb_values(data))
        assert bars[0].total == 4 and bars[0].history == [1, 2, 2, 3, 4]

    def test_output_line_comes_before_the_preview(self, fal, answer, core, capsys,
                                                  monkeypatch, tmp_path):
        import folder_paths

        monkeypatch.setattr(folder_paths, "get_save_image_path",
                            lambda p, f, w, h: (str(tmp_path / "gone"), p, 1, "", p))
        with pytest.raises(FileNotFoundError):
            run(image_url=URL)
        assert printed(capsys)[-1].startswith(f"{TAG}Output: 6×4")
        assert core.ledger == []

    def test_ledger_error_after_the_preview(self, fal, answer, core, bars, tmp_path):
        core.ledger_error = RuntimeError("ledger down")
        with pytest.raises(RuntimeError, match="ledger down"):
            run(image_url=URL)
        assert bars[0].history[-1] == 4 and len(os.listdir(tmp_path / "temp")) == 1
