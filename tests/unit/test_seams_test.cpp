/*
 * Checks that the version text gains a "(test seams)" suffix only when seams are on.
 */
#include "test_seams.hpp"

#include <gtest/gtest.h>

namespace bm {
namespace {

TEST(TestSeamsTest, VersionTextNamesABuildWithSeams) {
  struct {
    TestSeams seams;
    const char* text;
  } cases[] = {
      {TestSeams::Off, "bm-updater 0.1.0"},
      {TestSeams::On, "bm-updater 0.1.0 (test seams)"},
  };
  for (const auto& row : cases) EXPECT_EQ(version_text(row.seams), row.text);
}

}  // namespace
}  // namespace bm
