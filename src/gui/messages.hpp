// What the update worker tells the progress window, and the one-way queue that carries it. The
// queue is unbounded and first-in first-out: any number of senders (the worker and its download
// callbacks, on the worker thread), one receiver (the window, on the main thread). Sending never
// blocks; once the receiver is gone every send is dropped. The receiver only ever tries to take a
// message, it never waits for one.
//
//   auto [sender, receiver] = make_message_queue();
//   sender.send(SetProgress{0.52f});
//   while (auto message = receiver.try_receive()) apply_message(window, *message);
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace bm::gui {

struct SetStatus {
  std::string text;
  friend bool operator==(const SetStatus&, const SetStatus&) = default;
};
struct SetProgress {
  float fraction = 0.0f;
  friend bool operator==(const SetProgress&, const SetProgress&) = default;
};
struct ShowError {
  std::string text;
  friend bool operator==(const ShowError&, const ShowError&) = default;
};
struct Finished {
  friend bool operator==(const Finished&, const Finished&) = default;
};
struct Launching {
  friend bool operator==(const Launching&, const Launching&) = default;
};

using WorkerMessage = std::variant<SetStatus, SetProgress, ShowError, Finished, Launching>;

// Set by the window when it closes; the worker only reads it.
using CancelFlag = std::atomic<bool>;

namespace detail {
struct MessageQueueState {
  std::mutex mutex;
  std::deque<WorkerMessage> messages;
  bool receiver_gone = false;
};
}  // namespace detail

// A sending end; copies share the queue.
class MessageSender {
 public:
  explicit MessageSender(std::shared_ptr<detail::MessageQueueState> state) : state_(std::move(state)) {}
  void send(WorkerMessage message) const;

 private:
  std::shared_ptr<detail::MessageQueueState> state_;
};

// The one receiving end. Destroying it closes the queue: later sends are dropped.
class MessageReceiver {
 public:
  explicit MessageReceiver(std::shared_ptr<detail::MessageQueueState> state) : state_(std::move(state)) {}
  MessageReceiver(MessageReceiver&&) = default;
  MessageReceiver& operator=(MessageReceiver&&) = default;
  MessageReceiver(const MessageReceiver&) = delete;
  MessageReceiver& operator=(const MessageReceiver&) = delete;
  ~MessageReceiver();

  // The oldest message, or nothing when the queue is empty right now.
  std::optional<WorkerMessage> try_receive();

 private:
  std::shared_ptr<detail::MessageQueueState> state_;
};

struct MessageQueue {
  MessageSender sender;
  MessageReceiver receiver;
};
MessageQueue make_message_queue();

}  // namespace bm::gui
