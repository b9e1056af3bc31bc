// The bucket upload node, the same code in both bucket upload modules: each module gives it
// its class name, display name, bucket key name and public flag.
#pragma once

#include <pybind11/pybind11.h>

namespace vesk {
namespace py = pybind11;

struct BucketNode {
  const char* class_name;    // also the registration key
  const char* display_name;  // "Vesk — Upload GCS Public ☁️"
  const char* bucket_key;    // the configuration name that holds the bucket name
  bool make_public;          // public URL, or a signed URL of a private object
};

// The module body: Path and sys, the pack folder first on sys.path, the upload functions of
// upload.cloud_upload_common, the node class and the two mappings.
void bucket_upload_body(py::module_& m, const BucketNode& node);

}  // namespace vesk
