#include "toolkit/audio_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <vector>

#include "toolkit/arrays.h"
#include "toolkit/module_frame.h"
#include "toolkit/parallel.h"
#include "toolkit/py_ops.h"
#include "toolkit/py_text.h"
#include "toolkit/temp_files.h"
#include "toolkit/wav_format.h"

namespace vesk {

using namespace pybind11::literals;

AudioClip audio_clip(py::handle audio, const std::string& tag) {
  py::object mapping = py::module_::import("collections.abc").attr("Mapping");
  if (!PyDict_Check(audio.ptr()) && !py::isinstance(audio, mapping)) {
    throw py::type_error(tag + "AUDIO must be a dict with 'waveform' and 'sample_rate', got " +
                         str(py::type::handle_of(audio).attr("__name__")));
  }
  py::object waveform = audio[py::str("waveform")];
  AudioClip clip;
  clip.rate = py::int_(audio[py::str("sample_rate")]).cast<long long>();
  if (!has_attr(waveform, "ndim")) {
    throw py::type_error(tag + "AUDIO waveform must be a tensor, got " +
                         str(py::type::handle_of(waveform).attr("__name__")));
  }
  const long ndim = py::int_(waveform.attr("ndim")).cast<long>();
  if (ndim == 3 && py::int_(waveform.attr("shape")[py::int_(0)]).cast<long>() > 0) {
    waveform = waveform[py::int_(0)];
  } else if (ndim != 2) {
    throw py::value_error(tag +
                          "AUDIO waveform must be channels × samples or batch × channels × "
                          "samples, got shape " +
                          shape_text(waveform));
  }
  clip.samples = to_numpy(waveform, tag);
  return clip;
}

void write_wav(const std::string& path, const AudioClip& clip, const std::string& tag) {
  FloatView view = float_view(clip.samples);
  const FloatArray& samples = view.values;
  if (samples.shape.size() != 2) {
    throw py::value_error(tag + "AUDIO waveform must be channels × samples, got shape " +
                          shape_text(view.array));
  }
  const std::string problem = wav_problem(samples.shape[0], samples.shape[1], clip.rate);
  if (!problem.empty()) throw py::value_error(tag + problem);
  int error = 0;
  {
    py::gil_scoped_release unlocked;
    std::error_code ignored;
    const bool existed = std::filesystem::exists(path, ignored);
    error = write_wav_file(path, samples, clip.rate);
    // A half-written clip (a full disk) would pass for a whole one: its header announces every
    // frame. A file this write created goes again, as the PNG writer's do.
    if (error && !existed) std::filesystem::remove(path, ignored);
  }
  if (error) {
    errno = error;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
  }
}

namespace {

// Writes one zero into every page of out[0, count) on a few threads, so that the kernel maps
// the fresh memory of a large array in parallel rather than fault by fault in the one
// converting thread. Small arrays are left to the conversion. Call without the GIL.
void touch_pages(float* out, std::size_t count) {
  constexpr std::size_t kPage = 4096 / sizeof(float);
  constexpr std::size_t kMinPages = (std::size_t(16) << 20) / 4096;  // 16 MiB per thread
  const std::size_t pages = count / kPage;
  if (pages < 2 * kMinPages) return;
  parallel_for(pages, kMinPages, std::min(worker_count(), 4u),
               [out](std::size_t begin, std::size_t end) {
                 for (std::size_t page = begin; page < end; ++page) out[page * kPage] = 0.0f;
               });
}

py::object text_of(const char* text) { return py::str(text); }

}  // namespace

py::dict read_wav_audio(py::handle wave_module, py::handle torch_module, const std::string& path) {
  // The frames are read as one readframes(getnframes()) reads them, but in runs of up to
  // kChunkFrames frames, each converted without the GIL while it is fresh in the cache: no
  // copy of the whole WAV data is held, and the allocator hands the run's memory back for
  // the next one.
  constexpr long long kChunkFrames = 1 << 17;
  py::object reader = wave_module.attr("open")(path, "rb");
  py::object rate;
  long long channels = 0;
  std::size_t bytes = 0;
  py::array_t<float> values;
  try {
    channels = py::int_(reader.attr("getnchannels")()).cast<long long>();
    rate = reader.attr("getframerate")();
    long long frames = py::int_(reader.attr("getnframes")()).cast<long long>();
    // The sample width only sizes the array: the data are taken as 16-bit samples.
    const long long width = py::int_(reader.attr("getsampwidth")()).cast<long long>();
    const long long on_disk =
        py::int_(py::module_::import("os").attr("path").attr("getsize")(path)).cast<long long>();
    // The WAV header holds both counts in 16-bit fields; bounding them keeps the products
    // below from overflowing whatever the reader reports.
    if (channels < 1 || channels > 0xffff || width < 1 || width > 0xffff || frames < 0) {
      throw py::value_error("the WAV header announces " + std::to_string(channels) +
                            " channels of " + std::to_string(width) + "-byte samples");
    }
    const long long announced = std::min(frames, on_disk / (channels * width)) * channels * width;
    const auto capacity = static_cast<std::size_t>(announced / 2);
    values = py::array_t<float>(static_cast<py::ssize_t>(capacity));
    float* out = values.mutable_data();
    {
      py::gil_scoped_release unlocked;
      touch_pages(out, capacity);
    }
    while (frames > 0) {
      py::object chunk = reader.attr("readframes")(std::min(frames, kChunkFrames));
      char* data = nullptr;
      py::ssize_t length = 0;
      if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &length) != 0) throw py::error_already_set();
      frames -= std::min(frames, kChunkFrames);
      if (length == 0) break;  // the file ends before the data the header announces
      const std::size_t samples = static_cast<std::size_t>(length) / 2;
      if (bytes / 2 + samples > capacity) {
        throw py::value_error("the WAV data outgrow the size the header announces");
      }
      {
        py::gil_scoped_release unlocked;
        pcm16_to_float(reinterpret_cast<const unsigned char*>(data), out + bytes / 2, samples);
      }
      bytes += static_cast<std::size_t>(length);
      if (length % 2 != 0) break;  // only the last run can end inside a sample
    }
  } catch (...) {
    reader.attr("close")();
    throw;
  }
  reader.attr("close")();

  if (bytes % 2 != 0) {
    throw py::value_error("the WAV data holds " + std::to_string(bytes) +
                          " bytes, not a whole number of 16-bit samples");
  }
  const auto samples = static_cast<py::ssize_t>(bytes / 2);
  if (samples % channels != 0) {
    throw py::value_error("the WAV data holds " + std::to_string(samples) +
                          " samples, not a whole number of frames of " + std::to_string(channels) +
                          " channels");
  }
  py::object flat = values;
  if (samples < values.shape(0)) flat = values[py::slice(0, samples, 1)];
  py::object frames_view = flat.attr("reshape")(samples / channels, channels).attr("T");
  py::object waveform = torch_module.attr("from_numpy")(frames_view).attr("unsqueeze")(0);
  return py::dict("waveform"_a = waveform, "sample_rate"_a = rate);
}

