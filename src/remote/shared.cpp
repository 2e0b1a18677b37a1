#include "remote/shared.hpp"

namespace quillbarrow_lib::remote {

std::shared_ptr<RemoteShared> RemoteShared::create() { return std::make_shared<RemoteShared>(); }

}  // namespace quillbarrow_lib::remote
