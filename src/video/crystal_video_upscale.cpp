// VeskCrystalVideoUpscalerNode: upscales an existing video (a local file uploaded to fal
// storage, or a public URL) with the Crystal video upscaler on the fal service.
#include <pybind11/pybind11.h>

#include <string>

#include "toolkit/fal_job.h"
#include "toolkit/module_frame.h"
#include "toolkit/node_class.h"
#include "toolkit/py_ops.h"
#include "toolkit/py_text.h"

namespace {

namespace py = pybind11;
using namespace pybind11::literals;
using vesk::str;

const std::string kTag = "[Vesk Crystal Video Upscaler] ";

const char* const kTooltipScale =
    "Output scale multiplier. Output must not exceed 5K resolution.\n"
    "Cost = out_MP × duration_s × FPS_multiplier × $0.10";
const char* const kTooltipWidth =
    "Input video width (pixels). Used only for cost estimation — not sent to the API.";
const char* const kTooltipHeight =
    "Input video height (pixels). Used only for cost estimation — not sent to the API.";
const char* const kTooltipDuration =
    "Input video duration in seconds. Used only for cost estimation — not sent to the API.";
const char* const kTooltipFps =
    "Input video FPS. Determines FPS multiplier:\n"
    "  ≤30 FPS → 1×\n"
    "  ≤60 FPS → 2×\n"
    "  ≤90 FPS → 3×\n"
    "Used only for cost estimation — not sent to the API.";
const char* const kTooltipVideoPath =
    "Path to a local video file, or connect the video_path output of another generation node.\n"
    "Takes priority over video_url if both are provided.";

const vesk::RunSpec kRun{
    .tag = kTag, .ledger_model = "Crystal Video Upscaler - Fal", .ledger_media = "Upscaler"};
const vesk::FalSpec kFal{
    .timeout = 600, .prefix = "vesk_crystalvid_", .extension = ".mp4", .ready = "Done → "};

py::int_ fps_multiplier(py::object fps) {
  if (vesk::compare(fps, Py_LE, py::int_(30))) return py::int_(1);
  if (vesk::compare(fps, Py_LE, py::int_(60))) return py::int_(2);
  return py::int_(3);
}

py::tuple estimate_cost(const py::dict& g, py::object input_w, py::object input_h,
                        py::object scale_factor, py::object duration_secs, py::object fps) {
  py::tuple pair = py::make_tuple(0.0, "~$?.???? USD");
  vesk::swallow_exceptions([&] {
    py::object out_w = input_w * scale_factor;
    py::object out_h = input_h * scale_factor;
    py::object out_mp = out_w * out_h / py::int_(1000000);
    py::object fps_mul = g["_fps_multiplier"](fps);
    py::object cost =
        vesk::round_to(out_mp * duration_secs * fps_mul * g["COST_PER_MP_PER_SEC"], 4);
    std::string label = "$" + vesk::fixed(cost, 4) + " USD  ·  " + str(vesk::to_int(out_w)) + "×" +
                        str(vesk::to_int(out_h)) + "  " + vesk::fixed(out_mp, 2) + "MP  × " +
                        str(duration_secs) + "s × " + str(fps_mul) + "× FPS";
    pair = py::make_tuple(cost, label);
  });
  return pair;
}

py::dict input_types(const py::dict& g) {
  using vesk::input;
  py::dict required;
  required["scale_factor"] =
      input(py::str("FLOAT"), py::dict("default"_a = 2.0, "min"_a = 1.0, "max"_a = 200.0,
                                       "step"_a = 0.5, "tooltip"_a = kTooltipScale));
  required["input_width"] =
      input(py::str("INT"), py::dict("default"_a = 1280, "min"_a = 64, "max"_a = 4096,
                                     "step"_a = 16, "tooltip"_a = kTooltipWidth));
  required["input_height"] =
      input(py::str("INT"), py::dict("default"_a = 720, "min"_a = 64, "max"_a = 4096, "step"_a = 16,
                                     "tooltip"_a = kTooltipHeight));
  required["duration_secs"] =
      input(py::str("FLOAT"), py::dict("default"_a = 5.0, "min"_a = 0.1, "max"_a = 300.0,
                                       "step"_a = 0.5, "tooltip"_a = kTooltipDuration));
  required["fps"] =
      input(py::str("FLOAT"), py::dict("default"_a = 30.0, "min"_a = 1.0, "max"_a = 90.0,
                                       "step"_a = 1.0, "tooltip"_a = kTooltipFps));
  py::dict optional;
  optional["video_path"] =
      input(py::str("STRING"), py::dict("default"_a = "", "tooltip"_a = kTooltipVideoPath));
  optional["video_url"] = input(g["VESK_URL"]);
  return py::dict("required"_a = required, "optional"_a = optional);
}

py::object video_source(const py::dict& g, vesk::FalJob& job, py::handle fal_client,
                        py::object video_path, py::object video_url) {
  py::object local_path = vesk::strip_or_empty(video_path);
  if (vesk::truthy(local_path) && vesk::truthy(g["os"].attr("path").attr("exists")(local_path))) {
    job.log("Uploading local file: " + str(local_path));
    // Outside the API-error wrap: an upload error reaches the host unchanged.
    py::object url = fal_client.attr("upload_file")(local_path);
    job.log("Uploaded → " + str(url));
    return url;
  }
  if (vesk::truthy(video_url)) {
    job.log("Using pre-uploaded URL");
    return video_url;
  }
  throw py::value_error(kTag + "A video source is required.\n" +
                        "Connect 'video_path' (STRING from another node) or 'video_url' "
                        "(VESK_URL).");
}

py::dict upscale(const py::dict& g, py::object self, py::object scale_factor,
                 py::object input_width, py::object input_height, py::object duration_secs,
                 py::object fps, py::object video_path, py::object video_url) {
  vesk::FalJob job(kRun, kFal);
  py::object fal_client = job.client_and_key(g);
  job.start_progress();

  py::object cost_usd =
      g["_estimate_cost"](input_width, input_height, scale_factor, duration_secs, fps)[py::int_(0)];

  py::object source = video_source(g, job, fal_client, video_path, video_url);
  job.step(1);

  job.log("scale=" + str(scale_factor) + "× | ~" + str(input_width) + "×" + str(input_height) +
          " → ~" + str(vesk::to_int(input_width * scale_factor)) + "×" +
          str(vesk::to_int(input_height * scale_factor)));

  py::dict arguments;
  arguments["video_url"] = source;
  arguments["scale_factor"] = scale_factor;

  py::object result = job.submit(fal_client, g["ENDPOINT"], arguments);

  py::object url = vesk::media_url(result, "video", {"video_url", "output_video_url"});
  if (!vesk::truthy(url)) {
    throw std::runtime_error(kTag + "No video URL in response. Keys: " + vesk::key_list(result));
  }
  vesk::Download file = job.download(url);
  job.ledger(self, cost_usd);

  py::list videos;
  videos.append(py::dict("filename"_a = file.name, "subfolder"_a = "vesk", "type"_a = "temp"));
  return py::dict("ui"_a = py::dict("videos"_a = videos),
                  "result"_a = py::make_tuple(py::str(file.path)));
}

void body(py::module_& m) {
  vesk::load_prelude(m, {});
  vesk::import_core(m, {"_VeskBase", "_ensure_fal_client", "_get_vesk_fal_key"});
  vesk::ModuleGlobals g(m);

  m.attr("VESK_URL") = "VESK_URL";
  m.attr("ENDPOINT") = "clarityai/crystal-video-upscaler";
  m.attr("COST_PER_MP_PER_SEC") = 0.1;
  vesk::def(m, "_fps_multiplier", &fps_multiplier, py::arg("fps"));
  vesk::def(
      m, "_estimate_cost",
      [g](py::object input_w, py::object input_h, py::object scale_factor, py::object duration_secs,
          py::object fps) {
        return estimate_cost(g, input_w, input_h, scale_factor, duration_secs, fps);
      },
      py::arg("input_w"), py::arg("input_h"), py::arg("scale_factor"), py::arg("duration_secs"),
      py::arg("fps"));

  vesk::NodeClass node(m, "VeskCrystalVideoUpscalerNode", m.attr("_VeskBase"));
  node.base_init()
      .input_types([g](py::object) { return input_types(g); })
      .attr("RETURN_TYPES", py::make_tuple("STRING"))
      .attr("RETURN_NAMES", py::make_tuple("video_path"))
      .attr("FUNCTION", py::str("upscale"))
      .attr("OUTPUT_NODE", py::bool_(true))
      .attr("CATEGORY", py::str("Vesk Bridge 🚀/Fal/Upscaler"));
  node.method(
      "upscale",
      [g](py::object self, py::object scale_factor, py::object input_width, py::object input_height,
          py::object duration_secs, py::object fps, py::object video_path, py::object video_url) {
        return upscale(g, self, scale_factor, input_width, input_height, duration_secs, fps,
                       video_path, video_url);
      },
      py::arg("scale_factor"), py::arg("input_width"), py::arg("input_height"),
      py::arg("duration_secs"), py::arg("fps"), py::arg("video_path") = "",
      py::arg("video_url") = py::none());
  m.attr("VeskCrystalVideoUpscalerNode") = node.cls();
  vesk::publish_node(m, node.cls(), "Vesk — Crystal Video Upscaler");
}

}  // namespace

VESK_MODULE(crystal_video_upscale, body)
