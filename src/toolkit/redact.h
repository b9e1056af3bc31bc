// Keeps credentials out of the error messages that the host shows: client libraries may
// quote a key they were given (a refused API key, a mapping's repr) in the text of an error.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace vesk {
namespace py = pybind11;

// The secret texts to look for: str() of each value that is a non-empty text or a number,
// and, for texts, also the escaped form that repr() of a container would show.
class Secrets {
 public:
  void add(py::handle value);
  bool empty() const { return texts_.empty(); }
  bool shown_in(const std::string& text) const;
  std::string redact(std::string text) const;

 private:
  std::vector<std::string> texts_;
};

// Rethrows `error` with every secret replaced by "[redacted]" in the string arguments and the
// `message` attribute of the error and of the errors chained to it, so the error keeps its type.
// When a text still shows a secret (a custom __str__), the error is replaced by a RuntimeError
// that carries the redacted text of the outermost error and no chain.
[[noreturn]] void rethrow_redacted(py::error_already_set& error, const Secrets& secrets);

// Runs `step`; an error of the interpreter that it raises is rethrown with `secrets` redacted.
template <typename F>
auto redacting(const Secrets& secrets, F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (py::error_already_set& e) {
    if (secrets.empty()) throw;
    rethrow_redacted(e, secrets);
  }
}

}  // namespace vesk
