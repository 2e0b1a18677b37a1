#include "audio/decoder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "audio/ffmpeg.hpp"
#include "audio/ffmpeg_functions.hpp"

namespace quillbarrow_lib::audio {

namespace {

using framework::fail;

constexpr const char* kUnrecognized = "Unrecognized format";
constexpr const char* kNoStreams = "No streams";
constexpr const char* kResetRequired = "Reset required";
constexpr int kIoBufferSize = 32 * 1024;
// Opening is bounded so that no file keeps its caller waiting: what the probe and the stream analysis may read,
// how much media time the analysis may look at, and how many bytes may be read before the first decoded block
// (a valid header followed by megabytes of garbage would otherwise be scanned whole, in memory). Past the
// bound the reads fail and the decoder's own error is the answer.
constexpr unsigned kMaxProbeBytes = 1024 * 1024;
constexpr int64_t kMaxAnalyzeMicroseconds = 500'000;
constexpr std::uint64_t kMaxBytesBeforeFirstBlock = 8 * 1024 * 1024;
// While playing (on an output's thread), the same bound between two decoded blocks: the sound ends there.
constexpr std::uint64_t kMaxBytesBetweenBlocks = 1024 * 1024;

// Demuxers that may read a sound file, by FFmpeg's names.
constexpr std::array<std::string_view, 6> kAllowedFormats = {"wav", "mp3", "mov,mp4,m4a,3gp,3g2,mj2",
                                                             "ogg", "flac", "aac"};
constexpr const char* kFormatWhitelist = "wav,mp3,mov,mp4,m4a,3gp,3g2,mj2,ogg,flac,aac";

bool codec_allowed(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_VORBIS:
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_PCM_U8:
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S16BE:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S24BE:
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_S32BE:
    case AV_CODEC_ID_PCM_F32LE:
    case AV_CODEC_ID_PCM_F32BE:
    case AV_CODEC_ID_PCM_F64LE:
    case AV_CODEC_ID_PCM_ALAW:
    case AV_CODEC_ID_PCM_MULAW:
      return true;
    default:
      return false;
  }
}

// Samples as the mixer may take them: a value that is not a number or infinite is silence, and nothing goes
// beyond full scale (a float file may hold any value; volumes and the mix rely on this range).
void sanitize(std::vector<float>& samples) {
  for (float& s : samples) {
    if (!std::isfinite(s)) s = 0.0f;
    else s = std::clamp(s, -1.0f, 1.0f);
  }
}

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  ff().av_strerror(err, buf, sizeof buf);
  return buf;
}

// The file descriptor and the count of bytes read since the last decoded block, against its bound.
struct ReadBudget {
  int fd = -1;
  std::uint64_t since_block = 0;
  std::uint64_t limit = kMaxBytesBeforeFirstBlock;
};

int read_packet(void* opaque, uint8_t* buf, int size) {
  auto* budget = static_cast<ReadBudget*>(opaque);
  if (budget->since_block >= budget->limit) return AVERROR_INVALIDDATA;
  const std::uint64_t left = budget->limit - budget->since_block;
  if (static_cast<std::uint64_t>(size) > left) size = static_cast<int>(left);
  for (;;) {
    ssize_t n = ::read(budget->fd, buf, static_cast<size_t>(size));
    if (n > 0) {
      budget->since_block += static_cast<std::uint64_t>(n);
      return static_cast<int>(n);
    }
    if (n == 0) return AVERROR_EOF;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return AVERROR_EOF;  // a pipe with nothing to read: no more data
    return AVERROR(errno);
  }
}

int64_t seek(void* opaque, int64_t offset, int whence) {
  const int fd = static_cast<ReadBudget*>(opaque)->fd;
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  off_t r = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return r < 0 ? AVERROR(errno) : r;
}

// Demuxers never open other files or URLs for us.
int refuse_io_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

class FfmpegSource final : public Source {
 public:
  explicit FfmpegSource(File file) { budget_.fd = file.release(); }
  ~FfmpegSource() override {
    ff().av_frame_free(&frame_);
    ff().av_packet_free(&packet_);
    ff().swr_free(&swr_);
    ff().avcodec_free_context(&codec_);
    ff().avformat_close_input(&format_);
    if (io_) {
      ff().av_freep(&io_->buffer);
      ff().avio_context_free(&io_);
    }
    if (budget_.fd >= 0) ::close(budget_.fd);
  }

