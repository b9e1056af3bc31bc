// VeskElevenLabsTurboNode: speech from text with ElevenLabs Turbo v2.5 on the fal service; the
// speech file is saved in the host's input folder and decoded to AUDIO through ffmpeg.
#include <pybind11/pybind11.h>

#include <string>

#include "toolkit/audio_io.h"
#include "toolkit/fal_job.h"
#include "toolkit/module_frame.h"
#include "toolkit/node_class.h"
#include "toolkit/py_ops.h"
#include "toolkit/py_text.h"

namespace {

namespace py = pybind11;
using namespace pybind11::literals;
using vesk::str;
using vesk::truthy;

// Registers a node class that sends text to a speech endpoint and returns the decoded audio
// together with the path of the saved file. body publishes the endpoint, the rate, the voice list
// and two helper functions as module globals, and run calls the helpers through those globals, so
// a rebound one takes effect. The price depends on the length of the text alone and is fixed
// before the request, but it reaches the ledger only after the file has been downloaded and
// decoded. The saved file also serves as the preview shown by the host.
const std::string kTag = "[Vesk ElevenLabs Turbo] ";

const char* const kDecodeDoc =
    "Decode audio bytes to a ComfyUI AUDIO tensor dict using ffmpeg + stdlib wave.\n"
    "    No torchaudio or torchcodec required.\n"
    "    ";

// This node imports requests, torch, random, ProgressBar and folder_paths at every run, in this
// order of its own, though no C++ code here reads torch: the imports a run makes are part of what
// the host and other packs see (the compatibility rule).
const vesk::RunSpec kRun{.tag = kTag,
                         .imports = {vesk::Lazy::kRequests, vesk::Lazy::kTorch, vesk::Lazy::kRandom,
                                     vesk::Lazy::kProgressBar, vesk::Lazy::kFolderPaths},
                         .steps = 3,
                         .ledger_model = "ElevenLabs Turbo v2.5 - Fal",
                         .ledger_media = "Sound"};
// The folder chosen here and the "input" type in run's preview entry describe the same place, so
// they have to change together.
const vesk::FalSpec kFal{
    .timeout = 120, .prefix = "vesk_tts_", .folder = vesk::ResultFolder::kInput};

// round(len(text) / 1000 * COST_PER_1K_CHARS, 6), in the interpreter's arithmetic.
py::tuple estimate_cost(const py::dict& g, py::object text) {
  // len counts Python characters, not encoded bytes, and includes spaces and line breaks. At the
  // rate set in body, 250 characters cost 250 / 1000 × 0.05 = 0.0125, labelled "$0.0125 USD  ·
  // 250 chars". Six decimals keep the price of a single character, 0.00005, from rounding to zero.
  py::int_ chars(py::len(text));
  py::object cost = vesk::round_to(chars / py::int_(1000) * g["COST_PER_1K_CHARS"], 6);
  std::string label = "$" + vesk::fixed(cost, 4) + " USD  ·  " + str(chars) + " chars";
  return py::make_tuple(cost, label);
}

// The table is constexpr because it is used as a template argument, both for Inputs and when body
// builds the node. Voices are given by the name of a module global instead of a fixed list. run
// reads its inputs by these names, so a renamed input has to be renamed there too.
constexpr auto kInputs = vesk::inputs(
    vesk::required("text", "STRING",
                   {{"multiline", true},
                    {"default", ""},
                    {"tooltip", "Text to convert. $0.05 per 1,000 characters."}}),
    vesk::required("voice", vesk::global("VOICES")),
    vesk::required("stability", "FLOAT",
                   {{"default", 0.5}, {"min", 0.0}, {"max", 1.0}, {"step", 0.05}}),
    vesk::required("similarity_boost", "FLOAT",
                   {{"default", 0.75}, {"min", 0.0}, {"max", 1.0}, {"step", 0.05}}),
    vesk::required("style", "FLOAT",
                   {{"default", 0.0},
                    {"min", 0.0},
                    {"max", 1.0},
                    {"step", 0.05},
                    {"tooltip", "Style exaggeration. 0 = neutral."}}),
    vesk::required("speed", "FLOAT",
                   {{"default", 1.0}, {"min", 0.7}, {"max", 1.2}, {"step", 0.05}}),
    vesk::required("apply_text_normalization", vesk::choice({"auto", "on", "off"})),
    vesk::required(
        "timestamps", "BOOLEAN",
        {{"default", false}, {"tooltip", "Return word-level timestamps alongside audio."}}),
    vesk::optional(
        "language_code", "STRING",
        {{"default", ""}, {"tooltip", "ISO 639-1 code, e.g. 'en', 'es'. Leave empty for auto."}}),
    vesk::optional("previous_text", "STRING",
                   {{"multiline", true},
                    {"default", ""},
                    {"tooltip", "Text before this segment — improves continuity."}}),
    vesk::optional("next_text", "STRING",
                   {{"multiline", true},
                    {"default", ""},
                    {"tooltip", "Text after this segment — improves continuity."}}));

using Inputs = vesk::Inputs<kInputs>;

// media_url's rule ("url" of the "audio" dict, else "audio_url", else "url") with only a
// non-empty text counting as a URL. None when nothing is found.
py::object text_audio_url(py::handle result) {
  // An empty or non-text value does not end the search. For {"audio": {"url": ""}, "audio_url":
  // "x"} the first candidate fails this test and "x" is returned.
  auto usable = [](const py::object& url) { return PyUnicode_Check(url.ptr()) && truthy(url); };
  py::object audio = result.attr("get")("audio");
  // "audio" may be absent or something other than a dict; then there is no nested "url" to ask
  // for, and the top-level keys are tried.
  if (PyDict_Check(audio.ptr())) {
    py::object url = audio.attr("get")("url");
    if (usable(url)) return url;
  }
  for (const char* key : {"audio_url", "url"}) {
    py::object url = result.attr("get")(key);
    if (usable(url)) return url;
  }
  return py::none();
}

// One run, from the text check to the ledger entry.
py::dict run(const py::dict& g, py::object self, const Inputs& in, vesk::FalJob& job) {
  const py::object& text = in["text"];
  // Checked before the client, the progress bar and the request, so a run without text stops
  // before any of them.
  if (!vesk::has_text(text)) throw py::value_error(kTag + "'text' is required.");
  py::object fal_client = job.client_and_key(g);
  job.start_progress();
  // Only the first item of the (cost, label) pair is used, so a replacement for _estimate_cost has
  // to keep the cost first. An error in the estimate surfaces here, before the request is
  // submitted.
  py::object cost = g["_estimate_cost"](text)[py::int_(0)];
  job.step(1);

  py::dict arguments;
  arguments["text"] = text;
  arguments["voice"] = in["voice"];
  arguments["stability"] = in["stability"];
  arguments["similarity_boost"] = in["similarity_boost"];
  arguments["style"] = in["style"];
  arguments["speed"] = in["speed"];
  arguments["timestamps"] = in["timestamps"];
  arguments["apply_text_normalization"] = in["apply_text_normalization"];
  // Pointers avoid copying the Python objects, and they stay valid because in outlives the loop. A
  // field that is empty after stripping is left out of the request, and otherwise the stripped
  // text is sent, so " en " goes out as "en".
  const std::pair<const char*, const py::object*> optional[] = {
      {"language_code", &in["language_code"]},
      {"previous_text", &in["previous_text"]},
      {"next_text", &in["next_text"]}};
  for (const auto& [key, value] : optional) {
    py::object stripped = vesk::strip_or_empty(*value);
    if (truthy(stripped)) arguments[key] = stripped;
  }

  py::object result = job.submit(fal_client, g, "ENDPOINT", arguments);
  py::object url = text_audio_url(result);
  // The error lists the keys of the response, which shows what came back in place of a URL.
  if (url.is_none()) {
    throw std::runtime_error(kTag + "No audio URL in response. Keys: " + vesk::key_list(result));
  }
  vesk::Download file = job.download_keeping_suffix(url, ".mp3");
  py::object audio_out = g["_audio_bytes_to_tensor"](file.content, file.path);
  job.ledger(self, cost);

  py::list previews;
  // The host finds the preview by name, subfolder and type, not by path; the empty subfolder means
  // the top of the input folder.
  previews.append(py::dict("filename"_a = file.name, "subfolder"_a = "", "type"_a = "input"));
  // The result order, audio and then path, has to match the types and names given to host_attrs in
  // body.
  return py::dict("ui"_a = py::dict("audio"_a = previews),
                  "result"_a = py::make_tuple(audio_out, file.path));
}

void body(py::module_& m) {
  vesk::load_fal_module(m, {});
  vesk::ModuleGlobals g(m);

  m.attr("ENDPOINT") = "fal-ai/elevenlabs/tts/turbo-v2.5";
  m.attr("COST_PER_1K_CHARS") = 0.05;
  // kInputs refers to this global by name, so it is set before the input table is built below.
  m.attr("VOICES") =
      vesk::text_list({"Rachel",  "Aria",  "Roger", "Sarah",     "Laura",  "Charlie", "George",
                       "Callum",  "River", "Liam",  "Charlotte", "Alice",  "Matilda", "Will",
                       "Jessica", "Eric",  "Chris", "Brian",     "Daniel", "Lily",    "Bill"});
  vesk::def(
      m, "_estimate_cost", [g](py::object text) { return estimate_cost(g, text); },
      py::arg("text"));
  vesk::def(
      m, "_audio_bytes_to_tensor",
      [](py::object audio_bytes, py::object fallback_path) {
        return vesk::decode_audio_bytes(audio_bytes, fallback_path, kTag);
      },
      py::arg("audio_bytes"), py::arg("fallback_path"), py::doc(kDecodeDoc));

  vesk::NodeClass node(m, "VeskElevenLabsTurboNode", m.attr("_VeskBase"));
  node.base_init().input_table<kInputs>(g).host_attrs({"AUDIO", "STRING"}, {"audio", "audio_path"},
                                                      "generate", "Vesk Bridge 🚀/Fal/Audio", true);
  node.entry<kInputs>("generate", [g](py::object self, const Inputs& in) {
    return vesk::run_fal_job(kRun, kFal, [&](vesk::FalJob& job) { return run(g, self, in, job); });
  });
  vesk::bind_and_publish(m, node.cls(), "Vesk — ElevenLabs Turbo v2.5 🗣");
}

}  // namespace

VESK_MODULE(elevenlabs_speech, body)
