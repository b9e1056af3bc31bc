#include "toolkit/image_io.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "toolkit/parallel.h"
#include "toolkit/py_text.h"
#include "toolkit/temp_files.h"

namespace vesk {

using namespace pybind11::literals;

namespace {

// float32 and float64 arrays as they are (in the machine's byte order, which the loops read);
// other dtypes as value.astype(numpy.float64).
std::string shape_text(py::handle value) { return str(py::tuple(value.attr("shape"))); }

// Rows per parallel chunk: about 256 K values.
std::size_t chunk_rows(std::size_t inner) {
  // 1 << 18 is 262144 values, so rows of 1536 values go in chunks of 170. Longer rows than that
  // still give 1, and an empty row avoids the division by zero.
  return inner == 0 ? 1 : std::max<std::size_t>(1, (1u << 18) / inner);
}

}  // namespace

FloatView float_view(const py::array& values) {
  FloatView view;
  py::dtype dtype = values.dtype();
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
    throw py::error_already_set();
  }
  if (!py::isinstance<py::array>(array)) {
    throw py::type_error(tag + "cannot read the value as an array");
  }
  return py::reinterpret_steal<py::array>(array.release());
}

void check_image_batch(py::handle images, const std::string& tag) {
  // Each test relies on the one before it: the axes are counted once the attributes exist, and
  // shape[0] is read as the batch size once there are four axes. Channel counts are left to
  // png_channels.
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
  if (compare(py::int_(images.attr("shape")[py::int_(0)]), Py_LT, py::int_(1))) {
    throw py::value_error(tag + "the IMAGE batch is empty");
  }
}

py::array to_pixels(const py::array& values) {
  FloatView view = float_view(values);
  py::array_t<std::uint8_t> pixels(view.values.shape);
  std::uint8_t* out = pixels.mutable_data();
  {
    py::gil_scoped_release unlocked;
    vesk::to_pixels(view.values, out, worker_count());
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
  py::array pixels = to_pixels(to_numpy(img_tensor[py::int_(0)], tag));
  png_channels(pixels, tag);  // a shape PNG cannot hold fails before the temporary file
  auto png = std::make_unique<TempFile>(".png");
  save_png(py::str(png->path()), pixels, 0, tag);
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
  // The bytes are read whole into memory before `png` goes out of scope and takes the file with
  // it.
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
        // The lines are joined as texts: a label or URL that is not one fails as the
        // concatenation would (TypeError), rather than printing a URL that is not there.
        if (truthy(url_input)) {
          print(tag + text(label) + ": using pre-uploaded URL");
          return url_input;
        }
        if (tensor_input.is_none()) return py::none();
        // Goes through `self`, so a node class with its own `_tensor_to_url` has it used here.
        py::object url = self.attr("_tensor_to_url")(fal_client, tensor_input);
        print(tag + text(label) + ": uploaded via fal storage → " + text(url));
        return url;
      },
      py::arg("fal_client"), py::arg("url_input"), py::arg("tensor_input"), py::arg("label"),
      py::doc(doc));
}

py::object stage_reference(py::handle fal_client, py::handle url_input, py::handle image,
                           const std::string& tag, const SlotLines& lines) {
  // A given URL wins over the image, which is then not even checked.
  if (truthy(url_input)) {
    print(tag + lines.pre_uploaded + (lines.pre_uploaded_shows_url ? str(url_input) : ""));
    return py::reinterpret_borrow<py::object>(url_input);
  }
  if (image.is_none()) return py::none();
  std::unique_ptr<TempFile> png = stage_png(image, tag);
  // The file goes when `png` does: after the upload returned or raised.
  py::object url = fal_client.attr("upload_file")(png->path());
  print(tag + lines.uploaded + (lines.uploaded_shows_url ? str(url) : ""));
  return url;
}

ImageBatchPngs::ImageBatchPngs(py::handle images, std::vector<int> levels, const std::string& tag)
    : tag_(tag) {
  check_image_batch(images, tag);
  view_ = float_view(to_numpy(images, tag));
  const FloatArray& values = view_.values;
  if (values.shape.size() != 4) {
    throw py::value_error(tag + "expected an IMAGE tensor (batch × height × width × channels), " +
                          "got shape " + shape_text(view_.array));
  }
  // Fails as Pillow's fromarray of the first image would.
  png_channels({values.shape[1], values.shape[2], values.shape[3]}, tag);
  const auto height = static_cast<std::size_t>(values.shape[1]);
  const auto width = static_cast<std::size_t>(values.shape[2]);
  const auto channels = static_cast<std::size_t>(values.shape[3]);
  const std::ptrdiff_t picture_stride = values.strides[0];
  const PixelRows rows(values, 1);
  batch_ = std::make_unique<PngBatch>(
      static_cast<std::size_t>(values.shape[0]), height, width, channels, std::move(levels),
      [=](std::size_t index, std::uint8_t* out) {
        rows.convert(0, rows.rows(), out, static_cast<std::ptrdiff_t>(index) * picture_stride);
      },
      core_count());
}

void ImageBatchPngs::write(std::size_t index, std::size_t slot, py::handle path) {
  write_batch_png(*batch_, index, slot, path, tag_);
}