py::dict silent_clip(py::handle torch_module) {
  return py::dict("waveform"_a = torch_module.attr("zeros")(1, 2, 1), "sample_rate"_a = 44100);
}

py::dict decode_audio_bytes(py::handle audio_bytes, py::handle fallback_path,
                            const std::string& tag) {
  py::module_ wave = py::module_::import("wave");
  py::module_ subprocess = py::module_::import("subprocess");
  py::module_::import("numpy");
  py::module_ torch = py::module_::import("torch");
  py::module_::import("tempfile");

  // The program: _core's finder, else the one on the search path, else the bare name; a
  // finder that raises gives the bare name. Its result goes into the command unexamined.
  py::object finder;
  try {
    finder = from_import("_core", "_find_ffmpeg");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    py::object which = py::module_::import("shutil").attr("which");
    finder = py::cpp_function([which]() -> py::object {
      py::object found = which("ffmpeg");
      return truthy(found) ? found : text_of("ffmpeg");
    });
  }
  py::object program = text_of("ffmpeg");
  swallow_exceptions([&] { program = finder(); });

  py::str suffix = path_suffix(py::module_::import("os").attr("fspath")(fallback_path));
  TempFile input(truthy(suffix) ? str(suffix) : std::string(".mp3"));
  input.write(audio_bytes);
  input.close();
  TempFile output(".wav");
  output.close();

  py::dict audio;
  try {
    on_exception(
        [&] {
          py::list command;
          for (py::object item :
               {program, text_of("-y"), text_of("-i"), text_of(input.path().c_str()),
                text_of("-ar"), text_of("44100"), text_of("-ac"), text_of("2"),
                text_of("-sample_fmt"), text_of("s16"), text_of(output.path().c_str())}) {
            command.append(item);
          }
          subprocess.attr("run")(command, "capture_output"_a = true, "check"_a = true);
          audio = read_wav_audio(wave, torch, output.path());
        },
        [&](py::object text) {
          say(tag, "ffmpeg decode failed: ", text, " — returning empty tensor");
          audio = silent_clip(torch);
        });
  } catch (...) {
    input.remove();
    output.remove();
    throw;
  }
  input.remove();
  output.remove();
  return audio;
}

}  // namespace vesk
