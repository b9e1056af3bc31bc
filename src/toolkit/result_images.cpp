#include "toolkit/result_images.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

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
  out.picture = py::module_::import("PIL.Image").attr("open")(stream);
  if (equals(out.picture.attr("mode"), "RGB")) {
    out.picture.attr("load")();
  } else {
    out.picture = out.picture.attr("convert")("RGB");
  }
  return out;
}

py::object ResultImage::width() const { return picture.attr("size")[py::int_(0)]; }

py::object ResultImage::height() const { return picture.attr("size")[py::int_(1)]; }

void ResultImage::release_picture() {
  picture = py::none();
  rgb_ = py::object();
}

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

// A new height × width × 3 float32 array for the tensor of `px`.
py::array_t<float> tensor_values(const Pixels& px) {
  return py::array_t<float>(
      {static_cast<py::ssize_t>(px.height), static_cast<py::ssize_t>(px.width), py::ssize_t(3)});
}

// The 8-bit values / 255.0 into `out`, the bits numpy's array.astype(np.float32) / 255.0 gives.
// Pure C++: call it without the GIL.
void fill_tensor(const Pixels& px, float* out, unsigned threads) {
  const std::size_t row = px.width * 3;
  parallel_for(px.height, chunk_rows(row), threads, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin * row; i < end * row; ++i) {
      out[i] = static_cast<float>(px.data[i]) / 255.0f;
    }
  });
}

// The preview's name for a picture of `w` × `h`: the random letters, then the host's path.
struct PreviewName {
  SaveImagePath where;
  py::str name;
  py::object path;
};

PreviewName preview_name(py::handle folder_paths, py::handle temp_dir, py::handle random_module,
                         py::handle w, py::handle h) {
  PreviewName out;
  py::str prefix("vesk_" + random_letters(random_module));
  out.where = save_image_path(folder_paths, prefix, temp_dir, w, h);
  out.name = concat(out.where.filename, "_", format(out.where.counter, "05"), "_.png");
  out.path =
      py::module_::import("os").attr("path").attr("join")(out.where.full_output_folder, out.name);
  return out;
}

}  // namespace

void ResultImage::write_preview(py::handle folder_paths, py::handle temp_dir,
                                py::handle random_module) {
  py::object w = width(), h = height();
  PreviewName named = preview_name(folder_paths, temp_dir, random_module, w, h);
  const Pixels px = rgb_pixels(rgb(), w.cast<std::size_t>(), h.cast<std::size_t>());
  // The tensor's values are filled while the preview is encoded, on half of the threads: the
  // encoder's deflate runs on one thread, and the cores it leaves would otherwise idle. With a
  // single thread, or without the memory for them now, make_tensor makes them (and raises
  // where it would have).
  const unsigned threads = worker_count();
  const unsigned fill_threads = threads / 2;
  py::object values;
  float* out = nullptr;
  if (fill_threads > 0) {
    try {
      py::array_t<float> made = tensor_values(px);
      out = made.mutable_data();
      values = std::move(made);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_MemoryError)) throw;
    }
  }
  if (!out) {
    save_png(named.path, px, 1, "");
  } else {
    bool filled = false;
    save_png(named.path, px, 1, "", threads - fill_threads, [&] {
      try {
        fill_tensor(px, out, fill_threads);
        filled = true;
      } catch (...) {
        // make_tensor fills them again, and raises what it meets there.
      }
    });
    if (filled) values_ = std::move(values);
  }
  filename = named.name;
  subfolder = named.where.subfolder;
}

