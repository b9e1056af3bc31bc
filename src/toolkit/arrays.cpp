/*
 * Brings Python tensors and arrays into a form that native loops can read without touching Python.
 * to_numpy obtains the array, float_view describes its memory by pointer, shape, strides and byte
 * order, and to_pixels runs the pixel loop over such a view. The pointer in a view is borrowed, so
 * the view's array must outlive each use of it. check_image_batch stands apart and only inspects
 * shape attributes, before any data is converted.
 */
#include "toolkit/arrays.h"

#include <cstdint>
#include <utility>

#include "toolkit/parallel.h"
#include "toolkit/py_ops.h"
#include "toolkit/py_text.h"

namespace vesk {

FloatView float_view(const py::array& values) {
  FloatView view;
  py::dtype dtype = values.dtype();
  // The size test matters: float16 is also of kind 'f' but has no native reader, so it is
  // converted to float64 like the integers.
  if (dtype.kind() == 'f' && (dtype.itemsize() == 4 || dtype.itemsize() == 8)) {
    view.array = values;
  } else {
    view.array = py::array(values.attr("astype")(py::module_::import("numpy").attr("float64")));
  }
  const py::array& a = view.array;
  view.values.data = static_cast<const char*>(a.data());
  view.values.f64 = a.itemsize() == 8;
  view.values.swapped = !truthy(a.dtype().attr("isnative"));
  view.values.shape.assign(a.shape(), a.shape() + a.ndim());
  view.values.strides.assign(a.strides(), a.strides() + a.ndim());
  return view;
}

py::array to_numpy(py::handle tensor, const std::string& tag) {
  py::object value = py::reinterpret_borrow<py::object>(tensor);
  // The tensor's own errors (cpu(), numpy()) pass unchanged.
  if (has_attr(value, "cpu")) value = value.attr("cpu")();
  if (has_attr(value, "numpy")) value = value.attr("numpy")();
  py::object array;
  try {
    // numpy.asarray raises its own error where array::ensure would hand back a null handle.
    array = py::module_::import("numpy").attr("asarray")(value);
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    const std::string text = tag + "cannot read the value as an array: " + str(e.value());
    py::raise_from(e, PyExc_TypeError, text.c_str());
    // raise_from only sets the Python error; this throw carries it through the C++ frames.
    throw py::error_already_set();
  }
  if (!py::isinstance<py::array>(array)) {
    throw py::type_error(tag + "cannot read the value as an array");
  }
  return py::reinterpret_steal<py::array>(array.release());
}

void check_image_batch(py::handle images, const std::string& tag) {
  if (!has_attr(images, "shape") || !has_attr(images, "ndim")) {
    throw py::type_error(tag +
                         "expected an IMAGE tensor (batch × height × width × channels), got " +
                         str(py::type::handle_of(images).attr("__name__")));
  }
  // Compared as Python ints, so that any integer gives the clear message.
  if (compare(py::int_(images.attr("ndim")), Py_NE, py::int_(4))) {
    throw py::value_error(tag + "expected an IMAGE tensor (batch × height × width × channels), " +
                          "got shape " + shape_text(images));
  }
  // Safe to index only after the check for four dimensions. A shape of (0, 512, 512, 3) passes
  // that check and is stopped here.
  if (compare(py::int_(images.attr("shape")[py::int_(0)]), Py_LT, py::int_(1))) {
    throw py::value_error(tag + "the IMAGE batch is empty");
  }
}

py::array to_pixels(const py::array& values) {
  FloatView view = float_view(values);
  py::array_t<std::uint8_t> pixels(view.values.shape);
  // The pointer is taken while the GIL is held, as the loop below must not touch Python objects.
  // The inner block takes the GIL back before the result is wrapped.
  std::uint8_t* out = pixels.mutable_data();
  {
    py::gil_scoped_release unlocked;
    vesk::to_pixels(view.values, out, worker_count());
  }
  return py::array(std::move(pixels));
}

}  // namespace vesk
