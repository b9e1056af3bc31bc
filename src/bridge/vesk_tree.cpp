#include "bridge/vesk_tree.h"

#include <cerrno>
#include <stdexcept>

#include "toolkit/module_frame.h"
#include "toolkit/node_class.h"
#include "toolkit/py_ops.h"
#include "toolkit/py_text.h"

namespace project_drop {

using namespace pybind11::literals;
using vesk::strip;
using vesk::truthy;

namespace {

// Compared with the lowercased folder name, so entries must be written in lower case; "Images" is
// then hidden as well.
const char* const kHiddenFolders[] = {"_delivery",  "_strips", "images", "video",
                                      "_workflows", "3d",      "sound",  "_reports"};
// The root has depth 0, so folders down to depth 6 are listed and one at depth 7 yields None.
constexpr int kMaxDepth = 6;

// Ends the awaited iterator: StopIteration carrying the coroutine's result.
[[noreturn]] void finish_with(const py::object& value) {
  // The exception object is built by hand because PyErr_SetObject would spread a tuple result over
  // the constructor's arguments. PyErr_SetObject takes its own reference, so the one made here is
  // released before the throw.
  PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value.ptr());
  if (!stop) throw py::error_already_set();
  PyErr_SetObject(PyExc_StopIteration, stop);
  Py_DECREF(stop);
  throw py::error_already_set();
}

// str(path) with every backslash replaced by "/".
py::object slashed(py::handle path) { return py::str(path).attr("replace")("\\", "/"); }

bool exists(py::handle path) { return truthy(path.attr("exists")()); }

// Whether `path` names an existing folder, as Path.is_dir() answers; a name longer than the
// system allows names none, as a name with a NUL already does, instead of raising.
bool names_folder(py::handle path) {
  try {
    return truthy(path.attr("is_dir")());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError) ||
        !vesk::compare(e.value().attr("errno"), Py_EQ, py::int_(ENAMETOOLONG))) {
      throw;
    }
    return false;
  }
}

py::object read_text(py::handle path) { return path.attr("read_text")("encoding"_a = "utf-8"); }

// The Folder node of `p`, or None beyond the depth limit. Only a PermissionError is
// absorbed: the node then keeps the children listed before it.
py::object build(const py::dict& g, const py::object& p, int depth) {
  if (depth > kMaxDepth) return py::none();
  py::list children;
  py::dict node;
  node["name"] = p.attr("name");
  node["path"] = slashed(p);
  // The node and the local variable share one list, so children appended later show up in the
  // node, even when the loop is cut short.
  node["children"] = children;
  try {
    // sorted reads the whole folder before the loop starts, so a folder that refuses to be listed
    // gives a node with no children.
    py::list entries = py::module_::import("builtins").attr("sorted")(p.attr("iterdir")());
    for (py::handle entry : entries) {
      if (!truthy(entry.attr("is_dir")())) continue;
      py::object name = entry.attr("name");
      if (truthy(name.attr("startswith")("."))) continue;
      if (g["_HIDDEN_FOLDERS"].contains(name.attr("lower")())) continue;
      py::object child = build(g, py::reinterpret_borrow<py::object>(entry), depth + 1);
      if (!child.is_none()) children.append(child);
    }
  } catch (py::error_already_set& e) {
    // Each level has its own handler, so a locked subfolder costs only its own listing and its
    // siblings still follow.
    if (!e.matches(PyExc_PermissionError)) throw;
  }
  return py::object(std::move(node));
}

