// VeskMeshy5Node: a 3D model from one to four pictures of an object with Meshy v5 on the fal
// service; the mesh file is downloaded into the host's temporary "vesk" folder.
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

const std::string kTag = "[Vesk Meshy v5] ";

const char* const kAnimationTooltip =
    "Animation preset ID from Meshy's library (500+ presets).\n"
    "Browse them at https://docs.meshy.ai/en/api/animation-library\n"
    "Only used when enable_animation is True.";

const vesk::RunSpec kRun{.tag = kTag, .ledger_model = "Meshy v5 - Fal", .ledger_media = "3D"};
const vesk::FalSpec kFal{.prefix = "vesk_meshy_", .ready = "Done → "};

py::tuple estimate_cost(const py::dict& g, py::object should_texture, py::object enable_pbr) {
  py::object cost = g["COST_PER_GENERATION"];
  std::string note;
  if (truthy(should_texture)) {
    note = "  ·  texture ✓";
    if (truthy(enable_pbr)) note += "  ·  PBR ✓";
  } else {
    note = "  ·  mesh only";
  }
  return py::make_tuple(cost, "$" + vesk::fixed(cost, 2) + " USD" + note);
}

py::dict tip(const char* text) { return py::dict("tooltip"_a = text); }

py::dict input_types(const py::dict& g) {
  using vesk::input;
  using vesk::options;
  py::dict required;
  required["topology"] = input(options({"triangle", "quad"}),
                               tip("triangle → detailed geometry · quad → smoother surfaces"));
  required["target_polycount"] =
      input(py::str("INT"),
            py::dict("default"_a = 30000, "min"_a = 100, "max"_a = 300000, "step"_a = 1000,
                     "tooltip"_a = "Target polygon count. Ignored if should_remesh is "
                                   "False."));
  required["symmetry_mode"] =
      input(options({"auto", "on", "off"}),
            tip("Symmetry during generation. 'auto' lets the model decide."));
  required["pose_mode"] =
      input(options({"", "a-pose", "t-pose"}),
            tip("Optional pose for humanoid characters. Leave empty for no pose."));
  required["should_remesh"] =
      input(py::str("BOOLEAN"),
            py::dict("default"_a = true,
                     "tooltip"_a = "Enable remesh phase.\nWhen False, returns raw triangular mesh "
                                   "ignoring topology and target_polycount."));
  required["should_texture"] =
      input(py::str("BOOLEAN"),
            py::dict("default"_a = true,
                     "tooltip"_a = "Generate textures. Disable for a faster mesh-only result."));
  required["enable_pbr"] = input(
      py::str("BOOLEAN"),
      py::dict("default"_a = false,
               "tooltip"_a = "Generate PBR maps (metallic, roughness, normal) in addition to base "
                             "color.\nRequires should_texture = True."));
  required["enable_rigging"] = input(
      py::str("BOOLEAN"),
      py::dict("default"_a = false,
               "tooltip"_a = "Auto-rig as humanoid character with basic walk/run animations.\n"
                             "Best results with clearly defined limbs."));
  required["rigging_height_meters"] =
      input(py::str("FLOAT"),
            py::dict("default"_a = 1.7, "min"_a = 0.1, "max"_a = 5.0, "step"_a = 0.1,
                     "tooltip"_a = "Approximate character height in meters. Only used when "
                                   "enable_rigging is True."));
  required["enable_animation"] =
      input(py::str("BOOLEAN"),
            py::dict("default"_a = false,
                     "tooltip"_a = "Apply an animation preset. Requires enable_rigging = True."));
  required["animation_action_id"] = input(
      py::str("INT"),
      py::dict("default"_a = 1001, "min"_a = 1, "max"_a = 99999, "tooltip"_a = kAnimationTooltip));
  py::dict optional;
  optional["image_1"] = input(py::str("IMAGE"), tip("Primary view (required)."));
  optional["image_2"] = input(py::str("IMAGE"), tip("Second angle (optional)."));
  optional["image_3"] = input(py::str("IMAGE"), tip("Third angle (optional)."));
  optional["image_4"] = input(py::str("IMAGE"), tip("Fourth angle (optional)."));
  for (const char* name : {"image_url_1", "image_url_2", "image_url_3", "image_url_4"}) {
    optional[name] = input(g["VESK_URL"]);
  }
  optional["texture_prompt"] =
      input(py::str("STRING"),
            py::dict("multiline"_a = true, "default"_a = "",
                     "tooltip"_a = "Optional text prompt to guide the texturing process."));
  optional["texture_image_url"] = input(g["VESK_URL"]);
  return py::dict("required"_a = required, "optional"_a = optional);
}

