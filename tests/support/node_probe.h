// What a node meets while zarn reads a file, asked of a real node (a
// NodePeer) at the very moments zarn reads: for its lifetime a NodeProbe
// stands in the system-call table's pread, and before each positioned read
// of its file, made while zarn holds the lock of what it reads, it has the
// node try what it would do then. The tally goes to a file, so that the
// probes of a zarn run forked from the test (run_zarn.h, which inherits the
// table) count too. Counts of calls, never times.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "node_peer.h"
#include "testutil.h"

namespace zarn::test {

class NodeProbe {
 public:
  // The node's open handle `handle` of the file at `path`, of `records`
  // records of `recordSize` bytes.
  NodeProbe(NodePeer& node, int handle, const std::string& path, std::int64_t recordSize,
            std::int64_t records);
  ~NodeProbe();
  NodeProbe(const NodeProbe&) = delete;
  NodeProbe& operator=(const NodeProbe&) = delete;

  // What the probes found so far. Before each of zarn's reads the node makes
  // one pass of plain reads over every record, counted once for each record
  // the read brings (so that a window of four read under its one lock counts
  // four passes), and a lock attempt on every record, each given back at once.
  struct Tally {
    int reads = 0;              // zarn's reads of the file
    long long failedReads = 0;  // the node's plain reads denied or cut short
    int refusedLocks = 0;       // the node's lock attempts refused (21h)
    // Lock attempts refused while zarn was reading more than that one
    // record, or another record.
    int refusedBeyondTheRecordRead = 0;
    int refusedOutsideTheRead = 0;  // on a record zarn was not reading at all
  };
  Tally tally() const;
  // Forgets what was tallied.
  void clear();

 private:
  TempDir dir_;
  ScopedSystemCalls restore_;
};

}  // namespace zarn::test
