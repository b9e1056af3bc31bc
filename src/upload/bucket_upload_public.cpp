// VeskUploadGCSPublicNode: uploads the first image of a batch to the public bucket, makes the
// object publicly readable and outputs its public URL.
#include "toolkit/module_frame.h"
#include "upload/bucket_upload_node.h"

namespace {

const vesk::BucketNode kNode{"VeskUploadGCSPublicNode", "Vesk — Upload GCS Public ☁️",
                             "GCS_BUCKET_NAME_PUBLIC", true};

void body(pybind11::module_& m) { vesk::bucket_upload_body(m, kNode); }

}  // namespace

VESK_MODULE(bucket_upload_public, body)
