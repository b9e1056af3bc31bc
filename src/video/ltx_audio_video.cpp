// VeskLTX23AudioToVideoNode: an LTX 2.3 video that follows an audio clip (a ComfyUI AUDIO
// value, a picked local file or a public URL), driven by a prompt, a start frame or both.
#include <pybind11/pybind11.h>

#include <string>

#include "toolkit/audio_io.h"
#include "toolkit/fal_job.h"
#include "toolkit/image_slots.h"
#include "toolkit/module_frame.h"
#include "toolkit/node_class.h"
#include "toolkit/py_ops.h"
#include "toolkit/py_text.h"
#include "toolkit/temp_files.h"

namespace {

namespace py = pybind11;
using namespace pybind11::literals;
using vesk::str;
using vesk::truthy;

const std::string kTag = "[Vesk LTX 2.3 A2V] ";

const char* const kAudioToUrlDoc =
    "Convert a ComfyUI AUDIO dict to a 16-bit PCM WAV file, upload it to fal storage and "
    "return the public URL.\n"
    "Needs no audio codec library: the WAV container is written directly from the tensor's "
    "samples.";

const vesk::RunSpec kRun{.tag = kTag, .ledger_model = "LTX 2.3 - Fal", .ledger_media = "Video"};
const vesk::FalSpec kFal{.prefix = "vesk_ltx23a2v_", .extension = ".mp4", .ready = "Done → "};

// For 5.0 s at 0.1 the cost is 0.5 and the label begins "$0.500 USD": the cost keeps four
// decimals, the label shows three. Nothing is caught here, so a duration that cannot be multiplied
// raises to the caller.
py::tuple estimate_cost(const py::dict& g, py::object duration_secs) {
  // Read once, so the cost and the label quote the same rate even if the global is rebound.
  py::object rate = g["COST_PER_SEC"];
  py::object cost = vesk::round_to(duration_secs * rate, 4);
  std::string label =
      "$" + vesk::fixed(cost, 3) + " USD  ·  " + str(duration_secs) + "s × $" + str(rate) + "/s";
  return py::make_tuple(cost, label);
}

// audio_duration_secs goes into the estimate and the log line but not into the request, so a wrong
// value changes the recorded cost and not the video.
constexpr auto kInputs = vesk::inputs(
    vesk::required("prompt", "STRING",
                   {{"default", ""},
                    {"multiline", true},
                    {"tooltip",
                     "Describes how the video should look.\n"
                     "Required if no start image is provided. When an image is connected, "
                     "describes how it should be animated."}}),
    vesk::required("guidance_scale", "FLOAT",
                   {{"default", 5.0},
                    {"min", 1.0},
                    {"max", 50.0},
                    {"step", 0.5},
                    {"tooltip",
                     "How closely the output follows the prompt.\n"
                     "Default: 5 for text-to-video, 9 when an image is provided."}}),
    vesk::required("audio_duration_secs", "FLOAT",
                   {{"default", 5.0},
                    {"min", 2.0},
                    {"max", 20.0},
                    {"step", 0.5},
                    {"tooltip",
                     "Duration of your audio file in seconds (2–20 s).\n"
                     "Used only for cost estimation — the API reads duration from the file."}}),
    vesk::optional("audio", "AUDIO", {{"tooltip", "Connect the output of a 'Load Audio' node."}}),
    vesk::optional("audio_file", "STRING",
                   {{"default", ""},
                    {"upload", "audio"},
                    {"tooltip", "Pick a local audio file to upload to fal."}}),
    vesk::url_slot("audio_url"),
    vesk::optional(
        "start_image", "IMAGE",
        {{"tooltip", "Optional first frame. If omitted, prompt alone drives generation."}}),
    vesk::url_slot("start_image_url"));

using Inputs = vesk::Inputs<kInputs>;

// What the start frame prints after the tag.
const vesk::SlotLines kStartFrame{"Start frame: pre-uploaded URL", "Start frame: uploaded → {url}"};

// The AUDIO value as a temporary 16-bit PCM WAV, uploaded; the file is removed on every path.
py::object audio_tensor_to_url(py::handle fal_client, py::handle audio) {
  // Read before the temporary file is made, so a value that is refused here leaves no file to
  // remove.
  vesk::AudioClip clip = vesk::audio_clip(audio, kTag);
  vesk::TempFile wav(".wav");
  // Closing only gives up the handle: the path stays valid for write_wav, which would otherwise
  // open a file that is still open here, something Windows can refuse. The object must stay in
  // scope until the upload has returned, because the file goes away with it.
  wav.close();
  vesk::write_wav(wav.path(), clip, kTag);
  py::object url = fal_client.attr("upload_file")(wav.path());
  vesk::say(kTag + "AUDIO tensor uploaded -> " + str(url));
  return url;
}

// A picked file: absolute, or relative to the host's input folder when that can be had.
py::object picked_file(const py::dict& g, vesk::FalJob& job, py::handle fal_client,
                       py::handle audio_file) {
  py::object os_path = g["os"].attr("path");
  py::object path = vesk::strip(audio_file);
  if (!truthy(os_path.attr("isabs")(path))) {
    // path changes only if both the folder lookup and the join succeed: "clip.wav" then becomes
    // that file inside the input folder. If either raises, path keeps its stripped relative form
    // and the check below tests it against the process's working directory.
    vesk::swallow_exceptions(
        [&] { path = os_path.attr("join")(job.folder_paths.attr("get_input_directory")(), path); });
  }
  // A missing file gives None with a warning, not an error, so that run can still use audio_url.
  if (!truthy(os_path.attr("exists")(path))) {
    job.log("Warning: audio_file path not found: " + str(path));
    return py::none();
  }
  job.log("Audio source: file picker → " + str(path));
  // An upload error is not caught here: it ends the run and does not fall back to audio_url.
  py::object url = fal_client.attr("upload_file")(path);
  job.log("Uploaded → " + str(url));
  return url;
}

// One run, from the client and key to the ledger entry.
py::dict run(const py::dict& g, py::object self, const Inputs& in, vesk::FalJob& job) {
  py::object fal_client = job.client_and_key(g);
  job.start_progress();

  // _estimate_cost, ENDPOINT and os are read through the module's globals at each call, as the
  // module's own code would (the compatibility rule): a test or pack that rebinds one is seen.
  py::object cost_usd = g["_estimate_cost"](in["audio_duration_secs"])[py::int_(0)];

  // The sources rank as AUDIO value, picked file, then URL. A connected AUDIO value keeps the
  // picked file from being looked at, even when both are set.
  py::object audio_url = py::none();
  // Compared with None, not tested for truth: an empty AUDIO value still goes to the conversion
  // instead of being passed over for the next source.
  if (!in["audio"].is_none()) {
    job.log("Audio source: AUDIO tensor (from Load Audio node)");
    // Called through self, so a subclass that overrides the method is respected.
    audio_url = self.attr("_audio_tensor_to_url")(fal_client, in["audio"]);
  } else if (vesk::has_text(in["audio_file"])) {
    audio_url = picked_file(g, job, fal_client, in["audio_file"]);
  }
  // Reached when no earlier source was given, and also when the picked file was not found.
  if (!truthy(audio_url) && truthy(in["audio_url"])) {
    audio_url = in["audio_url"];
    job.log("Audio source: pre-uploaded URL");
  }
  // Checked before the start frame is handled, so a run with no audio does not upload an image
  // first.
  if (!truthy(audio_url)) {
    throw py::value_error(kTag + "An audio source is required.\n" + "Options:\n" +
                          "  • Connect a 'Load Audio' node to the 'audio' input\n" +
                          "  • Use 'audio_file' to pick a local file\n" +
                          "  • Connect a VESK_URL to 'audio_url'");
  }

  // The tensor's upload is passed as a callback, which leaves it to the slot rule whether that
  // upload happens at all.
  py::object image_url = vesk::fill_image_slot(
      in["start_image_url"], in["start_image"], kTag, kStartFrame,
      [&] { return self.attr("_tensor_to_url")(fal_client, in["start_image"]); });
  job.step(1);

  const bool has_image = truthy(image_url);
  const bool has_prompt = vesk::has_text(in["prompt"]);
  // Has to wait for the slot above, because a start image can arrive as a tensor or as a URL and
  // only the resolved value covers both.
  if (!has_image && !has_prompt) {
    throw py::value_error(kTag + "Either a prompt or a start image is required.");
  }

  py::dict arguments;
  arguments["audio_url"] = audio_url;
  arguments["guidance_scale"] = in["guidance_scale"];
  // A missing prompt or image leaves its key out instead of sending an empty value. The check
  // above guarantees that at least one of the two keys is present.
  if (has_prompt) arguments["prompt"] = vesk::strip(in["prompt"]);
  if (has_image) arguments["image_url"] = image_url;
  job.log(std::string("mode=") + (has_image ? "img+audio" : "text+audio") + " | guidance=" +
          str(in["guidance_scale"]) + " | ~" + str(in["audio_duration_secs"]) + "s");

  py::object result = job.submit(fal_client, g["ENDPOINT"], arguments);
  py::object url = vesk::media_url(result, "video", {"video_url", "output_video_url"});
  // The file name and the ledger entry depend on a finished video, so a reply with no URL stops
  // here and lists its keys.
  if (!truthy(url)) {
    throw std::runtime_error(kTag + "No video URL in response. Keys: " + vesk::key_list(result));
  }
  vesk::Download file = job.download(url);
  // Records the estimate from audio_duration_secs, and only once the video has been downloaded;
  // the real length of the clip is not measured.
  job.ledger(self, cost_usd);
  return py::dict("result"_a = py::make_tuple(file.path));
}

void body(py::module_& m) {
  // Goes before the rest of the body: _VeskBase, needed by the class, and os, read by picked_file,
  // are not bound by any other statement here.
  vesk::load_fal_module(m, {{"tempfile", "tempfile"}, {"np", "numpy"}, {"Image", "PIL", "Image"}});
  vesk::ModuleGlobals g(m);

  m.attr("VESK_URL") = "VESK_URL";
  m.attr("ENDPOINT") = "fal-ai/ltx-2.3/audio-to-video";
  // USD per second of audio; both the label and the ledger amount follow from it.
  m.attr("COST_PER_SEC") = 0.1;
  vesk::def(
      m, "_estimate_cost",
      [g](py::object duration_secs) { return estimate_cost(g, duration_secs); },
      py::arg("duration_secs"));

  vesk::NodeClass node(m, "VeskLTX23AudioToVideoNode", m.attr("_VeskBase"));
  node.base_init().input_table<kInputs>(g).host_attrs({"STRING"}, {"video_path"}, "generate",
                                                      "Vesk Bridge 🚀/Fal/Video", true);
  // Supplies the _tensor_to_url method that run calls on self for the start frame; without it a
  // connected start_image could not be uploaded.
  vesk::add_tensor_to_url(node, kTag, nullptr);
  // The unnamed first parameter is self, which the conversion does not need, so the argument names
  // listed below begin with fal_client.
  node.method(
      "_audio_tensor_to_url",
      [](py::object, py::object fal_client, py::object audio) {
        return audio_tensor_to_url(fal_client, audio);
      },
      py::arg("fal_client"), py::arg("audio"), py::doc(kAudioToUrlDoc));
  node.entry<kInputs>("generate", [g](py::object self, const Inputs& in) {
    return vesk::run_fal_job(kRun, kFal, [&](vesk::FalJob& job) { return run(g, self, in, job); });
  });
  vesk::bind_and_publish(m, node.cls(), "Vesk — LTX 2.3 Audio to Video");
}

}  // namespace

VESK_MODULE(ltx_audio_video, body)
