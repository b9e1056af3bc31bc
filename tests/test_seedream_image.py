"""The Seedream 4.5 node: module shape, inputs, reference slots, the size rule, the request, the
bar and the per-image ledger cost."""

import numpy as np
import pytest

import _core
from conftest import load, printed
from image_results import image, picture, pixel_rule, rgb_values, uploaded

seedream = load("seedream_image")
TAG = "[Vesk Seedream 4.5] "
DEFAULTS = dict(prompt="a lighthouse", image_size="auto_2K", num_images=1, format="png")


def run(**inputs):
    return seedream.VeskSeedream45Node().generate(**{**DEFAULTS, **inputs})


@pytest.fixture
def answer(fal, http):
    """Makes the job answer with `count` pictures, None entries lacking their "url"."""

    def set_answer(*items):
        fal.result = {"images": [
            {"file_name": "x"} if item is None else
            {"url": http.serve(f"/s{n}.png", picture(size=(5, 3), seed=n)), "width": 5}
            for n, item in enumerate(items)], "seed": 7}

    set_answer(1)
    return set_answer


class TestModule:
    def test_globals_in_load_order(self):
        names = [n for n in vars(seedream) if not n.startswith("__")]
        assert names == [
            "os", "tempfile", "np", "Image", "Path", "sys", "_VeskBase", "_ensure_fal_client",
            "_get_vesk_fal_key", "VESK_URL", "ENDPOINT_T2I", "ENDPOINT_EDIT", "COST_PER_IMAGE",
            "VeskSeedream45Node", "NODE_CLASS_MAPPINGS", "NODE_DISPLAY_NAME_MAPPINGS"]
        assert seedream.ENDPOINT_T2I == "fal-ai/bytedance/seedream/v4.5/text-to-image"
        assert seedream.ENDPOINT_EDIT == "fal-ai/bytedance/seedream/v4.5/edit"
        assert seedream.COST_PER_IMAGE == 0.04 and seedream.VESK_URL == "VESK_URL"

    def test_class_and_mappings(self):
        cls = seedream.VeskSeedream45Node
        assert cls.__bases__ == (_core._VeskBase,)
        assert [n for n in vars(cls) if not n.startswith("__") or n == "__init__"] == [
            "__init__", "INPUT_TYPES", "generate", "RETURN_TYPES", "RETURN_NAMES", "FUNCTION",
            "CATEGORY"]
        assert (cls.RETURN_TYPES, cls.RETURN_NAMES, cls.FUNCTION, cls.CATEGORY) == (
            ("IMAGE",), ("images",), "generate", "Vesk Bridge 🚀/Fal/Image")
        assert not hasattr(cls, "OUTPUT_NODE")
        assert seedream.NODE_CLASS_MAPPINGS == {"VeskSeedream45Node": cls}
        assert seedream.NODE_DISPLAY_NAME_MAPPINGS == {
            "VeskSeedream45Node": "Vesk — Seedream 4.5"}

    def test_inputs(self):
        spec = seedream.VeskSeedream45Node.INPUT_TYPES()
        req = spec["required"]
        assert list(req) == ["prompt", "image_size", "num_images", "format", "seed"]
        assert req["prompt"] == ("STRING", {"multiline": True, "default": ""})
        assert req["image_size"] == (["auto_2K", "auto_4K", "1:1", "16:9", "9:16", "4:3",
                                      "3:4"],)
        assert list(req["num_images"][1].items()) == [
            ("default", 1), ("min", 1), ("max", 6),
            ("tooltip", "Cost: $0.04 per image  →  1=$0.04  2=$0.08  3=$0.12  4=$0.16  "
                        "5=$0.20  6=$0.24")]
        assert req["format"] == (["png", "jpg"],)
        assert list(req["seed"][1].items()) == [
            ("default", 0), ("min", 0), ("max", 2**64 - 1), ("control_after_generate", True),
            ("tooltip", "Change seed to force re-execution. Use 'randomize' to always generate "
                        "a new result.")]
        assert list(spec["optional"]) == [f"image_{n}" for n in range(1, 5)] + [
            f"url_{n}" for n in range(1, 5)]
        assert spec["optional"]["url_3"] == ("VESK_URL",)
        assert spec["optional"]["image_1"] == ("IMAGE",)


