// VeskFlux2ProNode: one image with Flux 2 Pro on the fal service, from the prompt alone or
// edited from a reference image; priced from the size of the picture that came back.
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

// Registers a node class that makes or edits a single picture, along with two Python helpers for
// pricing it. The estimate works from a table of expected sizes, while run prices the picture it
// has decoded; both go through the module's _mp and the local cost_of, so they share one formula.
// In run the client comes first because a reference may have to be uploaded, and whether a
// reference URL was obtained then settles the endpoint, the arguments and the extra megapixels
// charged. The ledger call is reached only after the download and the decoding have succeeded.
const std::string kTag = "[Vesk Flux 2 Pro] ";

constexpr const char* kTooltipResolution =
    "Output cost (text2img / img2img with ~2MP ref):\n"
    "  1K  (≤1MP)  →  $0.030 / $0.060\n"
    "  2K  (4MP)   →  $0.075 / $0.105\n"
    "\n"
    "Formula: $0.03 first MP + $0.015 per extra MP (rounded up)";
constexpr const char* kTooltipSeed =
    "Change seed to force re-execution. Use 'randomize' to always generate a new result.";

const char* const kMpDoc = "Pixels → megapixels, rounded UP to nearest integer.";
const char* const kEstimateDoc =
    "Returns (cost_usd, label).\n"
    "Formula: $0.03 first MP + $0.015 × extra MPs (input + output), rounded up per image.\n"
    "Reference image assumed ~2MP when present (unknown at estimate time).";

const vesk::RunSpec kRun{
    .tag = kTag,
    .imports = {vesk::Lazy::kProgressBar, vesk::Lazy::kFolderPaths, vesk::Lazy::kRequests,
                vesk::Lazy::kRandom, vesk::Lazy::kTorch},
    .ledger_model = "Flux 2 Pro - Fal",
    .ledger_media = "Image"};
const vesk::FalSpec kFal{
    .missing_key = vesk::kMissingFalKeyInstalled, .api_error_wrap = false, .timeout = 60};

// Expected width and height by resolution, then by aspect ratio, read only by the estimate. The
// sizes actually requested are in image_size, and the 2K row here repeats them, so a change to one
// needs the same change in the other or the estimate drifts from the request.
py::dict output_pixels() {
  auto sizes = [](int w1, int h1, int w2, int h2, int w3, int h3, int w4, int h4, int w5, int h5) {
    return py::dict("1:1"_a = py::make_tuple(w1, h1), "16:9"_a = py::make_tuple(w2, h2),
                    "9:16"_a = py::make_tuple(w3, h3), "4:3"_a = py::make_tuple(w4, h4),
                    "3:4"_a = py::make_tuple(w5, h5));
  };
  return py::dict("1K"_a = sizes(1024, 1024, 1280, 720, 720, 1280, 1024, 768, 768, 1024),
                  "2K"_a = sizes(2048, 2048, 2560, 1440, 1440, 2560, 2048, 1536, 1536, 2048));
}

// math.ceil(w * h / 1000000)
py::object mp(py::object w, py::object h) {
  // The operands are Python objects, so the division is true division and keeps the fraction that
  // ceil needs. 1280 × 720 = 921,600 gives 0.9216 and so 1; 2560 × 1440 = 3,686,400 gives 3.6864
  // and so 4.
  return py::module_::import("math").attr("ceil")(w * h / py::int_(1000000));
}

// _COST_BASE + max(0, total_mp - 1) * _COST_EXTRA_MP, not rounded. The rates are read through
// the module's globals at each call, as the host and other packs may rebind them.
py::object cost_of(const py::dict& g, py::object total_mp) {
  // The first megapixel is covered by the base price, and max keeps a total of 0 from lowering it.
  // At the rates set in body, 4 MP costs 0.03 + 3 × 0.015 = $0.075, and 6 MP costs 0.03 + 5 ×
  // 0.015 = $0.105.
  py::object extra = py::module_::import("builtins").attr("max")(0, total_mp - py::int_(1));
  py::object base = g["_COST_BASE"], per_mp = g["_COST_EXTRA_MP"];
  return base + extra * per_mp;
}