py::object ResultImage::make_tensor() {
  py::object values = std::move(values_);
  if (!values) {
    Pixels px = rgb_pixels(rgb(), width().cast<std::size_t>(), height().cast<std::size_t>());
    py::array_t<float> made = tensor_values(px);
    float* out = made.mutable_data();
    {
      py::gil_scoped_release unlocked;
      fill_tensor(px, out, worker_count());
    }
    values = std::move(made);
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

namespace {

// One picture of decode_result_items, as a worker prepares it. The two failures are raised
// where the one-after-the-other order would meet them: a download or decode before the
// picture's preview is named, its bytes, its encoding or its tensor after.
struct Prepared {
  bool ready = false;
  bool skipped = false;  // the item holds no picture
  ResultImage image;
  py::object w, h;
  std::exception_ptr before_name, after_name;
  PngData preview;
  py::array_t<float> values;
  py::object rgb;  // the picture's bytes, while the worker encodes them
};

class SideBySide {
 public:
  SideBySide(const py::list& items,
             const std::function<std::optional<py::object>(py::handle)>& picture_of)
      : items_in_(items), picture_of_(picture_of), items_(items.size()) {
    const std::size_t count = items_.size();
    const unsigned cores = core_count();
    workers_ = static_cast<unsigned>(std::min<std::size_t>(cores, count));
    threads_per_picture_ = std::max(1u, worker_count() / std::max(1u, workers_));
    if (workers_ > 1) start();
  }

  ~SideBySide() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      cancelled_ = true;
    }
    changed_.notify_all();
    // The workers need the GIL to finish their picture.
    py::gil_scoped_release unlocked;
    for (std::thread& worker : pool_) worker.join();
  }

  SideBySide(const SideBySide&) = delete;
  SideBySide& operator=(const SideBySide&) = delete;

  // Waits for picture `index` (or prepares it here when no worker runs), with the GIL held
  // on return.
  Prepared& take(std::size_t index) {
    if (pool_.empty()) {
      prepare(index, /*holding_gil=*/true);
      return items_[index];
    }
    {
      py::gil_scoped_release unlocked;
      std::unique_lock<std::mutex> guard(lock_);
      changed_.wait(guard, [&] { return items_[index].ready; });
    }
    return items_[index];
  }

  // Picture `index` is done with: its memory goes, and a worker may take one more.
  void done(std::size_t index) {
    items_[index].preview = PngData();
    {
      std::lock_guard<std::mutex> guard(lock_);
      consumed_ = index + 1;
    }
    changed_.notify_all();
  }

 private:
  void start() {
    try {
      for (unsigned i = 0; i < workers_; ++i) pool_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer workers than asked (a thread that cannot start): those that run take every
      // picture; with none, the calling thread prepares each one itself.
    }
  }

  void work() {
    for (;;) {
      std::size_t index = 0;
      {
        std::unique_lock<std::mutex> guard(lock_);
        // No more pictures taken ahead than there are workers.
        changed_.wait(guard, [&] {
          return cancelled_ || next_ >= items_.size() || next_ < consumed_ + workers_;
        });
        if (cancelled_ || next_ >= items_.size()) return;
        index = next_++;
      }
      prepare(index, /*holding_gil=*/false);
      {
        std::lock_guard<std::mutex> guard(lock_);
        items_[index].ready = true;
      }
      changed_.notify_all();
    }
  }

  void prepare(std::size_t index, bool holding_gil) {
    Prepared& item = items_[index];
    Pixels px;
    float* out = nullptr;
    {
      std::unique_ptr<py::gil_scoped_acquire> gil;
      if (!holding_gil) gil = std::make_unique<py::gil_scoped_acquire>();
      try {
        std::optional<py::object> picture = picture_of_(items_in_[index]);
        if (!picture) {
          item.skipped = true;
          return;
        }
        item.image = ResultImage::decode(*picture);
        item.w = item.image.width();
        item.h = item.image.height();
      } catch (...) {
        item.before_name = std::current_exception();
        return;
      }
      try {
        item.rgb = item.image.rgb();
        px = rgb_pixels(item.rgb, item.w.cast<std::size_t>(), item.h.cast<std::size_t>());
        item.values = tensor_values(px);
        out = item.values.mutable_data();
      } catch (...) {
        item.after_name = std::current_exception();
        return;
      }
      // The decoded picture goes here, on the worker, rather than with the others at the end
      // of the run on the calling thread.
      item.image.release_picture();
    }
    {
      std::unique_ptr<py::gil_scoped_release> unlocked;
      if (holding_gil) unlocked = std::make_unique<py::gil_scoped_release>();
      try {
        // The tensor's values are filled while the preview is encoded (its deflate is serial),
        // on half of the picture's threads; with one, after it.
        const unsigned fill_threads = threads_per_picture_ / 2;
        if (fill_threads > 0) {
          Alongside tensor([&] { fill_tensor(px, out, fill_threads); });
          item.preview = encode_png(px, 1, threads_per_picture_ - fill_threads);
          tensor.finish();
        } else {
          item.preview = encode_png(px, 1, threads_per_picture_);
          fill_tensor(px, out, threads_per_picture_);
        }
      } catch (...) {
        item.after_name = std::current_exception();
      }
    }
    // And so do its bytes.
    std::unique_ptr<py::gil_scoped_acquire> gil;
    if (!holding_gil) gil = std::make_unique<py::gil_scoped_acquire>();
    item.rgb = py::object();
  }

  const py::list& items_in_;
  const std::function<std::optional<py::object>(py::handle)>& picture_of_;
  std::vector<Prepared> items_;
  unsigned workers_ = 1;
  unsigned threads_per_picture_ = 1;
  std::mutex lock_;
  std::condition_variable changed_;
  std::size_t next_ = 0;
  std::size_t consumed_ = 0;
  bool cancelled_ = false;
  std::vector<std::thread> pool_;
};

// A preview encoder's failure, raised as save_png raises it.
[[noreturn]] void rethrow_prepared(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const PngError& e) {
    throw py::value_error(std::string("cannot write PNG: ") + e.what());
  }
}

}  // namespace

