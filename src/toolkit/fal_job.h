// A job on the fal hosted-inference service: the client and its key, the job submission with
// its queue-update callback, and the one download of a result, into a file or into memory.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

#include "toolkit/module_frame.h"
#include "toolkit/run_context.h"

namespace vesk {
namespace py = pybind11;

// Missing-key texts of the fal nodes.
extern const char* const kMissingFalKey;           // "...Configure FAL key in Vesk's Config tab."
extern const char* const kMissingFalKeyInstalled;  // "...Make sure Vesk is installed and ..."

// Where a result file goes: the "vesk" folder below the host's temporary folder (made when
// missing), or the host's input folder itself (which must exist).
enum class ResultFolder { kTempVesk, kInput };

// What a fal node gives its job. Texts that follow the log tag are given without it.
struct FalSpec {
  std::string missing_key = kMissingFalKey;  // ValueError text after the tag
  int callback_step = 2;                     // the step the queue-update callback sets
  bool api_error_wrap = true;                // a failed job becomes "<tag>API error: ..."
  int timeout = 300;                         // seconds for the result download
  std::string prefix{};                      // result file: prefix + five letters + extension
  std::string extension{};
  ResultFolder folder = ResultFolder::kTempVesk;
  std::string ready{};  // printed after the tag, before the file's path; empty: no ready line
};

struct Download {
  std::string path;  // the result folder joined with the name
  std::string name;
  py::object content;  // the downloaded bytes, as written
};

class FalJob : public RunContext {
 public:
  FalJob(const RunSpec& run, const FalSpec& fal);

  // _ensure_fal_client(), then the key from _get_vesk_fal_key(); a falsy key raises the
  // missing-key ValueError, otherwise FAL_KEY is set in os.environ and the key joins the run's
  // secrets. Returns the client.
  py::object client_and_key(py::handle module_globals);

  // subscribe(endpoint, arguments=..., on_queue_update=..., with_logs=True), with the
  // API-error wrap when the node asks for it; then the bar goes to the step before its last.
  py::object submit(py::handle fal_client, py::handle endpoint, py::handle arguments);
  // The same with the endpoint read from the module global `endpoint_name` inside the wrap.
  py::object submit(py::handle fal_client, const py::dict& module_globals,
                    const char* endpoint_name, py::handle arguments);

  // The body of a result URL, fetched with the node's time-out (fetch()).
  py::object fetch(py::handle url);

  // fetch(), then the body written whole into the result folder under prefix + five letters +
  // extension (the node's unless given); a failed write removes the file again. Prints the
  // ready line when the node has one and moves the bar to its end.
  Download download(py::handle url);
  Download download(py::handle url, const std::string& extension);
  // The same with the URL's own suffix as the extension (url_suffix), `fallback` where it has
  // none.
  Download download_keeping_suffix(py::handle url, const std::string& fallback);

  // The end of a run whose result is a file shown on the node: download_keeping_suffix, the
  // ledger entry for `cost`, then {"ui": {"text": [path]}, "result": (path,)}.
  py::dict deliver_file(py::handle node, py::handle url, const std::string& fallback,
                        py::handle cost);

  const FalSpec& fal_spec() const { return fal_; }

 private:
  template <typename Endpoint>
  py::object run_job(py::handle fal_client, Endpoint&& endpoint, py::handle arguments);
  FalSpec fal_;
};

// The load sequence of a fal node module up to its constants: os, `extra` (the module's own
// imports; they stay module globals though no C++ code reads them, by the compatibility rule),
// Path and sys, the pack folder first on sys.path, then _VeskBase, _ensure_fal_client and
// _get_vesk_fal_key from `_core`.
void load_fal_module(py::module_& m, std::initializer_list<Import> extra);

// One run of a fal node: a FalJob of the node's specs, run(job) inside it, and whatever error
// leaves it leaves without the keys the run handled.
template <typename Run>
auto run_fal_job(const RunSpec& run_spec, const FalSpec& fal_spec, Run&& run) {
  FalJob job(run_spec, fal_spec);
  return job.redacted([&] { return run(job); });
}

// requests.get(url, timeout=timeout), raise_for_status() and the body. A body shorter than
// its Content-Length raises requests' ChunkedEncodingError, as newer urllib3 releases do
// themselves, so that a cut-short download never passes for a whole one.
py::object fetch(py::handle requests, py::handle url, int timeout);

// The suffix of a URL's path (the part before the first "?"): the text from the last dot of
// its last component, a trailing "/" ignored, provided that dot is neither the first nor the
// last character of the component; `fallback` when there is none. Case is kept.
std::string url_suffix(py::handle url, const std::string& fallback);

// The queue-update callback: moves `pbar` to `value` when an update carries truthy logs.
py::object make_on_update(py::object pbar, int value);

// The result URL of most fal nodes: "url" of the result's `entry` ("video", "image") when that
// is a dict with a truthy "url", else the first truthy entry among `keys`; None when nothing is
// truthy. Entries are read with result.get.
py::object media_url(py::handle result, const char* entry, std::initializer_list<const char*> keys);

}  // namespace vesk