  framework::Status open() {
    auto* buffer = static_cast<unsigned char*>(ff().av_malloc(kIoBufferSize));
    if (!buffer) return fail(av_text(AVERROR(ENOMEM)));
    io_ = ff().avio_alloc_context(buffer, kIoBufferSize, 0, &budget_, &read_packet, nullptr, &seek);
    if (!io_) {
      ff().av_free(buffer);
      return fail(av_text(AVERROR(ENOMEM)));
    }

    const AVInputFormat* fmt = nullptr;
    int r = ff().av_probe_input_buffer2(io_, &fmt, "", nullptr, 0, kMaxProbeBytes);
    if (r < 0 || !fmt) {
      if (r < 0 && r != AVERROR_INVALIDDATA && r != AVERROR_EOF) return fail(av_text(r));
      return fail(kUnrecognized);
    }
    bool allowed = false;
    for (auto name : kAllowedFormats) allowed = allowed || name == fmt->name;
    if (!allowed) return fail(kUnrecognized);

    format_ = ff().avformat_alloc_context();
    if (!format_) return fail(av_text(AVERROR(ENOMEM)));
    format_->pb = io_;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    format_->format_whitelist = ff().av_strdup(kFormatWhitelist);
    format_->protocol_whitelist = ff().av_strdup("none");
    format_->io_open = &refuse_io_open;
    format_->probesize = kMaxProbeBytes;
    format_->max_analyze_duration = kMaxAnalyzeMicroseconds;
    r = ff().avformat_open_input(&format_, "", fmt, nullptr);
    if (r < 0) return fail(av_text(r));  // format_ is freed by FFmpeg
    r = ff().avformat_find_stream_info(format_, nullptr);
    if (r < 0) return fail(av_text(r));

    const AVCodec* decoder = nullptr;
    stream_ = ff().av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (stream_ == AVERROR_STREAM_NOT_FOUND) return fail(kNoStreams);
    if (stream_ < 0 || !decoder) return fail(kUnrecognized);
    AVStream* st = format_->streams[stream_];
    if (!codec_allowed(st->codecpar->codec_id)) return fail(kUnrecognized);
    for (unsigned i = 0; i < format_->nb_streams; ++i)
      if (static_cast<int>(i) != stream_) format_->streams[i]->discard = AVDISCARD_ALL;

    codec_ = ff().avcodec_alloc_context3(decoder);
    if (!codec_) return fail(av_text(AVERROR(ENOMEM)));
    r = ff().avcodec_parameters_to_context(codec_, st->codecpar);
    if (r < 0) return fail(av_text(r));
    codec_->thread_count = 1;
    r = ff().avcodec_open2(codec_, decoder, nullptr);
    if (r < 0) return fail(av_text(r));

    channels_ = static_cast<std::uint16_t>(codec_->ch_layout.nb_channels);
    rate_ = static_cast<std::uint32_t>(codec_->sample_rate);
    if (channels_ == 0 || rate_ == 0) return fail(kUnrecognized);

    if (format_->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
      if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
        duration_ = std::chrono::nanoseconds(ff().av_rescale_q(st->duration, st->time_base, AVRational{1, 1'000'000'000}));
      } else if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0) {
        duration_ = std::chrono::nanoseconds(format_->duration * (1'000'000'000 / AV_TIME_BASE));
      }
    }

    frame_ = ff().av_frame_alloc();
    packet_ = ff().av_packet_alloc();
    if (!frame_ || !packet_) return fail(av_text(AVERROR(ENOMEM)));

    // Decode the first block now, on the caller's thread: data that cannot be decoded fails here, with its
    // text, instead of playing silence.
    r = decode_next();
    if (r == AVERROR_INPUT_CHANGED) return fail(kResetRequired);
    if (r < 0 && r != AVERROR_EOF) return fail(av_text(r));
    return {};
  }

  std::uint16_t channels() const override { return channels_; }
  std::uint32_t sample_rate() const override { return rate_; }
  std::optional<std::chrono::nanoseconds> total_duration() const override { return duration_; }

  std::size_t read(float* out, std::size_t frames) override {
    std::size_t done = 0;
    while (done < frames) {
      if (pos_ == samples_.size()) {
        if (finished_) break;
        if (decode_next() < 0) {
          finished_ = true;
          break;
        }
        continue;
      }
      const std::size_t avail_frames = (samples_.size() - pos_) / channels_;
      const std::size_t n = std::min(avail_frames, frames - done);
      std::memcpy(out + done * channels_, samples_.data() + pos_, n * channels_ * sizeof(float));
      pos_ += n * channels_;
      done += n;
    }
    return done;
  }

 private:
  // Decodes the next frame into samples_; < 0 at the end (AVERROR_EOF) or on an error.
  int decode_next() {
    for (;;) {
      int r = ff().avcodec_receive_frame(codec_, frame_);
      if (r == 0) {
        r = convert();
        ff().av_frame_unref(frame_);
        if (r < 0) return r;
        if (!samples_.empty()) return 0;
        continue;
      }
      if (r != AVERROR(EAGAIN)) return r;  // AVERROR_EOF once drained, or a decode error
      if (draining_) return AVERROR_EOF;
      r = ff().av_read_frame(format_, packet_);
      if (r == AVERROR_EOF) {
        draining_ = true;
        ff().avcodec_send_packet(codec_, nullptr);
        continue;
      }
      if (r < 0) return r;
      if (packet_->stream_index != stream_) {
        ff().av_packet_unref(packet_);
        continue;
      }
      r = ff().avcodec_send_packet(codec_, packet_);
      ff().av_packet_unref(packet_);
      if (r < 0 && r != AVERROR(EAGAIN)) {
        if (r == AVERROR_INVALIDDATA && decoded_any_) continue;  // skip a damaged packet mid-file
        return r;
      }
    }
  }

  int convert() {
    if (frame_->ch_layout.nb_channels != channels_ || frame_->sample_rate != static_cast<int>(rate_))
      return AVERROR_INPUT_CHANGED;  // the stream changed shape mid-way
    if (!swr_) {
      AVChannelLayout layout{};
      ff().av_channel_layout_default(&layout, channels_);
      AVChannelLayout in_layout{};
      if (frame_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) ff().av_channel_layout_default(&in_layout, channels_);
      else ff().av_channel_layout_copy(&in_layout, &frame_->ch_layout);
      int r = ff().swr_alloc_set_opts2(&swr_, &layout, AV_SAMPLE_FMT_FLT, static_cast<int>(rate_), &in_layout,
                                  static_cast<AVSampleFormat>(frame_->format), frame_->sample_rate, 0, nullptr);
      ff().av_channel_layout_uninit(&in_layout);
      ff().av_channel_layout_uninit(&layout);
      if (r < 0) return r;
      r = ff().swr_init(swr_);
      if (r < 0) return r;
    }
    const int max_out = ff().swr_get_out_samples(swr_, frame_->nb_samples);
    if (max_out < 0) return max_out;
    samples_.resize(static_cast<std::size_t>(max_out) * channels_);
    uint8_t* dst = reinterpret_cast<uint8_t*>(samples_.data());
    const int got = ff().swr_convert(swr_, &dst, max_out, const_cast<const uint8_t**>(frame_->extended_data),
                                frame_->nb_samples);
    if (got < 0) return got;
    samples_.resize(static_cast<std::size_t>(got) * channels_);
    sanitize(samples_);
    pos_ = 0;
    if (got > 0) {
      decoded_any_ = true;
      budget_.since_block = 0;
      budget_.limit = kMaxBytesBetweenBlocks;
    }
    return 0;
  }

  ReadBudget budget_;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  SwrContext* swr_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int stream_ = -1;
  std::uint16_t channels_ = 0;
  std::uint32_t rate_ = 0;
  std::optional<std::chrono::nanoseconds> duration_;
  std::vector<float> samples_;
  std::size_t pos_ = 0;
  bool draining_ = false;
  bool finished_ = false;
  bool decoded_any_ = false;
};

}  // namespace

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

framework::Result<File> open_for_reading(const std::string& path) {
  // Non-blocking: a FIFO or device path must never hold the audio worker (regular files ignore the flag).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(std::strerror(errno));
  return File(fd);
}

framework::Result<std::unique_ptr<Source>> make_decoder(File file) {
  if (const std::string& error = load_ffmpeg_decoder(); !error.empty()) return fail(error);
  auto source = std::make_unique<FfmpegSource>(std::move(file));
  if (auto s = source->open(); !s) return std::move(s).take_error();
  return std::unique_ptr<Source>(std::move(source));
}

}  // namespace quillbarrow_lib::audio
