// VeskLTX23Node: LTX 2.3 video in six modes (text and image to video, fast and pro,
// retake and extend) on the fal service.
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
using vesk::equals;
using vesk::str;

const std::string kTag = "[Vesk LTX 2.3] ";

const char* const kTooltipMode =
    "t2v_fast   Text → Video  (Fast)  – up to 20 s\n"
    "t2v_pro    Text → Video  (Pro)   – up to 10 s, higher quality\n"
    "i2v_fast   Image → Video (Fast)  – up to 20 s\n"
    "i2v_pro    Image → Video (Pro)   – up to 10 s\n"
    "retake     Edit a segment of an existing video\n"
    "extend     Add new footage to the start or end of a video";
// These prices are text, as are those in kEstimateDoc. A change to _RATE_FAST, _RATE_PRO or
// _RATE_VE in body has to be made in both places too.
const char* const kTooltipResolution =
    "Resolution for T2V / I2V modes.\n"
    "Fast pricing  →  1080p: $0.04/s · 1440p: $0.08/s · 2160p: $0.16/s\n"
    "Pro  pricing  →  1080p: $0.06/s · 1440p: $0.12/s · 2160p: $0.24/s\n"
    "Retake / Extend: ignored (always $0.10/s).";
// run puts these limits in force: it caps the pro modes at 10 s and, for fast runs above 10 s,
// overrides the FPS and the resolution.
const char* const kTooltipDuration =
    "Duration for T2V / I2V modes (enum).\n"
    "Fast model: 6–20 s   (12/14/16/18/20 require 25 FPS + 1080p)\n"
    "Pro  model: 6–10 s   (12–20 auto-capped to 10)\n"
    "Retake / Extend: ignored — use 'duration_float' instead.";
const char* const kTooltipDurationFloat =
    "Duration in seconds for Retake (2–20) and Extend (1–20) modes.\n"
    "Ignored for T2V / I2V modes.";

const char* const kEstimateDoc =
    "Estimate the cost of a job. Returns (cost_usd, label_string).\n"
    "\n"
    "  t2v_fast / i2v_fast : $0.04–0.16/s, depending on resolution\n"
    "  t2v_pro  / i2v_pro  : $0.06–0.24/s, depending on resolution\n"
    "  retake   / extend   : $0.10/s flat";

const vesk::RunSpec kRun{.tag = kTag, .ledger_model = "LTX 2.3 - Fal", .ledger_media = "Video"};
const vesk::FalSpec kFal{.prefix = "vesk_ltx23_", .extension = ".mp4", .ready = "Video ready: "};

// The four tests split the same four mode names in two ways: by tier (fast, pro) and by source
// (text, image). "retake" and "extend" match none of them, nor does an unknown name.
bool is_fast(py::handle mode) { return equals(mode, "t2v_fast") || equals(mode, "i2v_fast"); }
bool is_pro(py::handle mode) { return equals(mode, "t2v_pro") || equals(mode, "i2v_pro"); }
bool is_t2v(py::handle mode) { return equals(mode, "t2v_fast") || equals(mode, "t2v_pro"); }
bool is_i2v(py::handle mode) { return equals(mode, "i2v_fast") || equals(mode, "i2v_pro"); }

// The mode picks the tier, and the resolution picks the rate within the fast and pro tiers. For
// i2v_pro at 1440p and 8.0 s the rate is 0.12, the cost 0.96 and the label "~$0.960 USD  (Pro ·
// 1440p · 8.0s · $0.12/s)".
py::tuple estimate_cost(const py::dict& g, py::object mode, py::object resolution,
                        py::object duration) {
  // The rate tables are read through the module's globals at each call (the compatibility rule).
  return vesk::estimate_or_unknown(vesk::kUnknownCost, [&] {
    py::object rate;
    const char* tier;
    if (is_fast(mode)) {
      // A resolution the table does not hold is priced at 0.04, the 1080p rate, and raises
      // nothing; the pro branch does the same with 0.06.
      rate = g["_RATE_FAST"].attr("get")(resolution, 0.04);
      tier = "Fast";
    } else if (is_pro(mode)) {
      rate = g["_RATE_PRO"].attr("get")(resolution, 0.06);
      tier = "Pro";
    } else {
      // Takes every mode that is neither fast nor pro, an unknown name included: run asks for the
      // estimate before it refuses such a name.
      rate = g["_RATE_VE"];
      tier = "V2V";
      // The flat rate does not depend on the resolution, so the label shows a dash where it would
      // name one.
      resolution = py::str("—");
    }
    py::object cost = vesk::round_to(rate * duration, 4);
    std::string label = "~$" + vesk::fixed(cost, 3) + " USD  (" + tier + " · " + str(resolution) +
                        " · " + str(duration) + "s · $" + str(rate) + "/s)";
    return py::make_tuple(cost, label);
  });
}

