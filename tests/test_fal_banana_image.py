"""The Nano Banana 2 node: module shape, inputs, reference slots, the request, the three-step
bar, and the batch and costs of what came back."""

import os

import numpy as np
import pytest

import _core
from conftest import load, printed
from image_results import image, picture, pixel_rule, rgb_values, uploaded

banana = load("fal_banana_image")
TAG = "[Vesk Nano Banana 2] "
DEFAULTS = dict(prompt="two cats", resolution="1K", aspect_ratio="auto", num_images=1,
                output_format="png")


def run(**inputs):
    return banana.VeskNanaBanana2().generate(**{**DEFAULTS, **inputs})


@pytest.fixture
def answer(fal, http):
    """Makes the job answer with pictures of the given sizes (None: an item without "url")."""

    def set_answer(*sizes):
        items = []
        for n, size in enumerate(sizes):
            if size is None:
                items.append({"file_name": "lost.png"})
            else:
                items.append({"url": http.serve(f"/img{n}.png", picture(size=size, seed=n))})
        fal.result = {"images": items, "description": "ignored"}
        return items

    set_answer((8, 6))
    return set_answer


class TestModule:
    def test_globals_in_load_order(self):
        names = [n for n in vars(banana) if not n.startswith("__")]
        assert names == [
            "os", "io", "np", "Image", "Path", "sys", "_VeskBase", "_ensure_fal_client",
            "_get_vesk_fal_key", "ENDPOINT_T2I", "ENDPOINT_EDIT", "VESK_URL", "COST_RATES",
            "VeskNanaBanana2", "NODE_CLASS_MAPPINGS", "NODE_DISPLAY_NAME_MAPPINGS"]
        assert (banana.ENDPOINT_T2I, banana.ENDPOINT_EDIT) == (
            "fal-ai/nano-banana-2", "fal-ai/nano-banana-2/edit")
        assert list(banana.COST_RATES.items()) == [("0.5K", 0.06), ("1K", 0.08), ("2K", 0.12),
                                                   ("4K", 0.16)]

    def test_class_and_mappings(self):
        cls = banana.VeskNanaBanana2
        assert cls.__bases__ == (_core._VeskBase,)
        assert [n for n in vars(cls) if not n.startswith("__") or n == "__init__"] == [
            "__init__", "INPUT_TYPES", "RETURN_TYPES", "RETURN_NAMES", "FUNCTION", "CATEGORY",
            "generate"]
        assert (cls.RETURN_TYPES, cls.RETURN_NAMES, cls.FUNCTION, cls.CATEGORY) == (
            ("IMAGE",), ("images",), "generate", "Vesk Bridge 🚀/Fal/Image")
        assert banana.NODE_CLASS_MAPPINGS == {"VeskNanaBanana2": cls}
        assert banana.NODE_DISPLAY_NAME_MAPPINGS == {"VeskNanaBanana2": "Vesk — Nano Banana 2"}

    def test_inputs(self):
        spec = banana.VeskNanaBanana2.INPUT_TYPES()
        req = spec["required"]
        assert list(req) == ["prompt", "resolution", "aspect_ratio", "num_images",
                             "output_format", "seed"]
        assert req["prompt"] == ("STRING", {"multiline": True, "default": ""})
        assert req["resolution"] == (["1K", "2K", "4K", "0.5K"], {"tooltip": (
            "Output cost per image:\n  0.5K  →  $0.06\n  1K    →  $0.08\n"
            "  2K    →  $0.12  (×1.5)\n  4K    →  $0.16  (×2)")})
        assert req["aspect_ratio"] == ([
            "auto", "1:1", "16:9", "9:16", "4:3", "3:4", "3:2", "2:3", "5:4", "4:5", "21:9",
            "4:1", "1:4", "8:1", "1:8"],)
        assert list(req["num_images"][1].items()) == [
            ("default", 1), ("min", 1), ("max", 4),
            ("tooltip", "Max 4 images per call. Cost is per image.")]
        assert req["output_format"] == (["png", "jpg", "webp"],)
        assert list(req["seed"][1].items()) == [
            ("default", 0), ("min", 0), ("max", 2**64 - 1), ("control_after_generate", True),
            ("tooltip", "Use 'randomize' to always generate a new result.")]
        assert list(spec["optional"].items()) == (
            [(f"image_{n}", ("IMAGE",)) for n in range(1, 5)] +
            [(f"url_{n}", ("VESK_URL",)) for n in range(1, 5)])


