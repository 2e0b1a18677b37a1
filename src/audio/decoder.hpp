#pragma once
// Decoding of sound files (WAV, MP3, AAC/M4A, Ogg Vorbis, FLAC) with FFmpeg.
//
// Only the file that we opened ourselves is read: FFmpeg gets a custom I/O context over our descriptor, never a
// path or URL; the container must be one of an allow-list (no playlists, no nested files, no protocols) and the
// codec one of the audio codecs of those formats.
#include <memory>
#include <string>

#include "audio/source.hpp"
#include "framework/result.hpp"

namespace quillbarrow_lib::audio {

// An open file descriptor, closed on destruction.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&&) = delete;
  File(const File&) = delete;
  ~File();
  int fd() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Opens a file for reading; the error is the system's text ("No such file or directory").
framework::Result<File> open_for_reading(const std::string& path);

// A decoder over an opened file, as a source of float samples at the file's own rate and channel count.
// Errors: "Unrecognized format", "No streams", "Reset required", or the underlying read or decode error's text.
framework::Result<std::unique_ptr<Source>> make_decoder(File file);

}  // namespace quillbarrow_lib::audio
