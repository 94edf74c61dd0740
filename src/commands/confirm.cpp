// `confirm`: run by the game client once it has started well. A pending update becomes a success,
// so quick restarts of a healthy client are never taken for a crash loop; any other status is
// left as it is. With --json the resulting state is printed as `status --json` prints it.
#include <chrono>

#include "commands/handlers.hpp"
#include "commands/startup.hpp"
#include "update/confirm.hpp"

namespace bm {
namespace {

// The updater that started the client may still hold the lock for the moment it takes to exit.
constexpr std::chrono::milliseconds kLockWait{5000};

// Only a pending state is written, so only then is the lock taken and the state read again under it.
Result<void> confirm(const CommandContext& context) {
  if (context.state.status == UpdateStatus::Pending) {
    if (auto locked = hold_installation_lock(context, kLockWait); !locked) return locked;
    context.state = load_state_or_default(context.state_file);
  }
  auto confirmed = confirm_update(context.state, context.state_file);
  if (!confirmed) return std::unexpected(std::move(confirmed.error()));
  if (context.cli.json) print_status(context.state, Output::Json);
  return {};
}

}  // namespace

int run_confirm(const ConfirmCommand&, const CommandContext& context) {
  return exit_status(confirm(context), context.cli);
}

}  // namespace bm