struct Inputs {
  py::object topology, target_polycount, symmetry_mode, pose_mode, should_remesh, should_texture,
      enable_pbr, enable_rigging, rigging_height_meters, enable_animation, animation_action_id;
  py::object images[4], image_urls[4];
  py::object texture_prompt, texture_image_url;
};

bool ends_with_mesh_suffix(py::handle lowered) {
  return truthy(lowered.attr("endswith")(py::make_tuple(".glb", ".obj", ".fbx", ".gltf")));
}

// The "url" of the "model_mesh" entry (or of "mesh" when that is empty); else the first
// value of the result that is a dict whose "url" ends in a mesh suffix, query string and
// all. A "url" that is not a text counts as empty. None when nothing is found.
py::object model_url(py::handle result) {
  py::object mesh = result.attr("get")("model_mesh");
  if (!truthy(mesh)) mesh = result.attr("get")("mesh");
  if (PyDict_Check(mesh.ptr())) {
    py::object url = mesh.attr("get")("url");
    if (PyUnicode_Check(url.ptr()) && truthy(url)) return url;
  }
  for (py::handle value : py::iter(result.attr("values")())) {
    if (!PyDict_Check(value.ptr())) continue;
    py::object url = value.attr("get")("url");
    if (!PyUnicode_Check(url.ptr())) continue;
    if (ends_with_mesh_suffix(url.attr("lower")())) return url;
  }
  return py::none();
}

