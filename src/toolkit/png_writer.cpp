/*
 * Connects Python objects to the PNG encoder: it checks shapes and resolves paths while holding
 * the GIL, then encodes and writes without it. The saving functions first build an FsPath, then
 * pass their work as a lambda to unlocked_write, which turns encoder failures and errno values
 * into Python exceptions once the GIL is held again. Byte pictures are encoded whole before their
 * file is written, while float pictures are converted in bands as the encoder asks for rows.
 * ImageBatchPngs does the latter for a batch, with a PngBatch encoding ahead of the writes.
 */
#include "toolkit/png_writer.h"

#include <errno.h>

#include <new>

#include "toolkit/parallel.h"
#include "toolkit/pixel_rule.h"
#include "toolkit/py_text.h"

namespace vesk {

// Two axes mean one grey channel. A third axis of size 1 is refused, so a height × width × 1
// picture has to drop that axis first.
std::size_t png_channels(const std::vector<py::ssize_t>& shape, const std::string& tag) {
  if (shape.size() == 2) return 1;
  if (shape.size() == 3 && shape[2] >= 2 && shape[2] <= 4) {
    return static_cast<std::size_t>(shape[2]);
  }
  std::string text = "(";
  for (std::size_t d = 0; d < shape.size(); ++d) {
    text += (d ? ", " : "") + std::to_string(shape[d]);
  }
  // Follows Python's way of printing tuples: a single axis gives "(5,)", three give "(4, 4, 5)".
  text += shape.size() == 1 ? ",)" : ")";
  throw py::type_error(tag + "cannot write an image of shape " + text +
                       " as PNG: it needs height × width, or height × width × 2, 3 or 4 "
                       "channels");
}

std::size_t png_channels(const py::array& pixels, const std::string& tag) {
  return png_channels(std::vector<py::ssize_t>(pixels.shape(), pixels.shape() + pixels.ndim()),
                      tag);
}

// The result borrows the array's memory, so the array must outlive it. png_channels runs first and
// guarantees the two axes read below; C-contiguity is what makes width × channels the row stride.
Pixels pixels_of(const py::array& pixels, const std::string& tag) {
  Pixels px;
  px.channels = png_channels(pixels, tag);
  if (pixels.dtype().kind() != 'u' || pixels.itemsize() != 1 ||
      !(pixels.flags() & py::array::c_style)) {
    throw py::type_error(tag + "PNG pixels must be a C-contiguous uint8 array");
  }
  px.data = static_cast<const std::uint8_t*>(pixels.data());
  px.height = static_cast<std::size_t>(pixels.shape(0));
  px.width = static_cast<std::size_t>(pixels.shape(1));
  px.row_stride = px.width * px.channels;
  return px;
}

// Calls into Python, so it needs the GIL. `name` keeps the path object for error messages, while
// `bytes` holds the encoded name for the file calls made without the GIL.
FsPath::FsPath(py::handle path) {
  py::module_ os = py::module_::import("os");
  name = os.attr("fspath")(path);
  bytes = py::bytes(os.attr("fsencode")(name)).cast<std::string>();
  // The C library would cut the name at a NUL; the interpreter's open() refuses it.
  if (bytes.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
}

// Python reads the code from errno and picks the matching OSError subclass, such as
// FileNotFoundError for ENOENT. Needs the GIL and does not return.
void raise_os_error(int error_number, const FsPath& path) {
  errno = error_number;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.name.ptr());
  throw py::error_already_set();
}

namespace {

// Runs `encode_and_write` without the GIL, then turns its failure into the Python error.
template <typename F>
void unlocked_write(const FsPath& target, const std::string& tag, F&& encode_and_write) {
  // Failures are only recorded inside the block, because Python exceptions may not be raised
  // without the GIL. The closing brace takes it back, also when some other exception passes
  // through.
  std::string failure;
  bool out_of_memory = false;
  int error = 0;
  {
    py::gil_scoped_release unlocked;
    try {
      error = encode_and_write();
    } catch (const PngError& e) {
      failure = e.what();
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
  }
  if (out_of_memory) throw std::bad_alloc();
  if (!failure.empty()) throw py::value_error(tag + "cannot write PNG: " + failure);
  if (error != 0) raise_os_error(error, target);
}

}  // namespace

void save_png(py::handle path, const Pixels& pixels, int compress_level, const std::string& tag) {
  // Resolved before the GIL is released, since it runs Python code.
  FsPath target(path);
  const unsigned threads = worker_count();
  unlocked_write(target, tag, [&] {
    // The file is not touched until the whole picture is encoded, so an encoder failure leaves an
    // existing file as it was.
    PngData png = encode_png(pixels, compress_level, threads);
    return write_file(target.bytes, png.bytes.get(), png.size);
  });
}

void save_png(py::handle path, const py::array& pixels, int compress_level,
              const std::string& tag) {
  save_png(path, pixels_of(pixels, tag), compress_level, tag);
}

void save_png(py::handle path, const Pixels& pixels, int compress_level, const std::string& tag,
              unsigned threads, const std::function<void()>& alongside) {
  FsPath target(path);
  unlocked_write(target, tag, [&] {
    // Built before the encoding and finished after the write, all without the GIL on this thread.
    // finish() is reached even when write_file reports an error, whose code is kept until then; if
    // encode_png throws, finish() is skipped and the task is just destroyed.
    Alongside task(alongside);
    PngData png = encode_png(pixels, compress_level, threads);
    const int error = write_file(target.bytes, png.bytes.get(), png.size);
    task.finish();
    return error;
  });
}

void save_float_png(py::handle path, const FloatView& picture, int compress_level,
                    const std::string& tag) {
  const FloatArray& values = picture.values;
  const std::vector<py::ssize_t> shape(values.shape.begin(), values.shape.end());
  // Throws unless there are two or three axes, so shape[0] and shape[1] exist below.
  const std::size_t channels = png_channels(shape, tag);
  FsPath target(path);
  const auto height = static_cast<std::size_t>(shape[0]);
  const auto width = static_cast<std::size_t>(shape[1]);
  const unsigned threads = worker_count();
  FloatArray rows = values;
  // A 480 × 640 picture becomes 480 × 640 × 1. The stride of the new axis can be 0, as its only
  // index is 0.
  if (shape.size() == 2) {  // height × width: one channel, a unit axis of its own
    rows.shape.push_back(1);
    rows.strides.push_back(0);
  }
  unlocked_write(target, tag, [&] {
    return write_png_rows(
        target.bytes, height, width, channels, compress_level,
        [&](std::size_t first, std::size_t end, std::uint8_t* out, std::size_t stride) {
          to_pixel_rows(rows, first, end, out, stride);
        },
        threads);
  });
}

void write_png_file(py::handle path, const PngData& png, const std::string& tag) {
  FsPath target(path);
  unlocked_write(target, tag, [&] { return write_file(target.bytes, png.bytes.get(), png.size); });
}

void write_batch_png(PngBatch& batch, std::size_t index, std::size_t slot, py::handle path,
                     const std::string& tag) {
  // Checked while the GIL is held. The write itself may wait for a worker to finish the picture,
  // so it runs without the GIL and other Python threads can go on.
  if (index >= batch.size()) throw py::index_error(tag + "no such picture in the PNG batch");
  FsPath target(path);
  unlocked_write(target, tag, [&] { return batch.write(index, slot, target.bytes); });
}

ImageBatchPngs::ImageBatchPngs(py::handle images, std::vector<int> levels, const std::string& tag)
    : tag_(tag) {
  check_image_batch(images, tag);
  view_ = float_view(to_numpy(images, tag));
  const FloatArray& values = view_.values;
  // The reads of shape[1] to shape[3] below rely on there being four axes.
  if (values.shape.size() != 4) {
    throw py::value_error(tag + "expected an IMAGE tensor (batch × height × width × channels), " +
                          "got shape " + shape_text(view_.array));
  }
  // Fails as Pillow's fromarray of the first image would.
  png_channels({values.shape[1], values.shape[2], values.shape[3]}, tag);
  const auto height = static_cast<std::size_t>(values.shape[1]);
  const auto width = static_cast<std::size_t>(values.shape[2]);
  const auto channels = static_cast<std::size_t>(values.shape[3]);
  // One picture of the batch: its three axes, from its first value.
  FloatArray picture = values;
  // Dropping the batch axis leaves height × width × channels. The distance between pictures is
  // therefore taken from `values`, which still has that axis.
  picture.shape.erase(picture.shape.begin());
  picture.strides.erase(picture.strides.begin());
  const std::ptrdiff_t picture_stride = values.strides[0];
  // Each picture is converted band by band as each level's encoder takes its rows: a worker
  // holds no whole 8-bit copy of it.
  batch_ = std::make_unique<PngBatch>(
      static_cast<std::size_t>(values.shape[0]), height, width, channels, std::move(levels),
      PngBatch::RowFill([picture, picture_stride](std::size_t index, std::size_t first,
                                                  std::size_t end, std::uint8_t* out,
                                                  std::size_t stride) {
        // Each call moves a copy of its own, because workers convert different pictures at the
        // same time. Picture 2 starts 2 × picture_stride past the first value. The lambda captures
        // by value since it runs after the constructor has returned.
        FloatArray one = picture;
        one.data += static_cast<std::ptrdiff_t>(index) * picture_stride;
        to_pixel_rows(one, first, end, out, stride);
      }),
      core_count());
}

void ImageBatchPngs::write(std::size_t index, std::size_t slot, py::handle path) {
  write_batch_png(*batch_, index, slot, path, tag_);
}

}  // namespace vesk
