#include "toolkit/image_slots.h"

#include <memory>

#include "toolkit/arrays.h"
#include "toolkit/png_writer.h"
#include "toolkit/temp_files.h"

namespace vesk {

namespace {

// The first image of the batch written as an uncompressed PNG into a new temporary file,
// closed; the file goes when the returned object does.
std::unique_ptr<TempFile> stage_png(py::handle images, const std::string& tag) {
  check_image_batch(images, tag);
  FloatView picture = float_view(to_numpy(images[py::int_(0)], tag));
  // A shape PNG cannot hold fails before the temporary file.
  png_channels(std::vector<py::ssize_t>(picture.values.shape.begin(), picture.values.shape.end()),
               tag);
  auto png = std::make_unique<TempFile>(".png");
  save_float_png(py::str(png->path()), picture, 0, tag);
  png->close();
  return png;
}

}  // namespace

py::object tensor_to_url(py::handle fal_client, py::handle images, const std::string& tag) {
  std::unique_ptr<TempFile> png = stage_png(images, tag);
  // The file goes when `png` does: after the upload returned or raised.
  return fal_client.attr("upload_file")(png->path());
}

py::bytes tensor_png_bytes(py::handle images, const std::string& tag) {
  std::unique_ptr<TempFile> png = stage_png(images, tag);
  return py::module_::import("pathlib").attr("Path")(png->path()).attr("read_bytes")();
}

namespace detail {

void print_slot_line(const std::string& tag, const std::string& line, py::handle url,
                     const SlotLines& lines) {
  const std::string label = lines.as_text && lines.label ? text(lines.label) : std::string();
  static const std::string kUrl = "{url}";
  if (line.size() < kUrl.size() || line.compare(line.size() - kUrl.size(), kUrl.size(), kUrl)) {
    say(tag, label, line);
    return;
  }
  const std::string before = line.substr(0, line.size() - kUrl.size());
  if (lines.as_text) {
    say(tag, label, before, text(url));
  } else {
    say(tag, label, before, url);
  }
}

}  // namespace detail

py::list fill_numbered_slots(py::handle fal_client, std::initializer_list<NumberedSlot> slots,
                             const std::string& tag, const std::string& url_used,
                             const std::string& uploaded) {
  py::list urls;
  int number = 0;
  for (const NumberedSlot& slot : slots) {
    const std::string name = "Slot " + std::to_string(++number);
    py::object url =
        fill_image_slot(slot.url_input, slot.image, tag, {name + url_used, name + uploaded},
                        [&] { return tensor_to_url(fal_client, slot.image, tag); });
    if (!url.is_none()) urls.append(url);
  }
  return urls;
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
        const SlotLines lines{": using pre-uploaded URL", ": uploaded via fal storage → {url}",
                              true, label};
        return fill_image_slot(url_input, tensor_input, tag, lines, [&] {
          return self.attr("_tensor_to_url")(fal_client, tensor_input);
        });
      },
      py::arg("fal_client"), py::arg("url_input"), py::arg("tensor_input"), py::arg("label"),
      py::doc(doc));
}

}  // namespace vesk
