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

const std::string kTag = "[Vesk ElevenLabs Turbo] ";

const char* const kDecodeDoc =
    "Decode audio bytes to a ComfyUI AUDIO tensor dict using ffmpeg + stdlib wave.\n"
    "    No torchaudio or torchcodec required.\n"
    "    ";

// This node's own import order: requests, torch, random, then the host's modules.
const vesk::RunSpec kRun{.tag = kTag,
                         .imports = {vesk::Lazy::kRequests, vesk::Lazy::kTorch, vesk::Lazy::kRandom,
                                     vesk::Lazy::kProgressBar, vesk::Lazy::kFolderPaths},
                         .steps = 3,
                         .ledger_model = "ElevenLabs Turbo v2.5 - Fal",
                         .ledger_media = "Sound"};
const vesk::FalSpec kFal{
    .timeout = 120, .prefix = "vesk_tts_", .folder = vesk::ResultFolder::kInput};

// round(len(text) / 1000 * COST_PER_1K_CHARS, 6), in the interpreter's arithmetic.
py::tuple estimate_cost(const py::dict& g, py::object text) {
  py::int_ chars(py::len(text));
  py::object cost = vesk::round_to(chars / py::int_(1000) * g["COST_PER_1K_CHARS"], 6);
  std::string label = "$" + vesk::fixed(cost, 4) + " USD  ·  " + str(chars) + " chars";
  return py::make_tuple(cost, label);
}

py::dict input_types(const py::dict& g) {
  using vesk::input;
  auto unit = [](double value, const char* tooltip = nullptr) {
    py::dict spec("default"_a = value, "min"_a = 0.0, "max"_a = 1.0, "step"_a = 0.05);
    if (tooltip) spec["tooltip"] = tooltip;
    return input(py::str("FLOAT"), spec);
  };
  py::dict required;
  required["text"] =
      input(py::str("STRING"), py::dict("multiline"_a = true, "default"_a = "",
                                        "tooltip"_a = "Text to convert. $0.05 per 1,000 "
                                                      "characters."));
  required["voice"] = input(g["VOICES"]);
  required["stability"] = unit(0.5);
  required["similarity_boost"] = unit(0.75);
  required["style"] = unit(0.0, "Style exaggeration. 0 = neutral.");
  required["speed"] = input(
      py::str("FLOAT"), py::dict("default"_a = 1.0, "min"_a = 0.7, "max"_a = 1.2, "step"_a = 0.05));
  required["apply_text_normalization"] = input(vesk::options({"auto", "on", "off"}));
  required["timestamps"] = input(
      py::str("BOOLEAN"),
      py::dict("default"_a = false, "tooltip"_a = "Return word-level timestamps alongside audio."));
  py::dict optional;
  optional["language_code"] =
      input(py::str("STRING"),
            py::dict("default"_a = "",
                     "tooltip"_a = "ISO 639-1 code, e.g. 'en', 'es'. Leave empty for auto."));
  optional["previous_text"] = input(
      py::str("STRING"), py::dict("multiline"_a = true, "default"_a = "",
                                  "tooltip"_a = "Text before this segment — improves continuity."));
  optional["next_text"] =
      input(py::str("STRING"), py::dict("multiline"_a = true, "default"_a = "",
                                        "tooltip"_a = "Text after this segment — improves "
                                                      "continuity."));
  return py::dict("required"_a = required, "optional"_a = optional);
}

struct Inputs {
  py::object text, voice, stability, similarity_boost, style, speed, apply_text_normalization,
      timestamps, language_code, previous_text, next_text;
};

