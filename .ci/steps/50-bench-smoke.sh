#!/usr/bin/env bash
# bench/run once on the two smaller boards and the wide one, with the test
# build's zarn, and one cold round on the small board. The times mean
# nothing on CI; what counts is that the script still works and that zarn's
# report equals the plain Python reader's and the floor program's
# (bench/floor.cc, compiled by bench/run when the build has no benchmarks)
# byte for byte on each generated board (bench/run stops when they differ). The busy-disk rounds (a writer
# of 2 GiB files) are left to real runs.
set -euo pipefail
cd "$(dirname "$0")/../.."

# The test stage has built build/ already; on its own the step builds what it needs.
if ! [ -x build/src/queuelist/zarn ] || ! [ -x build/tools/zarn-makeboard ]; then
  cmake --preset default >/dev/null
  cmake --build build --target zarn zarn-makeboard
fi
python3 bench/run --build-dir build --no-build --boards small,typical,wide --runs 1 --no-micro \
  --cold small --cold-runs 1 --busy none
