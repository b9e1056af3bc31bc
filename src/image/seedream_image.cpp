// VeskSeedream45Node: one to six images with Seedream 4.5 on the fal service, from the prompt
// alone or from up to four reference images, at a named automatic size or a fixed one.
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

const std::string kTag = "[Vesk Seedream 4.5] ";

constexpr const char* kTooltipNumImages =
    "Cost: $0.04 per image  →  1=$0.04  2=$0.08  3=$0.12  4=$0.16  5=$0.20  6=$0.24";
constexpr const char* kTooltipSeed =
    "Change seed to force re-execution. Use 'randomize' to always generate a new result.";

const vesk::RunSpec kRun{
    .tag = kTag,
    .imports = {vesk::Lazy::kProgressBar, vesk::Lazy::kFolderPaths, vesk::Lazy::kRequests,
                vesk::Lazy::kRandom, vesk::Lazy::kTorch},
    .ledger_model = "Seedream 4.5 - Fal",
    .ledger_media = "Image"};
const vesk::FalSpec kFal{
    .missing_key = vesk::kMissingFalKeyInstalled, .api_error_wrap = false, .timeout = 60};

// The host passes `format` and `seed`, but the run reads neither: the request carries no output
// format and no seed, and a new seed only makes the host run the node again.
constexpr auto kInputs = vesk::inputs(
    vesk::required("prompt", "STRING", {{"multiline", true}, {"default", ""}}),
    vesk::required("image_size",
                   vesk::choice({"auto_2K", "auto_4K", "1:1", "16:9", "9:16", "4:3", "3:4"})),
    vesk::required("num_images", "INT",
                   {{"default", 1}, {"min", 1}, {"max", 6}, {"tooltip", kTooltipNumImages}}),
    vesk::required("format", vesk::choice({"png", "jpg"})), vesk::seed_input(kTooltipSeed),
    vesk::optional("image_1", "IMAGE"), vesk::optional("image_2", "IMAGE"),
    vesk::optional("image_3", "IMAGE"), vesk::optional("image_4", "IMAGE"), vesk::url_slot("url_1"),
    vesk::url_slot("url_2"), vesk::url_slot("url_3"), vesk::url_slot("url_4"));

using Inputs = vesk::Inputs<kInputs>;

// "image_size" as sent: the automatic sizes by name, the ratios as an explicit size.
py::object fal_size(py::object image_size) {
  auto size = [](int w, int h) { return py::dict("width"_a = w, "height"_a = h); };
  py::list enum_sizes;
  enum_sizes.append("auto_2K");
  enum_sizes.append("auto_4K");
  // Returned unchanged as text, whereas the ratios below become a dict with width and height. The
  // request field therefore has two possible types.
  if (enum_sizes.contains(image_size)) return image_size;
  py::dict ratio_map("1:1"_a = size(2048, 2048), "16:9"_a = size(2560, 1440),
                     "9:16"_a = size(1440, 2560), "4:3"_a = size(2048, 1536),
                     "3:4"_a = size(1536, 2048));
  // An unknown name becomes the 2048 × 2048 square instead of an error.
  return ratio_map.attr("get")(image_size, size(2048, 2048));
}

// One run, from the client and key to the ledger entry.
py::dict run(const py::dict& g, py::object self, const Inputs& in, vesk::FalJob& job) {
  py::object fal_client = job.client_and_key(g);
  job.start_progress();

  py::list image_urls = vesk::fill_numbered_slots(fal_client,
                                                  {{in["url_1"], in["image_1"]},
                                                   {in["url_2"], in["image_2"]},
                                                   {in["url_3"], in["image_3"]},
                                                   {in["url_4"], in["image_4"]}},
                                                  kTag, ": using pre-uploaded URL",
                                                  ": uploaded via fal storage (fallback)");
  job.step(1);

  const py::object& image_size = in["image_size"];
  const py::object& num_images = in["num_images"];
  py::object size = fal_size(image_size);
  const bool edit = py::len(image_urls) > 0;
  py::dict arguments;
  arguments["prompt"] = in["prompt"];
  if (edit) arguments["image_urls"] = image_urls;
  arguments["image_size"] = size;
  arguments["num_images"] = num_images;
  arguments["enable_safety_checker"] = false;
  if (edit) {
    job.log("Mode: img2img | " + std::to_string(py::len(image_urls)) +
            " ref(s) | size: " + vesk::text(image_size) + " | batch: " + str(num_images));
  } else {
    job.log("Mode: text2img | size: " + vesk::text(image_size) + " | batch: " + str(num_images));
  }

  // The endpoints and COST_PER_IMAGE are read through the module's globals at each call, as the
  // host and other packs may rebind them.
  py::object result = job.submit(fal_client, g[edit ? "ENDPOINT_EDIT" : "ENDPOINT_T2I"], arguments);

  py::list tensors = vesk::fetch_result_images(job, result);
  job.step(4);

  // Priced per image decoded, not per image asked for.
  py::object per_image = g["COST_PER_IMAGE"];
  job.ledger(self, vesk::cost_of(per_image, py::int_(py::len(tensors))));
  return py::dict("result"_a = py::make_tuple(vesk::stack_result_images(tensors, kTag)));
}

void body(py::module_& m) {
  vesk::load_fal_module(m, {{"tempfile", "tempfile"}, {"np", "numpy"}, {"Image", "PIL", "Image"}});
  vesk::ModuleGlobals g(m);

  m.attr("VESK_URL") = "VESK_URL";
  m.attr("ENDPOINT_T2I") = "fal-ai/bytedance/seedream/v4.5/text-to-image";
  m.attr("ENDPOINT_EDIT") = "fal-ai/bytedance/seedream/v4.5/edit";
  m.attr("COST_PER_IMAGE") = 0.04;

  vesk::NodeClass node(m, "VeskSeedream45Node", m.attr("_VeskBase"));
  node.base_init()
      .input_table<kInputs>(g)
      .entry<kInputs>("generate",
                      [g](py::object self, const Inputs& in) {
                        return vesk::run_fal_job(
                            kRun, kFal, [&](vesk::FalJob& job) { return run(g, self, in, job); });
                      })
      .host_attrs({"IMAGE"}, {"images"}, "generate", "Vesk Bridge 🚀/Fal/Image");
  vesk::bind_and_publish(m, node.cls(), "Vesk — Seedream 4.5");
}

}  // namespace

VESK_MODULE(seedream_image, body)