py::object vesk_tree(const py::dict& g, const py::object& request) {
  py::object Path = g["Path"];
  py::object vesk_dir =
      vesk::path_join(vesk::path_join(Path.attr("home")(), py::str("Documents")), py::str("Vesk"));
  py::object root_file = vesk::path_join(vesk_dir, py::str(".vesk_root"));
  py::object last_file = vesk::path_join(vesk_dir, py::str(".last_project"));
  py::object recents_file = vesk::path_join(vesk_dir, py::str(".vesk_recents"));
  py::object default_root = vesk::path_join(vesk_dir, py::str("output"));

  if (exists(root_file)) {
    py::object text = strip(read_text(root_file));
    if (truthy(text) && exists(Path(text))) default_root = Path(text);
  }

  // The only part of the request that is read: the folder to list.
  py::object asked = strip(request.attr("rel_url").attr("query").attr("get")("root", ""));
  py::object root = default_root;
  if (truthy(asked)) {
    py::object candidate = Path(asked);
    if (names_folder(candidate)) root = candidate;
  }

  py::object current_abs = py::str("");
  vesk::swallow_exceptions([&] {
    py::object text = exists(last_file) ? strip(read_text(last_file)) : py::str("");
    if (!truthy(text)) return;
    py::object given = Path(text);
    if (truthy(given.attr("is_absolute")()) && exists(given)) {
      current_abs = slashed(given);
      return;
    }
    py::object prefix = vesk::concat("/", default_root.attr("name"), "/");
    py::object short_form = text.attr("replace")("\\", "/");
    if (!truthy(short_form.attr("startswith")(prefix))) return;
    py::object rest = short_form[py::slice(py::int_(py::len(prefix)), py::none(), py::none())];
    py::object project = vesk::path_join(default_root, rest);
    if (exists(project)) current_abs = slashed(project);
  });

  py::object recents = py::list();
  vesk::swallow_exceptions([&] {
    if (!exists(recents_file)) return;
    py::object parsed = py::module_::import("json").attr("loads")(read_text(recents_file));
    py::list found;
    for (py::handle item : parsed) {
      py::object folder = Path(item);
      if (truthy(folder.attr("is_dir")())) found.append(slashed(folder));
    }
    recents = found;
  });

  py::object tree = build(g, root, 0);
  py::dict answer;
  answer["tree"] = tree;
  answer["root"] = slashed(root);
  answer["current_abs"] = current_abs;
  answer["recents"] = recents;
  return g["web"].attr("json_response")(answer);
}

}  // namespace

py::object coroutine_function(py::module_& m, const char* name, py::object work) {
  py::handle object_type(reinterpret_cast<PyObject*>(&PyBaseObject_Type));

  // One call in progress: awaiting it runs the work and finishes with its result, the way
  // a coroutine without a suspension point does.
  vesk::NodeClass call(m, "_PendingCall", object_type);
  call.method("__await__", [](py::object self) { return self; })
      .method("__iter__", [](py::object self) { return self; })
      .method("__next__", [work](py::object self) -> py::object {
        py::dict state = self.attr("__dict__");
        if (!state.contains("_request")) {
          throw std::runtime_error("cannot reuse already awaited coroutine");
        }
        py::object request = state["_request"];
        PyDict_DelItemString(state.ptr(), "_request");
        finish_with(work(request));
      });

  // The call type is a class attribute rather than a capture, so that the collector sees the
  // edge and frees both classes in one pass.
  vesk::NodeClass function(m, "_CoroutineFunction", object_type);
  function.attr("_PendingCall", call.cls())
      .method(
          "__call__",
          [](py::object self, py::object request) {
            py::object pending = self.attr("_PendingCall")();
            pending.attr("_request") = request;
            return pending;
          },
          py::arg("request"));

  py::object handler = function.cls()();
  handler.attr("__name__") = name;
  handler.attr("__qualname__") = name;
  // inspect.iscoroutinefunction (3.12 and later) honours its marker; asyncio's own check,
  // which aiohttp uses before Python 3.14, honours the asyncio marker.
  bool marked = false;
  py::module_ inspect = py::module_::import("inspect");
  if (vesk::builtin_hasattr(inspect, "markcoroutinefunction")) {
    inspect.attr("markcoroutinefunction")(handler);
    marked = truthy(inspect.attr("iscoroutinefunction")(handler));
  }
  py::module_ coroutines = py::module_::import("asyncio.coroutines");
  if (vesk::builtin_hasattr(coroutines, "_is_coroutine")) {
    handler.attr("_is_coroutine") = coroutines.attr("_is_coroutine");
    marked = true;
  }
  if (!marked) throw std::runtime_error("no way to mark a coroutine function on this interpreter");
  return handler;
}

void register_tree_route(py::module_& m) {
  vesk::ModuleGlobals g(m);
  try {
    m.attr("PromptServer") = vesk::from_import("server", "PromptServer");
    m.attr("web") = vesk::from_import("aiohttp", "web");
    py::set hidden;
    for (const char* folder : kHiddenFolders) hidden.add(py::str(folder));
    m.attr("_HIDDEN_FOLDERS") = hidden;
    py::cpp_function work([g](py::object request) { return vesk_tree(g, request); },
                          py::name("_vesk_tree"), py::arg("request"));
    py::object handler = coroutine_function(m, "_vesk_tree", work);
    py::object routes = m.attr("PromptServer").attr("instance").attr("routes");
    m.attr("_vesk_tree") = routes.attr("get")("/vesk/tree")(handler);
  } catch (py::error_already_set& e) {
    if (!vesk::is_exception(e)) throw;
    vesk::say("[Vesk Bridge] /vesk/tree route not registered: ", e.value());
  } catch (const std::exception& e) {
    vesk::say("[Vesk Bridge] /vesk/tree route not registered: ", e.what());
  }
}

}  // namespace project_drop
