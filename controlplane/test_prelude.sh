# Sourced by the control-plane tests: $root, $launcher, a scratch $work, fail
# (ends the test), an EXIT trap that takes down every control plane under $work
# and keeps the logs of a failed run, $kubectl (1.33, exported as KUBECTL), and
# the control plane built (seconds when cached).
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

kubectl_dir="$(dirname "$(readlink -f "$(command -v kubectl)")")" ||
  fail "no kubectl on PATH"
kubectl="$kubectl_dir/kubectl.1.33"
[[ -x "$kubectl" ]] || fail "$kubectl not found"
export KUBECTL="$kubectl"

"$root/scripts/control-plane-build" || fail "the control plane could not be built"