class TestRequest:
    def test_text_to_image(self, fal, answer, capsys, bars):
        run(prompt="", resolution="2K", aspect_ratio="21:9", num_images=3, output_format="webp")
        (job,) = fal.jobs
        assert job.endpoint == "fal-ai/nano-banana-2" and job.args == ()
        assert list(job.kwargs["arguments"].items()) == [
            ("prompt", ""), ("resolution", "2K"), ("aspect_ratio", "21:9"), ("num_images", 3),
            ("output_format", "webp"), ("safety_tolerance", "6"), ("limit_generations", True),
            ("enable_web_search", False)]
        assert printed(capsys)[0] == f"{TAG}text2img | 2K | 21:9 | 3 img(s) | est. $0.360"
        assert job.bar == []  # nothing moves the bar before the job

    def test_slots_in_order_with_their_lines(self, fal, answer, capsys):
        second, fourth = image(batch=3, seed=2), image(seed=4)
        run(url_1="", image_2=second, url_4="https://cdn.test/4.png", image_4=fourth)
        (upload,) = fal.uploads
        assert np.array_equal(uploaded(upload)[1], pixel_rule(second))
        (job,) = fal.jobs
        assert job.endpoint == "fal-ai/nano-banana-2/edit"
        args = job.kwargs["arguments"]
        assert list(args)[:2] == ["prompt", "image_urls"] and len(args) == 9
        assert args["image_urls"] == [upload.url, "https://cdn.test/4.png"]
        assert printed(capsys)[:3] == [f"{TAG}Slot 2: uploaded via fal storage",
                                       f"{TAG}Slot 4: using pre-uploaded URL",
                                       f"{TAG}img2img (2 ref) | 1K | auto | 1 img(s) | est. $0.080"]

    def test_four_slots_keep_the_word_ref(self, fal, answer, capsys):
        run(**{f"url_{n}": f"https://cdn.test/{n}.png" for n in range(1, 5)})
        assert fal.jobs[0].kwargs["arguments"]["image_urls"] == [
            f"https://cdn.test/{n}.png" for n in range(1, 5)]
        assert "img2img (4 ref) |" in printed(capsys)[4]

    def test_positional_call_in_the_documented_order(self, fal, answer, capsys):
        node = banana.VeskNanaBanana2()
        second = image(seed=2)
        node.generate("owls", "2K", "4:3", 2, "jpg", 5, None, second, None, None,
                      None, None, None, "https://cdn.test/4.png")
        (upload,) = fal.uploads
        assert np.array_equal(uploaded(upload)[1], pixel_rule(second))
        assert list(fal.jobs[0].kwargs["arguments"].items()) == [
            ("prompt", "owls"), ("image_urls", [upload.url, "https://cdn.test/4.png"]),
            ("resolution", "2K"), ("aspect_ratio", "4:3"), ("num_images", 2),
            ("output_format", "jpeg"), ("safety_tolerance", "6"), ("limit_generations", True),
            ("enable_web_search", False), ("seed", 5)]
        assert printed(capsys)[:2] == [f"{TAG}Slot 2: uploaded via fal storage",
                                       f"{TAG}Slot 4: using pre-uploaded URL"]
        with pytest.raises(TypeError):
            node.generate("owls", "2K", "4:3", 2)  # output_format has no default

    @pytest.mark.parametrize("fmt, sent", [("jpg", "jpeg"), ("png", "png"), ("webp", "webp")])
    def test_output_format(self, fal, answer, fmt, sent):
        run(output_format=fmt)
        assert fal.jobs[0].kwargs["arguments"]["output_format"] == sent

    @pytest.mark.parametrize("seed, sent", [(0, None), (None, None), (42, 42),
                                            (2**64 - 1, 2**64 - 1)])
    def test_seed_only_when_non_zero_and_last(self, fal, answer, seed, sent):
        run(seed=seed, image_1=image())
        args = fal.jobs[0].kwargs["arguments"]
        if sent is None:
            assert "seed" not in args
        else:
            assert list(args.items())[-1] == ("seed", sent) and type(args["seed"]) is int

    @pytest.mark.parametrize("resolution, n, estimate", [
        ("0.5K", 4, "0.240"), ("4K", 2, "0.320"), ("1K", 1, "0.080"), ("8K", 3, "0.240")])
    def test_estimate_in_the_log_line(self, fal, answer, capsys, resolution, n, estimate):
        run(resolution=resolution, num_images=n)
        assert printed(capsys)[0].endswith(f"| {n} img(s) | est. ${estimate}")
        assert fal.jobs[0].kwargs["arguments"]["resolution"] == resolution


