// VeskHunyuan3Dv2Node: a 3D mesh from a front, a back and a left view with Hunyuan3D v2 on
// the fal service; the mesh file is downloaded into the host's temporary "vesk" folder.
#include <pybind11/pybind11.h>

#include <string>

#include "toolkit/fal_job.h"
#include "toolkit/image_slots.h"
#include "toolkit/module_frame.h"
#include "toolkit/node_class.h"
#include "toolkit/py_ops.h"
#include "toolkit/py_text.h"

namespace {

namespace py = pybind11;
using namespace pybind11::literals;
using vesk::str;
using vesk::truthy;

const std::string kTag = "[Vesk Hunyuan3D v2] ";

const vesk::RunSpec kRun{
    .tag = kTag, .ledger_model = "Hunyuan3D v2 Multi-View - Fal", .ledger_media = "3D"};
const vesk::FalSpec kFal{.prefix = "vesk_hunyuan3d_", .ready = "Done → "};

// A flat price with two levels, chosen by truthiness: 0.017 for a white mesh and 0.051 for a
// textured one. Steps, guidance and octree resolution do not enter into it.
py::tuple estimate_cost(const py::dict& g, py::object textured_mesh) {
  const bool textured = truthy(textured_mesh);
  py::object cost = g[textured ? "COST_TEXTURED" : "COST_WHITE"];
  std::string label =
      "$" + vesk::fixed(cost, 3) + (textured ? " USD  (textured mesh)" : " USD  (white mesh)");
  return py::make_tuple(cost, label);
}

constexpr auto kInputs = vesk::inputs(
    vesk::required("num_inference_steps", "INT",
                   {{"default", 50},
                    {"min", 1},
                    {"max", 50},
                    {"tooltip", "More steps = higher quality but slower."}}),
    vesk::required("guidance_scale", "FLOAT",
                   {{"default", 7.5},
                    {"min", 0.0},
                    {"max", 20.0},
                    {"step", 0.5},
                    {"tooltip", "How closely the model follows the input images."}}),
    vesk::required("octree_resolution", "INT",
                   {{"default", 256},
                    {"min", 1},
                    {"max", 1024},
                    {"step", 64},
                    {"tooltip", "Higher = finer mesh detail, but slower and more memory."}}),
    vesk::required("textured_mesh", "BOOLEAN",
                   {{"default", false},
                    {"tooltip",
                     "Generate a textured mesh.\n"
                     "White mesh: $0.017  ·  Textured mesh: $0.051 (3×)"}}),
    // The entry method takes the seed without a default, like the other widgets.
    vesk::seed_input("Same seed + same inputs = same output. Use 'randomize' for variation.")
        .no_default(),
    vesk::optional("front_image", "IMAGE", {{"tooltip", "Front view (required)."}}),
    vesk::optional("back_image", "IMAGE", {{"tooltip", "Back view (required)."}}),
    vesk::optional("left_image", "IMAGE", {{"tooltip", "Left view (required)."}}),
    vesk::url_slot("front_image_url"), vesk::url_slot("back_image_url"),
    vesk::url_slot("left_image_url"));

using Inputs = vesk::Inputs<kInputs>;

// The views in their order: URL input, tensor input, job argument key (the URL input's name),
// log label and the name in the missing-views message.
struct View {
  vesk::InputName<kInputs> url, image;
  const char* key;
  const char* label;
  const char* name;
};
constexpr View kViews[3] = {{"front_image_url", "front_image", "front_image_url", "Front", "front"},
                            {"back_image_url", "back_image", "back_image_url", "Back", "back"},
                            {"left_image_url", "left_image", "left_image_url", "Left", "left"}};

// Unlike media_url and Meshy's picker: "model_mesh", "mesh" and "model" in turn, a dict with a
// text "url" giving that text (empty or not) and a text starting with "http" giving itself; when
// that gives nothing, the first value of the result that is a dict whose text "url",
// lower-cased and cut at its "?", ends in a mesh suffix. None when nothing is found.
py::object key_or_path_suffix_url(py::handle result) {
  py::object url = py::str("");
  for (const char* key : {"model_mesh", "mesh", "model"}) {
    py::object value = result.attr("get")(key);
    if (PyDict_Check(value.ptr())) {
      py::object entry = value.attr("get")("url");
      if (PyUnicode_Check(entry.ptr())) {
        url = entry;
        break;
      }
    } else if (PyUnicode_Check(value.ptr()) && truthy(value.attr("startswith")("http"))) {
      url = value;
      break;
    }
  }
  if (truthy(url)) return url;
  py::tuple suffixes = py::make_tuple(".glb", ".obj", ".fbx", ".gltf");
  for (py::handle value : py::iter(result.attr("values")())) {
    if (!PyDict_Check(value.ptr())) continue;
    py::object entry = value.attr("get")("url");
    if (!PyUnicode_Check(entry.ptr())) continue;
    py::object path = entry.attr("lower")().attr("partition")("?")[py::int_(0)];
    if (truthy(path.attr("endswith")(suffixes))) return entry;
  }
  return py::none();
}

// One run, from the client and key to the ledger entry.
py::dict run(const py::dict& g, py::object self, const Inputs& in, vesk::FalJob& job) {
  py::object fal_client = job.client_and_key(g);
  job.start_progress();
  py::object cost = g["_estimate_cost"](in["textured_mesh"])[py::int_(0)];

  py::object urls[3];
  for (int v = 0; v < 3; ++v) {
    urls[v] = self.attr("_resolve_slot")(fal_client, in[kViews[v].url], in[kViews[v].image],
                                         kViews[v].label);
  }
  std::string missing;
  for (int v = 0; v < 3; ++v) {
    if (truthy(urls[v])) continue;
    if (!missing.empty()) missing += ", ";
    missing += kViews[v].name;
  }
  if (!missing.empty()) {
    throw py::value_error(kTag + "Missing required views: " + missing +
                          ".\nConnect an IMAGE tensor or VESK_URL for each view.");
  }
  job.step(1);
  job.log("steps=" + str(in["num_inference_steps"]) + " · guidance=" + str(in["guidance_scale"]) +
          " · octree=" + str(in["octree_resolution"]) + " · textured=" + str(in["textured_mesh"]));

  py::dict arguments;
  for (int v = 0; v < 3; ++v) arguments[kViews[v].key] = urls[v];
  arguments["num_inference_steps"] = in["num_inference_steps"];
  arguments["guidance_scale"] = in["guidance_scale"];
  arguments["octree_resolution"] = in["octree_resolution"];
  arguments["textured_mesh"] = in["textured_mesh"];
  if (vesk::compare(in["seed"], Py_GT, py::int_(0))) arguments["seed"] = in["seed"];

  py::object result = job.submit(fal_client, g, "ENDPOINT", arguments);
  py::object url = key_or_path_suffix_url(result);
  if (url.is_none()) {
    throw std::runtime_error(kTag + "No model URL in response. Keys: " + vesk::key_list(result));
  }
  return job.deliver_file(self, url, ".glb", cost);
}

void body(py::module_& m) {
  vesk::load_fal_module(m, {{"tempfile", "tempfile"}, {"np", "numpy"}, {"Image", "PIL", "Image"}});
  vesk::ModuleGlobals g(m);

  m.attr("VESK_URL") = "VESK_URL";
  m.attr("ENDPOINT") = "fal-ai/hunyuan3d/v2/multi-view";
  m.attr("COST_WHITE") = 0.017;
  m.attr("COST_TEXTURED") = 0.051;
  vesk::def(
      m, "_estimate_cost",
      [g](py::object textured_mesh) { return estimate_cost(g, textured_mesh); },
      py::arg("textured_mesh"));

  vesk::NodeClass node(m, "VeskHunyuan3Dv2Node", m.attr("_VeskBase"));
  node.base_init().input_table<kInputs>(g).host_attrs({"STRING"}, {"model_path"}, "generate",
                                                      "Vesk Bridge 🚀/Fal/3D", true);
  vesk::add_tensor_to_url(node, kTag, nullptr);
  vesk::add_resolve_image_slot(node, kTag, nullptr, "_resolve_slot");
  node.entry<kInputs>("generate", [g](py::object self, const Inputs& in) {
    return vesk::run_fal_job(kRun, kFal, [&](vesk::FalJob& job) { return run(g, self, in, job); });
  });
  vesk::bind_and_publish(m, node.cls(), "Vesk — Hunyuan3D v2 Multi-View");
}

}  // namespace

VESK_MODULE(hunyuan_multi_view, body)
