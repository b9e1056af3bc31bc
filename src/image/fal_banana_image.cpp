// VeskNanaBanana2: one to four images with Nano Banana 2 on the fal service, from the prompt
// alone or from up to four reference images (a URL or an IMAGE batch per slot).
#include <pybind11/pybind11.h>

#include <string>

#include "toolkit/fal_job.h"
#include "toolkit/image_slots.h"
#include "toolkit/module_frame.h"
#include "toolkit/node_class.h"
#include "toolkit/py_ops.h"
#include "toolkit/py_text.h"
#include "toolkit/result_images.h"

namespace {

namespace py = pybind11;
using namespace pybind11::literals;
using vesk::str;
using vesk::truthy;

const std::string kTag = "[Vesk Nano Banana 2] ";

const char* const kTooltipResolution =
    "Output cost per image:\n"
    "  0.5K  →  $0.06\n"
    "  1K    →  $0.08\n"
    "  2K    →  $0.12  (×1.5)\n"
    "  4K    →  $0.16  (×2)";
const char* const kTooltipNumImages = "Max 4 images per call. Cost is per image.";
const char* const kTooltipSeed = "Use 'randomize' to always generate a new result.";

const vesk::RunSpec kRun{
    .tag = kTag,
    .imports = {vesk::Lazy::kProgressBar, vesk::Lazy::kFolderPaths, vesk::Lazy::kRequests,
                vesk::Lazy::kRandom, vesk::Lazy::kTorch},
    .steps = 3,
    .ledger_model = "Nano Banana 2 - Fal",
    .ledger_media = "Image"};
const vesk::FalSpec kFal{.missing_key = vesk::kMissingFalKeyInstalled,
                         .callback_step = 1,
                         .api_error_wrap = false,
                         .timeout = 60};

py::dict input_types(const py::dict& g) {
  using vesk::input;
  using vesk::options;
  py::dict required;
  required["prompt"] = input(py::str("STRING"), py::dict("multiline"_a = true, "default"_a = ""));
  required["resolution"] =
      input(options({"1K", "2K", "4K", "0.5K"}), py::dict("tooltip"_a = kTooltipResolution));
  required["aspect_ratio"] =
      input(options({"auto", "1:1", "16:9", "9:16", "4:3", "3:4", "3:2", "2:3", "5:4", "4:5",
                     "21:9", "4:1", "1:4", "8:1", "1:8"}));
  required["num_images"] = input(py::str("INT"), py::dict("default"_a = 1, "min"_a = 1, "max"_a = 4,
                                                          "tooltip"_a = kTooltipNumImages));
  required["output_format"] = input(options({"png", "jpg", "webp"}));
  required["seed"] =
      input(py::str("INT"),
            py::dict("default"_a = 0, "min"_a = 0, "max"_a = py::int_(18446744073709551615ULL),
                     "control_after_generate"_a = true, "tooltip"_a = kTooltipSeed));
  py::dict optional;
  for (const char* name : {"image_1", "image_2", "image_3", "image_4"}) {
    optional[name] = input(py::str("IMAGE"));
  }
  for (const char* name : {"url_1", "url_2", "url_3", "url_4"}) {
    optional[name] = input(g["VESK_URL"]);
  }
  return py::dict("required"_a = required, "optional"_a = optional);
}

struct Inputs {
  py::object prompt, resolution, aspect_ratio, num_images, output_format, seed;
  py::object images[4], urls[4];
};

py::dict generate(const py::dict& g, py::object self, const Inputs& in) {
  vesk::FalJob job(kRun, kFal);
  py::object fal_client = job.client_and_key(g);

  py::object rate = g["COST_RATES"].attr("get")(in.resolution, 0.08);
  py::object cost_est = vesk::round_to(rate * in.num_images, 4);
  job.start_progress();  // nothing moves it before the job runs

  py::list image_urls;
  for (int slot = 0; slot < 4; ++slot) {
    const std::string name = "Slot " + std::to_string(slot + 1);
    py::object url = vesk::fill_image_slot(
        in.urls[slot], in.images[slot], kTag,
        {name + ": using pre-uploaded URL", name + ": uploaded via fal storage"},
        [&] { return vesk::tensor_to_url(fal_client, in.images[slot], kTag); });
    if (!url.is_none()) image_urls.append(url);
  }

  py::object fal_fmt =
      vesk::equals(in.output_format, "jpg") ? py::object(py::str("jpeg")) : in.output_format;
  const bool edit = py::len(image_urls) > 0;
  py::dict arguments;
  arguments["prompt"] = in.prompt;
  if (edit) arguments["image_urls"] = image_urls;
  arguments["resolution"] = in.resolution;
  arguments["aspect_ratio"] = in.aspect_ratio;
  arguments["num_images"] = in.num_images;
  arguments["output_format"] = fal_fmt;
  arguments["safety_tolerance"] = "6";
  arguments["limit_generations"] = true;
  arguments["enable_web_search"] = false;
  if (truthy(in.seed) && vesk::compare(in.seed, Py_NE, py::int_(0))) arguments["seed"] = in.seed;

  const std::string mode =
      edit ? "img2img (" + std::to_string(py::len(image_urls)) + " ref)" : "text2img";
  job.log(mode + " | " + str(in.resolution) + " | " + str(in.aspect_ratio) + " | " +
          str(in.num_images) + " img(s) | est. $" + vesk::fixed(cost_est, 3));

  py::object result = job.submit(fal_client, g[edit ? "ENDPOINT_EDIT" : "ENDPOINT_T2I"], arguments);

  py::list tensors = vesk::fetch_result_images(job, result);
  job.step(3);

  py::object actual_cost = vesk::round_to(rate * py::int_(py::len(tensors)), 4);
  job.ledger(self, actual_cost);
  job.log("Done — actual cost: $" + vesk::fixed(actual_cost, 4));
  return py::dict("result"_a = py::make_tuple(vesk::stack_result_images(tensors, kTag)));
}

void body(py::module_& m) {
  vesk::load_prelude(m, {{"io", "io"}, {"np", "numpy"}, {"Image", "PIL", "Image"}});
  vesk::import_core(m, {"_VeskBase", "_ensure_fal_client", "_get_vesk_fal_key"});
  vesk::ModuleGlobals g(m);

  m.attr("ENDPOINT_T2I") = "fal-ai/nano-banana-2";
  m.attr("ENDPOINT_EDIT") = "fal-ai/nano-banana-2/edit";
  m.attr("VESK_URL") = "VESK_URL";
  m.attr("COST_RATES") = py::dict("0.5K"_a = 0.06, "1K"_a = 0.08, "2K"_a = 0.12, "4K"_a = 0.16);

  vesk::NodeClass node(m, "VeskNanaBanana2", m.attr("_VeskBase"));
  node.base_init()
      .input_types([g](py::object) { return input_types(g); })
      .attr("RETURN_TYPES", py::make_tuple("IMAGE"))
      .attr("RETURN_NAMES", py::make_tuple("images"))
      .attr("FUNCTION", py::str("generate"))
      .attr("CATEGORY", py::str("Vesk Bridge 🚀/Fal/Image"));
  node.method(
      "generate",
      [g](py::object self, py::object prompt, py::object resolution, py::object aspect_ratio,
          py::object num_images, py::object output_format, py::object seed, py::object image_1,
          py::object image_2, py::object image_3, py::object image_4, py::object url_1,
          py::object url_2, py::object url_3, py::object url_4) {
        return generate(g, self,
                        Inputs{prompt,
                               resolution,
                               aspect_ratio,
                               num_images,
                               output_format,
                               seed,
                               {image_1, image_2, image_3, image_4},
                               {url_1, url_2, url_3, url_4}});
      },
      py::arg("prompt"), py::arg("resolution"), py::arg("aspect_ratio"), py::arg("num_images"),
      py::arg("output_format"), py::arg("seed") = 0, py::arg("image_1") = py::none(),
      py::arg("image_2") = py::none(), py::arg("image_3") = py::none(),
      py::arg("image_4") = py::none(), py::arg("url_1") = py::none(), py::arg("url_2") = py::none(),
      py::arg("url_3") = py::none(), py::arg("url_4") = py::none());
  m.attr("VeskNanaBanana2") = node.cls();
  vesk::publish_node(m, node.cls(), "Vesk — Nano Banana 2");
}

}  // namespace

VESK_MODULE(fal_banana_image, body)