std::vector<ResultImage> decode_result_items(
    py::handle items, const std::function<std::optional<py::object>(py::handle)>& picture_of,
    py::handle folder_paths, py::handle temp_dir, py::handle random_module) {
  // The items first, in order; an iteration that fails ends the list there, and its error is
  // raised once the items before it are done, as the one-by-one loop would.
  py::list listed;
  std::exception_ptr stop;
  try {
    for (py::handle item : items) listed.append(item);
  } catch (py::error_already_set&) {
    stop = std::current_exception();
  }
  std::vector<ResultImage> out;
  {
    SideBySide pictures(listed, picture_of);
    py::object from_numpy;
    for (std::size_t index = 0; index < listed.size(); ++index) {
      Prepared& item = pictures.take(index);
      if (item.before_name) rethrow_prepared(item.before_name);
      if (item.skipped) {
        pictures.done(index);
        continue;
      }
      PreviewName named = preview_name(folder_paths, temp_dir, random_module, item.w, item.h);
      if (item.after_name) rethrow_prepared(item.after_name);
      write_png_file(named.path, item.preview, "");
      ResultImage image = std::move(item.image);
      image.filename = named.name;
      image.subfolder = named.where.subfolder;
      if (!from_numpy) from_numpy = py::module_::import("torch").attr("from_numpy");
      image.tensor = from_numpy(item.values);
      item.values = py::array_t<float>();
      pictures.done(index);
      out.push_back(std::move(image));
    }
  }
  if (stop) std::rethrow_exception(stop);
  return out;
}

py::list fetch_result_images(FalJob& job, py::handle result) {
  py::object items = result.attr("get")("images", py::list());
  if (!truthy(items)) throw std::runtime_error(job.tag() + "No images returned by Fal.");
  py::object temp_dir = job.folder_paths.attr("get_temp_directory")();
  std::vector<ResultImage> images = decode_result_items(
      items,
      [&](py::handle item) -> std::optional<py::object> {
        py::object url = item.attr("get")("url");
        if (!truthy(url)) return std::nullopt;  // an item without a URL is skipped silently
        return job.fetch(url);
      },
      job.folder_paths, temp_dir, job.random);
  py::list tensors;
  for (const ResultImage& image : images) tensors.append(image.tensor);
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
