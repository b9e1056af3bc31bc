/*
 * Carries a fal job from key to result file, with Python objects doing the network and file work.
 * client_and_key comes first, since it yields the client that submit needs; submit runs the job
 * and leaves the bar one step short, and download fetches the result, writes it and completes the
 * bar. deliver_file adds the ledger entry and the node's return value. The free functions below
 * hold the parts that need no job state: the checked fetch, the suffix, the callback and the
 * search for a result URL.
 */
#include "toolkit/fal_job.h"

#include "toolkit/py_ops.h"
#include "toolkit/py_text.h"

namespace vesk {

using namespace pybind11::literals;

namespace {

// {"ui": {"text": [path]}, "result": (path,)}
py::dict path_result(const std::string& path) {
  py::list text;
  text.append(py::str(path));
  return py::dict("ui"_a = py::dict("text"_a = text), "result"_a = py::make_tuple(path));
}

}  // namespace

const char* const kMissingFalKey =
    "FAL API key not found.\nConfigure FAL key in Vesk's Config tab.";
const char* const kMissingFalKeyInstalled =
    "FAL API key not found.\nMake sure Vesk is installed and FAL key is configured in Vesk's "
    "Config tab.";

FalJob::FalJob(const RunSpec& run, const FalSpec& fal) : RunContext(run), fal_(fal) {}

py::object FalJob::client_and_key(py::handle module_globals) {
  py::object fal_client = module_globals["_ensure_fal_client"]();
  py::object fal_key = module_globals["_get_vesk_fal_key"]();
  if (!truthy(fal_key)) throw py::value_error(tag() + fal_.missing_key);
  // The key joins the secrets before anything else uses it, so an error from any later line can
  // already be cleaned of it.
  secrets().add(fal_key);
  py::module_::import("os").attr("environ")["FAL_KEY"] = fal_key;
  return fal_client;
}

template <typename Endpoint>
py::object FalJob::run_job(py::handle fal_client, Endpoint&& endpoint, py::handle arguments) {
  // The callback keeps the bar object that pbar holds now, so the bar must exist before a job is
  // submitted.
  py::object on_update = make_on_update(pbar, fal_.callback_step);
  // Reading subscribe and resolving the endpoint happen inside the call, so a failure of either
  // gets the same "API error: " wrap as a failed job.
  auto call = [&] {
    py::object subscribe = fal_client.attr("subscribe");
    return subscribe(endpoint(), "arguments"_a = arguments, "on_queue_update"_a = on_update,
                     "with_logs"_a = true);
  };
  py::object result = fal_.api_error_wrap ? wrap_exceptions(tag() + "API error: ", call) : call();
  // Reached only when the job succeeded. With 4 steps the bar goes to 3, and download moves it to
  // 4.
  step(spec().steps - 1);
  return result;
}

py::object FalJob::submit(py::handle fal_client, py::handle endpoint, py::handle arguments) {
  return run_job(
      fal_client, [&] { return py::reinterpret_borrow<py::object>(endpoint); }, arguments);
}

py::object FalJob::submit(py::handle fal_client, const py::dict& module_globals,
                          const char* endpoint_name, py::handle arguments) {
  return run_job(
      fal_client,
      [&] {
        // The lookup gives a borrowed reference, or null for a missing name, which becomes the
        // NameError Python itself would raise; the return below takes a reference of its own.
        PyObject* value = PyDict_GetItemString(module_globals.ptr(), endpoint_name);
        if (!value) {
          std::string text = std::string("name '") + endpoint_name + "' is not defined";
          PyErr_SetString(PyExc_NameError, text.c_str());
          throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(value);
      },
      arguments);
}

py::object FalJob::fetch(py::handle url) { return vesk::fetch(requests, url, fal_.timeout); }

Download FalJob::download(py::handle url) { return download(url, fal_.extension); }

Download FalJob::download_keeping_suffix(py::handle url, const std::string& fallback) {
  // For example, a path ending in "clip.webm?x=1" is saved with ".webm", whatever the fallback.
  return download(url, url_suffix(url, fallback));
}

Download FalJob::download(py::handle url, const std::string& extension) {
  Download out;
  // The body is fetched before any folder or file is made, so a failed download leaves nothing on
  // disk.
  out.content = fetch(url);
  py::module_ os = py::module_::import("os");
  py::object folder;
  if (fal_.folder == ResultFolder::kInput) {
    folder = folder_paths.attr("get_input_directory")();
  } else {
    folder = os.attr("path").attr("join")(folder_paths.attr("get_temp_directory")(), "vesk");
    os.attr("makedirs")(folder, "exist_ok"_a = true);
  }
  out.name = fal_.prefix + letters() + extension;
  out.path = str(os.attr("path").attr("join")(folder, out.name));
  // Opened outside the try: when opening fails there is no file object to close.
  py::object file = py::module_::import("io").attr("open")(out.path, "wb");
  try {
    file.attr("write")(out.content);
    // Closing belongs to the guarded part because buffered bytes may reach the disk only here, so
    // a full disk can show up at this point.
    file.attr("close")();
  } catch (...) {
    // A half-written result (a full disk) is no result: the file goes again, the error passes.
    swallow_exceptions([&] { file.attr("close")(); });
    // Runs after the close, since some systems refuse to remove an open file. Swallowing a failure
    // here keeps the original error as the one that is rethrown.
    swallow_exceptions([&] { os.attr("unlink")(out.path); });
    throw;
  }
  if (!fal_.ready.empty()) log(fal_.ready, out.path);
  step(spec().steps);
  return out;
}

void load_fal_module(py::module_& m, std::initializer_list<Import> extra) {
  load_prelude(m, extra);
  import_core(m, {"_VeskBase", "_ensure_fal_client", "_get_vesk_fal_key"});
}

py::dict FalJob::deliver_file(py::handle node, py::handle url, const std::string& fallback,
                              py::handle cost) {
  Download file = download_keeping_suffix(url, fallback);
  // The entry is written only once the file is complete; a failed download throws before it.
  ledger(node, cost);
  return path_result(file.path);
}

py::object fetch(py::handle requests, py::handle url, int timeout) {
  py::object response = requests.attr("get")(url, "timeout"_a = timeout);
  response.attr("raise_for_status")();
  py::object content = response.attr("content");
  // A decoded (compressed) body has another length than the one on the wire.
  py::object headers = response.attr("headers");
  py::object declared = headers.attr("get")("Content-Length");
  // The length check needs an unencoded body, a text header and a bytes body; when one of these is
  // missing, the body is returned unchecked.
  if (!truthy(headers.attr("get")("Content-Encoding")) && PyUnicode_Check(declared.ptr()) &&
      PyBytes_Check(content.ptr())) {
    py::object digits = strip(declared);
    // isdigit alone also accepts characters such as a superscript two, which int() rejects;
    // isascii rules them out, so a malformed header skips the check instead of raising.
    if (truthy(digits.attr("isdigit")()) && truthy(digits.attr("isascii")())) {
      py::object expected = to_int(digits);
      py::int_ got(PyBytes_GET_SIZE(content.ptr()));
      // Only a shorter body fails. With 1000 bytes declared and 600 received, the text says 600
      // bytes read, 400 more expected.
      if (compare(got, Py_LT, expected)) {
        py::object error = requests.attr("exceptions").attr("ChunkedEncodingError");
        std::string text = "Connection broken: IncompleteRead(" + str(got) + " bytes read, " +
                           str(expected - got) + " more expected)";
        PyErr_SetObject(error.ptr(), py::str(text).ptr());
        throw py::error_already_set();
      }
    }
  }
  return content;
}

std::string url_suffix(py::handle url, const std::string& fallback) {
  // Without a "?" partition gives the whole URL as its first part, so no separate case is needed.
  py::object path = url.attr("partition")("?")[py::int_(0)];
  py::str suffix = path_suffix(path);
  return truthy(suffix) ? str(suffix) : fallback;
}

py::object make_on_update(py::object pbar, int value) {
  // The closure owns a reference to the bar, which keeps it alive as long as the callback. The
  // position is absolute, so repeated updates with logs leave the bar at the same step.
  return py::cpp_function(
      [pbar, value](py::object update) {
        // An update whose logs fail to read has none; an interrupt while reading them passes.
        py::object logs = attr_or_none(update, "logs");
        if (truthy(logs)) pbar.attr("update_absolute")(value);
      },
      py::arg("update"));
}

py::object media_url(py::handle result, const char* entry,
                     std::initializer_list<const char*> keys) {
  py::object media = result.attr("get")(entry);
  // A missing entry reads as None, fails this test and falls through to the keys, as does a dict
  // whose "url" is falsy.
  if (PyDict_Check(media.ptr())) {
    py::object url = media.attr("get")("url");
    if (truthy(url)) return url;
  }
  for (const char* key : keys) {
    py::object url = result.attr("get")(key);
    // The value is returned as it stands, even if it is itself a dict; no "url" is looked up
    // inside it.
    if (truthy(url)) return url;
  }
  return py::none();
}


}  // namespace vesk