// The "url" of the "audio" entry when that is a dict, else "audio_url", else "url"; an entry
// that is not a text counts as empty. None when nothing is found.
py::object audio_url(py::handle result) {
  auto usable = [](const py::object& url) { return PyUnicode_Check(url.ptr()) && truthy(url); };
  py::object audio = result.attr("get")("audio");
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

py::dict generate(const py::dict& g, py::object self, const Inputs& in) {
  vesk::FalJob job(kRun, kFal);
  if (!vesk::has_text(in.text)) throw py::value_error(kTag + "'text' is required.");
  py::object fal_client = job.client_and_key(g);
  job.start_progress();
  py::object cost = g["_estimate_cost"](in.text)[py::int_(0)];
  job.step(1);

  py::dict arguments;
  arguments["text"] = in.text;
  arguments["voice"] = in.voice;
  arguments["stability"] = in.stability;
  arguments["similarity_boost"] = in.similarity_boost;
  arguments["style"] = in.style;
  arguments["speed"] = in.speed;
  arguments["timestamps"] = in.timestamps;
  arguments["apply_text_normalization"] = in.apply_text_normalization;
  const std::pair<const char*, const py::object*> optional[] = {
      {"language_code", &in.language_code},
      {"previous_text", &in.previous_text},
      {"next_text", &in.next_text}};
  for (const auto& [key, value] : optional) {
    py::object stripped = vesk::strip_or_empty(*value);
    if (truthy(stripped)) arguments[key] = stripped;
  }

  py::object result = job.submit(fal_client, g, "ENDPOINT", arguments);
  py::object url = audio_url(result);
  if (url.is_none()) {
    throw std::runtime_error(kTag + "No audio URL in response. Keys: " + vesk::key_list(result));
  }
  vesk::Download file = job.download(url, vesk::url_suffix(url, ".mp3"));
  py::object audio_out = g["_audio_bytes_to_tensor"](file.content, file.path);
  job.ledger(self, cost);

  py::list previews;
  previews.append(py::dict("filename"_a = file.name, "subfolder"_a = "", "type"_a = "input"));
  return py::dict("ui"_a = py::dict("audio"_a = previews),
                  "result"_a = py::make_tuple(audio_out, file.path));
}

void body(py::module_& m) {
  vesk::load_prelude(m, {});
  vesk::import_core(m, {"_VeskBase", "_ensure_fal_client", "_get_vesk_fal_key"});
  vesk::ModuleGlobals g(m);

  m.attr("ENDPOINT") = "fal-ai/elevenlabs/tts/turbo-v2.5";
  m.attr("COST_PER_1K_CHARS") = 0.05;
  m.attr("VOICES") =
      vesk::options({"Rachel",  "Aria",  "Roger", "Sarah",     "Laura",  "Charlie", "George",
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
  node.base_init()
      .input_types([g](py::object) { return input_types(g); })
      .attr("RETURN_TYPES", py::make_tuple("AUDIO", "STRING"))
      .attr("RETURN_NAMES", py::make_tuple("audio", "audio_path"))
      .attr("FUNCTION", py::str("generate"))
      .attr("OUTPUT_NODE", py::bool_(true))
      .attr("CATEGORY", py::str("Vesk Bridge 🚀/Fal/Audio"));
  node.method(
      "generate",
      [g](py::object self, py::object text, py::object voice, py::object stability,
          py::object similarity_boost, py::object style, py::object speed,
          py::object apply_text_normalization, py::object timestamps, py::object language_code,
          py::object previous_text, py::object next_text) {
        return generate(
            g, self,
            Inputs{text, voice, stability, similarity_boost, style, speed, apply_text_normalization,
                   timestamps, language_code, previous_text, next_text});
      },
      py::arg("text"), py::arg("voice"), py::arg("stability"), py::arg("similarity_boost"),
      py::arg("style"), py::arg("speed"), py::arg("apply_text_normalization"),
      py::arg("timestamps"), py::arg("language_code") = "", py::arg("previous_text") = "",
      py::arg("next_text") = "");
  m.attr("VeskElevenLabsTurboNode") = node.cls();
  vesk::publish_node(m, node.cls(), "Vesk — ElevenLabs Turbo v2.5 🗣");
}

}  // namespace

VESK_MODULE(elevenlabs_speech, body)
