# Sourced by the control-plane tests: $root, $launcher, a scratch $work, fail
# (ends the test), an EXIT trap that takes down every control plane under $work
# and keeps the logs of a failed run, $kubectl (1.33, exported as KUBECTL), and
# the control plane built (seconds when cached; not when the sourcing script set
# no_control_plane=1, as the differential test's run against two simulated servers).
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
launcher="$root/scripts/control-plane"
work="$(mktemp -d)"
failed=0

fail() {
  echo "FAIL: $*" >&2
  failed=1
  exit 1
}

# Whatever happens, nothing of ours outlives the test; the logs of a failed
# run are kept and named.
cleanup() {
  local d
  for d in "$work"/*/; do
    [[ -d "$d/run" ]] && "$launcher" down --dir "$d" >/dev/null 2>&1 || true
  done
  if ((failed)); then
    echo "logs kept in $work (*/logs)" >&2
  else
    rm -rf "$work"
  fi
}
trap 'failed=$((failed || $? != 0)); cleanup' EXIT

# Waits (60 s at most) for CRD $1 to be Established, asking through command $2.
# Not `kubectl wait`: right after the create the CRD has no conditions at all,
# and kubectl 1.33 gives up on that instead of waiting.
established() {
  local i
  for ((i = 0; i < 120; i++)); do
    [[ "$("$2" get crd "$1" -o 'jsonpath={.status.conditions[?(@.type=="Established")].status}' 2>/dev/null)" == True ]] &&
      return 0
    sleep 0.5
  done
  return 1
}

kubectl_dir="$(dirname "$(readlink -f "$(command -v kubectl)")")" ||
  fail "no kubectl on PATH"
kubectl="$kubectl_dir/kubectl.1.33"
[[ -x "$kubectl" ]] || fail "$kubectl not found"
export KUBECTL="$kubectl"

if [[ "${no_control_plane:-0}" != 1 ]]; then
  "$root/scripts/control-plane-build" || fail "the control plane could not be built"
fi
