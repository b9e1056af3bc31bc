#include "toolkit/google_client.h"

#include "toolkit/installer.h"
#include "toolkit/module_frame.h"
#include "toolkit/py_text.h"

namespace vesk {

using namespace pybind11::literals;

const char* const kGenaiRequirement = "google-genai==1.16.0";
const char* const kGoogleKeyName = "GOOGLE_CLOUD_API_KEY";

py::object ensure_google_genai() {
  try {
    py::object genai = from_import("google", "genai");
    // Proves that the installed version offers the client class (accessors are lazy: the
    // read happens on conversion).
    py::object client_class = genai.attr("Client");
    (void)client_class;
    return genai;
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
  }
  pip_install("[Vesk Bridge] Installing compatible google-genai version...", kGenaiRequirement);
  return from_import("google", "genai");
}

py::object genai_types() { return from_import("google.genai", "types"); }

py::object google_key(py::handle module_globals, const std::string& missing_key) {
  py::object api_key = module_globals["_get_vesk_key"](kGoogleKeyName);
  if (!truthy(api_key)) throw py::value_error(missing_key);
  return api_key;
}

Secrets key_secret(py::handle api_key) {
  Secrets secrets;
  swallow_exceptions([&] {
    if (has_text(api_key)) secrets.add(api_key);
  });
  return secrets;
}

Secrets google_key_secret(py::handle module_globals) {
  Secrets secrets;
  swallow_exceptions(
      [&] { secrets = key_secret(module_globals["_get_vesk_key"](kGoogleKeyName)); });
  return secrets;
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
        return vertex_client(genai, google_key(g, missing_key));
      },
      py::arg("genai"));
}

}  // namespace vesk
