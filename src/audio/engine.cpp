#include "audio/engine.hpp"

namespace quillbarrow_lib::audio {

std::shared_ptr<AudioEngine> AudioEngine::start() { return std::make_shared<AudioEngine>(); }

}  // namespace quillbarrow_lib::audio
