#include "audio/ffmpeg.hpp"

#include <dlfcn.h>

#include <mutex>
#include <type_traits>

#include "audio/ffmpeg_functions.hpp"

namespace quillbarrow_lib::audio {

namespace {

// FFmpeg and the many libraries it depends on are loaded when first needed rather than with the executable:
// start-up neither maps nor relocates them, and a session that neither plays nor resamples never holds them in
// memory. The functions are looked up once, by name, in the libraries of the major versions built against.
FfmpegFunctions g_ffmpeg;

// Opens `soname` (never unloaded); on failure the first error is kept in `error`.
void* open_library(const char* soname, std::string& error) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle && error.empty()) {
    const char* why = ::dlerror();
    error = std::string("cannot load ") + soname + (why ? std::string(": ") + why : std::string());
  }
  return handle;
}

template <typename Fn>
void find_function(void* handle, const char* name, Fn& slot, std::string& error) {
  slot = reinterpret_cast<Fn>(::dlsym(handle, name));
  if (!slot && error.empty()) error = std::string("cannot load FFmpeg: ") + name + " is missing";
}

// One stage: opens two libraries (in dependency order), looks their functions up with `find` (the handles, a
// table to fill) and, when none is missing, lets `keep` copy them into the global table.
template <typename Find, typename Keep>
void load_stage(const char* first, const char* second, Find find, Keep keep, std::string& error) {
  void* first_handle = open_library(first, error);
  void* second_handle = open_library(second, error);
  if (!error.empty()) return;
  FfmpegFunctions table;
  find(first_handle, second_handle, table);
  if (error.empty()) keep(table);
}

#define QB_FFMPEG_FIND_ONE(name) find_function(lib, #name, table.name, error);
#define QB_FFMPEG_KEEP_ONE(name) g_ffmpeg.name = table.name;

}  // namespace

const FfmpegFunctions& ff() { return g_ffmpeg; }

const std::string& load_ffmpeg_resampler() {
  static std::once_flag once;
  static std::string error;
  std::call_once(once, [] {
    load_stage(
        "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
        "libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR),
        [](void* avutil, void* swresample, FfmpegFunctions& table) {
          { void* lib = avutil; QB_FFMPEG_AVUTIL(QB_FFMPEG_FIND_ONE) }
          { void* lib = swresample; QB_FFMPEG_SWRESAMPLE(QB_FFMPEG_FIND_ONE) }
        },
        [](const FfmpegFunctions& table) {
          QB_FFMPEG_AVUTIL(QB_FFMPEG_KEEP_ONE)
          QB_FFMPEG_SWRESAMPLE(QB_FFMPEG_KEEP_ONE)
          g_ffmpeg.av_log_set_level(AV_LOG_QUIET);
        },
        error);
  });
  return error;
}

const std::string& load_ffmpeg_decoder() {
  static std::once_flag once;
  static std::string error;
  std::call_once(once, [] {
    error = load_ffmpeg_resampler();
    if (!error.empty()) return;
    load_stage(
        "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
        "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR),
        [](void* avcodec, void* avformat, FfmpegFunctions& table) {
          { void* lib = avcodec; QB_FFMPEG_AVCODEC(QB_FFMPEG_FIND_ONE) }
          { void* lib = avformat; QB_FFMPEG_AVFORMAT(QB_FFMPEG_FIND_ONE) }
        },
        [](const FfmpegFunctions& table) {
          QB_FFMPEG_AVCODEC(QB_FFMPEG_KEEP_ONE)
          QB_FFMPEG_AVFORMAT(QB_FFMPEG_KEEP_ONE)
        },
        error);
  });
  return error;
}

#undef QB_FFMPEG_FIND_ONE
#undef QB_FFMPEG_KEEP_ONE

framework::Result<std::unique_ptr<Resampler>> Resampler::make(std::uint16_t channels, std::uint32_t in_rate,
                                                               std::uint32_t out_rate) {
  if (const std::string& error = load_ffmpeg_resampler(); !error.empty()) return framework::fail(error);
  auto text = [](int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    ff().av_strerror(err, buf, sizeof buf);
    return std::string(buf);
  };
  // The same layout on both sides: only the rate changes (the channels are mapped by the caller).
  AVChannelLayout layout{};
  ff().av_channel_layout_default(&layout, channels);
  SwrContext* swr = nullptr;
  int r = ff().swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_FLT, static_cast<int>(out_rate), &layout,
                                   AV_SAMPLE_FMT_FLT, static_cast<int>(in_rate), 0, nullptr);
  ff().av_channel_layout_uninit(&layout);
  if (r >= 0) r = ff().swr_init(swr);
  if (r < 0) {
    ff().swr_free(&swr);
    return framework::fail(text(r));
  }
  return std::unique_ptr<Resampler>(new Resampler(swr));
}

Resampler::~Resampler() { ff().swr_free(&swr_); }

int Resampler::convert(const float* in, std::size_t in_frames, float* out, std::size_t out_capacity) {
  auto* dst = reinterpret_cast<uint8_t*>(out);
  if (!in) return ff().swr_convert(swr_, &dst, static_cast<int>(out_capacity), nullptr, 0);
  const auto* src = reinterpret_cast<const uint8_t*>(in);
  return ff().swr_convert(swr_, &dst, static_cast<int>(out_capacity), &src, static_cast<int>(in_frames));
}

std::int64_t Resampler::delay(std::int64_t base) const { return ff().swr_get_delay(swr_, base); }

}  // namespace quillbarrow_lib::audio