// The numbers in the choice lists are strings. That is why run compares fps with "25" as text and
// passes both fps and duration through whole_number before it sends them.
constexpr auto kInputs = vesk::inputs(
    vesk::required("mode",
                   vesk::choice({"t2v_fast", "t2v_pro", "i2v_fast", "i2v_pro", "retake", "extend"}),
                   {{"tooltip", vesk::global("_TOOLTIP_MODE")}}),
    vesk::required("prompt", "STRING", {{"multiline", true}, {"default", ""}}),
    vesk::required("resolution", vesk::choice({"1080p", "1440p", "2160p"}),
                   {{"tooltip", vesk::global("_TOOLTIP_RESOLUTION")}}),
    vesk::required("aspect_ratio", vesk::choice({"16:9", "9:16", "auto"}),
                   {{"tooltip",
                     "16:9 / 9:16 for T2V and I2V.\n"
                     "'auto' only works with I2V modes (derives ratio from image)."}}),
    vesk::required(
        "fps", vesk::choice({"25", "24", "48", "50"}),
        {{"tooltip", "FPS for T2V / I2V. Note: Fast durations >10 s require 25 FPS + 1080p."}}),
    vesk::required("duration", vesk::choice({"6", "8", "10", "12", "14", "16", "18", "20"}),
                   {{"tooltip", vesk::global("_TOOLTIP_DURATION")}}),
    vesk::required(
        "generate_audio", "BOOLEAN",
        {{"default", true}, {"tooltip", "Generate audio. Applies to T2V, I2V, and Retake modes."}}),
    vesk::required("duration_float", "FLOAT",
                   {{"default", 5.0},
                    {"min", 1.0},
                    {"max", 20.0},
                    {"step", 0.5},
                    {"tooltip", vesk::global("_TOOLTIP_DURATION_FLOAT")}}),
    vesk::required("start_time", "FLOAT",
                   {{"default", 0.0},
                    {"min", 0.0},
                    {"max", 20.0},
                    {"step", 0.5},
                    {"tooltip", "Retake only: start time (seconds) of the segment to replace."}}),
    vesk::required("retake_mode",
                   vesk::choice({"replace_audio_and_video", "replace_audio", "replace_video"}),
                   {{"tooltip", "Retake only: what to replace in the source video."}}),
    vesk::required("extend_direction", vesk::choice({"end", "start"}),
                   {{"tooltip", "Extend only: add new footage at 'end' or 'start' of the video."}}),
    vesk::required("extend_context", "FLOAT",
                   {{"default", -1.0},
                    {"min", -1.0},
                    {"max", 20.0},
                    {"step", 0.5},
                    {"tooltip",
                     "Extend only: seconds of source video to use as context (1–20).\n"
                     "Set to -1 to let the model decide automatically."}}),
    vesk::seed_input(
        "Change seed to force re-execution. Use 'randomize' for a new result each run."),
    vesk::optional("start_image", "IMAGE", {{"tooltip", "Start frame tensor (I2V modes)."}}),
    vesk::optional("end_image", "IMAGE",
                   {{"tooltip", "End frame tensor for start→end transition (I2V modes)."}}),
    vesk::url_slot("start_image_url"), vesk::url_slot("end_image_url"),
    vesk::optional("video_url", "STRING",
                   {{"default", ""},
                    {"tooltip",
                     "Required for 'retake' and 'extend' modes.\n"
                     "Paste a public video URL, or connect the video_path output of another "
                     "generation node."}}));

// The entry method takes the source video right after the seed.
constexpr vesk::Signature<kInputs> kSignature{"mode",
                                              "prompt",
                                              "resolution",
                                              "aspect_ratio",
                                              "fps",
                                              "duration",
                                              "generate_audio",
                                              "duration_float",
                                              "start_time",
                                              "retake_mode",
                                              "extend_direction",
                                              "extend_context",
                                              "seed",
                                              "video_url",
                                              "start_image",
                                              "end_image",
                                              "start_image_url",
                                              "end_image_url"};

