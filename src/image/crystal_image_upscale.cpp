// VeskCrystalUpscalerNode: upscales one picture (a public URL, or the first image of an IMAGE
// batch uploaded to fal storage) with the Crystal upscaler on the fal service; priced from the
// size of the picture that came back, and shown as a preview.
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

const std::string kTag = "[Vesk Crystal Upscaler] ";

const char* const kTooltipScale =
    "Output scale multiplier.\n"
    "Cost = (input_w × scale) × (input_h × scale) / 1M × $0.016\n"
    "Example: 1024×1024 × 2× → 4MP → $0.064";
const char* const kTooltipCreativity =
    "Higher values allow more creative reinterpretation during upscaling.";
const char* const kEstimateDoc = "Cost based on output resolution = input × scale_factor².";

const vesk::RunSpec kRun{
    .tag = kTag,
    .imports = {vesk::Lazy::kFolderPaths, vesk::Lazy::kRequests, vesk::Lazy::kRandom,
                vesk::Lazy::kTorch, vesk::Lazy::kProgressBar},
    .ledger_model = "Crystal Upscaler - Fal",
    .ledger_media = "Upscaler"};
const vesk::FalSpec kFal{};

py::tuple estimate_cost(const py::dict& g, py::object input_w, py::object input_h,
                        py::object scale_factor) {
  py::tuple pair = py::make_tuple(0.0, "~$?.???? USD");
  vesk::swallow_exceptions([&] {
    py::object out_w = input_w * scale_factor;
    py::object out_h = input_h * scale_factor;
    py::object out_mp = out_w * out_h / py::int_(1000000);
    py::object rate = g["COST_PER_MP"];
    py::object cost = vesk::round_to(out_mp * rate, 4);
    std::string label = "$" + vesk::fixed(cost, 4) + " USD  ·  " + str(vesk::to_int(out_w)) + "×" +
                        str(vesk::to_int(out_h)) + "  (" + vesk::fixed(out_mp, 2) + " MP × $" +
                        str(rate) + ")";
    pair = py::make_tuple(cost, label);
  });
  return pair;
}

py::dict input_types(const py::dict& g) {
  using vesk::input;
  py::dict required;
  required["scale_factor"] =
      input(py::str("FLOAT"), py::dict("default"_a = 2.0, "min"_a = 1.0, "max"_a = 200.0,
                                       "step"_a = 0.5, "tooltip"_a = kTooltipScale));
  required["creativity"] =
      input(py::str("FLOAT"), py::dict("default"_a = 0.0, "min"_a = 0.0, "max"_a = 10.0,
                                       "step"_a = 0.5, "tooltip"_a = kTooltipCreativity));
  py::dict optional;
  optional["image"] = input(py::str("IMAGE"), py::dict("tooltip"_a = "Input image tensor."));
  optional["image_url"] = input(g["VESK_URL"]);
  return py::dict("required"_a = required, "optional"_a = optional);
}

py::dict upscale(const py::dict& g, py::object self, py::object scale_factor, py::object creativity,
                 py::object image, py::object image_url) {
  vesk::FalJob job(kRun, kFal);
  py::object fal_client = job.client_and_key(g);
  job.start_progress();

  py::object input_url = vesk::fill_image_slot(
      image_url, image, kTag, {"Using pre-uploaded URL", "Uploaded via fal storage → {url}"},
      [&] { return vesk::tensor_to_url(fal_client, image, kTag); });
  if (input_url.is_none()) {
    throw py::value_error(kTag + "An input image is required.\nConnect 'image' or 'image_url'.");
  }
  job.step(1);

  py::dict arguments;
  arguments["image_url"] = input_url;
  arguments["scale_factor"] = scale_factor;
  arguments["creativity"] = creativity;
  py::object result = job.submit(fal_client, g, "ENDPOINT", arguments);

  py::object img_url = vesk::media_url(result, "image", {"image_url", "output_image_url"});
  if (!truthy(img_url)) {
    throw std::runtime_error(kTag + "No image URL in response. Keys: " + vesk::key_list(result));
  }
  vesk::ResultImage picture = vesk::ResultImage::decode(job.fetch(img_url));

  py::object out_w = picture.width(), out_h = picture.height();
  py::object actual_mp = out_w * out_h / py::int_(1000000);
  py::object actual_cost = vesk::round_to(actual_mp * g["COST_PER_MP"], 4);
  job.log("Output: " + str(out_w) + "×" + str(out_h) + " (" + vesk::fixed(actual_mp, 2) +
          " MP) → $" + vesk::fixed(actual_cost, 4));

  picture.write_preview(job.folder_paths, job.folder_paths.attr("get_temp_directory")(),
                        job.random);
  job.step(4);
  job.ledger(self, actual_cost);

  py::object tensor = picture.make_tensor().attr("unsqueeze")(0);
  py::list images;
  images.append(picture.preview());
  return py::dict("ui"_a = py::dict("images"_a = images), "result"_a = py::make_tuple(tensor));
}

void body(py::module_& m) {
  vesk::load_prelude(
      m, {{"io", "io"}, {"tempfile", "tempfile"}, {"np", "numpy"}, {"Image", "PIL", "Image"}});
  vesk::import_core(m, {"_VeskBase", "_ensure_fal_client", "_get_vesk_fal_key"});
  vesk::ModuleGlobals g(m);

  m.attr("VESK_URL") = "VESK_URL";
  m.attr("ENDPOINT") = "clarityai/crystal-upscaler";
  m.attr("COST_PER_MP") = 0.016;
  vesk::def(
      m, "_estimate_cost",
      [g](py::object input_w, py::object input_h, py::object scale_factor) {
        return estimate_cost(g, input_w, input_h, scale_factor);
      },
      py::arg("input_w"), py::arg("input_h"), py::arg("scale_factor"), py::doc(kEstimateDoc));

  vesk::NodeClass node(m, "VeskCrystalUpscalerNode", m.attr("_VeskBase"));
  node.base_init()
      .input_types([g](py::object) { return input_types(g); })
      .attr("RETURN_TYPES", py::make_tuple("IMAGE"))
      .attr("RETURN_NAMES", py::make_tuple("image"))
      .attr("FUNCTION", py::str("upscale"))
      .attr("CATEGORY", py::str("Vesk Bridge 🚀/Fal/Upscaler"));
  node.method(
      "upscale",
      [g](py::object self, py::object scale_factor, py::object creativity, py::object image,
          py::object image_url) {
        return upscale(g, self, scale_factor, creativity, image, image_url);
      },
      py::arg("scale_factor"), py::arg("creativity"), py::arg("image") = py::none(),
      py::arg("image_url") = py::none());
  m.attr("VeskCrystalUpscalerNode") = node.cls();
  vesk::publish_node(m, node.cls(), "Vesk — Crystal Upscaler");
}

}  // namespace

VESK_MODULE(crystal_image_upscale, body)
