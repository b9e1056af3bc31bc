/*
 * Runs a module's load steps and turns whatever they throw into a Python error. `run_module_body`
 * is the boundary: the helpers below throw C++ exceptions freely, and it alone converts them to
 * the -1 an exec slot reports. `load_path_prelude` changes `sys.path`, so it has to run before
 * `import_core` if `_core` is to be found in the pack folder.
 */
#include "toolkit/module_frame.h"

#include <new>
#include <stdexcept>

namespace vesk {

int run_module_body(PyObject* module, ModuleBody body) noexcept {
  try {
    py::detail::get_internals();
    auto m = py::reinterpret_borrow<py::module_>(module);
    // __doc__ of every function is exactly its documented text, or None.
    py::options options;
    // The setting is scoped: `options` restores the previous one when destroyed, so it must stay
    // alive across `body(m)`.
    options.disable_function_signatures();
    body(m);
    return 0;
  } catch (py::error_already_set& e) {
    // The pybind11 exceptions derive from `std::exception`, so they are caught first; otherwise a
    // KeyError from the body would surface as RuntimeError.
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ error while loading the module");
  }
  return -1;
}

ModuleGlobals::ModuleGlobals(const py::module_& m)
    : module_(py::handle(m), py::handle()),
      name_(py::str(m.attr("__name__")).cast<std::string>()) {}

py::dict ModuleGlobals::dict() const {
  // Calling the weak reference gives a strong one, or None once the module is gone, so the module
  // stays alive while its dict is fetched.
  py::object module = module_();
  if (module.is_none()) {
    throw std::runtime_error("module '" + name_ + "' is no longer loaded");
  }
  return module.attr("__dict__");
}

py::object ModuleGlobals::operator[](const char* name) const {
  py::dict globals = dict();
  return globals[name];
}

py::object from_import(const char* module, const char* name) {
  // A non-empty fromlist makes the import return the leaf module: for "a.b" that is `a.b`, where
  // an empty one would give `a`.
  py::tuple fromlist = py::make_tuple(name);
  PyObject* imported = PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0);
  if (!imported) throw py::error_already_set();
  auto mod = py::reinterpret_steal<py::object>(imported);
  PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
  if (value) return py::reinterpret_steal<py::object>(value);
  // Only a missing attribute becomes ImportError; an error of another type raised during the
  // lookup passes through unchanged.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  py::object file = py::getattr(mod, "__file__", py::none());
  std::string where = file.is_none() ? "unknown location" : py::str(file).cast<std::string>();
  PyObject* msg =
      PyUnicode_FromFormat("cannot import name '%s' from '%s' (%s)", name, module, where.c_str());
  if (!msg) throw py::error_already_set();
  py::object text = py::reinterpret_steal<py::object>(msg);
  PyErr_SetImportError(text.ptr(), py::str(module).ptr(), file.ptr());
  throw py::error_already_set();
}

void load_prelude(py::module_& m, std::initializer_list<Import> extra) {
  m.attr("os") = py::module_::import("os");
  for (const Import& item : extra) {
    m.attr(item.global) =
        item.attr ? from_import(item.module, item.attr) : py::module_::import(item.module);
  }
  load_path_prelude(m);
}

void load_path_prelude(py::module_& m) {
  m.attr("Path") = from_import("pathlib", "Path");
  py::object sys = py::module_::import("sys");
  m.attr("sys") = sys;
  // The pack folder (two levels above the module file) holds `_core`.
  py::object pack = m.attr("Path")(m.attr("__file__")).attr("parent").attr("parent");
  // For a module file /x/pack/nodes/n.so the entry is /x/pack. Index 0 puts it ahead of every
  // existing entry.
  sys.attr("path").attr("insert")(0, py::str(pack));
}

void import_core(py::module_& m, std::initializer_list<const char*> names) {
  for (const char* name : names) m.attr(name) = from_import("_core", name);
}

void publish_node(py::module_& m, py::handle cls, const char* display_name) {
  publish_nodes(m, {{nullptr, cls, display_name}});
}

void bind_and_publish(py::module_& m, py::handle cls, const char* display_name) {
  m.attr(cls.attr("__name__")) = cls;
  publish_node(m, cls, display_name);
}

void publish_nodes(py::module_& m, std::initializer_list<NodeEntry> nodes) {
  py::dict classes, names;
  for (const NodeEntry& node : nodes) {
    // On a repeated key the later entry wins in both dicts, which therefore keep the same keys.
    py::str key = node.key ? py::str(node.key) : py::str(node.cls.attr("__name__"));
    classes[key] = node.cls;
    names[key] = py::str(node.display_name);
  }
  m.attr("NODE_CLASS_MAPPINGS") = classes;
  m.attr("NODE_DISPLAY_NAME_MAPPINGS") = names;
}

}  // namespace vesk