using Inputs = vesk::Inputs<kInputs>;

// int(value) for an option string such as "6"; anything else is a clear ValueError.
py::object whole_number(py::handle value, const char* name) {
  try {
    return vesk::to_int(value);
  } catch (py::error_already_set& e) {
    // Only the two errors that a bad value gives are reworded; others, such as an interrupt, go on
    // unchanged.
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    std::string text = kTag + name + " must be a whole number, got " + vesk::repr(value);
    // Sets the new ValueError with the original as its cause, so the traceback shows both. The
    // throw after it carries that pending error out through C++; for "abc" as fps the text ends in
    // "fps must be a whole number, got 'abc'".
    py::raise_from(e, PyExc_ValueError, text.c_str());
    throw py::error_already_set();
  }
}

// The run once the job exists: the mode's rules, the estimate, the endpoint and its arguments,
// the job, the download and the ledger entry.
py::dict run(const py::dict& g, py::object self, const Inputs& in, vesk::FalJob& job) {
  py::object fal_client = job.client_and_key(g);
  // The mode itself is never changed below, so a reference is enough; the values that the rules
  // may replace are held in their own variables.
  const py::object& mode = in["mode"];
  // The mode's rules may replace these three.
  py::object fps = in["fps"], resolution = in["resolution"], aspect_ratio = in["aspect_ratio"];
  job.start_progress();

  // Done for all modes, so a duration that is not a number also stops retake and extend, which
  // take their length from duration_float.
  py::object dur_int = whole_number(in["duration"], "duration");
  py::int_ ten(10);
  // The rules from here to the aspect ratio run before the estimate, so the cost and the request
  // describe the same job. For t2v_pro with "14" at 2160p, the length becomes 10 and the estimate
  // 10 × 0.24 = 2.4, not 3.36.
  if (is_pro(mode) && vesk::compare(dur_int, Py_GT, ten)) {
    job.log("Pro model max duration is 10 s — capping " + str(dur_int) + "→10");
    dur_int = ten;
  }
  // Strictly above 10: a 10 s run keeps its FPS and resolution. A 12 s fast run asked for at 50
  // FPS and 2160p goes out at 25 FPS and 1080p, and is estimated at 12 × 0.04 = 0.48 instead of 12
  // × 0.16 = 1.92.
  if (is_fast(mode) && vesk::compare(dur_int, Py_GT, ten)) {
    if (!equals(fps, "25")) {
      job.log("Fast >10 s requires 25 FPS — overriding " + str(fps) + "→25");
      // Stays text like the option it replaces; text_keys turns it into a number.
      fps = py::str("25");
    }
    if (!equals(resolution, "1080p")) {
      job.log("Fast >10 s requires 1080p — overriding " + str(resolution) + "→1080p");
      resolution = py::str("1080p");
    }
  }
  // The I2V modes keep "auto", since they have an image to take the ratio from.
  if (is_t2v(mode) && equals(aspect_ratio, "auto")) {
    job.log("'auto' aspect ratio only valid for I2V — switching to 16:9");
    aspect_ratio = py::str("16:9");
  }
  const bool video_edit = equals(mode, "retake") || equals(mode, "extend");
  // Retake and extend are priced by duration_float, the other modes by the whole seconds left
  // after the cap. The conversion to float makes the label read "8.0s" in both cases.
  py::object cost_duration = video_edit ? in["duration_float"] : py::float_(dur_int);
  // _estimate_cost and the endpoints are read through the module's globals at each call, as the
  // module's own code would (the compatibility rule): a test or pack that rebinds one is seen.
  py::object cost_usd = g["_estimate_cost"](mode, resolution, cost_duration)[py::int_(0)];
  job.step(1);

  py::object endpoint;
  py::dict arguments;
  // Fills the keys that T2V and I2V share. It reads the adjusted duration, resolution, aspect
  // ratio and fps, not the raw inputs, so it must be called after the rules above. Retake and
  // extend do not call it and so send no resolution, aspect ratio or fps.
  auto text_keys = [&]() {
    arguments["prompt"] = in["prompt"];
    arguments["duration"] = dur_int;
    arguments["resolution"] = resolution;
    arguments["aspect_ratio"] = aspect_ratio;
    // The option is text, the request needs a number: "25" is sent as 25.
    arguments["fps"] = whole_number(fps, "fps");
    arguments["generate_audio"] = in["generate_audio"];
  };
  // Retake and extend share this check. The value is stripped first, so a field that holds only
  // spaces counts as missing; name is used only in the error text.
  auto source_video = [&](const char* name) {
    py::object src = vesk::strip_or_empty(in["video_url"]);
    if (!vesk::truthy(src)) {
      throw py::value_error(kTag + "'" + name + "' mode requires a video URL.\n" +
                            "Connect 'video_url' or paste a public MP4 URL.");
    }
    return src;
  };
  py::int_ zero(0);
  if (is_t2v(mode)) {
    endpoint = g[equals(mode, "t2v_fast") ? "ENDPOINT_T2V_FAST" : "ENDPOINT_T2V_PRO"];
    text_keys();
    // Only a seed above 0 is sent; at 0 the key is left out. A changed seed still makes the host
    // run the node again, which is its only effect in retake and extend, as they never send it.
    if (vesk::compare(in["seed"], Py_GT, zero)) arguments["seed"] = in["seed"];
    job.log(str(mode) + " | " + str(resolution) + " | " + str(aspect_ratio) + " | " + str(dur_int) +
            "s | " + str(fps) + "fps | audio=" + str(in["generate_audio"]));
  } else if (is_i2v(mode)) {
    endpoint = g[equals(mode, "i2v_fast") ? "ENDPOINT_I2V_FAST" : "ENDPOINT_I2V_PRO"];
    // The start frame is resolved and checked before the end frame is touched, so a run without
    // one fails before an end image is uploaded. The call goes through self, so an override in a
    // subclass is used.
    py::object start_url = self.attr("_resolve_image_slot")(fal_client, in["start_image_url"],
                                                            in["start_image"], "Start frame");
    if (!vesk::truthy(start_url)) {
      throw py::value_error(kTag + "Mode '" + str(mode) + "' requires a start image.\n" +
                            "Connect 'start_image' or 'start_image_url'.");
    }
    py::object end_url = self.attr("_resolve_image_slot")(fal_client, in["end_image_url"],
                                                          in["end_image"], "End frame");
    arguments["image_url"] = start_url;
    text_keys();
    // The end frame is optional: with no URL the key is left out and the log says "I2V" instead of
    // "I2V (start+end)".
    const bool has_end = vesk::truthy(end_url);
    if (has_end) arguments["end_image_url"] = end_url;
    if (vesk::compare(in["seed"], Py_GT, zero)) arguments["seed"] = in["seed"];
    job.log(str(mode) + " [" + (has_end ? "I2V (start+end)" : "I2V") + "] | " + str(resolution) +
            " | " + str(aspect_ratio) + " | " + str(dur_int) + "s | " + str(fps) + "fps");
  } else if (equals(mode, "retake")) {
    endpoint = g["ENDPOINT_RETAKE"];
    arguments["video_url"] = source_video("retake");
    // Sent even when it is blank, while extend drops a blank prompt.
    arguments["prompt"] = in["prompt"];
    arguments["start_time"] = in["start_time"];
    arguments["duration"] = in["duration_float"];
    arguments["retake_mode"] = in["retake_mode"];
    job.log("retake | mode=" + str(in["retake_mode"]) + " | start=" + str(in["start_time"]) +
            "s | dur=" + str(in["duration_float"]) + "s");
  } else if (equals(mode, "extend")) {
    endpoint = g["ENDPOINT_EXTEND"];
    arguments["video_url"] = source_video("extend");
    arguments["duration"] = in["duration_float"];
    // In the request "mode" means the side to extend, "start" or "end"; it is not this node's own
    // mode.
    arguments["mode"] = in["extend_direction"];
    if (vesk::truthy(vesk::strip(in["prompt"]))) arguments["prompt"] = in["prompt"];
    // The context is sent from 1.0 up. The default −1 leaves the key out, as does a value in
    // between such as 0.5, and the log then shows "auto".
    const bool has_context = vesk::compare(in["extend_context"], Py_GE, py::float_(1.0));
    if (has_context) arguments["context"] = in["extend_context"];
    job.log("extend | direction=" + str(in["extend_direction"]) +
            " | dur=" + str(in["duration_float"]) +
            "s | context=" + (has_context ? str(in["extend_context"]) : "auto"));
  } else {
    // A caller that goes round the host's choice list can still bring another name. Without this
    // branch the job would be submitted with no endpoint set.
    throw py::value_error(kTag + "Unknown mode: " + str(mode));
  }

  // The modes meet again here, so a new branch above has to set both endpoint and arguments before
  // it falls through to this call.
  py::object result = job.submit(fal_client, endpoint, arguments);
  py::object url = vesk::media_url(result, "video", {"output_video_url", "video_url"});
  if (!vesk::truthy(url)) {
    throw std::runtime_error(
        kTag + "No video URL returned by Fal. Result keys: " + vesk::key_list(result));
  }
  vesk::Download file = job.download(url);
  // Reached only after a completed download. The amount was computed from the adjusted length and
  // resolution, so it matches what was submitted and not always what was selected.
  job.ledger(self, cost_usd);
  return py::dict("result"_a = py::make_tuple(file.path));
}

