// The worker-message queue: a deque behind a mutex. The lock is held only to push or pop one
// value, so neither side ever waits on the other for longer than that.
#include "gui/messages.hpp"

namespace bm::gui {

void MessageSender::send(WorkerMessage message) const {
  std::lock_guard lock(state_->mutex);
  // The window has closed: nobody will read this, and keeping it would only grow the queue.
  if (state_->receiver_gone) return;
  state_->messages.push_back(std::move(message));
}

MessageReceiver::~MessageReceiver() {
  if (!state_) return;  // moved from
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
  state_->messages.clear();
}

std::optional<WorkerMessage> MessageReceiver::try_receive() {
  std::lock_guard lock(state_->mutex);
  if (state_->messages.empty()) return std::nullopt;
  WorkerMessage message = std::move(state_->messages.front());
  state_->messages.pop_front();
  return message;
}

MessageQueue make_message_queue() {
  auto state = std::make_shared<detail::MessageQueueState>();
  return MessageQueue{MessageSender(state), MessageReceiver(state)};
}

}  // namespace bm::gui
