// The cost pair of a node's _estimate_cost: (cost in US dollars, display label).
#pragma once

#include <pybind11/pybind11.h>

#include "toolkit/py_ops.h"
#include "toolkit/py_text.h"

namespace vesk {
namespace py = pybind11;

// The fallback labels of an estimate that could not be made, with three and four decimals.
inline constexpr const char* kUnknownCost = "~$?.??? USD";
inline constexpr const char* kUnknownCost4 = "~$?.???? USD";

// The pair `estimate` gives, or (0.0, unknown_label) when it raises an Exception, as the
// estimate's `try: ... except Exception:` gives it. Interrupts pass.
template <typename F>
py::tuple estimate_or_unknown(const char* unknown_label, F&& estimate) {
  py::tuple pair = py::make_tuple(0.0, unknown_label);
  swallow_exceptions([&] { pair = estimate(); });
  return pair;
}

// The rate the module's price table `table` (a dict global) gives `key`, `fallback` where it has
// none: globals[table].get(key, fallback), the table read at each call (the compatibility rule).
inline py::object rate_in(const py::dict& globals, const char* table, py::handle key,
                          double fallback) {
  return globals[table].attr("get")(key, fallback);
}

// round(rate * count, 4): the price of `count` pictures at `rate`, in the interpreter's numbers.
inline py::object cost_of(py::handle rate, py::handle count) {
  return round_to(rate * count, 4);
}

}  // namespace vesk
