// VeskSeedance15ProNode: Seedance 1.5 Pro video on the fal service, from the prompt alone
// or from a start frame with an optional end frame.
#include <pybind11/pybind11.h>

#include <string>

#include "toolkit/cost_pair.h"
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

// The trailing space is part of the tag: text is appended to it directly, as in the missing-URL
// error in generate. The job and both image helpers get the same tag.
const std::string kTag = "[Vesk Seedance 1.5 Pro] ";

const char* const kEstimateDoc =
    "Returns (cost_usd, label_string).\n"
    "\n"
    "  tokens = width × height × fps × duration / 1024\n"
    "  $2.40 per million tokens with audio, $1.20 per million without";

const vesk::RunSpec kRun{
    .tag = kTag, .ledger_model = "Seedance 1.5 Pro - Fal", .ledger_media = "Video"};
const vesk::FalSpec kFal{.prefix = "vesk_sdance_", .extension = ".mp4", .ready = "Video ready: "};

// Arithmetic goes through the interpreter's numbers: the pixel product stays an exact
// integer and the division is Python's true division, so the figures match to the bit.
// _RES_INFO is read through the module's globals at each call (the compatibility rule).
py::tuple estimate_cost(const py::dict& g, py::object resolution, py::object duration,
                        py::object generate_audio) {
  return vesk::estimate_or_unknown(vesk::kUnknownCost, [&] {
    py::object entry = g["_RES_INFO"].attr("get")(resolution, py::make_tuple(1280, 720, 24));
    py::list whf(entry);
    if (whf.size() != 3) throw py::value_error("resolution entry must hold three numbers");
    py::object dur = vesk::to_int(duration);
    py::object tokens = whf[0] * whf[1] * whf[2] * dur / py::int_(1024);
    const bool audio = truthy(generate_audio);
    py::float_ rate(audio ? 2.4 : 1.2);
    py::object cost = tokens * rate / py::int_(1000000);
    // Joined as texts: a resolution that is not one fails as the concatenation would.
    std::string label = "~$" + vesk::fixed(cost, 3) + " USD  (" + vesk::text(resolution) + " · " +
                        str(dur) + "s · " + (audio ? "audio ✓" : "no audio") + ")";
    return py::make_tuple(cost, label);
  });
}

constexpr auto kInputs = vesk::inputs(
    vesk::required("prompt", "STRING", {{"multiline", true}, {"default", ""}}),
    vesk::required("aspect_ratio",
                   vesk::choice({"16:9", "9:16", "1:1", "4:3", "3:4", "21:9", "auto"})),
    vesk::required("resolution", vesk::choice({"720p", "1080p", "480p"}),
                   {{"tooltip",
                     "Price per second (with audio / without audio):\n"
                     "  480p  ->  ~$0.011 / ~$0.005 per sec\n"
                     "  720p  ->  ~$0.043 / ~$0.021 per sec\n"
                     " 1080p  ->  ~$0.097 / ~$0.048 per sec"}}),
    vesk::required("duration", vesk::choice({"5", "6", "7", "8", "9", "10", "11", "12", "4"}),
                   {{"tooltip",
                     "Estimated total cost at 720p with audio:\n"
                     "   4s -> ~$0.172    8s -> ~$0.344\n"
                     "   5s -> ~$0.215    9s -> ~$0.387\n"
                     "   6s -> ~$0.258   10s -> ~$0.430\n"
                     "   7s -> ~$0.301   12s -> ~$0.516"}}),
    vesk::required(
        "generate_audio", "BOOLEAN",
        {{"default", true},
         {"tooltip", "Audio doubles the cost: $2.40/M tokens with audio vs $1.20/M without."}}),
    vesk::required("camera_fixed", "BOOLEAN", {{"default", false}}),
    vesk::seed_input(
        "Change seed to force re-execution. Use 'randomize' to always generate a new result."),
    vesk::optional("start_image", "IMAGE"), vesk::optional("end_image", "IMAGE"),
    vesk::url_slot("start_image_url"), vesk::url_slot("end_image_url"));

// The entry method takes each frame's URL before its tensor.
constexpr vesk::Signature<kInputs> kSignature{
    "prompt", "aspect_ratio",    "resolution",  "duration",      "generate_audio", "camera_fixed",
    "seed",   "start_image_url", "start_image", "end_image_url", "end_image"};

using Inputs = vesk::Inputs<kInputs>;

// This node's result URL: only the "url" of the result's "video" entry, with no fall-through to
// other entries (media_url has one), and a truthy "video" without `get` raises the
// interpreter's AttributeError unchanged.
py::object video_entry_url(py::handle result) {
  py::object video = result.attr("get")("video");
  if (!truthy(video)) video = py::dict();
  return video.attr("get")("url");
}

