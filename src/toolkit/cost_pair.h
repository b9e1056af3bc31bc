// The cost pair of a node's _estimate_cost: (cost in US dollars, display label).
#pragma once

#include <pybind11/pybind11.h>

#include "toolkit/py_ops.h"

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

}  // namespace vesk