// Prices a run before it happens, from the chosen options alone. All the work sits in the callback
// given to estimate_or_unknown, so lookup and arithmetic errors are raised inside that call.
py::tuple estimate_cost(const py::dict& g, py::object resolution, py::object aspect_ratio,
                        py::object has_reference) {
  return vesk::estimate_or_unknown(vesk::kUnknownCost, [&] {
    // An unknown resolution yields an empty dict, and the next lookup then falls back to 1024 ×
    // 1024, as it does for an unknown ratio. That is 1,048,576 pixels, which _mp counts as 2.
    py::object sizes = g["_OUTPUT_PIXELS"].attr("get")(resolution, py::dict());
    py::tuple wh(sizes.attr("get")(aspect_ratio, py::make_tuple(1024, 1024)));
    // The table can be rebound from Python, and the tuple conversion above accepts a sequence of
    // any length, so the length is checked before the two indexed reads.
    if (wh.size() != 2) throw py::value_error("an output size is a (width, height) pair");
    py::object out_mp = g["_mp"](wh[0], wh[1]);  // the global, so that a rebound _mp is seen
    const bool ref = truthy(has_reference);
    py::object total_mp = ref ? out_mp + py::int_(2) : out_mp;
    py::object cost = cost_of(g, total_mp);
    std::string label = "~$" + vesk::fixed(cost, 3) + " USD  (" + vesk::text(resolution) + " · " +
                        vesk::text(aspect_ratio) + " · " + str(out_mp) + "MP out" +
                        (ref ? " + ref input (~2MP)" : "") + ")";
    return py::make_tuple(cost, label);
  });
}

// The host passes `seed`, but the run never reads it: the request carries no seed, and a new value
// only makes the host run the node again.
constexpr auto kInputs = vesk::inputs(
    vesk::required("prompt", "STRING", {{"multiline", true}, {"default", ""}}),
    vesk::required("aspect_ratio", vesk::choice({"16:9", "9:16", "1:1", "4:3", "3:4"})),
    vesk::required("resolution", vesk::choice({"1K", "2K"}), {{"tooltip", kTooltipResolution}}),
    vesk::required("format", vesk::choice({"png", "jpg"})), vesk::seed_input(kTooltipSeed),
    vesk::optional("reference_image", "IMAGE"), vesk::url_slot("reference_url"));

using Inputs = vesk::Inputs<kInputs>;

// The endpoint's image_size: a named size at 1K, an explicit size otherwise.
py::object image_size(py::object resolution, py::object aspect_ratio) {
  auto size = [](int w, int h) { return py::dict("width"_a = w, "height"_a = h); };
  // Any resolution other than "1K" takes the explicit sizes below. An unknown ratio becomes 16:9
  // in both branches, unlike the estimate, which falls back to a square. The portrait names keep
  // the digits of the wide ratio, so "9:16" maps to "portrait_16_9".
  if (vesk::equals(resolution, "1K")) {
    py::dict named("16:9"_a = "landscape_16_9", "9:16"_a = "portrait_16_9", "1:1"_a = "square_hd",
                   "4:3"_a = "landscape_4_3", "3:4"_a = "portrait_4_3");
    return named.attr("get")(aspect_ratio, "landscape_16_9");
  }
  py::dict sized("16:9"_a = size(2560, 1440), "9:16"_a = size(1440, 2560),
                 "1:1"_a = size(2048, 2048), "4:3"_a = size(2048, 1536),
                 "3:4"_a = size(1536, 2048));
  return sized.attr("get")(aspect_ratio, size(2560, 1440));
}

// The "url" of the first entry of the result's "images" list, read by index and key (an entry
// without "url" raises the lookup's error); media_url instead reads one "image" entry and falls
// back to other keys.
py::object first_image_url(py::handle result) {
  py::object images = result.attr("get")("images");
  // A missing key, None and an empty list all end here as None, which run turns into its own
  // error; this also keeps the index 0 below within the list.
  if (!truthy(images)) return py::none();
  return images[py::int_(0)]["url"];
}