SaveImagePath save_image_path(py::handle folder_paths, py::handle prefix, py::handle folder,
                              py::handle width, py::handle height) {
  py::tuple where(folder_paths.attr("get_save_image_path")(prefix, folder, width, height));
  // Counted before indexing, so that a host function of another form gives a clear message. The
  // first four values are kept in order and the fifth is dropped.
  if (where.size() != 5) {
    throw py::value_error("get_save_image_path returned " + std::to_string(where.size()) +
                          " values, expected 5");
  }
  return SaveImagePath{where[0], where[1], where[2], where[3]};
}

void PreviewBatch::add(const ResultImage& image) {
  previews.append(image.preview());
  tensors.append(image.tensor);
}

py::dict PreviewBatch::node_result() const {
  py::dict ui("images"_a = previews);
  // stack adds the batch axis. It needs at least one tensor and equal shapes, so an empty batch or
  // mixed sizes raise here.
  py::object batch = py::module_::import("torch").attr("stack")(tensors);
  return py::dict("ui"_a = ui, "result"_a = py::make_tuple(batch));
}

py::dict ResultImage::preview() const {
  return py::dict("filename"_a = filename, "subfolder"_a = subfolder, "type"_a = "temp");
}

ResultImage ResultImage::decode(py::handle content) {
  py::object stream = py::module_::import("io").attr("BytesIO")(content);
  ResultImage out;
  // Pillow opens files lazily; convert forces the decoding, so a broken body fails here. It also
  // brings palette, grey and alpha pictures to the three channels that rgb_pixels counts on.
  out.picture = py::module_::import("PIL.Image").attr("open")(stream).attr("convert")("RGB");
  return out;
}

py::object ResultImage::width() const { return picture.attr("size")[py::int_(0)]; }

py::object ResultImage::height() const { return picture.attr("size")[py::int_(1)]; }

py::bytes ResultImage::rgb() {
  // Filled on first use and then shared by the preview and the tensor. A picture replaced after
  // that would not be noticed.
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
  // A 640 × 480 picture must hold 921600 bytes; a shorter buffer would be read past its end.
  if (static_cast<std::size_t>(length) != width * height * 3) {
    throw py::value_error("the decoded picture holds " + std::to_string(length) +
                          " bytes, expected " + std::to_string(width * height * 3));
  }
  // The result points into the bytes object without owning it, so that object has to outlive it;
  // for a ResultImage the cached `rgb_` sees to that.
  return Pixels{reinterpret_cast<const std::uint8_t*>(data), height, width, 3, width * 3};
}

}  // namespace

void ResultImage::write_preview(py::handle folder_paths, py::handle temp_dir,
                                py::handle random_module) {
  py::object w = width(), h = height();
  py::str prefix("vesk_" + random_letters(random_module));
  SaveImagePath where = save_image_path(folder_paths, prefix, temp_dir, w, h);
  // The counter is padded to five digits: 7 after "vesk_abcde" gives "vesk_abcde_00007_.png".
  py::str name(str(where.filename) + "_" + str(format(where.counter, "05")) + "_.png");
  py::object path =
      py::module_::import("os").attr("path").attr("join")(where.full_output_folder, name);
  save_png(path, rgb_pixels(rgb(), w.cast<std::size_t>(), h.cast<std::size_t>()), 1, "");
  // Set after the save has succeeded, so a failed write does not leave preview() naming this file.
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
        // Dividing matters for the exact bits: 1/255 has no exact float form, so multiplying by it
        // could round differently.
        out[i] = static_cast<float>(px.data[i]) / 255.0f;
      }
    });
  }
  // from_numpy shares the array's memory instead of copying it, and the tensor keeps the array
  // alive after `values` is gone.
  tensor = py::module_::import("torch").attr("from_numpy")(values);
  return tensor;
}

py::object stack_result_images(const py::list& tensors, const std::string& tag) {
  if (py::len(tensors) == 0) {
    throw std::runtime_error(tag + "No image URL among the images returned by Fal.");
  }
  auto size_of = [](py::handle tensor) {
    py::tuple shape(tensor.attr("shape"));
    // The tensors are height × width × channels, so the axes are swapped to show width first.
    return str(shape[py::int_(1)]) + "×" + str(shape[py::int_(0)]);
  };
  const std::string first = size_of(tensors[0]);
  // torch.stack would refuse mixed sizes as well; comparing first lets the message name both, such
  // as 512×512 and 1024×768.
  for (py::handle tensor : tensors) {
    const std::string size = size_of(tensor);
    if (size != first) {
      throw std::runtime_error(tag + "The images returned by Fal differ in size (" + first +
                               " and " + size + ") and cannot form one IMAGE batch.");
    }
  }
  return py::module_::import("torch").attr("stack")(tensors);
}

ResultImage decode_result_image(py::handle content, py::handle folder_paths, py::handle temp_dir,
                                py::handle random_module) {
  ResultImage out = ResultImage::decode(content);
  // The preview comes before the tensor, so when it cannot be written the error leaves before any
  // float data is made.
  out.write_preview(folder_paths, temp_dir, random_module);
  out.make_tensor();
  return out;
}

}  // namespace vesk
