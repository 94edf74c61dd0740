#include "gui/worker.hpp"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace bm::gui {
namespace {

// A window closed before the worker got going: it stops at its first cancel check, before it
// fetches anything or tells the window anything, and leaves the installation as it was.
TEST(UpdateWorkerTest, StopsSilentlyWhenTheWindowClosedBeforeTheUpdate) {
  char pattern[] = "/tmp/bm-worker-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  std::filesystem::path install_dir = pattern;
  auto [sender, receiver] = make_message_queue();
  CancelFlag cancel_flag{true};

  EXPECT_TRUE(run_update_worker("dev", install_dir, sender, cancel_flag));

  EXPECT_EQ(receiver.try_receive(), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_empty(install_dir));
  std::filesystem::remove_all(install_dir);
}

}  // namespace
}  // namespace bm::gui
