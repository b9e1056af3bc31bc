// VeskSeedance15ProNode: Seedance 1.5 Pro video on the fal service, from the prompt alone
// or from a start frame with an optional end frame.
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

const std::string kTag = "[Vesk Seedance 1.5 Pro] ";

const char* const kTooltipResolution =
    "Price per second (with audio / without audio):\n"
    "  480p  ->  ~$0.011 / ~$0.005 per sec\n"
    "  720p  ->  ~$0.043 / ~$0.021 per sec\n"
    " 1080p  ->  ~$0.097 / ~$0.048 per sec";
const char* const kTooltipDuration =
    "Estimated total cost at 720p with audio:\n"
    "   4s -> ~$0.172    8s -> ~$0.344\n"
    "   5s -> ~$0.215    9s -> ~$0.387\n"
    "   6s -> ~$0.258   10s -> ~$0.430\n"
    "   7s -> ~$0.301   12s -> ~$0.516";
const char* const kTooltipAudio =
    "Audio doubles the cost: $2.40/M tokens with audio vs $1.20/M without.";
const char* const kTooltipSeed =
    "Change seed to force re-execution. Use 'randomize' to always generate a new result.";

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
py::tuple estimate_cost(const py::dict& g, py::object resolution, py::object duration,
                        py::object generate_audio) {
  py::tuple pair = py::make_tuple(0.0, "~$?.??? USD");
  vesk::swallow_exceptions([&] {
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
    pair = py::make_tuple(cost, label);
  });
  return pair;
}

py::dict input_types(const py::dict& g) {
  using vesk::input;
  using vesk::options;
  py::dict required;
  required["prompt"] = input(py::str("STRING"), py::dict("multiline"_a = true, "default"_a = ""));
  required["aspect_ratio"] = input(options({"16:9", "9:16", "1:1", "4:3", "3:4", "21:9", "auto"}));
  required["resolution"] =
      input(options({"720p", "1080p", "480p"}), py::dict("tooltip"_a = kTooltipResolution));
  required["duration"] = input(options({"5", "6", "7", "8", "9", "10", "11", "12", "4"}),
                               py::dict("tooltip"_a = kTooltipDuration));
  required["generate_audio"] =
      input(py::str("BOOLEAN"), py::dict("default"_a = true, "tooltip"_a = kTooltipAudio));
  required["camera_fixed"] = input(py::str("BOOLEAN"), py::dict("default"_a = false));
  required["seed"] =
      input(py::str("INT"),
            py::dict("default"_a = 0, "min"_a = 0, "max"_a = py::int_(18446744073709551615ULL),
                     "control_after_generate"_a = true, "tooltip"_a = kTooltipSeed));
  py::dict optional;
  optional["start_image"] = input(py::str("IMAGE"));
  optional["end_image"] = input(py::str("IMAGE"));
  optional["start_image_url"] = input(g["VESK_URL"]);
  optional["end_image_url"] = input(g["VESK_URL"]);
  return py::dict("required"_a = required, "optional"_a = optional);
}

struct Inputs {
  py::object prompt, aspect_ratio, resolution, duration, generate_audio, camera_fixed, seed,
      start_image_url, start_image, end_image_url, end_image;
};

// The result's "video" entry, an empty dict standing in when it is falsy, then its "url".
// A truthy "video" without `get` raises the interpreter's AttributeError unchanged.
py::object result_url(py::handle result) {
  py::object video = result.attr("get")("video");
  if (!truthy(video)) video = py::dict();
  return video.attr("get")("url");
}

