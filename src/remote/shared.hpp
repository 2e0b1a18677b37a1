#pragma once
// The phone remote's shared block: layout, token and the enabled/running flags.
#include <memory>

namespace quillbarrow_lib::remote {

class RemoteShared {
 public:
  static std::shared_ptr<RemoteShared> create();
};

}  // namespace quillbarrow_lib::remote
