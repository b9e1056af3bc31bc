#include "toolkit/image_io.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "toolkit/py_text.h"
#include "toolkit/temp_files.h"

namespace vesk {

using namespace pybind11::literals;

namespace {

// NaN becomes 0, as numpy's uint8 cast gives on this platform. Branch-free, so that the
// compiler can vectorise the loops below.
template <typename T>
inline std::uint8_t pixel(T x) {
  T v = x * static_cast<T>(255.0);
  v = v == v ? v : T(0);
  v = std::min(std::max(v, T(0)), T(255));
  return static_cast<std::uint8_t>(static_cast<std::int32_t>(v));
}

template <typename T>
void convert(const char* base, const std::vector<py::ssize_t>& shape,
             const std::vector<py::ssize_t>& strides, std::uint8_t* out) {
  const std::size_t nd = shape.size();
  if (nd == 0) {
    T v;
    std::memcpy(&v, base, sizeof(T));
    *out = pixel(v);
    return;
  }
  const py::ssize_t inner = shape[nd - 1];
  const py::ssize_t step = strides[nd - 1];
  py::ssize_t rows = 1;
  for (std::size_t d = 0; d + 1 < nd; ++d) rows *= shape[d];
  std::vector<py::ssize_t> index(nd - 1, 0);
  const char* row = base;
  for (py::ssize_t r = 0; r < rows; ++r) {
    if (step == static_cast<py::ssize_t>(sizeof(T))) {
      for (py::ssize_t i = 0; i < inner; ++i) {
        T v;
        std::memcpy(&v, row + i * sizeof(T), sizeof(T));
        out[i] = pixel(v);
      }
    } else {
      for (py::ssize_t i = 0; i < inner; ++i) {
        T v;
        std::memcpy(&v, row + i * step, sizeof(T));
        out[i] = pixel(v);
      }
    }
    out += inner;
    for (std::size_t d = nd - 1; d-- > 0;) {
      row += strides[d];
      if (++index[d] < shape[d]) break;
      row -= strides[d] * shape[d];
      index[d] = 0;
    }
  }
}

std::string shape_text(py::handle value) { return str(py::tuple(value.attr("shape"))); }

}  // namespace

py::array to_numpy(py::handle tensor) {
  py::object value = py::reinterpret_borrow<py::object>(tensor);
  if (py::hasattr(value, "cpu")) value = value.attr("cpu")();
  if (py::hasattr(value, "numpy")) value = value.attr("numpy")();
  return py::array::ensure(value);
}

void check_image_batch(py::handle images, const std::string& tag) {
  if (!py::hasattr(images, "shape") || !py::hasattr(images, "ndim")) {
    throw py::type_error(tag +
                         "expected an IMAGE tensor (batch × height × width × channels), got " +
                         str(py::type::handle_of(images).attr("__name__")));
  }
  if (py::int_(images.attr("ndim")).cast<long>() != 4) {
    throw py::value_error(tag + "expected an IMAGE tensor (batch × height × width × channels), " +
                          "got shape " + shape_text(images));
  }
  if (py::int_(images.attr("shape")[py::int_(0)]).cast<long>() < 1) {
    throw py::value_error(tag + "the IMAGE batch is empty");
  }
}

py::array to_pixels(const py::array& values) {
  py::array source = values;
  const char kind = source.dtype().kind();
  const bool f32 = kind == 'f' && source.itemsize() == 4;
  const bool f64 = kind == 'f' && source.itemsize() == 8;
  if (!f32 && !f64) {
    source = py::array::ensure(source.attr("astype")(py::module_::import("numpy").attr("float64")));
  }
  std::vector<py::ssize_t> shape(source.shape(), source.shape() + source.ndim());
  py::array_t<std::uint8_t> pixels(shape);
  // Axes that lie contiguously in memory are walked as one, so that a contiguous image is
  // converted row by row (width × channels) rather than three channels at a time.
  std::vector<py::ssize_t> walk_shape, walk_strides;
  for (py::ssize_t d = 0; d < source.ndim(); ++d) {
    if (!walk_shape.empty() && walk_strides.back() == source.strides(d) * source.shape(d)) {
      walk_shape.back() *= source.shape(d);
      walk_strides.back() = source.strides(d);
    } else {
      walk_shape.push_back(source.shape(d));
      walk_strides.push_back(source.strides(d));
    }
  }
  const char* in = static_cast<const char*>(source.data());
  std::uint8_t* out = pixels.mutable_data();
  {
    py::gil_scoped_release unlocked;
    if (f32) {
      convert<float>(in, walk_shape, walk_strides, out);
    } else {
      convert<double>(in, walk_shape, walk_strides, out);
    }
  }
  return py::array(std::move(pixels));
}

py::object pil_image(py::handle pixels) {
  return py::module_::import("PIL.Image").attr("fromarray")(pixels);
}

py::object tensor_to_url(py::handle fal_client, py::handle img_tensor, const std::string& tag) {
  check_image_batch(img_tensor, tag);
  py::array pixels = to_pixels(to_numpy(img_tensor[py::int_(0)]));
  TempFile png(".png");
  pil_image(pixels).attr("save")(png.path(), "compress_level"_a = 0);
  png.close();
  return fal_client.attr("upload_file")(png.path());
}

void add_tensor_to_url(NodeClass& cls, const std::string& tag, const char* doc) {
  cls.method(
      "_tensor_to_url",
      [tag](py::object, py::object fal_client, py::object img_tensor) {
        return tensor_to_url(fal_client, img_tensor, tag);
      },
      py::arg("fal_client"), py::arg("img_tensor"), py::doc(doc));
}

void add_resolve_image_slot(NodeClass& cls, const std::string& tag, const char* doc,
                            const char* name) {
  cls.method(
      name,
      [tag](py::object self, py::object fal_client, py::object url_input, py::object tensor_input,
            py::object label) -> py::object {
        if (truthy(url_input)) {
          print(tag + str(label) + ": using pre-uploaded URL");
          return url_input;
        }
        if (tensor_input.is_none()) return py::none();
        py::object url = self.attr("_tensor_to_url")(fal_client, tensor_input);
        print(tag + str(label) + ": uploaded via fal storage → " + str(url));
        return url;
      },
      py::arg("fal_client"), py::arg("url_input"), py::arg("tensor_input"), py::arg("label"),
      py::doc(doc));
}

}  // namespace vesk
