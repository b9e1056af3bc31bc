// Keeps credentials out of the errors that reach the user: client libraries may quote a key they
// were given (a refused API key, a mapping's repr) in an error's text or its notes. Every node
// collects the keys it handled in one Secrets and lets its errors out through redacting().
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

namespace vesk {
namespace py = pybind11;

// The secret texts to look for: str() of each value that is a non-empty, non-blank text or a
// number, and, for texts, also the escaped form that repr() of a container would show.
class Secrets {
 public:
  // A key the code holds. A value that cannot be read as a secret adds nothing.
  void add(py::handle value);
  // A key that the code handed to a function that reads it itself (through the module's
  // globals): `read` gives it again, only when an error has to be cleaned.
  void add_source(std::function<py::object()> read);

  // Whether `text` shows a secret, and the text with each secret replaced by "[redacted]". The
  // sources are read on first use.
  bool shown_in(const std::string& text) const;
  std::string redact(std::string text) const;
  // The same for an interpreter text; the text itself when it shows no secret.
  py::object redact(py::handle text) const;

  bool empty() const;

 private:
  void insert(py::handle value) const;
  void read_sources() const;
  mutable std::vector<std::string> texts_;
  mutable std::vector<std::function<py::object()>> sources_;
};

// Rethrows `error` with every secret replaced by "[redacted]" in the string arguments, the
// `message` attribute and the string notes (__notes__) of the error and of the errors chained to
// it, so the error keeps its type. When a text still shows a secret (a custom __str__, an
// argument that is not a text), the error is replaced by one that carries the redacted text of
// the outermost error and no chain: a RuntimeError for an Exception, and for an interrupt or an
// exit the built-in KeyboardInterrupt, SystemExit or GeneratorExit (BaseException for another
// kind), so that it still passes the guards that let interrupts pass. The text starts with the
// error's type name unless the replacement has the same type.
[[noreturn]] void rethrow_redacted(py::error_already_set& error, const Secrets& secrets);

// Runs `step`; an error of the interpreter that it raises, an interrupt included, is rethrown
// without the secrets. `secrets` is read when the error is cleaned, so keys added while the step
// ran are hidden too.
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
