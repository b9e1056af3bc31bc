/*
 * Fills a module with one upload node whose class name, bucket key and public flag come from a
 * BucketNode. The body binds the shared upload functions first, then builds the class whose entry
 * turns the image into a picture and the picture into a URL.
 */
#include "upload/bucket_upload_node.h"

#include "toolkit/module_frame.h"
#include "toolkit/node_class.h"

namespace vesk {

namespace {

using namespace pybind11::literals;

constexpr auto kInputs = inputs(required("image", "IMAGE"));

}  // namespace

void bucket_upload_body(py::module_& m, const BucketNode& node) {
  load_path_prelude(m);
  for (const char* name : {"VESK_URL", "_tensor_to_pil", "_upload_to_gcs"}) {
    m.attr(name) = from_import("upload.cloud_upload_common", name);
  }
  ModuleGlobals g(m);

  const char* bucket_key = node.bucket_key;
  const bool make_public = node.make_public;
  NodeClass cls(m, node.class_name, py::module_::import("builtins").attr("object"));
  // VESK_URL must already be bound by the loop above, since RETURN_TYPES reads it here.
  cls.input_table<kInputs>(g)
      .attr("RETURN_TYPES", py::make_tuple(m.attr("VESK_URL")))
      .attr("RETURN_NAMES", py::make_tuple("url"))
      .attr("FUNCTION", py::str("upload"))
      .attr("CATEGORY", py::str("Vesk Bridge 🚀/Upload"))
      .attr("OUTPUT_NODE", py::bool_(false))
      .entry<kInputs>("upload", [g, bucket_key, make_public](py::object,
                                                             const Inputs<kInputs>& in) {
        // Looked up at each run, so a rebound helper takes effect.
        py::object picture = g["_tensor_to_pil"](in["image"]);
        py::object url = g["_upload_to_gcs"](picture, bucket_key, "make_public"_a = make_public);
        return py::make_tuple(url);
      });
  bind_and_publish(m, cls.cls(), node.display_name);
}

}  // namespace vesk
