// VeskPromptEnhancerNode and VeskTranslateNode: a prompt enriched, shortened or translated
// to English by Gemini 3 Flash. They never fail: on any error the input prompt goes on.
#include <pybind11/pybind11.h>

#include <string>

#include "toolkit/google_client.h"
#include "toolkit/module_frame.h"
#include "toolkit/node_class.h"
#include "toolkit/py_ops.h"
#include "toolkit/py_text.h"

namespace {

namespace py = pybind11;
using namespace pybind11::literals;

// Handed to def_build_client in body. An exception raised with this text during _call_gemini ends
// up in the node's console error line, since rework_or_keep catches it there and passes the prompt
// on.
const char* const kMissingKey =
    "[Vesk Prompt Tools] Google API key not found.\nConfigure Google API key in Vesk's Config tab.";

// These three texts are only the starting values of the SYSTEM_* globals, which process and
// translate read at run time. Their closing "Return ONLY" demand matters: call_gemini strips
// whitespace and outer quotes but nothing else, so a preamble or heading in the answer would
// travel on as part of the prompt.
const char* const kSystemEnhance =
    "You are a world-class AI image prompt engineer specializing in text-to-image generation. "
    "Your task is to significantly enrich and expand the user's prompt to produce a more vivid, "
    "detailed, and visually striking result. Rules you MUST follow:\n"
    "- NEVER shorten or summarize. The output must always be longer and richer than the input.\n"
    "- Preserve the original subject and intent 100%. Do not change what the image is about.\n"
    "- Expand with: precise visual details, textures, materials, color palette, lighting quality "
    "and direction, mood and atmosphere, composition and framing, depth of field, camera angle if "
    "relevant.\n"
    "- Add art or photography terminology where it naturally fits (e.g. 'shallow depth of "
    "field', 'chiaroscuro lighting', 'rule of thirds', 'volumetric fog').\n"
    "- If the prompt already has style keywords, enhance them further rather than replacing "
    "them.\n"
    "- Output format: a single descriptive paragraph or a comma-separated list of descriptors. No "
    "bullet points, no headers, no explanations.\n"
    "- Return ONLY the enhanced prompt. No quotes, no preamble, no commentary.";
const char* const kSystemShorten =
    "You are an expert at condensing AI image prompts. Shorten the following prompt to its "
    "essential keywords and style descriptors. Keep the most visually important terms. Return "
    "ONLY the shortened prompt, no explanations, no quotes.";
// translate does not check the language first, so a prompt that is already English is sent as
// well; the keep-as-is rule in this text is what asks the model to leave its technical terms
// alone.
const char* const kSystemTranslate =
    "You are a translator specialized in AI image generation prompts. Translate the following "
    "prompt to English, preserving all technical and descriptive terms exactly. If the prompt "
    "already contains English technical terms (camera lenses, style names, lighting terms), keep "
    "them as-is. Return ONLY the translated prompt, no explanations, no quotes.";

// One request to MODEL_ID; the answer's text without surrounding whitespace, then double
// quotes, then single quotes; the prompt itself when nothing is left.
py::object call_gemini(const py::dict& g, py::object system, py::object prompt) {
  // The library has to be in place before genai_types() and the client can use it, hence this
  // order. Nothing is caught here: an exception from the install, the key lookup or the request
  // goes up to rework_or_keep, which turns it into the unchanged prompt.
  py::object genai = g["_ensure_google_genai"]();
  py::object types = vesk::genai_types();
  py::object client = g["_build_client"](genai);
  // Enhance, shorten and translate all share these settings, so raising the temperature for richer
  // prompts also loosens translations, and the token limit caps the longest enhanced prompt.
  py::object config = types.attr("GenerateContentConfig")(
      "system_instruction"_a = system, "temperature"_a = 0.8, "max_output_tokens"_a = 1024);
  py::object response = client.attr("models").attr("generate_content")(
      "model"_a = g["MODEL_ID"], "contents"_a = prompt, "config"_a = config);
  // The order of the strips decides what is left. An answer of "'a cat'" with double quotes
  // outside loses both pairs, while '"a cat"' with single quotes outside keeps its double ones,
  // because that strip has already run. If text is None, as when the answer holds no text, the
  // first strip raises and the caller keeps the prompt.
  py::object result = response.attr("text").attr("strip")().attr("strip")("\"").attr("strip")("'");
  return vesk::truthy(result) ? result : prompt;
}

// text[:60] + "...": the cut counts characters; the dots follow whatever the length.
py::object preview(py::handle text) {
  // A Python slice never fails on a short text: five characters stay five and print as "a cat...".
  // A value that cannot be sliced raises, which matters to callers that run this outside
  // on_exception.
  py::object cut = text[py::slice(0, 60, 1)];
  return cut + py::str("...");
}

// The never-failing call of a prompt node: its output line and (result,), or on any Exception
// its error line and (prompt,). Interrupts and exits pass. The Google key, which _call_gemini
// reads through _build_client, is kept out of the error line and of whatever passes. (The
// module's _call_gemini and SYSTEM_* globals are looked up at each call, as a Python module
// would, so that a rebinding is seen: the compatibility rule.)
py::tuple rework_or_keep(const py::str& tag, py::object system, py::object prompt,
                         const py::dict& g) {
  // The secrets are filled before any work starts, so that the first error line can already be
  // cleaned, and they live in this frame because both the redacting call and the error handler
  // refer to them.
  vesk::Secrets secrets;
  vesk::add_google_key_source(g, secrets);
  return vesk::redacting(secrets, [&] {
    // The fallback is set first and replaced as the last step of the work. If the request, the
    // preview or the output line raises, the assignment is not reached and (prompt,) is what goes
    // out.
    py::tuple out = py::make_tuple(prompt);
    // The handler redacts the text itself: an exception dealt with here does not travel on to the
    // surrounding redacting call, which covers only what passes through.
    vesk::on_exception(
        [&] {
          py::object result = g["_call_gemini"](system, prompt);
          vesk::say(tag, "output: ", preview(result));
          out = py::make_tuple(result);
        },
        [&](py::object text) { vesk::say(tag, "Error: ", secrets.redact(text)); });
    return out;
  });
}

// A prompt without text is handed back before anything is looked up or sent, so an unfilled node
// costs no request.
py::tuple process(const py::dict& g, py::object prompt, py::object action) {
  if (!vesk::has_text(prompt)) return py::make_tuple(prompt);
  // Only the exact word "enhance" selects the enhancing text; every other action value shortens. A
  // new choice in kEnhancerInputs therefore needs its own case here.
  py::object system = vesk::equals(action, "enhance") ? g["SYSTEM_ENHANCE"] : g["SYSTEM_SHORTEN"];
  py::str tag("[Vesk Prompt Enhancer] ");
  vesk::say(tag, "action=", vesk::as_text(action), " | input: ", preview(prompt));
  return rework_or_keep(tag, system, prompt, g);
}

// Follows the same path as process, with one fixed system text and no action to choose.
py::tuple translate(const py::dict& g, py::object prompt) {
  if (!vesk::has_text(prompt)) return py::make_tuple(prompt);
  py::str tag("[Vesk Translate] ");
  vesk::say(tag, "input: ", preview(prompt));
  return rework_or_keep(tag, g["SYSTEM_TRANSLATE"], prompt, g);
}

// Both nodes share this entry, so renaming the input means changing both in["prompt"] lookups in
// body too.
constexpr vesk::Input kPromptInput =
    vesk::required("prompt", "STRING", {{"multiline", true}, {"default", ""}});
constexpr auto kEnhancerInputs =
    vesk::inputs(kPromptInput, vesk::required("action", vesk::choice({"enhance", "shorten"})));
constexpr auto kTranslateInputs = vesk::inputs(kPromptInput);

// The function name given here has to match the one passed to entry() for the same node, since the
// host calls the method that the class names.
void tool_attrs(vesk::NodeClass& node, const char* function) {
  node.host_attrs({"STRING"}, {"prompt"}, function, "Vesk Bridge 🚀/Google/Tools");
}

void body(py::module_& m) {
  vesk::load_path_prelude(m);
  vesk::import_core(m, {"_get_vesk_key"});
  // The lambdas below copy g, because they are called long after body has returned and its locals
  // are gone.
  vesk::ModuleGlobals g(m);

  m.attr("MODEL_ID") = "gemini-3-flash-preview";
  vesk::def_ensure_google_genai(m);
  vesk::def_build_client(m, kMissingKey);
  vesk::def(
      m, "_call_gemini",
      [g](py::object system, py::object prompt) { return call_gemini(g, system, prompt); },
      py::arg("system"), py::arg("prompt"));
  // Setting the texts after _call_gemini is defined does no harm, as they are looked up when a
  // node runs and not when it is defined.
  m.attr("SYSTEM_ENHANCE") = kSystemEnhance;
  m.attr("SYSTEM_SHORTEN") = kSystemShorten;

  // Both nodes derive from Python's plain object, not from a base imported from the core. The type
  // is static in the interpreter, so a borrowed handle is enough.
  py::handle object = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
  vesk::NodeClass enhancer(m, "VeskPromptEnhancerNode", object);
  enhancer.input_table<kEnhancerInputs>(g);
  tool_attrs(enhancer, "process");
  enhancer.entry<kEnhancerInputs>("process",
                                  [g](py::object, const vesk::Inputs<kEnhancerInputs>& in) {
                                    return process(g, in["prompt"], in["action"]);
                                  });
  m.attr("VeskPromptEnhancerNode") = enhancer.cls();

  m.attr("SYSTEM_TRANSLATE") = kSystemTranslate;
  vesk::NodeClass translator(m, "VeskTranslateNode", object);
  translator.input_table<kTranslateInputs>(g);
  tool_attrs(translator, "translate");
  translator.entry<kTranslateInputs>("translate",
                                     [g](py::object, const vesk::Inputs<kTranslateInputs>& in) {
                                       return translate(g, in["prompt"]);
                                     });
  m.attr("VeskTranslateNode") = translator.cls();

  vesk::publish_nodes(m, {{nullptr, enhancer.cls(), "Vesk — Prompt Enhancer"},
                          {nullptr, translator.cls(), "Vesk — Translate"}});
}

}  // namespace

VESK_MODULE(gemini_prompt_nodes, body)
