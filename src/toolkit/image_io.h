// IMAGE and MASK tensors to 8-bit pixels (any strides), the temporary PNG upload,
// the image-slot resolution of the hosted-inference nodes and the result image fetch.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "toolkit/node_class.h"

namespace vesk {
namespace py = pybind11;

// value.cpu().numpy() for a torch tensor (a strided view stays strided), np.asarray otherwise.
py::array to_numpy(py::handle tensor);

// Raises a clear TypeError or ValueError unless `images` is a non-empty
// batch × height × width × channels tensor.
void check_image_batch(py::handle images, const std::string& tag);

// values × 255.0, clipped to 0..255 and truncated to uint8, as the equivalent numpy
// expression gives for float32 (and float64) input; the result is C-contiguous with the
// same shape. The loop runs without the GIL.
py::array to_pixels(const py::array& values);

// PIL.Image.fromarray(pixels)
py::object pil_image(py::handle pixels);

// Uploads the first image of an IMAGE batch as an uncompressed temporary PNG and returns
// the client's URL; the temporary file is removed on every path.
py::object tensor_to_url(py::handle fal_client, py::handle img_tensor, const std::string& tag);

// The first image of an IMAGE batch as the bytes of an uncompressed PNG, staged through a
// temporary file that is removed on every path (the inline references of the Google nodes).
py::bytes tensor_png_bytes(py::handle img_tensor, const std::string& tag);

// Toolkit members: _tensor_to_url(self, fal_client, img_tensor) and
// <name>(self, fal_client, url_input, tensor_input, label). `doc` may be nullptr.
void add_tensor_to_url(NodeClass& cls, const std::string& tag, const char* doc);
void add_resolve_image_slot(NodeClass& cls, const std::string& tag, const char* doc,
                            const char* name = "_resolve_image_slot");

// A result picture decoded to RGB, its preview PNG in the host's temporary folder and its
// height × width × 3 float32 tensor (the 8-bit values / 255.0).
struct ResultImage {
  py::object picture;  // the Pillow image, mode "RGB"
  py::object tensor;   // torch.from_numpy of the float32 array, without a batch axis
  py::object filename;
  py::object subfolder;

  // {"filename": ..., "subfolder": ..., "type": "temp"}
  py::dict preview() const;
};

// Decodes `content` (the bytes of a PNG, JPEG or WebP picture) in memory with Pillow and
// converts it to "RGB"; writes the preview named by folder_paths.get_save_image_path for the
// prefix "vesk_" + five random letters in `temp_dir` at compress level 1; then the tensor.
// Errors of Pillow, the host and the file system pass unchanged.
ResultImage decode_result_image(py::handle content, py::handle folder_paths, py::handle temp_dir,
                                py::handle random_module);

// requests.get(url, timeout=timeout) with raise_for_status(), then decode_result_image of the
// response's content.
ResultImage fetch_result_image(py::handle requests, py::handle url, py::handle timeout,
                               py::handle folder_paths, py::handle temp_dir,
                               py::handle random_module);

}  // namespace vesk
