// Phone remote commands: the status poll and the configuration that starts the LAN server.
#include "lib/commands.hpp"
#include "remote/server.hpp"
#include "remote/shared.hpp"

namespace quillbarrow_lib::commands {

// Both commands work on the remote object shared through the managed state and answer a status as
// JSON. The poll reads a snapshot of it; the configuration decodes its arguments, has the remote
// layer apply them and answers the status handed back.
Answer remote_status(const Call& call, const Args&) {
  auto state = require_state(call);
  if (!state) return std::move(state).take_error();
  return remote::to_json((*state)->remote_shared->status_snapshot());
}

asio::awaitable<Answer> configure_remote(Call call, Json json) {
  Args args(json, call.name);
  auto state = require_state(call);
  if (!state) co_return std::move(state).take_error();
  // With several bad arguments the refusal is the first in this order: enabled, token, layout.
  // Nothing is applied until all three decode.
  auto decoded = decode_args(args.boolean("enabled"), args.text("token"), args.value("layout"));
  if (!decoded) co_return std::move(decoded).take_error();
  auto [enabled, token, layout] = std::move(decoded).value();

  auto status = remote::apply_remote_config(call.app, (*state)->remote_shared, enabled, std::move(token),
                                            std::move(layout));
  if (!status) co_return std::move(status).take_error();
  co_return remote::to_json(*status);
}

}  // namespace quillbarrow_lib::commands
