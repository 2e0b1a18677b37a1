#pragma once
// The audio engine's handle (the worker thread and its command queue live behind it).
#include <memory>

namespace quillbarrow_lib::audio {

class AudioEngine {
 public:
  // Starts the audio worker thread; cannot fail.
  static std::shared_ptr<AudioEngine> start();
};

}  // namespace quillbarrow_lib::audio
