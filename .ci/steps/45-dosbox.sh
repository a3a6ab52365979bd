#!/usr/bin/env bash
# zarn beside a real DOSBox 0.74 node (Debian's dosbox package), with
# tools/emulator-check: NODE.COM (assembled with nasm) runs in the emulator,
# headless, and works on a board's files while zarn runs beside it. DOSBox
# 0.74 forwards neither record locks nor sharing modes to the host, so what
# docs/platform.md says of it must hold: the node's lock answers 01h and zarn
# does not wait; its deny-all open keeps zarn out of nothing, and zarn's
# opens refuse none of the node's; of the node's two writes under its lock
# the first reaches the file at the second one's seek and the second only at
# the close, commit (68h) or not; and every run beside the rewriting node
# writes its report. The loop cases (timing-dependent counts) are left to
# runs by hand. Takes about half a minute.
set -euo pipefail
cd "$(dirname "$0")/../.."

for tool in dosbox nasm; do
  if ! command -v "$tool" >/dev/null; then
    echo "dosbox: $tool is not installed (.ci/run installs it as root); the step is skipped" >&2
    exit 0
  fi
done

# The test stage has built build/ already; on its own the step builds what it needs.
if ! [ -x build/src/queuelist/zarn ] || ! [ -x build/tools/zarn-makeboard ]; then
  cmake --preset default >/dev/null
  cmake --build build --target zarn zarn-makeboard
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 tools/emulator-check/run-cases --zarn build/src/queuelist/zarn \
  --makeboard build/tools/zarn-makeboard --emulators dosbox \
  --cases lock-wait,deny-all,zarn-open,stale,rewrite --rewrite-runs 20 \
  --work-dir "$work" --json "$work/results.json"

python3 - "$work/results.json" <<'EOF'
import json
import sys

results = json.load(open(sys.argv[1]))["results"]["dosbox"]
failures = []


def expect(case, what, condition):
    if not condition:
        failures.append("%s: %s (%s)" % (case, what, results[case]["summary"]))


r = results["lock-wait"]
expect("lock-wait", "the node's lock answers 01h",
       any(l.startswith("L 0 ") and l.endswith("-> err 0001") for l in r["node"]))
expect("lock-wait", "zarn neither waits nor fails", r["exit"] == 0 and not r["zarn"])
r = results["deny-all"]
expect("deny-all", "zarn reads through the node's deny-all",
       r["exit"] == 0 and r["summary"].startswith("zarn read through"))
r = results["zarn-open"]
expect("zarn-open", "zarn refuses none of the node's opens",
       r["exit"] == 0 and all(not l.startswith("O ") or l.endswith("-> ok") for l in r["node"]))
for variant, v in results["stale"]["runs"].items():
    expect("stale", variant + ": the first write is in the file after the unlock, the second "
           "only after the close", v["after unlock"] == "torn" and v["after close"] == "fresh")
for variant, v in results["rewrite"]["loops"].items():
    expect("rewrite", variant + ": every run writes its report", v["failed"] == 0)

for f in failures:
    print("dosbox: " + f, file=sys.stderr)
if failures:
    sys.exit(1)
print("dosbox: zarn beside DOSBox 0.74 as docs/platform.md says")
EOF
