// The GET /vesk/tree route of the project bridge: the Vesk projects' folder tree, the
// active project and the recent folders, for the front end's folder picker.
#pragma once

#include <pybind11/pybind11.h>

namespace project_drop {
namespace py = pybind11;

// Binds PromptServer, web, _HIDDEN_FOLDERS and _vesk_tree, as far as it gets. Any
// Exception on the way prints the registration notice and the module load goes on.
void register_tree_route(py::module_& m);

// A callable that asyncio, inspect and aiohttp take for a coroutine function named `name`:
// calling it with the request returns an awaitable that runs `work(request)` when it is
// awaited and finishes at once with the result.
py::object coroutine_function(py::module_& m, const char* name, py::object work);

}  // namespace project_drop
