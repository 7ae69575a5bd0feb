#!/usr/bin/env bash
# Whole-system figures on a built tree:
#   - `make run` with standard input not a terminal, to the first streamed
#     node of the agent's reply on standard output (median of runs);
#   - a `dovrin-code-cli ping` round trip, process start included (median).
#
# usage: bench/run_bench.sh [runs]   (BUILD: build directory, default build)
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
RUNS="${1:-11}"
export DOVRIN_DEVHOST_STATE=":memory:"

# Microseconds from bash itself: forking `date` would add to what is measured.
now_us() { NOW=${EPOCHREALTIME/./}; }

median_ms() {  # numbers in us on stdin -> median in ms
  sort -n | awk '{ v[NR] = $1 } END { printf "%.2f", v[int((NR + 1) / 2)] / 1e3 }'
}

WORK="$(mktemp -d "${TMPDIR:-/tmp}/dovrin-bench.XXXXXX")"
HOST_PID=""
cleanup() {
  if [ -n "$HOST_PID" ]; then kill -TERM "$HOST_PID" 2>/dev/null || true; wait "$HOST_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

make -C "$ROOT" -s build >/dev/null

# make run to the first streamed node of the reply.
: >"$WORK/first"
for _ in $(seq 1 "$RUNS"); do
  now_us; start=$NOW
  first=""
  while IFS= read -r line; do
    # Node lines ("    thinking · ...", indented under the turn) are the
    # streamed reply; the build's own lines come before them.
    if [ -z "$first" ] && [[ "$line" == "    "[a-z]* ]]; then now_us; first=$NOW; fi
  done < <(cd "$WORK" && make -s -C "$ROOT" run </dev/null 2>/dev/null)
  [ -n "$first" ] || { echo "make run streamed no reply" >&2; exit 1; }
  echo $((first - start)) >>"$WORK/first"
done
echo "make run to the first streamed reply node: median $(median_ms <"$WORK/first") ms ($RUNS runs)"

# CLI ping round trips against a running development host.
SOCKET="$WORK/s.sock"
"$BUILD/dovrin-devhost" --socket "$SOCKET" --state :memory: 2>"$WORK/devhost.log" &
HOST_PID=$!
for _ in $(seq 1 200); do
  grep -q "dovrin-devhost: ready" "$WORK/devhost.log" && break
  sleep 0.025
done
: >"$WORK/ping"
for _ in $(seq 1 $((RUNS * 5))); do
  now_us; start=$NOW
  "$BUILD/dovrin-code-cli" --socket "$SOCKET" ping >/dev/null
  now_us; echo $((NOW - start)) >>"$WORK/ping"
done
echo "cli ping round trip (process start included): median $(median_ms <"$WORK/ping") ms ($((RUNS * 5)) runs)"
