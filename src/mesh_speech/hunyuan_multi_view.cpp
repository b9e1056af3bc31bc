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

struct View {
  const char* label;
  const char* name;  // in the missing-views message
  const char* key;   // job argument
};

const View kViews[3] = {{"Front", "front", "front_image_url"},
                        {"Back", "back", "back_image_url"},
                        {"Left", "left", "left_image_url"}};

const vesk::RunSpec kRun{
    .tag = kTag, .ledger_model = "Hunyuan3D v2 Multi-View - Fal", .ledger_media = "3D"};
const vesk::FalSpec kFal{.prefix = "vesk_hunyuan3d_", .ready = "Done → "};

py::tuple estimate_cost(const py::dict& g, py::object textured_mesh) {
  const bool textured = truthy(textured_mesh);
  py::object cost = g[textured ? "COST_TEXTURED" : "COST_WHITE"];
  std::string label =
      "$" + vesk::fixed(cost, 3) + (textured ? " USD  (textured mesh)" : " USD  (white mesh)");
  return py::make_tuple(cost, label);
}

py::dict input_types(const py::dict& g) {
  using vesk::input;
  py::dict required;
  required["num_inference_steps"] =
      input(py::str("INT"), py::dict("default"_a = 50, "min"_a = 1, "max"_a = 50,
                                     "tooltip"_a = "More steps = higher quality but slower."));
  required["guidance_scale"] = input(
      py::str("FLOAT"), py::dict("default"_a = 7.5, "min"_a = 0.0, "max"_a = 20.0, "step"_a = 0.5,
                                 "tooltip"_a = "How closely the model follows the input images."));
  required["octree_resolution"] =
      input(py::str("INT"),
            py::dict("default"_a = 256, "min"_a = 1, "max"_a = 1024, "step"_a = 64,
                     "tooltip"_a = "Higher = finer mesh detail, but slower and more memory."));
  required["textured_mesh"] = input(
      py::str("BOOLEAN"),
      py::dict("default"_a = false,
               "tooltip"_a = "Generate a textured mesh.\nWhite mesh: $0.017  ·  Textured mesh: "
                             "$0.051 (3×)"));
  required["seed"] =
      input(py::str("INT"),
            py::dict("default"_a = 0, "min"_a = 0, "max"_a = py::int_(18446744073709551615ULL),
                     "control_after_generate"_a = true,
                     "tooltip"_a = "Same seed + same inputs = same output. Use 'randomize' for "
                                   "variation."));
  py::dict optional;
  optional["front_image"] =
      input(py::str("IMAGE"), py::dict("tooltip"_a = "Front view (required)."));
  optional["back_image"] = input(py::str("IMAGE"), py::dict("tooltip"_a = "Back view (required)."));
  optional["left_image"] = input(py::str("IMAGE"), py::dict("tooltip"_a = "Left view (required)."));
  for (const View& view : kViews) optional[view.key] = input(g["VESK_URL"]);
  return py::dict("required"_a = required, "optional"_a = optional);
}

struct Inputs {
  py::object num_inference_steps, guidance_scale, octree_resolution, textured_mesh, seed;
  py::object images[3], urls[3];  // front, back, left
};

// "model_mesh", "mesh" and "model" in turn: a dict with a text "url" gives that text (empty or
// not), a text starting with "http" gives itself. When that gives nothing, the first value
// of the result that is a dict whose text "url", lower-cased and cut at its "?", ends in a
// mesh suffix. None when nothing is found.
py::object model_url(py::handle result) {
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

py::dict generate(const py::dict& g, py::object self, const Inputs& in) {
  vesk::FalJob job(kRun, kFal);
  py::object fal_client = job.client_and_key(g);
  job.start_progress();
  py::object cost = g["_estimate_cost"](in.textured_mesh)[py::int_(0)];

  py::object urls[3];
  for (int v = 0; v < 3; ++v) {
    urls[v] = self.attr("_resolve_slot")(fal_client, in.urls[v], in.images[v], kViews[v].label);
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
  job.log("steps=" + str(in.num_inference_steps) + " · guidance=" + str(in.guidance_scale) +
          " · octree=" + str(in.octree_resolution) + " · textured=" + str(in.textured_mesh));

  py::dict arguments;
  for (int v = 0; v < 3; ++v) arguments[kViews[v].key] = urls[v];
  arguments["num_inference_steps"] = in.num_inference_steps;
  arguments["guidance_scale"] = in.guidance_scale;
  arguments["octree_resolution"] = in.octree_resolution;
  arguments["textured_mesh"] = in.textured_mesh;
  if (vesk::compare(in.seed, Py_GT, py::int_(0))) arguments["seed"] = in.seed;

  py::object result = job.submit(fal_client, g, "ENDPOINT", arguments);
  py::object url = model_url(result);
  if (url.is_none()) {
    throw std::runtime_error(kTag + "No model URL in response. Keys: " + vesk::key_list(result));
  }
  vesk::Download file = job.download(url, vesk::url_suffix(url, ".glb"));
  job.ledger(self, cost);
  return vesk::path_result(file.path);
}

void body(py::module_& m) {
  vesk::load_prelude(m, {{"tempfile", "tempfile"}, {"np", "numpy"}, {"Image", "PIL", "Image"}});
  vesk::import_core(m, {"_VeskBase", "_ensure_fal_client", "_get_vesk_fal_key"});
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
  node.base_init()
      .input_types([g](py::object) { return input_types(g); })
      .attr("RETURN_TYPES", py::make_tuple("STRING"))
      .attr("RETURN_NAMES", py::make_tuple("model_path"))
      .attr("FUNCTION", py::str("generate"))
      .attr("OUTPUT_NODE", py::bool_(true))
      .attr("CATEGORY", py::str("Vesk Bridge 🚀/Fal/3D"));
  vesk::add_tensor_to_url(node, kTag, nullptr);
  vesk::add_resolve_image_slot(node, kTag, nullptr, "_resolve_slot");
  node.method(
      "generate",
      [g](py::object self, py::object num_inference_steps, py::object guidance_scale,
          py::object octree_resolution, py::object textured_mesh, py::object seed,
          py::object front_image, py::object back_image, py::object left_image,
          py::object front_image_url, py::object back_image_url, py::object left_image_url) {
        return generate(g, self,
                        Inputs{num_inference_steps,
                               guidance_scale,
                               octree_resolution,
                               textured_mesh,
                               seed,
                               {front_image, back_image, left_image},
                               {front_image_url, back_image_url, left_image_url}});
      },
      py::arg("num_inference_steps"), py::arg("guidance_scale"), py::arg("octree_resolution"),
      py::arg("textured_mesh"), py::arg("seed"), py::arg("front_image") = py::none(),
      py::arg("back_image") = py::none(), py::arg("left_image") = py::none(),
      py::arg("front_image_url") = py::none(), py::arg("back_image_url") = py::none(),
      py::arg("left_image_url") = py::none());
  m.attr("VeskHunyuan3Dv2Node") = node.cls();
  vesk::publish_node(m, node.cls(), "Vesk — Hunyuan3D v2 Multi-View");
}

}  // namespace

VESK_MODULE(hunyuan_multi_view, body)
