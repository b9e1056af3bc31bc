// The Google Gen AI client start-up of the Google model nodes: the library check with its
// first-use install, and the Vertex AI mode client built from the Google key of `_core`.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "toolkit/module_frame.h"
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
// value raises ValueError(missing_key). The key is handed on as it came; a run that holds it adds
// it to its secrets.
py::object google_key(py::handle module_globals, const std::string& missing_key);

// The Google key as a secret of a run that hands the key's reading to the module's
// `_build_client`: read again through `_get_vesk_key` only when an error is cleaned.
void add_google_key_source(py::handle module_globals, Secrets& secrets);

// genai.Client(vertexai=True, api_key=api_key)
py::object vertex_client(py::handle genai, py::handle api_key);

// Module functions: _ensure_google_genai() and _build_client(genai), neither with a docstring.
void def_ensure_google_genai(py::module_& m);
void def_build_client(py::module_& m, const std::string& missing_key);

}  // namespace vesk
