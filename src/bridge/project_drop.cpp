// VeskSendToVeskNode ("Send to Vesk 🚀"): files a workflow's results (images, frame
// sequences encoded to lossless MP4, audio, masks, meshes and existing files) into the
// active Vesk project's media folders or below an override folder. The module also
// serves the project tree on GET /vesk/tree (vesk_tree.cpp).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "bridge/vesk_tree.h"
#include "toolkit/arrays.h"
#include "toolkit/audio_io.h"
#include "toolkit/module_frame.h"
#include "toolkit/node_class.h"
#include "toolkit/png_writer.h"
#include "toolkit/py_ops.h"
#include "toolkit/py_text.h"
#include "toolkit/result_images.h"
#include "toolkit/temp_files.h"

namespace {

namespace py = pybind11;
using namespace pybind11::literals;
using vesk::concat;
using vesk::format;
using vesk::say;
using vesk::strip;
using vesk::truthy;

// A std::string, not a char pointer, so that `kTag + "..."` builds a message directly; the
// trailing space separates the tag from the text.
const std::string kTag = "[Send to Vesk] ";

// Mixes C++ and Python values in one list, each converted by append. For the ffmpeg command this
// makes every value exactly one argument, so spaces in a path need no quoting.
template <typename... Items>
py::list list_of(const Items&... items) {
  py::list list;
  (list.append(items), ...);
  return list;
}

// Every input is optional, so save() has to test each one before using it. The names here are also
// the keys save() reads through `in[...]`; a rename must be made in both places.
constexpr auto kInputs = vesk::inputs(
    vesk::optional("images", "IMAGE",
                   {{"tooltip", "Image tensors → saved as PNG. Preview shown in canvas."}}),
    vesk::optional("images_as_video", "IMAGE",
                   {{"tooltip", "Frame sequence → encoded to lossless MP4 via ffmpeg."}}),
    vesk::optional("fps", "INT", {{"default", 24}, {"min", 1}, {"max", 120}}),
    vesk::optional("video_path", "STRING",
                   {{"forceInput", true},
                    {"tooltip",
                     "Path to an existing video file (e.g. from Seedance, Kling…). Copied "
                     "directly, no re-encoding."}}),
    vesk::optional("audio", "AUDIO",
                   {{"tooltip", "ComfyUI AUDIO dict {waveform, sample_rate} → saved as WAV."}}),
    vesk::optional(
        "audio_path", "STRING",
        {{"forceInput", true}, {"tooltip", "Path to an existing audio file → copied directly."}}),
    vesk::optional("mask", "MASK", {{"tooltip", "Mask tensor → saved as greyscale PNG."}}),
    vesk::optional(
        "model_3d", "MESH",
        {{"tooltip", "3D mesh object from ComfyUI 3D nodes (ComfyUI-3D-Pack, TripoSG…)."}}),
    vesk::optional("mesh", "MESH",
                   {{"tooltip", "Alias for model_3d — accepts MESH from any ComfyUI 3D node."}}),
    vesk::optional("model_3d_path", "STRING",
                   {{"forceInput", true},
                    {"tooltip",
                     "Path to a 3D file (.glb, .obj, .fbx…) → copied directly. Use with Meshy, "
                     "Hunyuan3D…"}}),
    vesk::optional("override_path", "STRING",
                   {{"default", ""},
                    {"tooltip",
                     "Leave empty to use the active Vesk project. Set via the Explore button on "
                     "the node."}}));

using Inputs = vesk::Inputs<kInputs>;

// _get_target_dir(base_dir, media_type): a media subfolder of the override folder, made on
// first use, or the base class's folder.
py::object get_target_dir(const py::object& base, py::object self, py::object base_dir,
                          py::object media_type) {
  // Set by save() at the start of a run; the constructor sets it to None so that the attribute
  // exists before the first run.
  py::object forced = self.attr("_force_target");
  if (!forced.is_none()) {
    py::object folder = vesk::path_join(forced, media_type);
    folder.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    return folder;
  }
  // Looked up on the base class with self passed by hand; going through self would find this
  // override again and recurse without end.
  return base.attr("_get_target_dir")(self, base_dir, media_type);
}

// Writes each image twice, as the project PNG and as a preview in the host's temp folder, and
// returns the preview entries that save() hands to the canvas.
py::list save_images(const py::dict& g, py::object self, py::object images, py::object base_dir) {
  py::object target = self.attr("_get_target_dir")(base_dir, "images");
  py::object stem = self.attr("_build_stem")();
  py::object folder_paths = g["folder_paths"];
  py::object temp_dir = folder_paths.attr("get_temp_directory")();
  py::str prefix("vesk_" + vesk::random_letters(g["random"]));
  vesk::check_image_batch(images, kTag);
  py::object first_shape = images[py::int_(0)].attr("shape");
  // An image is height × width × channels, so axis 1 (width) is passed before axis 0 (height).
  vesk::SaveImagePath where = vesk::save_image_path(
      folder_paths, prefix, temp_dir, first_shape[py::int_(1)], first_shape[py::int_(0)]);
  py::object os_join = g["os"].attr("path").attr("join");

  // Project PNG (level 0) and preview (level 1) of every image, encoded ahead on worker
  // threads; the files are written here, in order, between the prints.
  vesk::ImageBatchPngs pngs(images, {0, 1}, kTag);
  const std::size_t count = pngs.size();
  py::list previews;
  for (std::size_t idx = 0; idx < count; ++idx) {
    // A lone image keeps the bare stem; a batch of three gives stem_0.png, stem_1.png and
    // stem_2.png, which keeps the images from overwriting one another.
    std::string suffix = count > 1 ? "_" + std::to_string(idx) : "";
    py::object path = vesk::path_join(target, concat(stem, suffix, ".png"));
    pngs.write(idx, 0, path);
    say(kTag, "IMAGE saved: ", path);
    // The counter is an interpreter number, so the sum is too. With a counter of 7, image 2 gets
    // number 9, and the format "05" turns that into "00009" in the preview's name.
    py::object number = where.counter + py::int_(idx);
    py::str preview_file = concat(where.filename, "_", format(number, "05"), "_.png");
    pngs.write(idx, 1, os_join(where.full_output_folder, preview_file));
    // The host finds a preview by these three values; "temp" has to agree with the temp folder
    // given to save_image_path above.
    previews.append(
        py::dict("filename"_a = preview_file, "subfolder"_a = where.subfolder, "type"_a = "temp"));
  }
  return previews;
}

// Writes the frames as numbered PNGs to a temporary folder, runs ffmpeg over them and turns a
// failing exit code into a RuntimeError that carries ffmpeg's own output.
void save_video_from_frames(const py::dict& g, py::object self, py::object frames, py::object fps,
                            py::object base_dir) {
  py::object target = self.attr("_get_target_dir")(base_dir, "video");
  py::object stem = self.attr("_build_stem")();
  py::object out = vesk::path_join(target, concat(stem, ".mp4"));
  py::object ffmpeg;
  try {
    ffmpeg = g["_find_ffmpeg"]();
  } catch (py::error_already_set& e) {
    if (!vesk::is_exception(e)) throw;
    std::string text = kTag + "ffmpeg not found — cannot encode video: " + vesk::str(e.value());
    // Sets a RuntimeError with the original error as its cause; the throw below then picks up that
    // pending interpreter error, so no interpreter call may come between the two.
    py::raise_from(e, PyExc_RuntimeError, text.c_str());
    throw py::error_already_set();
  }
  vesk::check_image_batch(frames, kTag);

  py::object os_path = g["os"].attr("path");
  // ffmpeg takes a leading "-" for an option and "name:" for a protocol; an absolute
  // path is neither, and names the same file as the relative one.
  py::object out_arg = py::str(out);
  if (!truthy(os_path.attr("isabs")(out_arg))) out_arg = os_path.attr("abspath")(out_arg);

  // Declared outside the block so that the result outlives the frames folder. Inside, the folder
  // is declared before the encoder and is therefore destroyed after it.
  py::object run;
  {
    vesk::TempDir frames_dir;
    py::str folder(frames_dir.path());
    vesk::ImageBatchPngs pngs(frames, {0}, kTag);
    for (std::size_t idx = 0; idx < pngs.size(); ++idx) {
      // Must agree with the frame_%08d.png pattern given to ffmpeg: index 12 becomes
      // frame_00000012.png. Numbering starts at 0 and has no gaps, as ffmpeg's image sequence
      // reader needs.
      py::object name = concat("frame_", format(py::int_(idx), "08d"), ".png");
      pngs.write(idx, 0, os_path.attr("join")(folder, name));
    }
    // -framerate stands before -i because it describes the input. -y replaces an existing file
    // instead of asking. With libx264, -crf 0 is lossless for 8-bit video, and yuv444p keeps
    // colour at full resolution and accepts odd widths and heights, which yuv420p would not.
    py::list command = list_of(ffmpeg, "-y", "-framerate", py::str(fps), "-i",
                               os_path.attr("join")(folder, "frame_%08d.png"), "-c:v", "libx264",
                               "-crf", "0", "-preset", "slow", "-pix_fmt", "yuv444p", out_arg);
    // Blocks until ffmpeg ends, so the frames stay in place while it reads them. A failing exit
    // code does not raise here and is tested below; "text" makes stderr a str that can join the
    // message.
    run = g["subprocess"].attr("run")(command, "capture_output"_a = true, "text"_a = true);
  }
  if (vesk::compare(run.attr("returncode"), Py_NE, py::int_(0))) {
    py::str text = concat(kTag, "ffmpeg encoding failed:\n", run.attr("stderr"));
    // The message is set as an interpreter string, so ffmpeg's output needs no conversion to a C++
    // string on the way.
    PyErr_SetObject(PyExc_RuntimeError, text.ptr());
    throw py::error_already_set();
  }
  say(kTag, "VIDEO saved (lossless, ", fps, "fps): ", out);
}

void save_audio_tensor(const py::dict& g, py::object self, py::object audio, py::object base_dir) {
  py::object target = self.attr("_get_target_dir")(base_dir, "sound");
  py::object out = vesk::path_join(target, concat(self.attr("_build_stem")(), ".wav"));
  vesk::AudioClip clip = vesk::audio_clip(audio, kTag);
  // fsencode gives the bytes the file system uses for the name, so names that are not valid text
  // survive. The std::string keeps its full length, including a NUL, which the test below relies
  // on.
  std::string path = py::bytes(g["os"].attr("fsencode")(out)).cast<std::string>();
  // The C library would cut the name at a NUL; the interpreter's open() refuses it.
  if (path.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
  vesk::write_wav(path, clip, kTag);
  say(kTag, "AUDIO saved: ", out);
}

void save_mask(py::object self, py::object mask, py::object base_dir) {
  py::object target = self.attr("_get_target_dir")(base_dir, "images");
  py::object stem = self.attr("_build_stem")();
  py::array whole = vesk::to_numpy(mask, kTag);
  // Of a batch, the first mask is written: shape (4, 512, 768) becomes (512, 768). An array with
  // two axes is taken as it is, and other axis counts are refused below with the shape as it came
  // in.
  py::array m = whole.ndim() == 3 ? py::array(whole[py::int_(0)]) : whole;
  if (m.ndim() != 2) {
    throw py::value_error(kTag +
                          "MASK must be height × width or batch × height × width, got shape " +
                          vesk::str(py::tuple(whole.attr("shape"))));
  }
  // A two-axis uint8 array is a picture of mode "L".
  py::array pixels = vesk::to_pixels(m);
  // Masks share the "images" folder with the project PNGs; the "_mask" ending keeps one from
  // replacing an image that has the same stem.
  py::object out = vesk::path_join(target, concat(stem, "_mask.png"));
  vesk::save_png(out, pixels, 0, kTag);
  say(kTag, "MASK saved: ", out);
}

// Returns whether a file was written, so that save() lists the input as saved only then.
bool save_mesh(py::object self, py::object mesh, py::object base_dir) {
  py::object target = self.attr("_get_target_dir")(base_dir, "3d");
  py::object out = vesk::path_join(target, concat(self.attr("_build_stem")(), ".obj"));
  if (vesk::builtin_hasattr(mesh, "export")) {
    // The exporter receives nothing but the path, so the .obj ending is its one hint of the wanted
    // format.
    mesh.attr("export")(py::str(out));
    say(kTag, "MESH saved: ", out);
    return true;
  }
  say(kTag, " MESH object has no .export() method — skipped.");
  return false;
}

// Tries the cleaned path as given, then below the host's output folder, then its bare file name in
// that folder. Returns the first that exists, resolved, or None, which copy_file reports as not
// found.
py::object resolve_path(const py::dict& g, py::object path_str) {
  if (path_str.is_none() || !truthy(path_str)) return py::none();
  // Pasted paths often carry quotes or line breaks: "clip.mp4" in double quotes becomes clip.mp4.
  // Line breaks are removed inside the text as well, not just at its ends.
  py::object cleaned =
      strip(path_str).attr("strip")("\"").attr("strip")("'").attr("replace")("\n", "").attr(
          "replace")("\r", "");
  py::object Path = g["Path"];
  py::object path = Path(g["os"].attr("path").attr("normpath")(cleaned));
  if (truthy(path.attr("exists")())) return path.attr("resolve")();
  py::object output = Path(g["folder_paths"].attr("get_output_directory")()).attr("resolve")();
  // For renders/clip.mp4 this looks for renders/clip.mp4 and then clip.mp4, both below the output
  // folder.
  for (py::object candidate :
       {vesk::path_join(output, path), vesk::path_join(output, path.attr("name"))}) {
    if (truthy(candidate.attr("exists")())) return candidate.attr("resolve")();
  }
  return py::none();
}

bool copy_file(const py::dict& g, py::object self, py::object file_path, py::object subfolder,
               py::object base_dir) {
  py::object source = self.attr("_resolve_path")(file_path);
  // Returns before the target folder is asked for, so a missing source does not cause a folder to
  // be made.
  if (source.is_none()) {
    say(kTag, " File not found: ", file_path);
    return false;
  }
  py::object target = self.attr("_get_target_dir")(base_dir, subfolder);
  // The copy takes the project's stem and keeps the source's last suffix: take.final.mp4 ends up
  // as the stem plus ".mp4".
  py::str name = concat(self.attr("_build_stem")(), source.attr("suffix"));
  // copy2 also carries over file times where the system allows, and replaces an existing file of
  // the same name.
  g["shutil"].attr("copy2")(source, vesk::path_join(target, name));
  say(kTag, subfolder.attr("upper")(), " copied: ", name);
  return true;
}

// Settles the target folder first, then handles the inputs one after another. The steps go through
// self's methods, so a subclass can replace them. An exception ends the run there; files written
// before it stay.
py::dict save(const py::dict& g, py::object self, const Inputs& in) {
  // Cleared on each run, since a node object used again would otherwise keep the override folder
  // of its previous run.
  self.attr("_force_target") = py::none();
  if (vesk::has_text(in["override_path"])) {
    py::object folder = g["Path"](strip(in["override_path"]));
    // The override folder itself must already exist; only the media subfolders below it are
    // created, by get_target_dir.
    if (truthy(folder.attr("is_dir")())) {
      self.attr("_force_target") = folder;
      say(kTag, "Override path: ", folder);
    } else {
      say(kTag, " override_path does not exist, falling back to active project: ", folder);
    }
  }
  py::object base_dir = self.attr("_get_base_dir")();
  py::list saved;
  // Stays an empty list when no images arrive, so the result has its "images" entry either way.
  py::object previews = py::list();

  // Tested against None rather than for truth, because a tensor of several elements has no single
  // truth value and would raise.
  if (!in["images"].is_none()) {
    previews = self.attr("_save_images")(in["images"], base_dir);
    saved.append("images");
  }
  if (!in["images_as_video"].is_none()) {
    self.attr("_save_video_from_frames")(in["images_as_video"], in["fps"], base_dir);
    saved.append("video_from_frames");
  }
  // Skips a path without text and records the entry only if _copy_file reports success, so a
  // missing file does not stop the run or appear in the "Done" line.
  auto copy = [&](const py::object& path, const char* subfolder, const char* entry) {
    if (!vesk::has_text(path)) return;
    if (truthy(self.attr("_copy_file")(path, subfolder, base_dir))) saved.append(entry);
  };
  copy(in["video_path"], "video", "video_path");
  if (!in["audio"].is_none()) {
    self.attr("_save_audio_tensor")(in["audio"], base_dir);
    saved.append("audio");
  }
  copy(in["audio_path"], "sound", "audio_path");
  if (!in["mask"].is_none()) {
    self.attr("_save_mask")(in["mask"], base_dir);
    saved.append("mask");
  }
  // The None test comes first so that an unconnected input never reaches _save_mesh.
  if (!in["model_3d"].is_none() && truthy(self.attr("_save_mesh")(in["model_3d"], base_dir))) {
    saved.append("model_3d");
  }
  if (!in["mesh"].is_none() && truthy(self.attr("_save_mesh")(in["mesh"], base_dir))) {
    saved.append("mesh");
  }
  copy(in["model_3d_path"], "3d", "model_3d_path");

  if (py::len(saved) > 0) say(kTag, "Done: ", py::str(", ").attr("join")(saved));
  return py::dict("ui"_a = py::dict("images"_a = previews));
}

void body(py::module_& m) {
  // wave, tempfile, numpy and Pillow are bound though no C++ code reads them: the module's
  // globals are part of what the host and other packs see (the compatibility rule).
  vesk::load_prelude(m, {{"shutil", "shutil"},
                         {"wave", "wave"},
                         {"subprocess", "subprocess"},
                         {"tempfile", "tempfile"},
                         {"random", "random"},
                         {"np", "numpy"},
                         {"Image", "PIL", "Image"}});
  // Must run before the node class is created, as that takes _VeskBase from the module;
  // _find_ffmpeg is looked up when a video is encoded.
  vesk::import_core(m, {"_VeskBase", "_find_ffmpeg"});
  m.attr("folder_paths") = py::module_::import("folder_paths");
  project_drop::register_tree_route(m);
  // Methods that need module globals capture this by value and look names up at each call.
  vesk::ModuleGlobals g(m);

  vesk::NodeClass node(m, "VeskSendToVeskNode", m.attr("_VeskBase"));
  py::object base = node.base();
  // The base constructor runs first, then _force_target is added. Capturing the base class by
  // value keeps it alive as long as the function.
  node.init(py::cpp_function(
      [base](py::object self) {
        base.attr("__init__")(self);
        self.attr("_force_target") = py::none();
      },
      py::name("_init_body"), py::arg("self")));
  node.method(
      "_get_target_dir",
      [base](py::object self, py::object base_dir, py::object media_type) {
        return get_target_dir(base, self, base_dir, media_type);
      },
      py::arg("base_dir"), py::arg("media_type"));
  // The same table feeds the inputs shown by the host and, through entry below, the values given
  // to save(), so the two cannot drift apart.
  node.input_table<kInputs>(g).host_attrs({}, {}, "save", "Vesk Bridge 🚀", true);
  node.method(
          "_save_images",
          [g](py::object self, py::object images, py::object base_dir) {
            return save_images(g, self, images, base_dir);
          },
          py::arg("images"), py::arg("base_dir"),
          py::doc("Save IMAGE tensors as PNG and return ComfyUI preview metadata."))
      .method(
          "_save_video_from_frames",
          [g](py::object self, py::object frames, py::object fps, py::object base_dir) {
            save_video_from_frames(g, self, frames, fps, base_dir);
          },
          py::arg("frames"), py::arg("fps"), py::arg("base_dir"),
          py::doc("Encode frame tensor sequence to a lossless MP4."))
      .method(
          "_save_audio_tensor",
          [g](py::object self, py::object audio, py::object base_dir) {
            save_audio_tensor(g, self, audio, base_dir);
          },
          py::arg("audio"), py::arg("base_dir"), py::doc("Save ComfyUI AUDIO dict as WAV."))
      .method("_save_mask", &save_mask, py::arg("mask"), py::arg("base_dir"),
              py::doc("Save MASK tensor as greyscale PNG."))
      .method("_save_mesh", &save_mesh, py::arg("mesh"), py::arg("base_dir"),
              py::doc("Export a MESH object to .obj in the Vesk 3D folder."))
      .method(
          "_resolve_path",
          [g](py::object, py::object path_str) { return resolve_path(g, path_str); },
          py::arg("path_str"))
      .method(
          "_copy_file",
          [g](py::object self, py::object file_path, py::object subfolder, py::object base_dir) {
            return copy_file(g, self, file_path, subfolder, base_dir);
          },
          py::arg("file_path"), py::arg("subfolder"), py::arg("base_dir"))
      .entry<kInputs>("save", [g](py::object self, const Inputs& in) { return save(g, self, in); });
  // Comes last, once the class has all its methods.
  vesk::bind_and_publish(m, node.cls(), "Send to Vesk 🚀");
}

}  // namespace

VESK_MODULE(project_drop, body)
