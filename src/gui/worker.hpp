// The update worker of window mode: on its own thread it runs the crash-loop check, the update and
// the client start from the same building blocks as the console path, in its own order and with
// its own texts, and reports each step to the progress window as worker messages. It reads the
// cancel flag at fixed points only and stops there, quietly, once the window has closed.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "error.hpp"
#include "gui/messages.hpp"

namespace bm::gui {

// Success when the client was started (and Finished sent), or when a cancel check found the
// window closed. Never sends ShowError itself: the thread body does that with the returned error.
[[nodiscard]] Result<void> run_update_worker(const std::string& channel,
                                             const std::filesystem::path& install_dir,
                                             const MessageSender& sender,
                                             const CancelFlag& cancel_flag);

// The worker thread's body: runs the worker and shows its error, the whole chain joined by ": ".
// Takes its own copies of everything, so it may outlive the window that started it.
void run_worker_thread(std::string channel, std::filesystem::path install_dir, MessageSender sender,
                       std::shared_ptr<const CancelFlag> cancel_flag);

}  // namespace bm::gui
