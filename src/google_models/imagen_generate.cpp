// VeskImagen4Node: Imagen 4 and Imagen 4 Fast in Vertex AI mode, one request for the whole
// batch, the image bytes received in the answer.
#include <pybind11/pybind11.h>

#include <string>

#include "toolkit/cost_pair.h"
#include "toolkit/google_client.h"
#include "toolkit/module_frame.h"
#include "toolkit/node_class.h"
#include "toolkit/py_ops.h"
#include "toolkit/py_text.h"
#include "toolkit/result_images.h"
#include "toolkit/run_context.h"

namespace {

namespace py = pybind11;
using namespace pybind11::literals;
using vesk::str;

// A std::string rather than a char pointer, so that it can be joined with + to the literals in the
// messages below.
const std::string kTag = "[Vesk Imagen 4] ";

const char* const kMissingKey =
    "[Vesk Imagen 4] Google Cloud API key not found.\nMake sure Vesk is installed and Google API "
    "key is configured in Vesk's Config tab.";

constexpr const char* kFastModel = "imagen-4.0-fast-generate-001";

constexpr const char* kTooltipModel =
    "imagen-4.0-generate-001       →  $0.040 / image\n"
    "imagen-4.0-fast-generate-001  →  $0.020 / image  (1K only)";
constexpr const char* kTooltipResolution =
    "Fast model only supports 1K — auto-downgraded if 2K is selected.";
constexpr const char* kTooltipNumImages =
    "Standard: 1=$0.040 · 2=$0.080 · 3=$0.120 · 4=$0.160\n"
    "Fast:     1=$0.020 · 2=$0.040 · 3=$0.060 · 4=$0.080";

// Stands in for a model that has no entry in _COST_PER_IMAGE; it equals the rate of the standard
// model.
const double kDefaultRate = 0.04;

const vesk::RunSpec kRun{.tag = kTag,
                         .imports = {vesk::Lazy::kProgressBar, vesk::Lazy::kFolderPaths,
                                     vesk::Lazy::kRandom, vesk::Lazy::kTorch},
                         .steps = 3,
                         .ledger_model = "Imagen 4 - Google",
                         .ledger_media = "Image",
                         .provider = "Google"};

// The price table, like the start-up function, is read through the module's globals at
// each call, so that a rebinding is seen (the compatibility rule).
py::tuple estimate_cost(const py::dict& g, py::object model, py::object num_images) {
  py::object rate = vesk::rate_in(g, "_COST_PER_IMAGE", model, kDefaultRate);
  py::object cost = vesk::cost_of(rate, num_images);
  int fast = PySequence_Contains(model.ptr(), py::str("fast").ptr());
  if (fast < 0) throw py::error_already_set();
  std::string label = "~$" + vesk::fixed(cost, 3) + " USD  (Imagen 4 " +
                      (fast ? "Fast" : "Standard") + " · " + str(num_images) + " img × $" +
                      vesk::fixed(rate, 3) + ")";
  return py::make_tuple(cost, label);
}

constexpr auto kInputs = vesk::inputs(
    vesk::required("prompt", "STRING", {{"multiline", true}, {"default", ""}}),
    vesk::required("model", vesk::choice({"imagen-4.0-generate-001", kFastModel}),
                   {{"tooltip", kTooltipModel}}),
    vesk::required("aspect_ratio", vesk::choice({"1:1", "16:9", "9:16", "4:3", "3:4"})),
    vesk::required("resolution", vesk::choice({"1K", "2K"}), {{"tooltip", kTooltipResolution}}),
    vesk::required("num_images", "INT",
                   {{"default", 1}, {"min", 1}, {"max", 4}, {"tooltip", kTooltipNumImages}}),
    vesk::required("format", vesk::choice({"png", "jpg"})));

using Inputs = vesk::Inputs<kInputs>;

// The run once the key is known: fast-model rule, client, the one request, previews, batch and
// ledger entry.
py::dict run(const py::dict& g, py::object self, const Inputs& in, vesk::RunContext& job,
             py::handle genai, py::handle types, py::handle api_key) {
  job.start_progress();

  const py::object& model = in["model"];
  py::object resolution = in["resolution"];  // the fast-model rule may replace it
  if (vesk::equals(model, kFastModel) && vesk::equals(resolution, "2K")) {
    job.log("Fast model only supports 1K — switching automatically.");
    resolution = py::str("1K");
  }
  py::object client = vesk::vertex_client(genai, api_key);
  py::object config = types.attr("GenerateImagesConfig")(
      "number_of_images"_a = in["num_images"],
      "output_mime_type"_a = py::str("image/") + in["format"],
      "aspect_ratio"_a = in["aspect_ratio"], "person_generation"_a = "ALLOW_ALL",
      "image_size"_a = resolution);
  job.log(model, " | ", resolution, " | ", in["aspect_ratio"], " | batch: ", in["num_images"]);
  job.step(1);

  py::object response = vesk::wrap_exceptions(kTag + "Generation error: ", [&] {
    return client.attr("models").attr("generate_images")(
        "model"_a = model, "prompt"_a = in["prompt"], "config"_a = config);
  });
  job.step(2);

  py::object temp_dir = job.folder_paths.attr("get_temp_directory")();
  // The answer's pictures are decoded and previewed side by side, named in the answer's order.
  vesk::PreviewBatch results;
  for (const vesk::ResultImage& image : vesk::decode_result_items(
           response.attr("generated_images"),
           [](py::handle generated) -> std::optional<py::object> {
             return generated.attr("image").attr("image_bytes");
           },
           job.folder_paths, temp_dir, job.random)) {
    results.add(image);
  }
  job.step(3);

  // The images that came back are priced, not the images asked for.
  py::object rate = vesk::rate_in(g, "_COST_PER_IMAGE", model, kDefaultRate);
  py::object cost = vesk::cost_of(rate, py::int_(py::len(results.tensors)));
  job.ledger(self, cost);
  return results.node_result();
}

py::dict generate(const py::dict& g, py::object self, const Inputs& in) {
  vesk::RunContext job(kRun);
  py::object genai = g["_ensure_google_genai"]();
  py::object types = vesk::genai_types();
  py::object api_key = vesk::google_key(g, kMissingKey);
  job.secrets().add(api_key);
  return job.redacted([&] { return run(g, self, in, job, genai, types, api_key); });
}

void body(py::module_& m) {
  // numpy, Pillow and VESK_URL are never used by the C++ code: they are kept because the
  // module's imports and globals are part of what the host and other packs see (the
  // compatibility rule).
  vesk::load_prelude(m, {{"np", "numpy"}, {"Image", "PIL", "Image"}});
  vesk::import_core(m, {"_VeskBase", "_get_vesk_key"});
  vesk::ModuleGlobals g(m);

  m.attr("VESK_URL") = "VESK_URL";
  py::dict rates;
  rates["imagen-4.0-generate-001"] = 0.04;
  rates[kFastModel] = 0.02;
  m.attr("_COST_PER_IMAGE") = rates;
  vesk::def(
      m, "_estimate_cost",
      [g](py::object model, py::object num_images) { return estimate_cost(g, model, num_images); },
      py::arg("model"), py::arg("num_images"));
  vesk::def_ensure_google_genai(m);

  vesk::NodeClass node(m, "VeskImagen4Node", m.attr("_VeskBase"));
  node.base_init()
      .input_table<kInputs>(g)
      .host_attrs({"IMAGE"}, {"images"}, "generate", "Vesk Bridge 🚀/Google/Image")
      .entry<kInputs>("generate",
                      [g](py::object self, const Inputs& in) { return generate(g, self, in); });
  vesk::bind_and_publish(m, node.cls(), "Vesk — Imagen 4");
}

}  // namespace

VESK_MODULE(imagen_generate, body)
