// One run of a node's entry method: the imports it makes at every run in its documented order,
// its progress bar, its log lines, its ledger entry and the keys it handled, which its errors
// leave without.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "toolkit/py_text.h"
#include "toolkit/redact.h"

namespace vesk {
namespace py = pybind11;

// The modules a run imports, in the order a node names them. A node imports them at every run,
// not at load, because the host's modules are only importable once the host is up and a missing
// library must fail the run rather than the load; the order is kept because other packs and
// tests see the imports happen.
enum class Lazy { kFolderPaths, kRequests, kRandom, kTorch, kProgressBar };

// What a node gives its run. Texts that follow the log tag are given without it.
struct RunSpec {
  std::string tag{};  // "[Vesk LTX 2.3] "
  // folder_paths, requests, random, then comfy.utils' ProgressBar: the order of most fal nodes.
  std::vector<Lazy> imports = {Lazy::kFolderPaths, Lazy::kRequests, Lazy::kRandom,
                               Lazy::kProgressBar};
  int steps = 4;               // the progress bar's total
  std::string ledger_model{};  // "LTX 2.3 - Fal"
  std::string ledger_media{};  // "Video"
  std::string provider = "Fal";
};

class RunContext {
 public:
  // Makes the run's imports, in the order the RunSpec names them.
  explicit RunContext(const RunSpec& spec);

  void start_progress();  // a new ProgressBar(steps)
  void step(int value);   // pbar.update_absolute(value)

  // _write_ledger(model=..., provider=..., cost=..., media_type=...).
  void ledger(py::handle node, py::handle cost);

  std::string letters();  // the five random letters of a file name

  // One line: the tag, then the parts as say() joins them.
  template <typename... Parts>
  void log(const Parts&... parts) const {
    say(spec_.tag, parts...);
  }

  // The keys the run handled; its errors leave through redacted().
  Secrets& secrets() { return secrets_; }
  // Runs `body`; an error it raises leaves without any key the run handled by then.
  template <typename F>
  auto redacted(F&& body) -> decltype(body()) {
    return redacting(secrets_, std::forward<F>(body));
  }

  const RunSpec& spec() const { return spec_; }
  const std::string& tag() const { return spec_.tag; }

  // The imported modules; None for a module the RunSpec does not name.
  py::object folder_paths, requests, random, torch, ProgressBar;
  py::object pbar;

 private:
  RunSpec spec_;
  Secrets secrets_;
};

}  // namespace vesk
