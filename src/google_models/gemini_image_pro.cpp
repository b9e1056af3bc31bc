// VeskNanaBananaPro: Gemini 3 Pro image generation in Vertex AI mode, one streamed request
// per wanted image, with up to four references given by URL or as IMAGE tensors.
#include <pybind11/pybind11.h>

#include <string>

#include "toolkit/cost_pair.h"
#include "toolkit/fal_job.h"
#include "toolkit/google_client.h"
#include "toolkit/image_slots.h"
#include "toolkit/module_frame.h"
#include "toolkit/node_class.h"
#include "toolkit/py_ops.h"
#include "toolkit/py_text.h"
#include "toolkit/result_images.h"
#include "toolkit/run_context.h"

namespace {

namespace py = pybind11;
using namespace pybind11::literals;
using vesk::str;
using vesk::truthy;

const std::string kTag = "[Vesk Nano Banana Pro] ";

const char* const kMissingKey =
    "[Vesk Nano Banana] No Google API key found.\nConfigure Google API key in Vesk's Config tab.";

constexpr const char* kTooltipResolution =
    "Nano Banana Pro (gemini-3-pro-image) — $120/1M output tokens\n"
    "  1K  (1024×1024)  →  $0.134 / image\n"
    "  2K  (2048×2048)  →  $0.134 / image  (same token count)\n"
    "  4K  (4096×4096)  →  $0.240 / image";

// Used for a resolution missing from the rate table; it equals the 1K and 2K rates.
const double kDefaultRate = 0.134;

const vesk::RunSpec kRun{
    .tag = kTag,
    .imports = {vesk::Lazy::kProgressBar, vesk::Lazy::kFolderPaths, vesk::Lazy::kRequests,
                vesk::Lazy::kRandom, vesk::Lazy::kTorch},
    .ledger_model = "Nano Banana Pro - Google",
    .ledger_media = "Image",
    .provider = "Google"};

// The price table, like MODEL_ID and the start-up functions, is read through the module's
// globals at each call, so that a rebinding is seen (the compatibility rule).
py::tuple estimate_cost(const py::dict& g, py::object resolution, py::object num_images) {
  py::object rate = vesk::rate_in(g, "_COST_PER_IMAGE", resolution, kDefaultRate);
  py::object cost = vesk::cost_of(rate, num_images);
  std::string label = "~$" + vesk::fixed(cost, 3) + " USD  (NBPro · " + str(resolution) + " · " +
                      str(num_images) + " img × $" + vesk::fixed(rate, 3) + ")";
  return py::make_tuple(cost, label);
}

constexpr auto kInputs = vesk::inputs(
    vesk::required("prompt", "STRING", {{"multiline", true}, {"default", ""}}),
    vesk::required("aspect_ratio",
                   vesk::choice({"1:1", "16:9", "9:16", "4:3", "3:4", "3:2", "2:3", "21:9"})),
    vesk::required("resolution", vesk::choice({"1K", "2K", "4K"}),
                   {{"tooltip", kTooltipResolution}}),
    vesk::required("num_images", "INT", {{"default", 1}, {"min", 1}, {"max", 4}}),
    vesk::required("format", vesk::choice({"png", "jpg"})), vesk::url_slot("url_1"),
    vesk::url_slot("url_2"), vesk::url_slot("url_3"), vesk::url_slot("url_4"),
    vesk::optional("image_1", "IMAGE"), vesk::optional("image_2", "IMAGE"),
    vesk::optional("image_3", "IMAGE"), vesk::optional("image_4", "IMAGE"));

using Inputs = vesk::Inputs<kInputs>;

// The reference of one slot, appended to `parts`. Unlike fill_image_slot, which hands on a URL,
// the reference goes into the request itself: a gs:// object as a URI the service reads, any
// other URL as its downloaded body, else the slot's tensor as inline PNG bytes. An empty slot
// adds nothing.
void add_inline_reference(vesk::RunContext& job, py::handle types, py::list& parts, int slot,
                          py::handle url, py::handle image) {
  py::object Part = types.attr("Part");
  const std::string where = "Slot " + std::to_string(slot) + ": ";
  if (truthy(url)) {
    if (truthy(url.attr("startswith")("gs://"))) {
      const bool png = truthy(url.attr("lower")().attr("endswith")(".png"));
      parts.append(Part.attr("from_uri")("file_uri"_a = url,
                                         "mime_type"_a = png ? "image/png" : "image/jpeg"));
      job.log(where, "gs:// URI (private, NDA-safe)");
    } else {
      // An error page or a body cut short is no picture: fetch() raises before it goes out.
      py::object body = vesk::fetch(job.requests, url, 30);
      parts.append(Part.attr("from_bytes")("data"_a = body, "mime_type"_a = "image/png"));
      job.log(where, "downloaded from URL");
    }
  } else if (!image.is_none()) {
    py::bytes png = vesk::tensor_png_bytes(image, kTag);
    parts.append(Part.attr("from_bytes")("data"_a = png, "mime_type"_a = "image/png"));
    job.log(where, "inline bytes from tensor");
  }
}

// Streams one request and collects the inline-data bytes of each chunk's first candidate.
// Every Exception on the way, the safety block included, becomes the node's generation error.
py::list stream_image(const py::dict& g, py::handle client, const py::list& parts,
                      py::handle config) {
  // Lives outside the wrapped block, which fills it by reference. It stays empty when the model
  // sends no image, and run() tests for that.
  py::list chunks;
  vesk::wrap_exceptions(kTag + "Generation error: ", [&] {
    py::object stream = client.attr("models").attr("generate_content_stream")(
        "model"_a = g["MODEL_ID"], "contents"_a = parts, "config"_a = config);
    // The loop belongs inside the wrapper because a streamed response is fetched while it is
    // iterated, so errors can arise at a later chunk as well as at the call.
    for (py::handle chunk : stream) {
      py::object candidates = chunk.attr("candidates");
      // A chunk may carry no candidates, and indexing an empty list would raise.
      if (!truthy(candidates)) continue;
      py::object first = candidates[py::int_(0)];
      // Tested before the content is read, because a blocked candidate may come without any
      // content.
      if (vesk::equals(first.attr("finish_reason"), "SAFETY")) {
        PyErr_SetString(PyExc_RuntimeError, (kTag + "Blocked by safety filters.").c_str());
        throw py::error_already_set();
      }
      for (py::handle part : first.attr("content").attr("parts")) {
        py::object inline_data = part.attr("inline_data");
        // Parts without inline data, such as text, are passed over. The others are kept in arrival
        // order, which the later join relies on.
        if (truthy(inline_data)) chunks.append(inline_data.attr("data"));
      }
    }
  });
  return chunks;
}

// The inline-data pieces joined in order into one byte string. A piece that is not
// bytes-like (a blob without data) fails with the node's tag rather than join's bare text.
py::object join_image_data(const py::list& chunks) {
  // All pieces are checked before any are joined. A piece of None, for example, is reported as
  // type NoneType.
  for (py::handle piece : chunks) {
    if (!PyObject_CheckBuffer(piece.ptr())) {
      throw py::type_error(kTag + "Model returned inline image data of type " +
                           str(py::type::handle_of(piece).attr("__name__")) + ", not bytes.");
    }
  }
  // The bytes join accepts any object with a buffer, which is exactly what the check above lets
  // through.
  return py::bytes("").attr("join")(chunks);
}

// The run once the library is in place: client, references, one request per image, previews,
// batch and ledger entry.
py::dict run(const py::dict& g, py::object self, const Inputs& in, vesk::RunContext& job,
             py::handle genai, py::handle types) {
  py::object client = g["_build_client"](genai);
  job.start_progress();

  py::list parts;
  parts.append(types.attr("Part").attr("from_text")("text"_a = in["prompt"]));
  const py::object slots[4][2] = {{in["url_1"], in["image_1"]},
                                  {in["url_2"], in["image_2"]},
                                  {in["url_3"], in["image_3"]},
                                  {in["url_4"], in["image_4"]}};
  for (int i = 0; i < 4; ++i)
    add_inline_reference(job, types, parts, i + 1, slots[i][0], slots[i][1]);
  job.step(1);

  py::object image_config = types.attr("ImageConfig")(
      "aspect_ratio"_a = in["aspect_ratio"],
      "output_mime_type"_a = py::str("image/") + in["format"], "image_size"_a = in["resolution"]);
  py::list modalities;
  modalities.append("IMAGE");
  py::object config = types.attr("GenerateContentConfig")("response_modalities"_a = modalities,
                                                          "image_config"_a = image_config);
  job.log(g["MODEL_ID"], " | ", in["resolution"], " | ", in["aspect_ratio"],
          " | refs: ", std::to_string(py::len(parts) - 1));

  py::object temp_dir = job.folder_paths.attr("get_temp_directory")();
  vesk::PreviewBatch results;
  py::object passes = py::module_::import("builtins").attr("range")(in["num_images"]);
  for (py::handle pass : passes) {
    (void)pass;
    py::list chunks = stream_image(g, client, parts, config);
    if (py::len(chunks) == 0) throw std::runtime_error(kTag + "Model returned no image data.");
    job.step(2);
    py::object data = join_image_data(chunks);
    vesk::ResultImage image =
        vesk::decode_result_image(data, job.folder_paths, temp_dir, job.random);
    results.add(image);
  }
  job.step(4);

  py::object rate = vesk::rate_in(g, "_COST_PER_IMAGE", in["resolution"], kDefaultRate);
  py::object cost = vesk::cost_of(rate, py::int_(py::len(results.tensors)));
  job.ledger(self, cost);
  return results.node_result();
}

py::dict generate(const py::dict& g, py::object self, const Inputs& in) {
  vesk::RunContext job(kRun);
  py::object genai = g["_ensure_google_genai"]();
  py::object types = vesk::genai_types();
  // _build_client reads the key itself: it is read again only when an error is cleaned. The
  // library check, the install and the types import run before any key is read.
  vesk::add_google_key_source(g, job.secrets());
  return job.redacted([&] { return run(g, self, in, job, genai, types); });
}

void body(py::module_& m) {
  vesk::load_prelude(m, {{"tempfile", "tempfile"}, {"np", "numpy"}, {"Image", "PIL", "Image"}});
  // tempfile, numpy, Pillow and the last two _core names are never used by the C++ code: they
  // are kept because the module's imports and globals are part of what the host and other
  // packs see (the compatibility rule).
  vesk::import_core(
      m, {"_VeskBase", "_get_vesk_key", "_get_vesk_gcp_credentials", "_resolve_gcs_url"});
  vesk::ModuleGlobals g(m);

  m.attr("VESK_URL") = "VESK_URL";
  m.attr("MODEL_ID") = "gemini-3-pro-image-preview";
  py::dict rates;
  rates["1K"] = 0.134;
  rates["2K"] = 0.134;
  rates["4K"] = 0.24;
  m.attr("_COST_PER_IMAGE") = rates;
  vesk::def(
      m, "_estimate_cost",
      [g](py::object resolution, py::object num_images) {
        return estimate_cost(g, resolution, num_images);
      },
      py::arg("resolution"), py::arg("num_images"));
  vesk::def_ensure_google_genai(m);
  vesk::def_build_client(m, kMissingKey);

  vesk::NodeClass node(m, "VeskNanaBananaPro", m.attr("_VeskBase"));
  node.base_init()
      .input_table<kInputs>(g)
      .host_attrs({"IMAGE"}, {"images"}, "generate", "Vesk Bridge 🚀/Google/Image")
      .entry<kInputs>("generate",
                      [g](py::object self, const Inputs& in) { return generate(g, self, in); });
  m.attr("VeskNanaBananaPro") = node.cls();
  vesk::publish_nodes(m, {{"VeskGoogleNanaBananaPro", node.cls(), "Vesk — Nano Banana Pro 🍌"}});
}

}  // namespace

VESK_MODULE(gemini_image_pro, body)
