#pragma once
// The FFmpeg functions this engine calls, looked up by name in the libraries loaded by ffmpeg.cpp (internal to
// the audio engine: it includes FFmpeg's headers).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/macros.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace quillbarrow_lib::audio {

#define QB_FFMPEG_AVUTIL(X) X(av_strerror) X(av_malloc) X(av_free) X(av_freep) X(av_strdup) X(av_log_set_level) \
  X(av_frame_alloc) X(av_frame_free) X(av_frame_unref) X(av_rescale_q) X(av_channel_layout_default) \
  X(av_channel_layout_copy) X(av_channel_layout_uninit)
#define QB_FFMPEG_SWRESAMPLE(X) X(swr_alloc_set_opts2) X(swr_init) X(swr_free) X(swr_get_out_samples) \
  X(swr_convert) X(swr_get_delay)
#define QB_FFMPEG_AVCODEC(X) X(avcodec_alloc_context3) X(avcodec_free_context) X(avcodec_parameters_to_context) \
  X(avcodec_open2) X(avcodec_send_packet) X(avcodec_receive_frame) X(av_packet_alloc) X(av_packet_free) \
  X(av_packet_unref)
#define QB_FFMPEG_AVFORMAT(X) X(avformat_alloc_context) X(avformat_open_input) X(avformat_find_stream_info) \
  X(avformat_close_input) X(av_find_best_stream) X(av_read_frame) X(av_probe_input_buffer2) X(avio_alloc_context) \
  X(avio_context_free)

struct FfmpegFunctions {
#define QB_FFMPEG_FIELD(name) decltype(&::name) name = nullptr;
  QB_FFMPEG_AVUTIL(QB_FFMPEG_FIELD)
  QB_FFMPEG_SWRESAMPLE(QB_FFMPEG_FIELD)
  QB_FFMPEG_AVCODEC(QB_FFMPEG_FIELD)
  QB_FFMPEG_AVFORMAT(QB_FFMPEG_FIELD)
#undef QB_FFMPEG_FIELD
};

// The table; the functions of a stage are set only once its loader (ffmpeg.hpp) answered no error.
const FfmpegFunctions& ff();

}  // namespace quillbarrow_lib::audio
