/*
 * Runs the imports a RunSpec lists, then forwards a node's progress, ledger and file-name calls to
 * the Python objects they gave, so the constructor comes first, then start_progress, then step.
 */
#include "toolkit/run_context.h"

#include "toolkit/module_frame.h"
#include "toolkit/temp_files.h"

namespace vesk {

using namespace pybind11::literals;

RunContext::RunContext(const RunSpec& spec)
    : folder_paths(py::none()),
      requests(py::none()),
      random(py::none()),
      torch(py::none()),
      ProgressBar(py::none()),
      pbar(py::none()),
      spec_(spec) {
  // The members start as None and the loop fills the listed ones; without kProgressBar in the
  // list, start_progress calls None and raises TypeError. A failed import leaves the constructor
  // as an exception.
  for (Lazy module : spec_.imports) {
    switch (module) {
      case Lazy::kFolderPaths:
        folder_paths = py::module_::import("folder_paths");
        break;
      case Lazy::kRequests:
        requests = py::module_::import("requests");
        break;
      case Lazy::kRandom:
        random = py::module_::import("random");
        break;
      case Lazy::kTorch:
        torch = py::module_::import("torch");
        break;
      case Lazy::kProgressBar:
        ProgressBar = from_import("comfy.utils", "ProgressBar");
        break;
    }
  }
}

void RunContext::start_progress() { pbar = ProgressBar(spec_.steps); }

void RunContext::step(int value) { pbar.attr("update_absolute")(value); }

void RunContext::ledger(py::handle node, py::handle cost) {
  node.attr("_write_ledger")("model"_a = spec_.ledger_model, "provider"_a = spec_.provider,
                             "cost"_a = cost, "media_type"_a = spec_.ledger_media);
}

std::string RunContext::letters() { return random_letters(random); }

}  // namespace vesk
