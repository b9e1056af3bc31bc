// VeskNanaBanana2: one to four images with Nano Banana 2 on the fal service, from the prompt
// alone or from up to four reference images (a URL or an IMAGE batch per slot).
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

// Registers a Python node class whose generate entry turns one prompt, with or without reference
// images, into a stacked batch of pictures. body fills the module with endpoints and rates, then
// binds generate to run through run_fal_job, which supplies the FalJob that run works on. run gets
// the client first, since filling the image slots needs it, then builds the arguments, submits and
// fetches. It works out two prices: an estimate from the count asked for, which is only logged,
// and a final one from the count of images fetched, which goes to the ledger.
const std::string kTag = "[Vesk Nano Banana 2] ";

// These figures repeat COST_RATES in body by hand, so a new rate has to be entered in both places.
// The factors are relative to 1K: 0.12 / 0.08 = 1.5 and 0.16 / 0.08 = 2.
constexpr const char* kTooltipResolution =
    "Output cost per image:\n"
    "  0.5K  →  $0.06\n"
    "  1K    →  $0.08\n"
    "  2K    →  $0.12  (×1.5)\n"
    "  4K    →  $0.16  (×2)";
constexpr const char* kTooltipNumImages = "Max 4 images per call. Cost is per image.";
constexpr const char* kTooltipSeed = "Use 'randomize' to always generate a new result.";

// kTag has to be defined above this, because such objects in one source file are initialised in
// the order of their definitions. The 3 steps are the same 3 that run passes to job.step once the
// images are in.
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

constexpr auto kInputs = vesk::inputs(
    vesk::required("prompt", "STRING", {{"multiline", true}, {"default", ""}}),
    vesk::required("resolution", vesk::choice({"1K", "2K", "4K", "0.5K"}),
                   {{"tooltip", kTooltipResolution}}),
    vesk::required("aspect_ratio",
                   vesk::choice({"auto", "1:1", "16:9", "9:16", "4:3", "3:4", "3:2", "2:3", "5:4",
                                 "4:5", "21:9", "4:1", "1:4", "8:1", "1:8"})),
    vesk::required("num_images", "INT",
                   {{"default", 1}, {"min", 1}, {"max", 4}, {"tooltip", kTooltipNumImages}}),
    vesk::required("output_format", vesk::choice({"png", "jpg", "webp"})),
    vesk::seed_input(kTooltipSeed), vesk::optional("image_1", "IMAGE"),
    vesk::optional("image_2", "IMAGE"), vesk::optional("image_3", "IMAGE"),
    vesk::optional("image_4", "IMAGE"), vesk::url_slot("url_1"), vesk::url_slot("url_2"),
    vesk::url_slot("url_3"), vesk::url_slot("url_4"));

using Inputs = vesk::Inputs<kInputs>;

// One run, from the client and key to the ledger entry.
py::dict run(const py::dict& g, py::object self, const Inputs& in, vesk::FalJob& job) {
  py::object fal_client = job.client_and_key(g);

  const py::object& resolution = in["resolution"];
  const py::object& num_images = in["num_images"];
  // COST_RATES and the endpoints are read through the module's globals at each call, as the host
  // and other packs may rebind them.
  py::object rate = vesk::rate_in(g, "COST_RATES", resolution, 0.08);
  py::object cost_est = vesk::cost_of(rate, num_images);
  job.start_progress();  // nothing moves it before the job runs

  py::list image_urls =
      vesk::fill_numbered_slots(fal_client,
                                {{in["url_1"], in["image_1"]},
                                 {in["url_2"], in["image_2"]},
                                 {in["url_3"], in["image_3"]},
                                 {in["url_4"], in["image_4"]}},
                                kTag, ": using pre-uploaded URL", ": uploaded via fal storage");

  const py::object& output_format = in["output_format"];
  // The node offers "jpg" but the request carries "jpeg"; png and webp pass through unchanged.
  py::object fal_fmt =
      vesk::equals(output_format, "jpg") ? py::object(py::str("jpeg")) : output_format;
  // This one flag decides the image_urls key, the mode in the log and the endpoint, so the three
  // cannot disagree.
  const bool edit = py::len(image_urls) > 0;
  py::dict arguments;
  arguments["prompt"] = in["prompt"];
  if (edit) arguments["image_urls"] = image_urls;
  arguments["resolution"] = resolution;
  arguments["aspect_ratio"] = in["aspect_ratio"];
  arguments["num_images"] = num_images;
  arguments["output_format"] = fal_fmt;
  arguments["safety_tolerance"] = "6";
  arguments["limit_generations"] = true;
  arguments["enable_web_search"] = false;
  const py::object& seed = in["seed"];
  // A seed of 0 or None leaves the key out of the request; 42, for example, is sent as it is.
  if (truthy(seed) && vesk::compare(seed, Py_NE, py::int_(0))) arguments["seed"] = seed;

  const std::string mode =
      edit ? "img2img (" + std::to_string(py::len(image_urls)) + " ref)" : "text2img";
  job.log(mode + " | " + str(resolution) + " | " + str(in["aspect_ratio"]) + " | " +
          str(num_images) + " img(s) | est. $" + vesk::fixed(cost_est, 3));

  py::object result = job.submit(fal_client, g[edit ? "ENDPOINT_EDIT" : "ENDPOINT_T2I"], arguments);

  py::list tensors = vesk::fetch_result_images(job, result);
  job.step(3);

  // With 4 images asked for at 2K and 3 fetched, the estimate is 4 × $0.12 = $0.48 and this cost
  // is 3 × $0.12 = $0.36. The entry is made before stacking, so a failure there comes after the
  // cost is recorded.
  py::object actual_cost = vesk::cost_of(rate, py::int_(py::len(tensors)));
  job.ledger(self, actual_cost);
  job.log("Done — actual cost: $" + vesk::fixed(actual_cost, 4));
  return py::dict("result"_a = py::make_tuple(vesk::stack_result_images(tensors, kTag)));
}

void body(py::module_& m) {
  vesk::load_fal_module(m, {{"io", "io"}, {"np", "numpy"}, {"Image", "PIL", "Image"}});
  vesk::ModuleGlobals g(m);

  m.attr("ENDPOINT_T2I") = "fal-ai/nano-banana-2";
  m.attr("ENDPOINT_EDIT") = "fal-ai/nano-banana-2/edit";
  m.attr("VESK_URL") = "VESK_URL";
  // The keys have to match the resolution choices in kInputs letter for letter, as run looks the
  // rate up by the chosen text. "0.5K" is no Python identifier, but a dict built from such
  // arguments takes any string as a key.
  m.attr("COST_RATES") = py::dict("0.5K"_a = 0.06, "1K"_a = 0.08, "2K"_a = 0.12, "4K"_a = 0.16);

  vesk::NodeClass node(m, "VeskNanaBanana2", m.attr("_VeskBase"));
  node.base_init().input_table<kInputs>(g).host_attrs({"IMAGE"}, {"images"}, "generate",
                                                      "Vesk Bridge 🚀/Fal/Image");
  node.entry<kInputs>("generate", [g](py::object self, const Inputs& in) {
    return vesk::run_fal_job(kRun, kFal, [&](vesk::FalJob& job) { return run(g, self, in, job); });
  });
  vesk::bind_and_publish(m, node.cls(), "Vesk — Nano Banana 2");
}

}  // namespace

VESK_MODULE(fal_banana_image, body)
