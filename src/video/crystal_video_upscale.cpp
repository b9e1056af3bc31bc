// VeskCrystalVideoUpscalerNode: upscales an existing video (a local file uploaded to fal
// storage, or a public URL) with the Crystal video upscaler on the fal service.
#include <pybind11/pybind11.h>

#include <string>

#include "toolkit/cost_pair.h"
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

const vesk::RunSpec kRun{
    .tag = kTag, .ledger_model = "Crystal Video Upscaler - Fal", .ledger_media = "Upscaler"};
const vesk::FalSpec kFal{
    .timeout = 600, .prefix = "vesk_crystalvid_", .extension = ".mp4", .ready = "Done → "};

// The steps include their upper end: 30 gives 1, 30.5 and 60 give 2, and a rate above 60 gives 3,
// with no upper limit applied here.
py::int_ fps_multiplier(py::object fps) {
  if (vesk::compare(fps, Py_LE, py::int_(30))) return py::int_(1);
  if (vesk::compare(fps, Py_LE, py::int_(60))) return py::int_(2);
  return py::int_(3);
}

// The arithmetic and the fps multiplier go through the interpreter, and the rate and
// _fps_multiplier are read through the module's globals at each call, as the module's own code
// would (the compatibility rule).
py::tuple estimate_cost(const py::dict& g, py::object input_w, py::object input_h,
                        py::object scale_factor, py::object duration_secs, py::object fps) {
  return vesk::estimate_or_unknown(vesk::kUnknownCost4, [&] {
    py::object out_w = input_w * scale_factor;
    py::object out_h = input_h * scale_factor;
    // With the input defaults, 1280 × 720 at scale 2.0 gives 2560 × 1440, or 3.6864 MP. The scale
    // applies to both sides, so doubling it makes the area, and with it the cost, four times as
    // large.
    py::object out_mp = out_w * out_h / py::int_(1000000);
    py::object fps_mul = g["_fps_multiplier"](fps);
    // The same defaults go on as 3.6864 MP × 5 s × 1 × 0.1 = 1.8432 USD; at 60 FPS the multiplier
    // 2 makes it 3.6864.
    py::object cost =
        vesk::round_to(out_mp * duration_secs * fps_mul * g["COST_PER_MP_PER_SEC"], 4);
    // Width and height are cut to whole pixels for the label alone; the cost above uses the uncut
    // products. The defaults read 2560×1440, 3.69MP, 5.0s.
    std::string label = "$" + vesk::fixed(cost, 4) + " USD  ·  " + str(vesk::to_int(out_w)) + "×" +
                        str(vesk::to_int(out_h)) + "  " + vesk::fixed(out_mp, 2) + "MP  × " +
                        str(duration_secs) + "s × " + str(fps_mul) + "× FPS";
    return py::make_tuple(cost, label);
  });
}

// The price and the FPS steps in these tooltips are written out as text, so they have to be
// changed together with COST_PER_MP_PER_SEC and fps_multiplier. A wrong size, length or rate
// entered here leaves the video as it is but shifts the cost that run puts in the ledger.
constexpr auto kInputs = vesk::inputs(
    vesk::required("scale_factor", "FLOAT",
                   {{"default", 2.0},
                    {"min", 1.0},
                    {"max", 200.0},
                    {"step", 0.5},
                    {"tooltip",
                     "Output scale multiplier. Output must not exceed 5K resolution.\n"
                     "Cost = out_MP × duration_s × FPS_multiplier × $0.10"}}),
    vesk::required("input_width", "INT",
                   {{"default", 1280},
                    {"min", 64},
                    {"max", 4096},
                    {"step", 16},
                    {"tooltip",
                     "Input video width (pixels). Used only for cost estimation — not sent to "
                     "the API."}}),
    vesk::required("input_height", "INT",
                   {{"default", 720},
                    {"min", 64},
                    {"max", 4096},
                    {"step", 16},
                    {"tooltip",
                     "Input video height (pixels). Used only for cost estimation — not sent to "
                     "the API."}}),
    vesk::required("duration_secs", "FLOAT",
                   {{"default", 5.0},
                    {"min", 0.1},
                    {"max", 300.0},
                    {"step", 0.5},
                    {"tooltip",
                     "Input video duration in seconds. Used only for cost estimation — not sent "
                     "to the API."}}),
    vesk::required("fps", "FLOAT",
                   {{"default", 30.0},
                    {"min", 1.0},
                    {"max", 90.0},
                    {"step", 1.0},
                    {"tooltip",
                     "Input video FPS. Determines FPS multiplier:\n"
                     "  ≤30 FPS → 1×\n"
                     "  ≤60 FPS → 2×\n"
                     "  ≤90 FPS → 3×\n"
                     "Used only for cost estimation — not sent to the API."}}),
    vesk::optional("video_path", "STRING",
                   {{"default", ""},
                    {"tooltip",
                     "Path to a local video file, or connect the video_path output of another "
                     "generation node.\n"
                     "Takes priority over video_url if both are provided."}}),
    vesk::url_slot("video_url"));

