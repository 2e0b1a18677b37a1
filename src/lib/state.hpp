#pragma once
// The managed application state shared by the commands, the window handler and the tray menu.
#include <atomic>
#include <memory>

#include "audio/engine.hpp"
#include "cache/database.hpp"
#include "cache/library.hpp"
#include "remote/shared.hpp"

namespace quillbarrow_lib {

struct State {
  std::shared_ptr<audio::AudioEngine> audio_engine;
  cache::CachePaths cache_paths;
  // The pieces of a library being stored by the page (save_library), apart from those of sync deltas.
  std::shared_ptr<cache::TextPieces> library_pieces = std::make_shared<cache::TextPieces>();
  std::shared_ptr<remote::RemoteShared> remote_shared;
  // Read by the window handler on a close request; set by configure_close_behavior. True at every start.
  std::atomic<bool> close_to_tray{true};
};

}  // namespace quillbarrow_lib
