// A quick pass over the whole shared-file API: open, locked transfer, close.
#include <gtest/gtest.h>

#include "testutil.h"
#include "zarn/shareio.h"

namespace zarn::test {
namespace {

TEST(SharedFileSmoke, OpensWritesReadsBackAndCloses) {
  TempDir dir;
  PauseCounter pauses;
  detectShare();
  ASSERT_EQ(shareInstalled, 1);
  Stream* out = openShared(dir.file("DATA.DAT").c_str(), "w+b", Sharing::denyNone);
  ASSERT_NE(out, nullptr);
  // Size comes before count, and the result is in items: 2 items of 3 bytes here, then 3 items of
  // 2 below, over the same six bytes.
  EXPECT_EQ(lockedWrite("abcdef", 3, 2, out), 2);
  ASSERT_EQ(streamSeek(out, 0, SEEK_SET), 0);
  char back[7] = {};
  EXPECT_EQ(lockedRead(back, 2, 3, out), 3);
  EXPECT_STREQ(back, "abcdef");
  EXPECT_EQ(closeStream(out), 0);
  EXPECT_EQ(openStreamCount(), 0u);
  EXPECT_EQ(pauses.count(), 0);
  // A missing directory must fail at once, so the pause count is still zero afterwards.
  EXPECT_EQ(openShared(dir.file("NONE/X.DAT").c_str(), "rb", Sharing::denyNone), nullptr);
  EXPECT_EQ(pauses.count(), 0);
}

}  // namespace
}  // namespace zarn::test
