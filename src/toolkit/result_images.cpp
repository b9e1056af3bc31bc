#include "toolkit/result_images.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "toolkit/fal_job.h"
#include "toolkit/parallel.h"
#include "toolkit/png_writer.h"
#include "toolkit/py_ops.h"
#include "toolkit/py_text.h"
#include "toolkit/temp_files.h"

namespace vesk {

using namespace pybind11::literals;

SaveImagePath save_image_path(py::handle folder_paths, py::handle prefix, py::handle folder,
                              py::handle width, py::handle height) {
  py::tuple where(folder_paths.attr("get_save_image_path")(prefix, folder, width, height));
  if (where.size() != 5) {
    throw py::value_error("get_save_image_path returned " + std::to_string(where.size()) +
                          " values, expected 5");
  }
  return SaveImagePath{where[0], where[1], where[2], where[3]};
}

ResultImage ResultImage::decode(py::handle content) {
  py::object stream = py::module_::import("io").attr("BytesIO")(content);
  ResultImage out;
  out.picture = py::module_::import("PIL.Image").attr("open")(stream).attr("convert")("RGB");
  return out;
}

py::object ResultImage::width() const { return picture.attr("size")[py::int_(0)]; }

py::object ResultImage::height() const { return picture.attr("size")[py::int_(1)]; }

py::bytes ResultImage::rgb() {
  if (!rgb_) {
    py::object bytes = picture.attr("tobytes")();
    if (!PyBytes_Check(bytes.ptr())) throw py::type_error("Image.tobytes() did not give bytes");
    rgb_ = bytes;
  }
  return py::reinterpret_borrow<py::bytes>(rgb_);
}

namespace {

// The RGB bytes of a picture as the writer's Pixels, checked against its size.
Pixels rgb_pixels(const py::bytes& rgb, std::size_t width, std::size_t height) {
  char* data = nullptr;
  py::ssize_t length = 0;
  if (PyBytes_AsStringAndSize(rgb.ptr(), &data, &length) != 0) throw py::error_already_set();
  if (static_cast<std::size_t>(length) != width * height * 3) {
    throw py::value_error("the decoded picture holds " + std::to_string(length) +
                          " bytes, expected " + std::to_string(width * height * 3));
  }
  return Pixels{reinterpret_cast<const std::uint8_t*>(data), height, width, 3, width * 3};
}

// Rows per parallel chunk: about 256 K values.
std::size_t chunk_rows(std::size_t inner) {
  return inner == 0 ? 1 : std::max<std::size_t>(1, (1u << 18) / inner);
}

}  // namespace

void ResultImage::write_preview(py::handle folder_paths, py::handle temp_dir,
                                py::handle random_module) {
  py::object w = width(), h = height();
  py::str prefix("vesk_" + random_letters(random_module));
  SaveImagePath where = save_image_path(folder_paths, prefix, temp_dir, w, h);
  py::str name = concat(where.filename, "_", format(where.counter, "05"), "_.png");
  py::object path =
      py::module_::import("os").attr("path").attr("join")(where.full_output_folder, name);
  save_png(path, rgb_pixels(rgb(), w.cast<std::size_t>(), h.cast<std::size_t>()), 1, "");
  filename = name;
  subfolder = where.subfolder;
}

py::object ResultImage::make_tensor() {
  const auto w = width().cast<std::size_t>(), h = height().cast<std::size_t>();
  Pixels px = rgb_pixels(rgb(), w, h);
  py::array_t<float> values(
      {static_cast<py::ssize_t>(h), static_cast<py::ssize_t>(w), py::ssize_t(3)});
  float* out = values.mutable_data();
  {
    // The same bits as numpy's array.astype(np.float32) / 255.0.
    py::gil_scoped_release unlocked;
    const std::size_t row = w * 3;
    parallel_for(h, chunk_rows(row), worker_count(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin * row; i < end * row; ++i) {
        out[i] = static_cast<float>(px.data[i]) / 255.0f;
      }
    });
  }
  tensor = py::module_::import("torch").attr("from_numpy")(values);
  return tensor;
}

py::dict ResultImage::preview() const {
  return py::dict("filename"_a = filename, "subfolder"_a = subfolder, "type"_a = "temp");
}

ResultImage decode_result_image(py::handle content, py::handle folder_paths, py::handle temp_dir,
                                py::handle random_module) {
  ResultImage out = ResultImage::decode(content);
  out.write_preview(folder_paths, temp_dir, random_module);
  out.make_tensor();
  return out;
}

py::list fetch_result_images(FalJob& job, py::handle result) {
  py::object items = result.attr("get")("images", py::list());
  if (!truthy(items)) throw std::runtime_error(job.tag() + "No images returned by Fal.");
  py::object temp_dir = job.folder_paths.attr("get_temp_directory")();
  py::list tensors;
  for (py::handle item : items) {
    py::object url = item.attr("get")("url");
    if (!truthy(url)) continue;  // an item without a URL is skipped silently
    ResultImage image = decode_result_image(job.fetch(url), job.folder_paths, temp_dir, job.random);
    tensors.append(image.tensor);
  }
  return tensors;
}

void PreviewBatch::add(const ResultImage& image) {
  previews.append(image.preview());
  tensors.append(image.tensor);
}

py::dict PreviewBatch::node_result() const {
  py::dict ui("images"_a = previews);
  py::object batch = py::module_::import("torch").attr("stack")(tensors);
  return py::dict("ui"_a = ui, "result"_a = py::make_tuple(batch));
}

py::object stack_result_images(const py::list& tensors, const std::string& tag) {
  if (py::len(tensors) == 0) {
    throw std::runtime_error(tag + "No image URL among the images returned by Fal.");
  }
  auto size_of = [](py::handle tensor) {
    py::tuple shape(tensor.attr("shape"));
    return str(shape[py::int_(1)]) + "×" + str(shape[py::int_(0)]);
  };
  const std::string first = size_of(tensors[0]);
  for (py::handle tensor : tensors) {
    const std::string size = size_of(tensor);
    if (size != first) {
      throw std::runtime_error(tag + "The images returned by Fal differ in size (" + first +
                               " and " + size + ") and cannot form one IMAGE batch.");
    }
  }
  return py::module_::import("torch").attr("stack")(tensors);
}

}  // namespace vesk
