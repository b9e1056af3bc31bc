/*
 * Gets the Google Gen AI library importable, reads the key through the calling module's own
 * _get_vesk_key and joins the two into a client. The two def_ functions expose these steps to
 * Python, where _build_client takes the library object that _ensure_google_genai returned.
 */
#include "toolkit/google_client.h"

#include "toolkit/installer.h"
#include "toolkit/py_ops.h"

namespace vesk {

using namespace pybind11::literals;

const char* const kGenaiRequirement = "google-genai==1.16.0";
const char* const kGoogleKeyName = "GOOGLE_CLOUD_API_KEY";

py::object ensure_google_genai() {
  // An installed version that lacks the client class is replaced too; the class is read lazily,
  // so its read is the check.
  return import_or_install(
      "[Vesk Bridge] Installing compatible google-genai version...", kGenaiRequirement,
      InstallWhen::kAnyException, [] { return from_import("google", "genai"); },
      [](const py::object& genai) { (void)py::object(genai.attr("Client")); });
}

py::object genai_types() { return from_import("google.genai", "types"); }

py::object google_key(py::handle module_globals, const std::string& missing_key) {
  // The function is looked up in the module's globals at each call, so a replacement set there
  // takes effect.
  py::object api_key = module_globals["_get_vesk_key"](kGoogleKeyName);
  if (!truthy(api_key)) throw py::value_error(missing_key);
  return api_key;
}

void add_google_key_source(py::handle module_globals, Secrets& secrets) {
  // The source is called after this function has returned, so it holds an owned reference instead
  // of the borrowed handle.
  auto globals = py::reinterpret_borrow<py::object>(module_globals);
  secrets.add_source([globals] { return globals[py::str("_get_vesk_key")](kGoogleKeyName); });
}

py::object vertex_client(py::handle genai, py::handle api_key) {
  return genai.attr("Client")("vertexai"_a = true, "api_key"_a = api_key);
}

void def_ensure_google_genai(py::module_& m) {
  def(m, "_ensure_google_genai", [] { return ensure_google_genai(); });
}

void def_build_client(py::module_& m, const std::string& missing_key) {
  ModuleGlobals g(m);
  def(
      m, "_build_client",
      [g, missing_key](py::object genai) {
        // The key is read before the client is built, so a missing key raises its ValueError
        // without touching genai.Client.
        return vertex_client(genai, google_key(g, missing_key));
      },
      py::arg("genai"));
}

}  // namespace vesk
