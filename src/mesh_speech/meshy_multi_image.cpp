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

// Every log line and error text here starts with this; the trailing space is part of it because
// messages are appended directly. It stands above kRun, which reads it, since objects in one
// source file are initialised in the order they are defined.
const std::string kTag = "[Vesk Meshy v5] ";

constexpr const char* kAnimationTooltip =
    "Animation preset ID from Meshy's library (500+ presets).\n"
    "Browse them at https://docs.meshy.ai/en/api/animation-library\n"
    "Only used when enable_animation is True.";

const vesk::RunSpec kRun{.tag = kTag, .ledger_model = "Meshy v5 - Fal", .ledger_media = "3D"};
const vesk::FalSpec kFal{.prefix = "vesk_meshy_", .ready = "Done → "};

// The price is flat: the two flags change only the note in the label, not the first item of the
// tuple. With a cost of 0.4 and both flags set the label reads "$0.40 USD  ·  texture ✓  ·  PBR
// ✓"; with should_texture off it ends in "mesh only", whatever enable_pbr says.
py::tuple estimate_cost(const py::dict& g, py::object should_texture, py::object enable_pbr) {
  // Looked up at call time because body() sets the constant only after g is built; a later change
  // to the module's value therefore shows in the next estimate.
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

// The single table behind the input declaration, the entry method's parameters and the in[...]
// lookups in run(). Renaming an input means changing kSlots and run() along with it.
constexpr auto kInputs = vesk::inputs(
    vesk::required("topology", vesk::choice({"triangle", "quad"}),
                   {{"tooltip", "triangle → detailed geometry · quad → smoother surfaces"}}),
    vesk::required("target_polycount", "INT",
                   {{"default", 30000},
                    {"min", 100},
                    {"max", 300000},
                    {"step", 1000},
                    {"tooltip", "Target polygon count. Ignored if should_remesh is False."}}),
    vesk::required("symmetry_mode", vesk::choice({"auto", "on", "off"}),
                   {{"tooltip", "Symmetry during generation. 'auto' lets the model decide."}}),
    vesk::required(
        "pose_mode", vesk::choice({"", "a-pose", "t-pose"}),
        {{"tooltip", "Optional pose for humanoid characters. Leave empty for no pose."}}),
    vesk::required("should_remesh", "BOOLEAN",
                   {{"default", true},
                    {"tooltip",
                     "Enable remesh phase.\n"
                     "When False, returns raw triangular mesh ignoring topology and "
                     "target_polycount."}}),
    vesk::required("should_texture", "BOOLEAN",
                   {{"default", true},
                    {"tooltip", "Generate textures. Disable for a faster mesh-only result."}}),
    vesk::required("enable_pbr", "BOOLEAN",
                   {{"default", false},
                    {"tooltip",
                     "Generate PBR maps (metallic, roughness, normal) in addition to base color.\n"
                     "Requires should_texture = True."}}),
    vesk::required("enable_rigging", "BOOLEAN",
                   {{"default", false},
                    {"tooltip",
                     "Auto-rig as humanoid character with basic walk/run animations.\n"
                     "Best results with clearly defined limbs."}}),
    vesk::required("rigging_height_meters", "FLOAT",
                   {{"default", 1.7},
                    {"min", 0.1},
                    {"max", 5.0},
                    {"step", 0.1},
                    {"tooltip",
                     "Approximate character height in meters. Only used when enable_rigging is "
                     "True."}}),
    vesk::required("enable_animation", "BOOLEAN",
                   {{"default", false},
                    {"tooltip", "Apply an animation preset. Requires enable_rigging = True."}}),
    vesk::required("animation_action_id", "INT",
                   {{"default", 1001}, {"min", 1}, {"max", 99999}, {"tooltip", kAnimationTooltip}}),
    vesk::optional("image_1", "IMAGE", {{"tooltip", "Primary view (required)."}}),
    vesk::optional("image_2", "IMAGE", {{"tooltip", "Second angle (optional)."}}),
    vesk::optional("image_3", "IMAGE", {{"tooltip", "Third angle (optional)."}}),
    vesk::optional("image_4", "IMAGE", {{"tooltip", "Fourth angle (optional)."}}),
    vesk::url_slot("image_url_1"), vesk::url_slot("image_url_2"), vesk::url_slot("image_url_3"),
    vesk::url_slot("image_url_4"),
    vesk::optional("texture_prompt", "STRING",
                   {{"multiline", true},
                    {"default", ""},
                    {"tooltip", "Optional text prompt to guide the texturing process."}}),
    vesk::url_slot("texture_image_url"));

using Inputs = vesk::Inputs<kInputs>;

// The slots in their order: URL input, tensor input, label.
struct Slot {
  vesk::InputName<kInputs> url, image;
  const char* label;
};
// Array order is the order in which the pictures reach the service, so image 1 leads whenever it
// is filled.
constexpr Slot kSlots[4] = {{"image_url_1", "image_1", "Image 1"},
                            {"image_url_2", "image_2", "Image 2"},
                            {"image_url_3", "image_3", "Image 3"},
                            {"image_url_4", "image_4", "Image 4"}};

// Expects text that is already lower-cased, as the suffixes are compared exactly. Python's
// endswith takes the whole tuple and is true if one of them fits.
bool ends_with_mesh_suffix(py::handle lowered) {
  return truthy(lowered.attr("endswith")(py::make_tuple(".glb", ".obj", ".fbx", ".gltf")));
}

// Unlike media_url: the entry is "model_mesh" (or "mesh" when that is empty), with no further
// keys; then the first value of the result that is a dict whose "url", lower-cased query string
// and all, ends in a mesh suffix. A "url" that is not a text counts as empty. None when nothing
// is found.
py::object mesh_or_suffix_url(py::handle result) {
  py::object mesh = result.attr("get")("model_mesh");
  // The fallback depends on "model_mesh" being empty, not on its having a usable "url". A
  // non-empty "model_mesh" without one skips "mesh" here and leaves the search to the loop below.
  if (!truthy(mesh)) mesh = result.attr("get")("mesh");
  if (PyDict_Check(mesh.ptr())) {
    py::object url = mesh.attr("get")("url");
    // An entry found under its own key is trusted without a suffix test; only the scan below needs
    // the suffix to tell a mesh from, say, a picture.
    if (PyUnicode_Check(url.ptr()) && truthy(url)) return url;
  }
  for (py::handle value : py::iter(result.attr("values")())) {
    if (!PyDict_Check(value.ptr())) continue;
    py::object url = value.attr("get")("url");
    if (!PyUnicode_Check(url.ptr())) continue;
    // Only the test uses the lower-cased copy; the URL is returned in its own case, since paths
    // can be case-sensitive. "A.GLB" matches, while "a.glb?x=1" does not, because the text ends in
    // the query.
    if (ends_with_mesh_suffix(url.attr("lower")())) return url;
  }
  return py::none();
}

// One run, from the client and key to the ledger entry.
py::dict run(const py::dict& g, py::object self, const Inputs& in, vesk::FalJob& job) {
  // Comes first because resolving the slots and submitting the job both need the client.
  py::object fal_client = job.client_and_key(g);
  job.start_progress();
  // Goes through the module's Python function rather than calling estimate_cost directly, so a
  // replacement set on the module takes effect. Item 0 is the number; the label is not needed
  // here.
  py::object cost = g["_estimate_cost"](in["should_texture"], in["enable_pbr"])[py::int_(0)];

  py::list image_urls;
  // Called through self, so an override in a Python subclass is used. Empty slots are dropped and
  // the rest close up: pictures in slots 1 and 3 give a list of two.
  for (const Slot& slot : kSlots) {
    py::object url =
        self.attr("_resolve_slot")(fal_client, in[slot.url], in[slot.image], slot.label);
    if (truthy(url)) image_urls.append(url);
  }
  // One filled slot is enough, whichever it is. The check stands before submit(), so a run without
  // pictures ends before a job is sent.
  if (image_urls.empty()) {
    throw py::value_error(kTag +
                          "At least one image is required.\nConnect 'image_1' or 'image_url_1'.");
  }
  job.log(std::to_string(image_urls.size()) + " image(s) | topology=" + str(in["topology"]) +
          " | polycount=" + str(in["target_polycount"]));
  job.step(1);

  py::dict arguments;
  arguments["image_urls"] = image_urls;
  arguments["topology"] = in["topology"];
  arguments["target_polycount"] = in["target_polycount"];
  arguments["symmetry_mode"] = in["symmetry_mode"];
  arguments["should_remesh"] = in["should_remesh"];
  arguments["should_texture"] = in["should_texture"];
  arguments["enable_pbr"] = in["enable_pbr"];
  arguments["enable_rigging"] = in["enable_rigging"];
  arguments["enable_animation"] = in["enable_animation"];
  // Sent as a fixed value with every job; the input table has no widget for it.
  arguments["enable_safety_checker"] = false;
  // Read once because both the height and the animation preset depend on it.
  const bool rigging = truthy(in["enable_rigging"]);
  // The empty choice means no pose and is expressed by leaving the key out, not by sending an
  // empty text.
  if (truthy(in["pose_mode"])) arguments["pose_mode"] = in["pose_mode"];
  if (rigging) arguments["rigging_height_meters"] = in["rigging_height_meters"];
  // The preset ID needs both switches. With enable_animation on and enable_rigging off, the job
  // still carries enable_animation as set, but no ID.
  if (truthy(in["enable_animation"]) && rigging) {
    arguments["animation_action_id"] = in["animation_action_id"];
  }
  // With texturing off, both texture inputs are ignored even when filled. A prompt of blanks alone
  // strips to nothing and is left out. The texture picture has no tensor input beside it, so its
  // URL is passed on without _resolve_slot.
  if (truthy(in["should_texture"])) {
    py::object prompt = vesk::strip_or_empty(in["texture_prompt"]);
    if (truthy(prompt)) arguments["texture_prompt"] = prompt;
    if (truthy(in["texture_image_url"])) arguments["texture_image_url"] = in["texture_image_url"];
  }

  // Passes the name of the global rather than its value, together with g to look it up in.
  py::object result = job.submit(fal_client, g, "ENDPOINT", arguments);
  py::object url = mesh_or_suffix_url(result);
  // The job has already run at this point, so the error lists the keys of the result to show what
  // came back instead.
  if (url.is_none()) {
    throw std::runtime_error(kTag +
                             "No model URL found in response. Keys: " + vesk::key_list(result));
  }
  return job.deliver_file(self, url, ".glb", cost);
}

// Order matters: load_fal_module comes first because _VeskBase is read from the module when the
// class is made, and publishing comes last, once the class has its methods.
void body(py::module_& m) {
  vesk::load_fal_module(m, {{"tempfile", "tempfile"}, {"np", "numpy"}, {"Image", "PIL", "Image"}});
  // The lambdas below capture g by value, since they are called long after body() has returned.
  vesk::ModuleGlobals g(m);

  m.attr("VESK_URL") = "VESK_URL";
  m.attr("ENDPOINT") = "fal-ai/meshy/v5/multi-image-to-3d";
  m.attr("COST_PER_GENERATION") = 0.4;
  // The Python name must stay the one run() looks up in g.
  vesk::def(
      m, "_estimate_cost",
      [g](py::object should_texture, py::object enable_pbr) {
        return estimate_cost(g, should_texture, enable_pbr);
      },
      py::arg("should_texture"), py::arg("enable_pbr"));

  vesk::NodeClass node(m, "VeskMeshy5Node", m.attr("_VeskBase"));
  node.base_init().input_table<kInputs>(g).host_attrs({"STRING"}, {"model_path"}, "generate",
                                                      "Vesk Bridge 🚀/Fal/3D", true);
  vesk::add_tensor_to_url(node, kTag,
                          "Upload an IMAGE tensor to fal storage and return the public URL.");
  // The last argument is the method name that run() calls on self; the two must match.
  vesk::add_resolve_image_slot(
      node, kTag, "Return a public URL for an image slot, or None if both inputs are empty.",
      "_resolve_slot");
  node.entry<kInputs>("generate", [g](py::object self, const Inputs& in) {
    // Capturing by reference is enough here: the job runs to its end inside this call, while self
    // and in are still alive.
    return vesk::run_fal_job(kRun, kFal, [&](vesk::FalJob& job) { return run(g, self, in, job); });
  });
  vesk::bind_and_publish(m, node.cls(), "Vesk — Meshy v5 Multi-Image 3D");
}

}  // namespace

VESK_MODULE(meshy_multi_image, body)
