#!/usr/bin/env bash
# `down` by pid files alone, no control plane built: a process that ignores
# TERM is killed after the bound, and a pid file whose pid now belongs to
# another process (another start time) leaves that process alone.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$(mktemp -d)"
stubborn="" bystander=""
cleanup() {
  # Only what this test started, by pid.
  local pid
  for pid in $stubborn $bystander; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

start_time() { local s; s="$(cat "/proc/$1/stat")"; s="${s##*) }"; awk '{ print $20 }' <<<"$s"; }
gone() { [[ ! -d /proc/$1 ]] || [[ "$(awk '/^State:/ { print $2 }' "/proc/$1/status")" == Z ]]; }

mkdir -p "$dir/run"
bash -c 'trap "" TERM; exec sleep 600' &
stubborn=$!
sleep 600 &
bystander=$!
# Wait until the stubborn one has exec'd sleep with TERM ignored (bounded).
for ((i = 0; i < 100; i++)); do
  [[ "$(tr '\0' ' ' <"/proc/$stubborn/cmdline")" == "sleep 600 " ]] && break
  sleep 0.05
done
echo "$stubborn $(start_time "$stubborn")" >"$dir/run/kwok.pid"
# The bystander holds a pid from the file, but not its start time: a reused pid.
echo "$bystander $(($(start_time "$bystander") - 1))" >"$dir/run/etcd.pid"

out="$(CONTROL_PLANE_STOP_TIMEOUT=1 "$root/scripts/control-plane" down --dir "$dir" 2>&1)" ||
  fail "down failed: $out"
wait "$stubborn" 2>/dev/null || true
gone "$stubborn" || fail "the process that ignores TERM still runs"
[[ "$out" == *"kwok (pid $stubborn) ignored TERM for 1s; killing it"* ]] ||
  fail "down did not say it killed: $out"
! gone "$bystander" || fail "down stopped a process that only reused a recorded pid"
[[ -z "$(ls "$dir/run")" ]] || fail "pid files left: $(ls "$dir/run")"
echo PASS
