// The common steps of a hosted-inference node's run: lazy imports, client and key,
// progress bar, job submission, result download and ledger entry.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

namespace vesk {
namespace py = pybind11;

// Missing-key texts of the fal nodes.
extern const char* const kMissingFalKey;           // "...Configure FAL key in Vesk's Config tab."
extern const char* const kMissingFalKeyInstalled;  // "...Make sure Vesk is installed and ..."

// Where a result file goes: the "vesk" folder below the host's temporary folder (made when
// missing), or the host's input folder itself (which must exist).
enum class ResultFolder { kTempVesk, kInput };

// What a node gives the run. Texts that follow the log tag are given without it.
struct JobSpec {
  std::string tag;                           // "[Vesk LTX 2.3] "
  std::string missing_key = kMissingFalKey;  // ValueError text after the tag
  int steps = 4;
  int callback_step = 2;
  bool api_error_wrap = true;
  int timeout = 300;   // seconds for the result download
  std::string prefix;  // result file name: prefix + five letters + extension
  std::string extension;
  ResultFolder folder = ResultFolder::kTempVesk;
  std::string ready;         // printed after the tag, before the file's path; empty: no ready line
  std::string ledger_model;  // "LTX 2.3 - Fal"
  std::string ledger_media;  // "Video"
  std::string provider = "Fal";
  bool import_requests = true;      // nodes that download nothing leave requests unimported
  bool progress_bar_first = false;  // import comfy.utils' ProgressBar before folder_paths
  bool imports_torch = false;       // torch after random, as the image nodes import it
};

struct Download {
  std::string path;  // the result folder joined with the name
  std::string name;
  py::object content;  // the downloaded bytes, as written
};

class HostedJob {
 public:
  // Lazy imports, at every run: folder_paths, requests (unless the node downloads nothing),
  // random (then torch when the node imports it) and comfy.utils.ProgressBar, or
  // ProgressBar first.
  explicit HostedJob(const JobSpec& spec);

  // _ensure_fal_client(), then the key from _get_vesk_fal_key(); a falsy key raises the
  // missing-key ValueError, otherwise FAL_KEY is set in os.environ. Returns the client.
  py::object client_and_key(py::handle module_globals);

  void start_progress();  // a new ProgressBar(steps)
  void step(int value);   // pbar.update_absolute(value)

  // subscribe(endpoint, arguments=..., on_queue_update=..., with_logs=True), with the
  // API-error wrap when the node asks for it; then the bar goes to the step before its last.
  py::object submit(py::handle fal_client, py::handle endpoint, py::handle arguments);
  // The same with the endpoint read from the module global `endpoint_name` inside the wrap.
  py::object submit(py::handle fal_client, const py::dict& module_globals,
                    const char* endpoint_name, py::handle arguments);

  // fetch() with the time-out, then the body written whole into the result folder under
  // prefix + five letters + extension (the node's unless given); prints the ready line when
  // the node has one and moves the bar to its end.
  Download download(py::handle url);
  Download download(py::handle url, const std::string& extension);

  // The images of an image node's result: its "images" list (RuntimeError "No images returned
  // by Fal." when it is missing or empty), each item with a truthy "url" fetched with the
  // download time-out, decoded and previewed in the host's temporary folder (read once). Gives
  // the tensors, without a batch axis, in the list's order.
  py::list fetch_result_images(py::handle result);

  // _write_ledger(model=..., provider=..., cost=..., media_type=...).
  void ledger(py::handle node, py::handle cost);

  std::string letters();  // the five random letters of a file name
  void log(const std::string& text) const;

  const JobSpec& spec() const { return spec_; }
  py::module_ folder_paths, requests, random, torch;
  py::object ProgressBar, pbar;

 private:
  template <typename Endpoint>
  py::object run_job(py::handle fal_client, Endpoint&& endpoint, py::handle arguments);
  JobSpec spec_;
};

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

// "url" of the result's "video" entry when that is a dict, else the first truthy entry
// among `keys`; None when nothing is truthy. Entries are read with result.get.
py::object video_result_url(py::handle result, std::initializer_list<const char*> keys);

// The result of a node that shows its output file's path as text on the node:
// {"ui": {"text": [path]}, "result": (path,)}.
py::dict path_result(const std::string& path);

// The same for another media entry, such as "image".
py::object result_url(py::handle result, const char* entry,
                      std::initializer_list<const char*> keys);

}  // namespace vesk