py::dict generate(const py::dict& g, py::object self, const Inputs& in) {
  vesk::FalJob job(kRun, kFal);
  py::tuple estimate = g["_estimate_cost"](in.resolution, in.duration, in.generate_audio);
  py::object cost_usd = estimate[0];
  py::object cost_label = estimate[1];

  py::object fal_client = job.client_and_key(g);
  job.start_progress();

  py::object start_url = self.attr("_resolve_image_slot")(fal_client, in.start_image_url,
                                                          in.start_image, "Start frame");
  py::object end_url =
      self.attr("_resolve_image_slot")(fal_client, in.end_image_url, in.end_image, "End frame");
  job.step(1);

  py::object endpoint;
  py::dict arguments;
  std::string mode;
  const bool image_to_video = truthy(start_url);
  arguments["prompt"] = in.prompt;
  if (image_to_video) {
    endpoint = g["ENDPOINT_I2V"];
    arguments["image_url"] = start_url;
  } else {
    endpoint = g["ENDPOINT_T2V"];
  }
  arguments["aspect_ratio"] = in.aspect_ratio;
  arguments["resolution"] = in.resolution;
  arguments["duration"] = in.duration;
  arguments["generate_audio"] = in.generate_audio;
  arguments["camera_fixed"] = in.camera_fixed;
  arguments["enable_safety_checker"] = false;
  if (vesk::compare(in.seed, Py_GT, py::int_(0))) arguments["seed"] = in.seed;
  if (image_to_video) {
    // An end frame only goes with a start frame; alone it is resolved but not sent.
    const bool has_end = truthy(end_url);
    if (has_end) arguments["end_image_url"] = end_url;
    mode = has_end ? "Img2Vid (start+end)" : "Img2Vid";
  } else {
    mode = "Text2Vid";
  }
  job.log(mode + " | " + str(in.resolution) + " | " + str(in.aspect_ratio) + " | " +
          str(in.duration) + "s | audio=" + str(in.generate_audio));

  py::object result = job.submit(fal_client, endpoint, arguments);
  py::object url = result_url(result);
  if (!truthy(url)) throw std::runtime_error(kTag + "No video URL returned by Fal.");
  vesk::Download file = job.download(url);
  job.ledger(self, cost_usd);
  return py::dict("result"_a = py::make_tuple(cost_label, file.path));
}

void body(py::module_& m) {
  vesk::load_prelude(m, {{"tempfile", "tempfile"}, {"np", "numpy"}, {"Image", "PIL", "Image"}});
  vesk::import_core(m, {"_VeskBase", "_ensure_fal_client", "_get_vesk_fal_key"});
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
  node.base_init()
      .input_types([g](py::object) { return input_types(g); })
      .attr("RETURN_TYPES", py::make_tuple("STRING", "STRING"))
      .attr("RETURN_NAMES", py::make_tuple("estimated_cost", "video_path"))
      .attr("FUNCTION", py::str("generate"))
      .attr("OUTPUT_NODE", py::bool_(true))
      .attr("CATEGORY", py::str("Vesk Bridge 🚀/Fal/Video"));
  vesk::add_tensor_to_url(node, kTag, "Upload an IMAGE tensor to fal storage and return the URL.");
  vesk::add_resolve_image_slot(node, kTag,
                               "Return a public URL for a slot, or None if both inputs are empty.");
  node.method(
      "generate",
      [g](py::object self, py::object prompt, py::object aspect_ratio, py::object resolution,
          py::object duration, py::object generate_audio, py::object camera_fixed, py::object seed,
          py::object start_image_url, py::object start_image, py::object end_image_url,
          py::object end_image) {
        return generate(
            g, self,
            Inputs{prompt, aspect_ratio, resolution, duration, generate_audio, camera_fixed, seed,
                   start_image_url, start_image, end_image_url, end_image});
      },
      py::arg("prompt"), py::arg("aspect_ratio"), py::arg("resolution"), py::arg("duration"),
      py::arg("generate_audio"), py::arg("camera_fixed"), py::arg("seed") = 0,
      py::arg("start_image_url") = py::none(), py::arg("start_image") = py::none(),
      py::arg("end_image_url") = py::none(), py::arg("end_image") = py::none());
  m.attr("VeskSeedance15ProNode") = node.cls();
  vesk::publish_node(m, node.cls(), "Vesk — Seedance 1.5 Pro");
}

}  // namespace

VESK_MODULE(seedance_video, body)