using Inputs = vesk::Inputs<kInputs>;

// Gives the URL to send. A local path that exists wins over video_url; a path that is blank or not
// found falls through to video_url without a message, and the run fails only when that is empty
// too.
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

// One run, from the client and key to the ledger entry.
py::dict run(const py::dict& g, py::object self, const Inputs& in, vesk::FalJob& job) {
  py::object fal_client = job.client_and_key(g);
  job.start_progress();

  // _estimate_cost, ENDPOINT and os are read through the module's globals at each call, as the
  // module's own code would (the compatibility rule).
  py::object cost_usd =
      g["_estimate_cost"](in["input_width"], in["input_height"], in["scale_factor"],
                          in["duration_secs"], in["fps"])[py::int_(0)];

  // The estimate is taken before this call, so an error in it ends the run before a local file is
  // uploaded.
  py::object source = video_source(g, job, fal_client, in["video_path"], in["video_url"]);
  job.step(1);

  // The "~" marks sizes worked out from the input fields: the video itself is not measured, so
  // they are wrong when the fields do not describe it.
  job.log("scale=" + str(in["scale_factor"]) + "× | ~" + str(in["input_width"]) + "×" +
          str(in["input_height"]) + " → ~" +
          str(vesk::to_int(in["input_width"] * in["scale_factor"])) + "×" +
          str(vesk::to_int(in["input_height"] * in["scale_factor"])));

  // Only the source and the scale are sent; the other inputs stay on this side.
  py::dict arguments;
  arguments["video_url"] = source;
  arguments["scale_factor"] = in["scale_factor"];

  py::object result = job.submit(fal_client, g["ENDPOINT"], arguments);

  py::object url = vesk::media_url(result, "video", {"video_url", "output_video_url"});
  // A finished job can still carry no usable URL. The reply's keys go into the message because
  // they show what came back instead.
  if (!vesk::truthy(url)) {
    throw std::runtime_error(kTag + "No video URL in response. Keys: " + vesk::key_list(result));
  }
  vesk::Download file = job.download(url);
  // Comes after the download, so a run that throws at the submission, the URL check or the
  // download does not reach this entry. The amount is the estimate made at the start, not a figure
  // from the service.
  job.ledger(self, cost_usd);

  // The "ui" part tells the host's front end where to find the file for its preview, as a name, a
  // subfolder and a folder type; "result" hands the full path to connected nodes.
  py::list videos;
  videos.append(py::dict("filename"_a = file.name, "subfolder"_a = "vesk", "type"_a = "temp"));
  return py::dict("ui"_a = py::dict("videos"_a = videos),
                  "result"_a = py::make_tuple(py::str(file.path)));
}

void body(py::module_& m) {
  // Has to come first: the class below takes _VeskBase from the module and video_source reads os
  // from it, and nothing else in this body binds either name.
  vesk::load_fal_module(m, {});
  vesk::ModuleGlobals g(m);

  m.attr("VESK_URL") = "VESK_URL";
  m.attr("ENDPOINT") = "clarityai/crystal-video-upscaler";
  // USD per output megapixel and second, before the FPS multiplier.
  m.attr("COST_PER_MP_PER_SEC") = 0.1;
  // estimate_cost finds this function by its module name, so this name and that lookup must change
  // together.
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
  // "upscale" is given here and again to entry below. The two must agree, because the host calls a
  // node's method by its declared name.
  node.base_init().input_table<kInputs>(g).host_attrs({"STRING"}, {"video_path"}, "upscale",
                                                      "Vesk Bridge 🚀/Fal/Upscaler", true);
  // g is captured by value because the method outlives this function. The inner lambda may capture
  // by reference, since run_fal_job returns that lambda's result and so has called it by then.
  node.entry<kInputs>("upscale", [g](py::object self, const Inputs& in) {
    return vesk::run_fal_job(kRun, kFal, [&](vesk::FalJob& job) { return run(g, self, in, job); });
  });
  vesk::bind_and_publish(m, node.cls(), "Vesk — Crystal Video Upscaler");
}

}  // namespace

VESK_MODULE(crystal_video_upscale, body)
