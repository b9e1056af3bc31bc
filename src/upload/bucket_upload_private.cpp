// VeskUploadGCSPrivateNode: uploads the first image of a batch to the private bucket and
// outputs a V4 signed URL, valid for an hour, of the object that stays private.
#include "toolkit/module_frame.h"
#include "upload/bucket_upload_node.h"

namespace {

const vesk::BucketNode kNode{"VeskUploadGCSPrivateNode", "Vesk — Upload GCS Private 🔒",
                             "GCS_BUCKET_NAME_PRIVATE", false};

void body(pybind11::module_& m) { vesk::bucket_upload_body(m, kNode); }

}  // namespace

VESK_MODULE(bucket_upload_private, body)
