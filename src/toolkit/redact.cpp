#include "toolkit/redact.h"

#include <algorithm>
#include <unordered_set>

#include "toolkit/py_ops.h"
#include "toolkit/py_text.h"

namespace vesk {

namespace {

const char* const kRedacted = "[redacted]";

// str(value), or "" when str() itself fails (the host would show no text for it either).
std::string safe_str(py::handle value) {
  PyObject* text = PyObject_Str(value.ptr());
  if (!text) {
    PyErr_Clear();
    return "";
  }
  auto owned = py::reinterpret_steal<py::str>(text);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(owned.ptr(), &size);
  if (!data) {
    PyErr_Clear();
    return "";
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// The error and every error chained to it through __cause__ and __context__, each once.
std::vector<py::object> chain_of(const py::object& top) {
  std::vector<py::object> chain;
  std::vector<py::object> pending{top};
  std::unordered_set<PyObject*> seen;
  while (!pending.empty()) {
    py::object error = pending.back();
    pending.pop_back();
    // `raise X from Y` links Y as both cause and context, so Y is pushed twice but kept once; the
    // same test ends cycles. Raw pointers work as keys because `chain` keeps the objects alive.
    if (error.is_none() || !seen.insert(error.ptr()).second) continue;
    chain.push_back(error);
    for (const char* link : {"__cause__", "__context__"}) {
      PyObject* next = PyObject_GetAttrString(error.ptr(), link);
      if (!next) {
        PyErr_Clear();
        continue;
      }
      pending.push_back(py::reinterpret_steal<py::object>(next));
    }
  }
  return chain;
}

// The notes of an error as the traceback shows them: a list, each note a text or shown as str().
py::object notes_of(const py::object& error) {
  py::object notes = py::none();
  swallow_exceptions([&] { notes = attr_or_none(error, "__notes__"); });
  return notes;
}

void scrub(const py::object& error, const Secrets& secrets) {
  swallow_exceptions([&] {
    py::tuple args(error.attr("args"));
    py::list cleaned;
    bool changed = false;
    for (py::handle arg : args) {
      if (py::isinstance<py::str>(arg)) {
        std::string text = str(arg);
        if (secrets.shown_in(text)) {
          cleaned.append(py::str(secrets.redact(text)));
          changed = true;
          continue;
        }
      }
      cleaned.append(arg);
    }
    if (changed) error.attr("args") = py::tuple(cleaned);
  });
  swallow_exceptions([&] {
    if (!has_attr(error, "message")) return;
    py::object message = error.attr("message");
    if (!py::isinstance<py::str>(message)) return;
    std::string text = str(message);
    if (secrets.shown_in(text)) error.attr("message") = py::str(secrets.redact(text));
  });
  swallow_exceptions([&] {
    py::object notes = notes_of(error);
    if (!PyList_Check(notes.ptr())) return;
    py::list list = py::reinterpret_borrow<py::list>(notes);
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string text = safe_str(list[i]);
      if (secrets.shown_in(text)) list[i] = py::str(secrets.redact(text));
    }
  });
}

// Whether any text of the error as the traceback shows it (its str() and its notes) still shows
// a secret.
bool leaks(const py::object& error, const Secrets& secrets) {
  if (secrets.shown_in(safe_str(error))) return true;
  py::object notes = notes_of(error);
  if (notes.is_none()) return false;
  if (!PyList_Check(notes.ptr())) return secrets.shown_in(safe_str(notes));
  for (py::handle note : py::reinterpret_borrow<py::list>(notes)) {
    if (secrets.shown_in(safe_str(note))) return true;
  }
  return false;
}

// The type of the error that stands in for a leaking one: RuntimeError for an Exception; for an
// interrupt or an exit the built-in class of its kind, so that it still passes every
// `except Exception` on its way out (a node lets it pass; a guard must not report it).
PyObject* replacement_kind(const py::object& error) {
  for (PyObject* kind :
       {PyExc_Exception, PyExc_KeyboardInterrupt, PyExc_SystemExit, PyExc_GeneratorExit}) {
    const int is = PyObject_IsInstance(error.ptr(), kind);
    if (is < 0) PyErr_Clear();
    if (is > 0) return kind == PyExc_Exception ? PyExc_RuntimeError : kind;
  }
  return PyExc_BaseException;
}

}  // namespace

void Secrets::add(py::handle value) { insert(value); }

void Secrets::insert(py::handle value) const {
  swallow_exceptions([&] {
    if (value.is_none() || PyBool_Check(value.ptr())) return;
    std::vector<std::string> forms;
    if (py::isinstance<py::str>(value)) {
      // A blank key hides nothing: cleaning blanks out of a text would garble it.
      if (!has_text(value)) return;
      forms.push_back(str(value));
      std::string quoted = vesk::repr(value);
      if (quoted.size() >= 2) forms.push_back(quoted.substr(1, quoted.size() - 2));
    } else if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) {
      forms.push_back(str(value));
    }
    for (std::string& form : forms) {
      if (form.empty() || std::find(texts_.begin(), texts_.end(), form) != texts_.end()) continue;
      texts_.push_back(std::move(form));
    }
    // Longest first, so that a secret holding another one is replaced whole.
    std::stable_sort(texts_.begin(), texts_.end(), [](const std::string& a, const std::string& b) {
      return a.size() > b.size();
    });
  });
}

void Secrets::add_source(std::function<py::object()> read) { sources_.push_back(std::move(read)); }

void Secrets::read_sources() const {
  if (sources_.empty()) return;
  std::vector<std::function<py::object()>> pending;
  pending.swap(sources_);
  for (const auto& read : pending) {
    swallow_exceptions([&] { insert(read()); });
  }
}

bool Secrets::empty() const {
  read_sources();
  return texts_.empty();
}

bool Secrets::shown_in(const std::string& text) const {
  read_sources();
  for (const std::string& secret : texts_) {
    if (text.find(secret) != std::string::npos) return true;
  }
  return false;
}

std::string Secrets::redact(std::string text) const {
  read_sources();
  for (const std::string& secret : texts_) {
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + std::char_traits<char>::length(kRedacted))) {
      text.replace(at, secret.size(), kRedacted);
    }
  }
  return text;
}

py::object Secrets::redact(py::handle text) const {
  std::string plain;
  if (empty() || !swallow_exceptions([&] { plain = str(text); }) || !shown_in(plain)) {
    return py::reinterpret_borrow<py::object>(text);
  }
  return py::str(redact(plain));
}

void rethrow_redacted(py::error_already_set& error, const Secrets& secrets) {
  py::object top = error.value();
  std::vector<py::object> chain = chain_of(top);
  bool leaked = false;
  for (const py::object& link : chain) {
    scrub(link, secrets);
    if (leaks(link, secrets)) leaked = true;
  }
  if (!leaked) throw error;

  py::handle type = py::type::handle_of(top);
  PyObject* kind = replacement_kind(top);
  std::string text = secrets.redact(safe_str(top));
  if (kind == PyExc_RuntimeError || kind != type.ptr()) {
    text = safe_str(type.attr("__name__")) + ": " + text;
  }
  py::object replacement = py::reinterpret_borrow<py::object>(kind)(py::str(text));
  replacement.attr("__suppress_context__") = true;
  PyErr_SetObject(kind, replacement.ptr());
  throw py::error_already_set();
}

}  // namespace vesk
