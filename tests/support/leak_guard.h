// What a test leaves behind on the platform: pool blocks, pages and open
// files, compared at the test's end with what was in use at its start.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "vplatform/platform.h"

namespace test {

struct PlatformUsage {
  size_t pool, pages, files;

  static PlatformUsage Of(const vp::Platform &platform) {
    return {platform.PoolBlocksInUse(), platform.PagesInUse(), platform.OpenFiles()};
  }

  // `kept_pool` blocks are left on purpose (e.g. a published configuration table).
  void ExpectBack(const vp::Platform &platform, size_t kept_pool = 0) const {
    EXPECT_EQ(platform.PoolBlocksInUse(), pool + kept_pool) << "pool blocks left behind";
    EXPECT_EQ(platform.PagesInUse(), pages) << "pages left behind";
    EXPECT_EQ(platform.OpenFiles(), files) << "files left open";
    EXPECT_EQ(platform.PoolOverruns(), 0u) << "pool block overrun";
  }
};

}  // namespace test
