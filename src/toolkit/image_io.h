// IMAGE and MASK tensors to 8-bit pixels (any strides), the temporary PNG upload and the
// reference staging of the hosted-inference nodes, PNG files of whole IMAGE batches, and the
// decoding of result pictures with their previews.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "toolkit/node_class.h"
#include "toolkit/pixel_rule.h"
#include "toolkit/png_writer.h"

namespace vesk {
namespace py = pybind11;

// value.cpu().numpy() for a torch tensor (a strided view stays strided), np.asarray otherwise.
// Errors of cpu() and numpy() pass unchanged; a value that numpy.asarray cannot turn into an
// array raises TypeError after `tag`, with numpy's error as its cause.
py::array to_numpy(py::handle tensor, const std::string& tag);

// Raises a clear TypeError or ValueError unless `images` is a non-empty
// batch × height × width × channels tensor.
void check_image_batch(py::handle images, const std::string& tag);

// The values of an array as the native loops read them: float32 and float64 arrays as they
// are, in either byte order and with their strides; other dtypes as values.astype(float64)
// (numpy's rule for integer input). `array` keeps the values alive.
struct FloatView {
  py::array array;
  FloatArray values;
};
FloatView float_view(const py::array& values);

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

// The two log lines of a reference slot, each printed after the node's tag: `pre_uploaded`
// for a URL input, `uploaded` once the staged picture is uploaded; the flags add the URL.
struct SlotLines {
  std::string pre_uploaded;
  bool pre_uploaded_shows_url = false;
  std::string uploaded;
  bool uploaded_shows_url = false;
};

// Reference staging of one slot: a truthy URL input is the reference, as it is; else the first
// image of the IMAGE input goes to fal storage as an uncompressed temporary PNG (removed again
// whether the upload returned or raised) and the client's URL is the reference; else the slot
// is empty and None comes back, with nothing printed.
py::object stage_reference(py::handle fal_client, py::handle url_input, py::handle image,
                           const std::string& tag, const SlotLines& lines);

// PNG files of every image of an IMAGE batch, encoded ahead on a pool of as many threads as the
// machine has cores, no more than the batch holds (PngBatch): picture i is images[i] under the
// pixel rule, and each is encoded at every level of `levels`.
class ImageBatchPngs {
 public:
  ImageBatchPngs(py::handle images, std::vector<int> levels, const std::string& tag);
  std::size_t size() const { return batch_->size(); }
  // Writes the PNG of picture `index` at levels[slot] to `path` (see PngBatch::write).
  void write(std::size_t index, std::size_t slot, py::handle path);

 private:
  std::string tag_;
  FloatView view_;  // the batch's values, kept alive for the workers
  std::unique_ptr<PngBatch> batch_;
};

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

  // Image.open(io.BytesIO(content)).convert("RGB"); Pillow's errors pass unchanged.
  static ResultImage decode(py::handle content);
  py::object width() const;   // picture.size[0]
  py::object height() const;  // picture.size[1]

  // The preview named by get_save_image_path for the prefix "vesk_" + five random letters in
  // `temp_dir`, written at compress level 1; sets filename and subfolder.
  void write_preview(py::handle folder_paths, py::handle temp_dir, py::handle random_module);

  // torch.from_numpy(np.array(picture).astype(np.float32) / 255.0), converted natively.
  py::object make_tensor();

  // {"filename": ..., "subfolder": ..., "type": "temp"}
  py::dict preview() const;

 private:
  py::bytes rgb();  // picture.tobytes(), read once
  py::object rgb_;
};

// The result images of a node that shows every preview and outputs them as one batch.
struct PreviewBatch {
  py::list previews, tensors;

  void add(const ResultImage& image);  // its preview entry and its tensor
  // {"ui": {"images": previews}, "result": (torch.stack(tensors),)}
  py::dict node_result() const;
};

// torch.stack of the result tensors of an image node; RuntimeError after `tag` when there is
// no tensor or their sizes differ, since an IMAGE batch holds pictures of one size.
py::object stack_result_images(const py::list& tensors, const std::string& tag);

// Decodes `content` (the bytes of a PNG, JPEG or WebP picture) in memory with Pillow and
// converts it to "RGB"; writes the preview named by folder_paths.get_save_image_path for the
// prefix "vesk_" + five random letters in `temp_dir` at compress level 1; then the tensor.
// Errors of Pillow, the host and the file system pass unchanged.
ResultImage decode_result_image(py::handle content, py::handle folder_paths, py::handle temp_dir,
                                py::handle random_module);

}  // namespace vesk
