// The registry of temporary files that discardAtomicFilesFromSignal removes.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "testutil.h"
#include "zarn/atomicfile.h"

namespace zarn::test {
namespace {

// A signal removes the files still being written and nothing else: a
// committed or discarded file leaves the registry (which has room for four),
// so any number of files written one after another are each removed by a
// signal while they are written.
TEST(AtomicFileSignal, RemovesOnlyTheFilesStillBeingWritten) {
  TempDir dir;
  std::set<std::string> committed;
  for (int k = 0; k < 6; ++k) {
    const std::string name = "FILE" + std::to_string(k);
    AtomicFile file;
    ASSERT_TRUE(openAtomicFile(dir.file(name), file));
    if (k % 2 == 0) {
      discardAtomicFile(file);
    } else {
      ASSERT_TRUE(commitAtomicFile(file));
      committed.insert(name);
    }
  }
  AtomicFile late;
  ASSERT_TRUE(openAtomicFile(dir.file("LATE"), late));
  ASSERT_EQ(entriesOf(dir.path()).size(), committed.size() + 1);  // and LATE's temporary file

  discardAtomicFilesFromSignal();
  EXPECT_EQ(entriesOf(dir.path()), committed);
  discardAtomicFile(late);
  EXPECT_EQ(entriesOf(dir.path()), committed);
}

}  // namespace
}  // namespace zarn::test