class TestRequest:
    @pytest.mark.parametrize("size, sent", [
        ("auto_2K", "auto_2K"), ("auto_4K", "auto_4K"),
        ("1:1", {"width": 2048, "height": 2048}), ("16:9", {"width": 2560, "height": 1440}),
        ("9:16", {"width": 1440, "height": 2560}), ("4:3", {"width": 2048, "height": 1536}),
        ("3:4", {"width": 1536, "height": 2048}), ("21:9", {"width": 2048, "height": 2048}),
    ])
    def test_size_rule(self, fal, answer, capsys, size, sent):
        run(image_size=size, num_images=3)
        got = fal.jobs[0].kwargs["arguments"]["image_size"]
        assert got == sent and (not isinstance(sent, dict) or list(got) == ["width", "height"])
        assert printed(capsys)[0] == f"{TAG}Mode: text2img | size: {size} | batch: 3"

    def test_text_to_image(self, fal, answer, bars):
        run(prompt="", format="jpg", seed=99)
        (job,) = fal.jobs
        assert job.endpoint == seedream.ENDPOINT_T2I and job.args == ()
        assert list(job.kwargs["arguments"].items()) == [
            ("prompt", ""), ("image_size", "auto_2K"), ("num_images", 1),
            ("enable_safety_checker", False)]
        assert list(job.kwargs) == ["arguments", "on_queue_update", "with_logs"]
        assert job.bar == [1]

    def test_slots(self, fal, answer, capsys):
        third = image(batch=2, seed=3)
        run(url_2="https://cdn.test/2.png", image_2=image(), image_3=third, url_4="")
        (upload,) = fal.uploads
        assert np.array_equal(uploaded(upload)[1], pixel_rule(third))
        (job,) = fal.jobs
        assert job.endpoint == seedream.ENDPOINT_EDIT
        assert list(job.kwargs["arguments"].items()) == [
            ("prompt", "a lighthouse"), ("image_urls", ["https://cdn.test/2.png", upload.url]),
            ("image_size", "auto_2K"), ("num_images", 1), ("enable_safety_checker", False)]
        assert printed(capsys)[:3] == [
            f"{TAG}Slot 2: using pre-uploaded URL",
            f"{TAG}Slot 3: uploaded via fal storage (fallback)",
            f"{TAG}Mode: img2img | 2 ref(s) | size: auto_2K | batch: 1"]

    def test_positional_call_in_the_documented_order(self, fal, answer, capsys):
        node = seedream.VeskSeedream45Node()
        third = image(seed=3)
        node.generate("dunes", "9:16", 2, "jpg", 3, None, None, third, None,
                      "https://cdn.test/1.png", None, None, None)
        (upload,) = fal.uploads
        assert np.array_equal(uploaded(upload)[1], pixel_rule(third))
        assert list(fal.jobs[0].kwargs["arguments"].items()) == [
            ("prompt", "dunes"), ("image_urls", ["https://cdn.test/1.png", upload.url]),
            ("image_size", {"width": 1440, "height": 2560}), ("num_images", 2),
            ("enable_safety_checker", False)]
        assert printed(capsys)[:2] == [f"{TAG}Slot 1: using pre-uploaded URL",
                                       f"{TAG}Slot 3: uploaded via fal storage (fallback)"]
        with pytest.raises(TypeError):
            node.generate("dunes", "9:16", 2)  # format has no default

    def test_seed_and_format_change_nothing(self, fal, answer):
        run(seed=1, format="png")
        run(seed=2, format="jpg")
        assert fal.jobs[0].kwargs["arguments"] == fal.jobs[1].kwargs["arguments"]

    def test_non_text_size_fails_as_concatenation(self, fal, answer):
        with pytest.raises(TypeError):
            run(image_size=None)
        assert fal.jobs == []


class TestResult:
    def test_full_run(self, fal, answer, bars, core):
        answer(1, 1, 1)
        fal.updates = [_core.Update(logs=["x"])]
        out = run(num_images=3)
        (batch,) = out["result"]
        assert list(out) == ["result"] and tuple(batch.shape) == (3, 3, 5, 3)
        np.testing.assert_array_equal(batch[2].numpy(), rgb_values(picture(size=(5, 3), seed=2)))
        assert bars[0].total == 4 and bars[0].history == [1, 2, 3, 4]
        assert core.ledger == [[("model", "Seedream 4.5 - Fal"), ("provider", "Fal"),
                                ("cost", 0.12), ("media_type", "Image")]]

    @pytest.mark.parametrize("items, cost", [((1, None, 1), 0.08), ((1,) * 5 + (None,), 0.2),
                                             ((1,) * 6, 0.24)])
    def test_priced_per_decoded_image(self, fal, answer, core, items, cost):
        answer(*items)
        (batch,) = run(num_images=len(items))["result"]
        assert batch.shape[0] == sum(1 for i in items if i) and core.ledger[0][2] == ("cost", cost)

    def test_no_update_with_logs(self, fal, answer, bars):
        fal.updates = [object(), _core.Update(logs=[])]
        run()
        assert bars[0].history == [1, 3, 4]

    @pytest.mark.parametrize("result", [{}, {"images": None}])
    def test_no_images(self, fal, bars, core, result):
        fal.result = result
        with pytest.raises(RuntimeError) as err:
            run()
        assert str(err.value) == f"{TAG}No images returned by Fal."
        assert bars[0].history == [1, 3] and core.ledger == []

    def test_no_item_with_a_url(self, fal, answer, core, bars):
        answer(None)
        with pytest.raises(RuntimeError, match=r"^\[Vesk Seedream 4\.5\] No image URL among"):
            run()
        assert core.ledger[0][2] == ("cost", 0.0) and bars[0].history == [1, 3, 4]


