#include "toolkit/image_io.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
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
  // numpy.asarray raises its own error where array::ensure would hand back a null handle.
  return py::array(py::module_::import("numpy").attr("asarray")(value));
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
    source = py::array(source.attr("astype")(py::module_::import("numpy").attr("float64")));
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

namespace {

// The first image of the batch written as an uncompressed PNG into a new temporary file,
// closed; the file goes when the returned object does.
std::unique_ptr<TempFile> stage_png(py::handle img_tensor, const std::string& tag) {
  check_image_batch(img_tensor, tag);
  py::array pixels = to_pixels(to_numpy(img_tensor[py::int_(0)]));
  auto png = std::make_unique<TempFile>(".png");
  pil_image(pixels).attr("save")(png->path(), "compress_level"_a = 0);
  png->close();
  return png;
}

}  // namespace

py::object tensor_to_url(py::handle fal_client, py::handle img_tensor, const std::string& tag) {
  std::unique_ptr<TempFile> png = stage_png(img_tensor, tag);
  return fal_client.attr("upload_file")(png->path());
}

py::bytes tensor_png_bytes(py::handle img_tensor, const std::string& tag) {
  std::unique_ptr<TempFile> png = stage_png(img_tensor, tag);
  return py::module_::import("pathlib").attr("Path")(png->path()).attr("read_bytes")();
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

py::dict ResultImage::preview() const {
  return py::dict("filename"_a = filename, "subfolder"_a = subfolder, "type"_a = "temp");
}

namespace {

// The 8-bit RGB bytes as float32 values / 255.0, the same bits as numpy's
// array.astype(np.float32) / 255.0.
py::array rgb_to_float(const py::bytes& rgb, py::ssize_t height, py::ssize_t width) {
  char* data = nullptr;
  py::ssize_t length = 0;
  if (PyBytes_AsStringAndSize(rgb.ptr(), &data, &length) != 0) throw py::error_already_set();
  const py::ssize_t count = height * width * 3;
  if (length != count) {
    throw py::value_error("decoded picture holds " + std::to_string(length) + " bytes, expected " +
                          std::to_string(count));
  }
  py::array_t<float> values({height, width, py::ssize_t(3)});
  float* out = values.mutable_data();
  const auto* in = reinterpret_cast<const std::uint8_t*>(data);
  {
    py::gil_scoped_release unlocked;
    for (py::ssize_t i = 0; i < count; ++i) out[i] = static_cast<float>(in[i]) / 255.0f;
  }
  return py::array(std::move(values));
}

}  // namespace

ResultImage decode_result_image(py::handle content, py::handle folder_paths, py::handle temp_dir,
                                py::handle random_module) {
  py::object stream = py::module_::import("io").attr("BytesIO")(content);
  ResultImage out;
  out.picture = py::module_::import("PIL.Image").attr("open")(stream).attr("convert")("RGB");
  py::tuple size(out.picture.attr("size"));
  py::object width = size[0], height = size[1];

  std::string prefix = "vesk_" + random_letters(random_module);
  py::tuple where(folder_paths.attr("get_save_image_path")(prefix, temp_dir, width, height));
  if (where.size() < 4) {
    throw py::value_error("get_save_image_path returned " + std::to_string(where.size()) +
                          " values, expected 5");
  }
  py::object full_output_folder = where[0], stem = where[1], counter = where[2];
  out.subfolder = where[3];
  out.filename = py::str(str(stem) + "_" + str(format(counter, "05")) + "_.png");
  py::object path =
      py::module_::import("os").attr("path").attr("join")(full_output_folder, out.filename);
  out.picture.attr("save")(path, "compress_level"_a = 1);

  py::bytes rgb(out.picture.attr("tobytes")());
  py::array values = rgb_to_float(rgb, height.cast<py::ssize_t>(), width.cast<py::ssize_t>());
  out.tensor = py::module_::import("torch").attr("from_numpy")(values);
  return out;
}

ResultImage fetch_result_image(py::handle requests, py::handle url, py::handle timeout,
                               py::handle folder_paths, py::handle temp_dir,
                               py::handle random_module) {
  py::object response = requests.attr("get")(url, "timeout"_a = timeout);
  response.attr("raise_for_status")();
  return decode_result_image(response.attr("content"), folder_paths, temp_dir, random_module);
}

}  // namespace vesk