class TestResult:
    def test_full_run(self, fal, answer, bars, core, capsys):
        answer((8, 6), (8, 6), (8, 6), (8, 6))
        fal.updates = [_core.Update(logs=["a"]), _core.Update(logs=[]), object(),
                       _core.Update(logs=["b"])]
        out = run(resolution="0.5K", num_images=4)
        (batch,) = out["result"]
        assert list(out) == ["result"] and tuple(batch.shape) == (4, 6, 8, 3)
        for n in range(4):
            np.testing.assert_array_equal(batch[n].numpy(), rgb_values(picture(size=(8, 6), seed=n)))
        (bar,) = bars
        assert bar.total == 3 and bar.history == [1, 1, 2, 3]
        assert core.ledger == [[("model", "Nano Banana 2 - Fal"), ("provider", "Fal"),
                                ("cost", 0.24), ("media_type", "Image")]]
        assert printed(capsys)[-1] == f"{TAG}Done — actual cost: $0.2400"

    def test_fewer_images_than_asked_and_items_without_url(self, fal, answer, core, tmp_path):
        answer((8, 6), None, (8, 6))
        (batch,) = run(num_images=4)["result"]
        assert batch.shape[0] == 2
        assert core.ledger[0][2] == ("cost", 0.16)
        assert len(os.listdir(tmp_path / "temp")) == 2

    @pytest.mark.parametrize("result", [{}, {"images": None}])
    def test_no_images(self, fal, bars, core, result):
        fal.result = result
        with pytest.raises(RuntimeError) as err:
            run()
        assert str(err.value) == f"{TAG}No images returned by Fal."
        assert bars[0].history == [2] and core.ledger == []

    def test_no_item_with_a_url_records_nothing_paid_then_fails(self, fal, answer, core,
                                                                 capsys, bars):
        answer(None, None)
        with pytest.raises(RuntimeError) as err:
            run()
        assert str(err.value) == f"{TAG}No image URL among the images returned by Fal."
        assert core.ledger[0][2] == ("cost", 0.0)
        assert printed(capsys)[-1] == f"{TAG}Done — actual cost: $0.0000"
        assert bars[0].history == [2, 3]

    def test_pictures_of_different_sizes_cannot_form_a_batch(self, fal, answer, core):
        answer((8, 6), (6, 8))
        with pytest.raises(RuntimeError) as err:
            run(num_images=2)
        assert str(err.value) == (f"{TAG}The images returned by Fal differ in size (8×6 and "
                                  "6×8) and cannot form one IMAGE batch.")
        assert core.ledger[0][2] == ("cost", 0.16)

    def test_non_dict_item_is_the_lookup_error(self, fal, core):
        fal.result = {"images": ["https://cdn.test/x.png"]}
        with pytest.raises(AttributeError):
            run()
        assert core.ledger == []

    def test_a_failing_download_drops_the_batch(self, fal, http, core, tmp_path):
        fal.result = {"images": [{"url": http.serve("/a.png", picture())},
                                 {"url": http.serve("/b.png", b"", status=500)}]}
        with pytest.raises(Exception, match="500"):
            run(num_images=2)
        assert core.ledger == [] and len(os.listdir(tmp_path / "temp")) == 1

    def test_upload_error_stops_before_later_slots(self, fal, answer):
        fal.upload_error = ConnectionError("storage down")
        with pytest.raises(ConnectionError):
            run(image_1=image(), image_2=image())
        assert fal.jobs == []
