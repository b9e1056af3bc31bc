// The frame every extension module of the pack follows when it is imported:
// multi-phase initialisation, the load sequence and the registration mappings.
//
// The compatibility rule. Every module reproduces, exactly, what a Python module with the same
// behaviour would show: its globals in load order, its import order, its exception types and
// texts, and the globals that a function looks up at call time (a function reads a constant or a
// helper through the module's globals at each call, never from a C++ copy). Workflows, the
// front end, the host's other packs and their tests rely on all of them: they read a module's
// globals, patch one and expect the node to see it, and watch which modules get imported when.
// So an import that no C++ code needs, an order that looks arbitrary or a global looked up where
// a C++ value would do is kept on purpose; a line beside it says so. Change none of them in a
// cleanup.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace vesk {
namespace py = pybind11;

using ModuleBody = void (*)(py::module_&);

// Runs a module body from the exec slot. Any error becomes the import's error
// (returns -1 with the Python error set), so the module is not left in sys.modules.
int run_module_body(PyObject* module, ModuleBody body) noexcept;

// A module's globals as the functions its body binds reach them. The module is held weakly: a
// C++ function record that held the globals dict would close a cycle (dict -> function ->
// dict) that the garbage collector cannot see, so every fresh import of the module would stay
// alive for good. Each use looks the dict up again; once the module is gone that raises
// RuntimeError naming it.
class ModuleGlobals {
 public:
  explicit ModuleGlobals(const py::module_& m);

  py::dict dict() const;
  operator py::dict() const { return dict(); }  // NOLINT: used where a dict is expected
  // globals[name], with KeyError when the name is not bound.
  py::object operator[](const char* name) const;

 private:
  py::weakref module_;
  std::string name_;
};

// One top-level import of the load sequence: `global` = module, or
// `global` = module.attr when attr is given (the `from module import attr` form).
struct Import {
  const char* global;
  const char* module;
  const char* attr = nullptr;
};

// `from module import name`, with the interpreter's own ImportError when the name is missing.
py::object from_import(const char* module, const char* name);

// Load sequence, steps 1 and 2: binds `os`, then `extra` in order, then `Path` and `sys`;
// then puts the parent of the module's own folder first on sys.path. The imports are module
// globals, in this order, whether or not the C++ code uses them (the compatibility rule).
void load_prelude(py::module_& m, std::initializer_list<Import> extra);

// The same for a module that imports nothing but `Path` and `sys` before the path entry.
void load_path_prelude(py::module_& m);

// Load sequence, step 3: binds each name taken from the outside module `_core`, in order, with
// no fallback: a missing name fails the import. Names that the C++ code never calls are bound
// too, since the globals are part of the module (the compatibility rule).
void import_core(py::module_& m, std::initializer_list<const char*> names);

// A module function: m.<name> = a C++ function with documented parameter names.
template <typename F, typename... Extra>
void def(py::module_& m, const char* name, F&& f, const Extra&... extra) {
  m.attr(name) = py::cpp_function(std::forward<F>(f), py::name(name), py::scope(m), extra...);
}

// Binds NODE_CLASS_MAPPINGS and NODE_DISPLAY_NAME_MAPPINGS for one node class.
void publish_node(py::module_& m, py::handle cls, const char* display_name);

// m.<class name> = cls, then the two mappings for it: the last steps of a module with one node.
void bind_and_publish(py::module_& m, py::handle cls, const char* display_name);

// One entry of the mappings: the registration key (the class name when nullptr), the class
// and its display name.
struct NodeEntry {
  const char* key;
  py::handle cls;
  const char* display_name;
};

// Binds NODE_CLASS_MAPPINGS and NODE_DISPLAY_NAME_MAPPINGS for the nodes, in this order.
void publish_nodes(py::module_& m, std::initializer_list<NodeEntry> nodes);

}  // namespace vesk

#if PY_VERSION_HEX >= 0x030D0000
#define VESK_EXTRA_SLOTS                                                      \
  {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED}, \
      {Py_mod_gil, Py_MOD_GIL_USED},
#elif PY_VERSION_HEX >= 0x030C0000
#define VESK_EXTRA_SLOTS {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define VESK_EXTRA_SLOTS
#endif

// Defines the module `name` whose exec slot runs `body`, and its only export PyInit_<name>.
#define VESK_MODULE(name, body)                                                                   \
  static int vesk_exec_##name(PyObject* module) { return ::vesk::run_module_body(module, body); } \
  static PyModuleDef_Slot vesk_slots_##name[] = {                                                 \
      {Py_mod_exec, reinterpret_cast<void*>(&vesk_exec_##name)}, VESK_EXTRA_SLOTS{0, nullptr}};   \
  static PyModuleDef vesk_def_##name = {PyModuleDef_HEAD_INIT, #name,   nullptr, 0,      nullptr, \
                                        vesk_slots_##name,     nullptr, nullptr, nullptr};        \
  extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##name() {                   \
    return PyModuleDef_Init(&vesk_def_##name);                                                    \
  }
