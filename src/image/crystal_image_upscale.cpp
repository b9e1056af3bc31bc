// VeskCrystalUpscalerNode: upscales one picture (a public URL, or the first image of an IMAGE
// batch uploaded to fal storage) with the Crystal upscaler on the fal service; priced from the
// size of the picture that came back, and shown as a preview.
#include <pybind11/pybind11.h>

#include <string>

#include "toolkit/cost_pair.h"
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

// Defined ahead of kRun, which reads it during initialisation: objects in one source file are
// initialised from top to bottom. It is a std::string so that kTag + "..." concatenates in the
// error texts.
const std::string kTag = "[Vesk Crystal Upscaler] ";

// The rate in this text is written out by hand. Changing COST_PER_MP alters the estimate and the
// ledger entry but not what the tooltip shows.
constexpr const char* kTooltipScale =
    "Output scale multiplier.\n"
    "Cost = (input_w × scale) × (input_h × scale) / 1M × $0.016\n"
    "Example: 1024×1024 × 2× → 4MP → $0.064";
constexpr const char* kTooltipCreativity =
    "Higher values allow more creative reinterpretation during upscaling.";
const char* const kEstimateDoc = "Cost based on output resolution = input × scale_factor².";

const vesk::RunSpec kRun{
    .tag = kTag,
    .imports = {vesk::Lazy::kFolderPaths, vesk::Lazy::kRequests, vesk::Lazy::kRandom,
                vesk::Lazy::kTorch, vesk::Lazy::kProgressBar},
    .ledger_model = "Crystal Upscaler - Fal",
    .ledger_media = "Upscaler"};
const vesk::FalSpec kFal{};

// COST_PER_MP is read through the module's globals at each call, as the host and other packs may
// rebind it.
py::tuple estimate_cost(const py::dict& g, py::object input_w, py::object input_h,
                        py::object scale_factor) {
  // The arithmetic works on Python objects inside the lambda, so a None or other unusable size
  // raises there, within reach of estimate_or_unknown. For 1000×500 at scale 2 the output is
  // 2000×1000, or 2 MP; times 0.016 that gives a cost of 0.032, and the label shows $0.0320,
  // 2000×1000 and 2.00 MP.
  return vesk::estimate_or_unknown(vesk::kUnknownCost4, [&] {
    py::object out_w = input_w * scale_factor;
    py::object out_h = input_h * scale_factor;
    py::object out_mp = out_w * out_h / py::int_(1000000);
    py::object rate = g["COST_PER_MP"];
    py::object cost = vesk::round_to(out_mp * rate, 4);
    // Only the label uses whole pixels. A float scale makes the sizes floats, and the price is
    // worked out from those before any conversion.
    std::string label = "$" + vesk::fixed(cost, 4) + " USD  ·  " + str(vesk::to_int(out_w)) + "×" +
                        str(vesk::to_int(out_h)) + "  (" + vesk::fixed(out_mp, 2) + " MP × $" +
                        str(rate) + ")";
    return py::make_tuple(cost, label);
  });
}

// Image and image_url are both optional, so the table itself cannot demand a picture; run checks
// for one. The scale applies to each side, so the output area, and the price with it, grows with
// its square: 3 means nine times the pixels.
constexpr auto kInputs =
    vesk::inputs(vesk::required("scale_factor", "FLOAT",
                                {{"default", 2.0},
                                 {"min", 1.0},
                                 {"max", 200.0},
                                 {"step", 0.5},
                                 {"tooltip", kTooltipScale}}),
                 vesk::required("creativity", "FLOAT",
                                {{"default", 0.0},
                                 {"min", 0.0},
                                 {"max", 10.0},
                                 {"step", 0.5},
                                 {"tooltip", kTooltipCreativity}}),
                 vesk::optional("image", "IMAGE", {{"tooltip", "Input image tensor."}}),
                 vesk::url_slot("image_url"));

using Inputs = vesk::Inputs<kInputs>;