py::dict generate(const py::dict& g, py::object self, const Inputs& in) {
  vesk::FalJob job(kRun, kFal);
  py::object fal_client = job.client_and_key(g);
  job.start_progress();
  py::object cost = g["_estimate_cost"](in.should_texture, in.enable_pbr)[py::int_(0)];

  py::list image_urls;
  for (int slot = 0; slot < 4; ++slot) {
    std::string label = "Image " + std::to_string(slot + 1);
    py::object url =
        self.attr("_resolve_slot")(fal_client, in.image_urls[slot], in.images[slot], label);
    if (truthy(url)) image_urls.append(url);
  }
  if (image_urls.empty()) {
    throw py::value_error(kTag +
                          "At least one image is required.\nConnect 'image_1' or 'image_url_1'.");
  }
  job.log(std::to_string(image_urls.size()) + " image(s) | topology=" + str(in.topology) +
          " | polycount=" + str(in.target_polycount));
  job.step(1);

  py::dict arguments;
  arguments["image_urls"] = image_urls;
  arguments["topology"] = in.topology;
  arguments["target_polycount"] = in.target_polycount;
  arguments["symmetry_mode"] = in.symmetry_mode;
  arguments["should_remesh"] = in.should_remesh;
  arguments["should_texture"] = in.should_texture;
  arguments["enable_pbr"] = in.enable_pbr;
  arguments["enable_rigging"] = in.enable_rigging;
  arguments["enable_animation"] = in.enable_animation;
  arguments["enable_safety_checker"] = false;
  const bool rigging = truthy(in.enable_rigging);
  const bool texture = truthy(in.should_texture);
  if (truthy(in.pose_mode)) arguments["pose_mode"] = in.pose_mode;
  if (rigging) arguments["rigging_height_meters"] = in.rigging_height_meters;
  if (truthy(in.enable_animation) && rigging) {
    arguments["animation_action_id"] = in.animation_action_id;
  }
  if (texture) {
    py::object prompt = vesk::strip_or_empty(in.texture_prompt);
    if (truthy(prompt)) arguments["texture_prompt"] = prompt;
    if (truthy(in.texture_image_url)) arguments["texture_image_url"] = in.texture_image_url;
  }

  py::object result = job.submit(fal_client, g, "ENDPOINT", arguments);
  py::object url = model_url(result);
  if (url.is_none()) {
    throw std::runtime_error(kTag +
                             "No model URL found in response. Keys: " + vesk::key_list(result));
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
  m.attr("ENDPOINT") = "fal-ai/meshy/v5/multi-image-to-3d";
  m.attr("COST_PER_GENERATION") = 0.4;
  vesk::def(
      m, "_estimate_cost",
      [g](py::object should_texture, py::object enable_pbr) {
        return estimate_cost(g, should_texture, enable_pbr);
      },
      py::arg("should_texture"), py::arg("enable_pbr"));

  vesk::NodeClass node(m, "VeskMeshy5Node", m.attr("_VeskBase"));
  node.base_init()
      .input_types([g](py::object) { return input_types(g); })
      .attr("RETURN_TYPES", py::make_tuple("STRING"))
      .attr("RETURN_NAMES", py::make_tuple("model_path"))
      .attr("FUNCTION", py::str("generate"))
      .attr("OUTPUT_NODE", py::bool_(true))
      .attr("CATEGORY", py::str("Vesk Bridge 🚀/Fal/3D"));
  vesk::add_tensor_to_url(node, kTag,
                          "Upload an IMAGE tensor to fal storage and return the public URL.");
  vesk::add_resolve_image_slot(
      node, kTag, "Return a public URL for an image slot, or None if both inputs are empty.",
      "_resolve_slot");
  node.method(
      "generate",
      [g](py::object self, py::object topology, py::object target_polycount,
          py::object symmetry_mode, py::object pose_mode, py::object should_remesh,
          py::object should_texture, py::object enable_pbr, py::object enable_rigging,
          py::object rigging_height_meters, py::object enable_animation,
          py::object animation_action_id, py::object image_1, py::object image_2,
          py::object image_3, py::object image_4, py::object image_url_1, py::object image_url_2,
          py::object image_url_3, py::object image_url_4, py::object texture_prompt,
          py::object texture_image_url) {
        return generate(g, self,
                        Inputs{topology,
                               target_polycount,
                               symmetry_mode,
                               pose_mode,
                               should_remesh,
                               should_texture,
                               enable_pbr,
                               enable_rigging,
                               rigging_height_meters,
                               enable_animation,
                               animation_action_id,
                               {image_1, image_2, image_3, image_4},
                               {image_url_1, image_url_2, image_url_3, image_url_4},
                               texture_prompt,
                               texture_image_url});
      },
      py::arg("topology"), py::arg("target_polycount"), py::arg("symmetry_mode"),
      py::arg("pose_mode"), py::arg("should_remesh"), py::arg("should_texture"),
      py::arg("enable_pbr"), py::arg("enable_rigging"), py::arg("rigging_height_meters"),
      py::arg("enable_animation"), py::arg("animation_action_id"), py::arg("image_1") = py::none(),
      py::arg("image_2") = py::none(), py::arg("image_3") = py::none(),
      py::arg("image_4") = py::none(), py::arg("image_url_1") = py::none(),
      py::arg("image_url_2") = py::none(), py::arg("image_url_3") = py::none(),
      py::arg("image_url_4") = py::none(), py::arg("texture_prompt") = "",
      py::arg("texture_image_url") = py::none());
  m.attr("VeskMeshy5Node") = node.cls();
  vesk::publish_node(m, node.cls(), "Vesk — Meshy v5 Multi-Image 3D");
}

}  // namespace

VESK_MODULE(meshy_multi_image, body)
