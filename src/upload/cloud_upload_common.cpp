// The cloud upload functions: the first image of an IMAGE batch as a Pillow picture, and a
// Pillow picture uploaded as a PNG to a Google Cloud Storage bucket or to Cloudinary. The
// client libraries are imported at the first upload and installed when they are missing.
#include <pybind11/pybind11.h>

#include <string>

#include "toolkit/arrays.h"
#include "toolkit/installer.h"
#include "toolkit/module_frame.h"
#include "toolkit/png_writer.h"
#include "toolkit/py_ops.h"
#include "toolkit/py_text.h"
#include "toolkit/redact.h"
#include "toolkit/temp_files.h"

namespace {

namespace py = pybind11;
using namespace pybind11::literals;
using vesk::str;
using vesk::truthy;

const std::string kTag = "[Vesk Bridge] ";

// The channels of a picture that the toolkit's writer gives as Pillow would: an 8-bit mode it
// holds and no extra data (an ICC profile, a transparency) that Pillow would write with it.
// 0 for any other picture.
std::size_t plain_channels(const py::dict& g, py::handle pil_image) {
  if (!py::isinstance(pil_image, g["Image"].attr("Image"))) return 0;
  if (vesk::truthy(pil_image.attr("info"))) return 0;
  const std::string mode = str(pil_image.attr("mode"));
  if (mode == "L") return 1;
  if (mode == "LA") return 2;
  if (mode == "RGB") return 3;
  if (mode == "RGBA") return 4;
  return 0;
}

// Saves the picture into a new temporary ".png" file, uncompressed, and closes it: through the
// toolkit's writer, or Pillow's own for the modes and extra data that writer does not hold.
void write_png(const py::dict& g, vesk::TempFile& png, py::handle pil_image) {
  const std::size_t channels = plain_channels(g, pil_image);
  if (channels == 0) {
    pil_image.attr("save")(png.path(), "compress_level"_a = 0);
  } else {
    py::tuple size(pil_image.attr("size"));
    const auto width = size[0].cast<std::size_t>(), height = size[1].cast<std::size_t>();
    py::object bytes = pil_image.attr("tobytes")();
    char* data = nullptr;
    py::ssize_t length = 0;
    if (!PyBytes_Check(bytes.ptr()) || PyBytes_AsStringAndSize(bytes.ptr(), &data, &length) != 0 ||
        static_cast<std::size_t>(length) != width * height * channels) {
      PyErr_Clear();
      throw py::value_error(kTag + "the picture's bytes do not match its size and mode");
    }
    const vesk::Pixels pixels{reinterpret_cast<const std::uint8_t*>(data), height, width, channels,
                              width * channels};
    vesk::save_png(py::str(png.path()), pixels, 0, kTag);
  }
  png.close();
}

// The first item of the batch under the pixel rule, handed to Pillow without a mode: Pillow
// picks the mode from the item's shape (height × width is "L", height × width × 3 "RGB") and
// refuses, with its own error, the shapes it has no mode for.
py::object tensor_to_pil(const py::dict& g, py::object tensor) {
  py::array pixels = vesk::to_pixels(vesk::to_numpy(tensor[py::int_(0)], kTag));
  return g["Image"].attr("fromarray")(pixels);
}

// "comfyui_refs/ref_" + int(time.time() * 1000) + ".png"
std::string object_name(const py::dict& g) {
  py::object seconds = g["time"].attr("time")();
  return "comfyui_refs/ref_" + str(vesk::to_int(seconds * py::int_(1000))) + ".png";
}

// The URL as printed: url.split("?")[0], so a signed URL's query never shows. A URL that is
// not a text fails here as that str method would (AttributeError, or TypeError for bytes).
py::object without_query(py::handle url) { return url.attr("split")("?")[py::int_(0)]; }

// The private key of the service-account info and its id, read only when an error has to be
// searched for them.
vesk::Secrets service_account_secrets(const py::object& creds_dict) {
  vesk::Secrets secrets;
  for (const char* field : {"private_key", "private_key_id"}) {
    secrets.add_source([creds_dict, field] { return creds_dict.attr("get")(field); });
  }
  return secrets;
}

py::object upload_to_gcs(const py::dict& g, py::object pil_image, py::object bucket_key,
                         py::object make_public) {
  struct Google {
    py::object storage, service_account;
  };
  Google google = vesk::import_or_install(
      kTag + "Installing google-cloud-storage...", "google-cloud-storage",
      vesk::InstallWhen::kImportError, [] {
        return Google{vesk::from_import("google.cloud", "storage"),
                      vesk::from_import("google.oauth2", "service_account")};
      });

  py::object bucket_name = g["_get_vesk_key"](bucket_key);
  if (!truthy(bucket_name)) {
    throw py::value_error(kTag + "GCS bucket '" + str(bucket_key) + "' not configured in Vesk.");
  }
  py::object creds_dict = g["_get_vesk_gcp_credentials"]();
  if (!truthy(creds_dict)) throw py::value_error(kTag + "GCP credentials not configured in Vesk.");

  bool is_public = false;
  py::object url = vesk::redacting(service_account_secrets(creds_dict), [&] {
    py::object credentials =
        google.service_account.attr("Credentials").attr("from_service_account_info")(creds_dict);
    py::object client = google.storage.attr("Client")(
        "credentials"_a = credentials, "project"_a = creds_dict.attr("get")("project_id"));
    py::object bucket = client.attr("bucket")(bucket_name);
    py::object blob = bucket.attr("blob")(object_name(g));

    vesk::TempFile png(".png");
    write_png(g, png, pil_image);
    // Two uploads within one millisecond form the same name: the precondition makes the
    // second one fail instead of replacing the first object.
    blob.attr("upload_from_filename")(png.path(), "content_type"_a = "image/png",
                                      "if_generation_match"_a = 0);
    is_public = truthy(make_public);
    if (!is_public) {
      return blob.attr("generate_signed_url")("expiration"_a = 3600, "version"_a = "v4");
    }
    blob.attr("make_public")();
    return py::object(blob.attr("public_url"));
  });

  vesk::say(kTag, "Uploaded to GCS (", is_public ? "public" : "private", "): ", without_query(url));
  return url;
}

py::object upload_to_cloudinary(const py::dict& g, py::object pil_image) {
  py::object cloudinary = vesk::import_or_install(
      kTag + "Installing cloudinary...", "cloudinary", vesk::InstallWhen::kImportError, [] {
        py::object package = py::module_::import("cloudinary");
        py::module_::import("cloudinary.uploader");
        return package;
      });

  py::object get_key = g["_get_vesk_key"];
  py::object cloud_name = get_key("CLOUDINARY_CLOUD_NAME");
  py::object api_key = get_key("CLOUDINARY_API_KEY");
  py::object api_secret = get_key("CLOUDINARY_API_SECRET");
  if (!truthy(cloud_name) || !truthy(api_key) || !truthy(api_secret)) {
    throw py::value_error(kTag + "Cloudinary credentials not configured in Vesk.");
  }

  vesk::Secrets secrets;
  for (py::handle value : {api_key, api_secret}) secrets.add(value);
  py::object result = vesk::redacting(secrets, [&] {
    cloudinary.attr("config")("cloud_name"_a = cloud_name, "api_key"_a = api_key,
                              "api_secret"_a = api_secret);
    vesk::TempFile png(".png");
    write_png(g, png, pil_image);
    return cloudinary.attr("uploader")
        .attr("upload")(png.path(), "folder"_a = "comfyui_refs", "use_filename"_a = false);
  });
  py::object url = result.attr("get")("secure_url");

  vesk::say(kTag, "Uploaded to Cloudinary: ", url);
  return url;
}

void body(py::module_& m) {
  // tempfile and numpy are bound though no C++ code reads them: the module's globals are part of
  // what the host and other packs see (the compatibility rule).
  vesk::load_prelude(
      m, {{"tempfile", "tempfile"}, {"time", "time"}, {"np", "numpy"}, {"Image", "PIL", "Image"}});
  vesk::import_core(m, {"_get_vesk_key", "_get_vesk_gcp_credentials"});
  vesk::ModuleGlobals g(m);

  m.attr("VESK_URL") = "VESK_URL";
  vesk::def(
      m, "_tensor_to_pil", [g](py::object tensor) { return tensor_to_pil(g, tensor); },
      py::arg("tensor"));
  vesk::def(
      m, "_upload_to_gcs",
      [g](py::object pil_image, py::object bucket_key, py::object make_public) {
        return upload_to_gcs(g, pil_image, bucket_key, make_public);
      },
      py::arg("pil_image"), py::arg("bucket_key"), py::arg("make_public"));
  vesk::def(
      m, "_upload_to_cloudinary",
      [g](py::object pil_image) { return upload_to_cloudinary(g, pil_image); },
      py::arg("pil_image"));
}

}  // namespace

VESK_MODULE(cloud_upload_common, body)
