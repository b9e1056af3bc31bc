// Result pictures of the image nodes: fetched, decoded to RGB by Pillow, previewed in the host's
// temporary folder and turned into float32 tensors, and stacked into one IMAGE batch.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesk {
namespace py = pybind11;

class FalJob;

// folder_paths.get_save_image_path(prefix, folder, width, height), unpacked as
// full_output_folder, filename, counter, subfolder and an ignored fifth value.
struct SaveImagePath {
  py::object full_output_folder, filename, counter, subfolder;
};
SaveImagePath save_image_path(py::handle folder_paths, py::handle prefix, py::handle folder,
                              py::handle width, py::handle height);

// A result picture decoded to RGB, its preview PNG in the host's temporary folder and its
// height × width × 3 float32 tensor (the 8-bit values / 255.0). A node runs the steps in its
// own order: decode, then write_preview and make_tensor.
struct ResultImage {
  py::object picture;  // the Pillow image, mode "RGB"
  py::object tensor;   // torch.from_numpy of the float32 array, without a batch axis
  py::object filename;
  py::object subfolder;

  // Image.open(io.BytesIO(content)), loaded, converted to "RGB" unless it is already (convert
  // would only copy it); Pillow's errors pass unchanged.
  static ResultImage decode(py::handle content);
  py::object width() const;   // picture.size[0]
  py::object height() const;  // picture.size[1]

  // The preview named by get_save_image_path for the prefix "vesk_" + five random letters in
  // `temp_dir`, written at compress level 1; sets filename and subfolder. The tensor's values
  // are filled on other threads while the preview is encoded, for make_tensor.
  void write_preview(py::handle folder_paths, py::handle temp_dir, py::handle random_module);

  // torch.from_numpy(np.array(picture).astype(np.float32) / 255.0), converted natively (or
  // taken from write_preview).
  py::object make_tensor();

  // {"filename": ..., "subfolder": ..., "type": "temp"}
  py::dict preview() const;

  py::bytes rgb();  // picture.tobytes(), read once

  // Lets the picture and its bytes go (picture becomes None) once the preview and the tensor
  // no longer need them; width(), height() and rgb() are not called afterwards.
  void release_picture();

 private:
  py::object rgb_;
  py::object values_;  // the float32 values write_preview filled, until make_tensor
};

// decode, write_preview, then make_tensor: the steps of a node that previews every result.
// Errors of Pillow, the host and the file system pass unchanged.
ResultImage decode_result_image(py::handle content, py::handle folder_paths, py::handle temp_dir,
                                py::handle random_module);

// The same for the items of `items` side by side: picture_of(item) gives an item's picture (a
// download, or bytes an answer holds), or nothing (std::nullopt) for an item without one, which
// is skipped. It is
// called, with the decode, the preview's encoding and the tensor's values, on worker threads, a
// picture each. The preview names (the random letters and get_save_image_path), the file writes
// and torch run on the calling thread in the items' order, as decode_result_image one item after
// the other would run them: a failure at item k raises once the items before it are previewed,
// and leaves nothing of the later ones. The images come back with their pictures released
// (release_picture): a worker lets each go once its preview and tensor are made.
std::vector<ResultImage> decode_result_items(
    py::handle items, const std::function<std::optional<py::object>(py::handle)>& picture_of,
    py::handle folder_paths, py::handle temp_dir, py::handle random_module);

// The images of a fal image node's result: its "images" list (RuntimeError "No images returned
// by Fal." when it is missing or empty), each item with a truthy "url" fetched with the job's
// time-out, decoded and previewed in the host's temporary folder (read once). Gives the tensors,
// without a batch axis, in the list's order.
py::list fetch_result_images(FalJob& job, py::handle result);

// The result images of a node that shows every preview and outputs them as one batch.
struct PreviewBatch {
  py::list previews, tensors;

  void add(const ResultImage& image);  // its preview entry and its tensor
  // {"ui": {"images": previews}, "result": (torch.stack(tensors),)}
  py::dict node_result() const;
};

// torch.stack of the result tensors of a fal image node; RuntimeError after `tag` when there is
// no tensor or their sizes differ, since an IMAGE batch holds pictures of one size.
py::object stack_result_images(const py::list& tensors, const std::string& tag);

}  // namespace vesk
