// The Google Gen AI client start-up of the Google model nodes: the library check with its
// first-use install, and the Vertex AI mode client built from the Google key of `_core`.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "toolkit/redact.h"

namespace vesk {
namespace py = pybind11;

extern const char* const kGenaiRequirement;  // "google-genai==1.16.0"
extern const char* const kGoogleKeyName;     // "GOOGLE_CLOUD_API_KEY"

// _ensure_google_genai(): `from google import genai` and a read of genai.Client; when either
// raises an Exception, the pinned library is installed (notice, installer) and imported again,
// without a second check. Interrupts and exits pass.
py::object ensure_google_genai();

// `from google.genai import types`
py::object genai_types();

// The key stored under GOOGLE_CLOUD_API_KEY, through the module's `_get_vesk_key`; a falsy
// value raises ValueError(missing_key). The key is handed on as it came, never shown.
py::object google_key(py::handle module_globals, const std::string& missing_key);

// genai.Client(vertexai=True, api_key=api_key)
py::object vertex_client(py::handle genai, py::handle api_key);

// The Google key as a secret to keep out of error texts (a client library may quote the key it
// was given); a blank key hides nothing, since cleaning blanks out of a text would garble it.
Secrets key_secret(py::handle api_key);

// key_secret of the key read through the module's `_get_vesk_key`; empty when it cannot be read.
Secrets google_key_secret(py::handle module_globals);

// Runs `step`; an error of the interpreter that it raises is rethrown without the Google key in
// its texts. The key is read again only when there is an error to clean.
template <typename F>
auto hiding_google_key(py::handle module_globals, F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (py::error_already_set& e) {
    Secrets secrets = google_key_secret(module_globals);
    if (secrets.empty()) throw;
    rethrow_redacted(e, secrets);
  }
}

// Module functions: _ensure_google_genai() and _build_client(genai), neither with a docstring.
void def_ensure_google_genai(py::module_& m);
void def_build_client(py::module_& m, const std::string& missing_key);

}  // namespace vesk