void body(py::module_& m) {
  // Must run before the class is made, since _VeskBase is taken from the module and no other
  // statement here binds it.
  vesk::load_fal_module(m, {{"tempfile", "tempfile"}, {"np", "numpy"}, {"Image", "PIL", "Image"}});
  vesk::ModuleGlobals g(m);

  m.attr("VESK_URL") = "VESK_URL";
  // run looks up the endpoints by these attribute names. A renamed one would not show at import
  // but only when a run uses its mode.
  m.attr("ENDPOINT_T2V_FAST") = "fal-ai/ltx-2.3/text-to-video/fast";
  m.attr("ENDPOINT_T2V_PRO") = "fal-ai/ltx-2.3/text-to-video";
  m.attr("ENDPOINT_I2V_FAST") = "fal-ai/ltx-2.3/image-to-video/fast";
  m.attr("ENDPOINT_I2V_PRO") = "fal-ai/ltx-2.3/image-to-video";
  m.attr("ENDPOINT_RETAKE") = "fal-ai/ltx-2.3/retake-video";
  m.attr("ENDPOINT_EXTEND") = "fal-ai/ltx-2.3/extend-video";
  // The keys must be the same strings as the resolution choices in kInputs. A choice added there
  // without a rate here would be priced at the 1080p fallback.
  m.attr("_RATE_FAST") = py::dict("1080p"_a = 0.04, "1440p"_a = 0.08, "2160p"_a = 0.16);
  m.attr("_RATE_PRO") = py::dict("1080p"_a = 0.06, "1440p"_a = 0.12, "2160p"_a = 0.24);
  m.attr("_RATE_VE") = 0.1;
  vesk::def(
      m, "_estimate_cost",
      [g](py::object mode, py::object resolution, py::object duration) {
        return estimate_cost(g, mode, resolution, duration);
      },
      py::arg("mode"), py::arg("resolution"), py::arg("duration"), py::doc(kEstimateDoc));
  // kInputs refers to these four texts by name, so they are bound before input_table is given the
  // module's globals.
  m.attr("_TOOLTIP_MODE") = kTooltipMode;
  m.attr("_TOOLTIP_RESOLUTION") = kTooltipResolution;
  m.attr("_TOOLTIP_DURATION") = kTooltipDuration;
  m.attr("_TOOLTIP_DURATION_FLOAT") = kTooltipDurationFloat;

  vesk::NodeClass node(m, "VeskLTX23Node", m.attr("_VeskBase"));
  node.base_init().input_table<kInputs>(g).host_attrs({"STRING"}, {"video_path"}, "generate",
                                                      "Vesk Bridge 🚀/Fal/Video", true);
  vesk::add_tensor_to_url(node, kTag,
                          "Upload an IMAGE tensor to fal storage and return the public URL.");
  // run calls _resolve_image_slot on self for both frames, so the I2V modes depend on this helper
  // being added to the class.
  vesk::add_resolve_image_slot(
      node, kTag, "Return a public URL for an image slot, or None if both inputs are empty.");
  // kSignature changes only the order in which the method takes its arguments. run reads its
  // inputs by name, so a new order there does not affect it, but callers that pass arguments by
  // position would notice.
  node.entry<kInputs, kSignature>("generate", [g](py::object self, const Inputs& in) {
    return vesk::run_fal_job(kRun, kFal, [&](vesk::FalJob& job) { return run(g, self, in, job); });
  });
  vesk::bind_and_publish(m, node.cls(), "Vesk — LTX 2.3 🎬");
}

}  // namespace

VESK_MODULE(ltx_video_modes, body)
