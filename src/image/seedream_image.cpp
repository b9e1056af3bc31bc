// VeskSeedream45Node: one to six images with Seedream 4.5 on the fal service, from the prompt
// alone or from up to four reference images, at a named automatic size or a fixed one.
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

const std::string kTag = "[Vesk Seedream 4.5] ";

const char* const kTooltipNumImages =
    "Cost: $0.04 per image  →  1=$0.04  2=$0.08  3=$0.12  4=$0.16  5=$0.20  6=$0.24";
const char* const kTooltipSeed =
    "Change seed to force re-execution. Use 'randomize' to always generate a new result.";

const vesk::RunSpec kRun{
    .tag = kTag,
    .imports = {vesk::Lazy::kProgressBar, vesk::Lazy::kFolderPaths, vesk::Lazy::kRequests,
                vesk::Lazy::kRandom, vesk::Lazy::kTorch},
    .ledger_model = "Seedream 4.5 - Fal",
    .ledger_media = "Image"};
const vesk::FalSpec kFal{
    .missing_key = vesk::kMissingFalKeyInstalled, .api_error_wrap = false, .timeout = 60};

py::dict input_types(const py::dict& g) {
  using vesk::input;
  using vesk::options;
  py::dict required;
  required["prompt"] = input(py::str("STRING"), py::dict("multiline"_a = true, "default"_a = ""));
  required["image_size"] =
      input(options({"auto_2K", "auto_4K", "1:1", "16:9", "9:16", "4:3", "3:4"}));
  required["num_images"] = input(py::str("INT"), py::dict("default"_a = 1, "min"_a = 1, "max"_a = 6,
                                                          "tooltip"_a = kTooltipNumImages));
  required["format"] = input(options({"png", "jpg"}));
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

// "image_size" as sent: the automatic sizes by name, the ratios as an explicit size.
py::object fal_size(py::object image_size) {
  auto size = [](int w, int h) { return py::dict("width"_a = w, "height"_a = h); };
  py::list enum_sizes;
  enum_sizes.append("auto_2K");
  enum_sizes.append("auto_4K");
  if (enum_sizes.contains(image_size)) return image_size;
  py::dict ratio_map("1:1"_a = size(2048, 2048), "16:9"_a = size(2560, 1440),
                     "9:16"_a = size(1440, 2560), "4:3"_a = size(2048, 1536),
                     "3:4"_a = size(1536, 2048));
  return ratio_map.attr("get")(image_size, size(2048, 2048));
}

struct Inputs {
  py::object prompt, image_size, num_images;
  py::object images[4], urls[4];
};

py::dict generate(const py::dict& g, py::object self, const Inputs& in) {
  vesk::FalJob job(kRun, kFal);
  py::object fal_client = job.client_and_key(g);
  job.start_progress();

  py::list image_urls;
  for (int slot = 0; slot < 4; ++slot) {
    const std::string name = "Slot " + std::to_string(slot + 1);
    py::object url = vesk::fill_image_slot(
        in.urls[slot], in.images[slot], kTag,
        {name + ": using pre-uploaded URL", name + ": uploaded via fal storage (fallback)"},
        [&] { return vesk::tensor_to_url(fal_client, in.images[slot], kTag); });
    if (!url.is_none()) image_urls.append(url);
  }
  job.step(1);

  py::object size = fal_size(in.image_size);
  const bool edit = py::len(image_urls) > 0;
  py::dict arguments;
  arguments["prompt"] = in.prompt;
  if (edit) arguments["image_urls"] = image_urls;
  arguments["image_size"] = size;
  arguments["num_images"] = in.num_images;
  arguments["enable_safety_checker"] = false;
  if (edit) {
    job.log("Mode: img2img | " + std::to_string(py::len(image_urls)) +
            " ref(s) | size: " + vesk::text(in.image_size) + " | batch: " + str(in.num_images));
  } else {
    job.log("Mode: text2img | size: " + vesk::text(in.image_size) +
            " | batch: " + str(in.num_images));
  }

  py::object result = job.submit(fal_client, g[edit ? "ENDPOINT_EDIT" : "ENDPOINT_T2I"], arguments);

  py::list tensors = vesk::fetch_result_images(job, result);
  job.step(4);

  // Priced per image decoded, not per image asked for.
  py::object per_image = g["COST_PER_IMAGE"];
  job.ledger(self, vesk::round_to(per_image * py::int_(py::len(tensors)), 4));
  return py::dict("result"_a = py::make_tuple(vesk::stack_result_images(tensors, kTag)));
}

void body(py::module_& m) {
  vesk::load_prelude(m, {{"tempfile", "tempfile"}, {"np", "numpy"}, {"Image", "PIL", "Image"}});
  vesk::import_core(m, {"_VeskBase", "_ensure_fal_client", "_get_vesk_fal_key"});
  vesk::ModuleGlobals g(m);

  m.attr("VESK_URL") = "VESK_URL";
  m.attr("ENDPOINT_T2I") = "fal-ai/bytedance/seedream/v4.5/text-to-image";
  m.attr("ENDPOINT_EDIT") = "fal-ai/bytedance/seedream/v4.5/edit";
  m.attr("COST_PER_IMAGE") = 0.04;

  vesk::NodeClass node(m, "VeskSeedream45Node", m.attr("_VeskBase"));
  node.base_init()
      .input_types([g](py::object) { return input_types(g); })
      .method(
          "generate",
          [g](py::object self, py::object prompt, py::object image_size, py::object num_images,
              py::object /*format: sent to no endpoint*/,
              py::object /*seed: only makes the host run the node again*/, py::object image_1,
              py::object image_2, py::object image_3, py::object image_4, py::object url_1,
              py::object url_2, py::object url_3, py::object url_4) {
            return generate(g, self,
                            Inputs{prompt,
                                   image_size,
                                   num_images,
                                   {image_1, image_2, image_3, image_4},
                                   {url_1, url_2, url_3, url_4}});
          },
          py::arg("prompt"), py::arg("image_size"), py::arg("num_images"), py::arg("format"),
          py::arg("seed") = 0, py::arg("image_1") = py::none(), py::arg("image_2") = py::none(),
          py::arg("image_3") = py::none(), py::arg("image_4") = py::none(),
          py::arg("url_1") = py::none(), py::arg("url_2") = py::none(),
          py::arg("url_3") = py::none(), py::arg("url_4") = py::none())
      .attr("RETURN_TYPES", py::make_tuple("IMAGE"))
      .attr("RETURN_NAMES", py::make_tuple("images"))
      .attr("FUNCTION", py::str("generate"))
      .attr("CATEGORY", py::str("Vesk Bridge 🚀/Fal/Image"));
  m.attr("VeskSeedream45Node") = node.cls();
  vesk::publish_node(m, node.cls(), "Vesk — Seedream 4.5");
}

}  // namespace

VESK_MODULE(seedream_image, body)
