// Image slots of the generation nodes: "the URL, else upload the tensor". A slot is one image
// input given two ways, a URL input and an IMAGE input; its first image goes up as a temporary
// uncompressed PNG. Each node gives its own log wording as data.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "toolkit/node_class.h"
#include "toolkit/py_ops.h"
#include "toolkit/py_text.h"

namespace vesk {
namespace py = pybind11;

// Uploads the first image of an IMAGE batch as an uncompressed temporary PNG through the fal
// client's upload_file and returns the client's URL; the temporary file is removed whether the
// upload returned or raised.
py::object tensor_to_url(py::handle fal_client, py::handle images, const std::string& tag);

// The first image of an IMAGE batch as the bytes of an uncompressed PNG, staged through a
// temporary file that is removed on every path (the inline references of the Google nodes).
py::bytes tensor_png_bytes(py::handle images, const std::string& tag);

// What a slot prints, after the node's tag: `url_used` when its URL input is the reference,
// `uploaded` once its tensor went up. "{url}" at the end of a line stands for the URL, shown
// as str() gives it. With `as_text`, the slot's `label` (a Python value) comes first and the
// URL is joined as "..." + url joins it: a label or URL that is not a text raises TypeError
// when its line is printed, instead of printing.
struct SlotLines {
  std::string url_used;
  std::string uploaded;
  bool as_text = false;
  py::handle label{};
};

namespace detail {
void print_slot_line(const std::string& tag, const std::string& line, py::handle url,
                     const SlotLines& lines);
}

// One slot: a truthy URL input is the reference, unchanged (the tensor is not looked at); else
// a given IMAGE input goes up through `upload()` (tensor_to_url, or the node's own
// _tensor_to_url method) and its URL is the reference; else the slot is empty: None, nothing
// printed.
template <typename Upload>
py::object fill_image_slot(py::handle url_input, py::handle image, const std::string& tag,
                           const SlotLines& lines, Upload&& upload) {
  if (truthy(url_input)) {
    detail::print_slot_line(tag, lines.url_used, url_input, lines);
    return py::reinterpret_borrow<py::object>(url_input);
  }
  if (image.is_none()) return py::none();
  py::object url = std::forward<Upload>(upload)();
  detail::print_slot_line(tag, lines.uploaded, url, lines);
  return url;
}

// One numbered reference slot: its URL input and its IMAGE input.
struct NumberedSlot {
  py::handle url_input;
  py::handle image;
};

// The reference URLs of slots numbered 1, 2, ... in this order, each filled by fill_image_slot
// with tensor_to_url and the lines "Slot <n>" + url_used and "Slot <n>" + uploaded. An empty slot
// adds nothing, so the list keeps slot order without gaps.
py::list fill_numbered_slots(py::handle fal_client, std::initializer_list<NumberedSlot> slots,
                             const std::string& tag, const std::string& url_used,
                             const std::string& uploaded);

// Toolkit members of a node class: _tensor_to_url(self, fal_client, img_tensor) and
// <name>(self, fal_client, url_input, tensor_input, label), the slot with the label's lines
// (it uploads through self._tensor_to_url). `doc` may be nullptr.
void add_tensor_to_url(NodeClass& cls, const std::string& tag, const char* doc);
void add_resolve_image_slot(NodeClass& cls, const std::string& tag, const char* doc,
                            const char* name = "_resolve_image_slot");

}  // namespace vesk
