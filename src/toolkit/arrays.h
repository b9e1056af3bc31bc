// Tensors as numpy arrays: IMAGE and MASK batches read with their strides, float views for the
// native loops, and the pixel rule over a whole array.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "toolkit/pixel_rule.h"

namespace vesk {
namespace py = pybind11;

// value.cpu().numpy() for a torch tensor (a strided view stays strided), np.asarray otherwise.
// Errors of cpu() and numpy() pass unchanged; a value that numpy.asarray cannot turn into an
// array raises TypeError after `tag`, with numpy's error as its cause.
py::array to_numpy(py::handle tensor, const std::string& tag);

// Raises a clear TypeError or ValueError unless `images` is a non-empty
// batch × height × width × channels tensor.
void check_image_batch(py::handle images, const std::string& tag);

// The values of an array as the native loops read them: float32 and float64 arrays as they
// are, in either byte order and with their strides; other dtypes as values.astype(float64)
// (numpy's rule for integer input). `array` keeps the values alive.
struct FloatView {
  py::array array;
  FloatArray values;
};
FloatView float_view(const py::array& values);

// values × 255.0, clipped to 0..255 and truncated to uint8, as the equivalent numpy
// expression gives for float32 (and float64) input; the result is C-contiguous with the
// same shape. The loop runs without the GIL.
py::array to_pixels(const py::array& values);

}  // namespace vesk