// One run, from the client and key to the ledger entry.
py::dict run(const py::dict& g, py::object self, const Inputs& in, vesk::FalJob& job) {
  // The client comes first because the upload below needs it, and a failure here ends the run
  // before the progress display starts.
  py::object fal_client = job.client_and_key(g);
  job.start_progress();

  // The upload is passed as a lambda, so it takes place only if fill_image_slot calls it and a
  // given URL need not cost a transfer.
  py::object input_url =
      vesk::fill_image_slot(in["image_url"], in["image"], kTag,
                            {"Using pre-uploaded URL", "Uploaded via fal storage → {url}"},
                            [&] { return vesk::tensor_to_url(fal_client, in["image"], kTag); });
  // Stops the run before submit, so no job is started without a picture.
  if (input_url.is_none()) {
    throw py::value_error(kTag + "An input image is required.\nConnect 'image' or 'image_url'.");
  }
  job.step(1);

  py::dict arguments;
  arguments["image_url"] = input_url;
  arguments["scale_factor"] = in["scale_factor"];
  arguments["creativity"] = in["creativity"];
  // The endpoint goes in by the name of its global, together with g, rather than as a fixed value.
  py::object result = job.submit(fal_client, g, "ENDPOINT", arguments);

  py::object img_url = vesk::media_url(result, "image", {"image_url", "output_image_url"});
  // The error lists the keys that did arrive, which shows whether the service has changed the
  // shape of its answer.
  if (!truthy(img_url)) {
    throw std::runtime_error(kTag + "No image URL in response. Keys: " + vesk::key_list(result));
  }
  vesk::ResultImage picture = vesk::ResultImage::decode(job.fetch(img_url));

  // Priced from the decoded picture, not from input size times scale as in estimate_cost, so the
  // two can differ. A 3000×2000 result is 6 MP and costs 6 × 0.016 = 0.096. Dividing Python
  // integers gives a float, so part megapixels are kept.
  py::object out_w = picture.width(), out_h = picture.height();
  py::object actual_mp = out_w * out_h / py::int_(1000000);
  py::object actual_cost = vesk::round_to(actual_mp * g["COST_PER_MP"], 4);
  job.log("Output: " + str(out_w) + "×" + str(out_h) + " (" + vesk::fixed(actual_mp, 2) +
          " MP) → $" + vesk::fixed(actual_cost, 4));

  picture.write_preview(job.folder_paths, job.folder_paths.attr("get_temp_directory")(),
                        job.random);
  job.step(4);
  // The ledger entry comes after download, decoding and preview; an exception in any of them
  // leaves the run without one.
  job.ledger(self, actual_cost);

  // unsqueeze(0) adds the leading batch dimension, as an IMAGE output is a batch even for one
  // picture. The one-element result tuple matches the single output declared in body.
  py::object tensor = picture.make_tensor().attr("unsqueeze")(0);
  py::list images;
  images.append(picture.preview());
  return py::dict("ui"_a = py::dict("images"_a = images), "result"_a = py::make_tuple(tensor));
}

void body(py::module_& m) {
  // The load comes first because the class below takes _VeskBase from the module. The four extra
  // imports are not used by the C++ code in this file; they only become names in the module.
  vesk::load_fal_module(
      m, {{"io", "io"}, {"tempfile", "tempfile"}, {"np", "numpy"}, {"Image", "PIL", "Image"}});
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

  // "upscale" appears both in host_attrs and in entry(), and the two must stay the same for the
  // host to find the method.
  vesk::NodeClass node(m, "VeskCrystalUpscalerNode", m.attr("_VeskBase"));
  node.base_init().input_table<kInputs>(g).host_attrs({"IMAGE"}, {"image"}, "upscale",
                                                      "Vesk Bridge 🚀/Fal/Upscaler");
  // g is copied into the outer lambda, which outlives body. The inner one may capture by
  // reference, since its job runs while this call is still active.
  node.entry<kInputs>("upscale", [g](py::object self, const Inputs& in) {
    return vesk::run_fal_job(kRun, kFal, [&](vesk::FalJob& job) { return run(g, self, in, job); });
  });
  vesk::bind_and_publish(m, node.cls(), "Vesk — Crystal Upscaler");
}

}  // namespace

VESK_MODULE(crystal_image_upscale, body)