// One run, from the estimate to the ledger entry.
py::dict run(const py::dict& g, py::object self, const Inputs& in, vesk::FalJob& job) {
  // _estimate_cost and the endpoints are read through the module's globals at each call, as the
  // module's own code would (the compatibility rule): a test or pack that rebinds one is seen.
  py::tuple estimate = g["_estimate_cost"](in["resolution"], in["duration"], in["generate_audio"]);
  py::object cost_usd = estimate[0];
  py::object cost_label = estimate[1];

  py::object fal_client = job.client_and_key(g);
  job.start_progress();

  py::object start_url = self.attr("_resolve_image_slot")(fal_client, in["start_image_url"],
                                                          in["start_image"], "Start frame");
  py::object end_url = self.attr("_resolve_image_slot")(fal_client, in["end_image_url"],
                                                        in["end_image"], "End frame");
  job.step(1);

  py::object endpoint;
  py::dict arguments;
  std::string mode;
  const bool image_to_video = truthy(start_url);
  arguments["prompt"] = in["prompt"];
  if (image_to_video) {
    endpoint = g["ENDPOINT_I2V"];
    arguments["image_url"] = start_url;
  } else {
    endpoint = g["ENDPOINT_T2V"];
  }
  arguments["aspect_ratio"] = in["aspect_ratio"];
  arguments["resolution"] = in["resolution"];
  arguments["duration"] = in["duration"];
  arguments["generate_audio"] = in["generate_audio"];
  arguments["camera_fixed"] = in["camera_fixed"];
  arguments["enable_safety_checker"] = false;
  if (vesk::compare(in["seed"], Py_GT, py::int_(0))) arguments["seed"] = in["seed"];
  if (image_to_video) {
    // An end frame only goes with a start frame; alone it is resolved but not sent.
    const bool has_end = truthy(end_url);
    if (has_end) arguments["end_image_url"] = end_url;
    mode = has_end ? "Img2Vid (start+end)" : "Img2Vid";
  } else {
    mode = "Text2Vid";
  }
  job.log(mode + " | " + str(in["resolution"]) + " | " + str(in["aspect_ratio"]) + " | " +
          str(in["duration"]) + "s | audio=" + str(in["generate_audio"]));

  py::object result = job.submit(fal_client, endpoint, arguments);
  py::object url = video_entry_url(result);
  if (!truthy(url)) throw std::runtime_error(kTag + "No video URL returned by Fal.");
  vesk::Download file = job.download(url);
  job.ledger(self, cost_usd);
  return py::dict("result"_a = py::make_tuple(cost_label, file.path));
}

void body(py::module_& m) {
  vesk::load_fal_module(m, {{"tempfile", "tempfile"}, {"np", "numpy"}, {"Image", "PIL", "Image"}});
  vesk::ModuleGlobals g(m);

  m.attr("VESK_URL") = "VESK_URL";
  m.attr("ENDPOINT_T2V") = "fal-ai/bytedance/seedance/v1.5/pro/text-to-video";
  m.attr("ENDPOINT_I2V") = "fal-ai/bytedance/seedance/v1.5/pro/image-to-video";
  py::dict res_info;
  res_info["480p"] = py::make_tuple(854, 480, 24);
  res_info["720p"] = py::make_tuple(1280, 720, 24);
  res_info["1080p"] = py::make_tuple(1920, 1080, 24);
  m.attr("_RES_INFO") = res_info;
  vesk::def(
      m, "_estimate_cost",
      [g](py::object resolution, py::object duration, py::object generate_audio) {
        return estimate_cost(g, resolution, duration, generate_audio);
      },
      py::arg("resolution"), py::arg("duration"), py::arg("generate_audio"), py::doc(kEstimateDoc));

  vesk::NodeClass node(m, "VeskSeedance15ProNode", m.attr("_VeskBase"));
  node.base_init().input_table<kInputs>(g).host_attrs({"STRING", "STRING"},
                                                      {"estimated_cost", "video_path"}, "generate",
                                                      "Vesk Bridge 🚀/Fal/Video", true);
  vesk::add_tensor_to_url(node, kTag, "Upload an IMAGE tensor to fal storage and return the URL.");
  vesk::add_resolve_image_slot(node, kTag,
                               "Return a public URL for a slot, or None if both inputs are empty.");
  node.entry<kInputs, kSignature>("generate", [g](py::object self, const Inputs& in) {
    return vesk::run_fal_job(kRun, kFal, [&](vesk::FalJob& job) { return run(g, self, in, job); });
  });
  vesk::bind_and_publish(m, node.cls(), "Vesk — Seedance 1.5 Pro");
}

}  // namespace

VESK_MODULE(seedance_video, body)