// One run, from the client and key to the ledger entry.
py::dict run(const py::dict& g, py::object self, const Inputs& in, vesk::FalJob& job) {
  py::object fal_client = job.client_and_key(g);
  job.start_progress();

  const py::object& resolution = in["resolution"];
  const py::object& aspect_ratio = in["aspect_ratio"];
  py::object size = image_size(resolution, aspect_ratio);

  py::list image_urls;
  // The upload is handed over as a callback, so it happens only if fill_image_slot calls it. A
  // result of None means there is no reference, and the run goes on from the prompt alone.
  py::object reference = vesk::fill_image_slot(
      in["reference_url"], in["reference_image"], kTag,
      {"Using pre-uploaded URL: {url}", "Uploaded via fal storage (fallback): {url}"},
      [&] { return vesk::tensor_to_url(fal_client, in["reference_image"], kTag); });
  if (!reference.is_none()) image_urls.append(reference);
  const bool has_ref = py::len(image_urls) > 0;
  job.step(1);

  py::str endpoint(has_ref ? "fal-ai/flux-2-pro/edit" : "fal-ai/flux-2-pro");
  py::dict arguments;
  arguments["prompt"] = in["prompt"];
  arguments["image_size"] = size;
  // Everything except "png" is sent as "jpeg", which is how the node's "jpg" choice reaches the
  // request.
  arguments["output_format"] = vesk::equals(in["format"], "png") ? "png" : "jpeg";
  arguments["safety_tolerance"] = "5";
  arguments["enable_safety_checker"] = false;
  if (has_ref) arguments["image_urls"] = image_urls;

  job.log(std::string(has_ref ? "Img2Img" : "Text2Img") + " | " + vesk::text(resolution) + " | " +
          vesk::text(aspect_ratio));

  py::object result = job.submit(fal_client, endpoint, arguments);

  py::object url = first_image_url(result);
  // This catches an empty URL as well as None, before anything is downloaded.
  if (!truthy(url)) throw std::runtime_error(kTag + "No image URL returned by Fal.");

  py::object content = job.fetch(url);
  job.step(4);
  vesk::ResultImage image = vesk::ResultImage::decode(content);
  image.write_preview(job.folder_paths, job.folder_paths.attr("get_temp_directory")(), job.random);
  // unsqueeze(0) adds a leading axis, since the host's IMAGE type is a batch even for one picture.
  py::object tensor = image.make_tensor().attr("unsqueeze")(0);

  py::object width = image.width(), height = image.height();
  py::object actual_mp = g["_mp"](width, height);
  // The output is measured from the decoded picture, but the reference is still charged as a flat
  // 2 MP, the same figure the estimate uses. A 2560 × 1440 result with a reference is therefore 4
  // + 2 = 6 MP, or $0.105.
  py::object total_mp = has_ref ? actual_mp + py::int_(2) : actual_mp;
  py::object actual_cost = cost_of(g, total_mp);
  job.ledger(self, actual_cost);
  job.log("Done — actual cost: $" + vesk::fixed(actual_cost, 3) + " (" + str(width) + "×" +
          str(height) + ", " + str(actual_mp) + "MP)");
  return py::dict("result"_a = py::make_tuple(tensor));
}

void body(py::module_& m) {
  vesk::load_fal_module(
      m, {{"io", "io"}, {"tempfile", "tempfile"}, {"np", "numpy"}, {"Image", "PIL", "Image"}});
  vesk::ModuleGlobals g(m);

  m.attr("VESK_URL") = "VESK_URL";
  m.attr("_COST_BASE") = 0.03;
  m.attr("_COST_EXTRA_MP") = 0.015;
  m.attr("_OUTPUT_PIXELS") = output_pixels();
  vesk::def(m, "_mp", &mp, py::arg("w"), py::arg("h"), py::doc(kMpDoc));
  // run does not call this, as it prices the real picture. The lambda binds the module's globals,
  // so Python callers pass only the three options.
  vesk::def(
      m, "_estimate_cost",
      [g](py::object resolution, py::object aspect_ratio, py::object has_reference) {
        return estimate_cost(g, resolution, aspect_ratio, has_reference);
      },
      py::arg("resolution"), py::arg("aspect_ratio"), py::arg("has_reference"),
      py::doc(kEstimateDoc));

  vesk::NodeClass node(m, "VeskFlux2ProNode", m.attr("_VeskBase"));
  node.base_init().input_table<kInputs>(g).host_attrs({"IMAGE"}, {"image"}, "generate",
                                                      "Vesk Bridge 🚀/Fal/Image");
  node.entry<kInputs>("generate", [g](py::object self, const Inputs& in) {
    // g is captured by value because this lambda outlives body. The inner lambda can capture by
    // reference, as it uses the arguments of the call in progress.
    return vesk::run_fal_job(kRun, kFal, [&](vesk::FalJob& job) { return run(g, self, in, job); });
  });
  vesk::bind_and_publish(m, node.cls(), "Vesk — Flux 2 Pro");
}

}  // namespace

VESK_MODULE(flux_pro_image, body)
