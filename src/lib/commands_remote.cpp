// Phone remote commands: wired to the LAN server by the remote layer.
#include "lib/commands.hpp"

namespace quillbarrow_lib::commands {

Answer remote_status(const Call& call, const Args&) {
  auto state = require_state(call);
  if (!state) return std::move(state).take_error();
  return Json{{"enabled", false}, {"running", false}, {"url", "http://127.0.0.1:37821"}};
}

asio::awaitable<Answer> configure_remote(Call, Json) { co_return framework::fail("Télécommande indisponible"); }

}  // namespace quillbarrow_lib::commands
