#!/usr/bin/env bash
# The real control plane end to end, with the newest kubectl (1.33 here):
#  1. up; kwok's PATH is the empty DIR/container-bin; the node is Ready; a
#     Deployment becomes Available with its pod Running and Ready on kwok's
#     node; a Job completes; `get ns` works with the written kubeconfig (mode
#     0600); every listener is on 127.0.0.1; down leaves no process and no
#     listener.
#  2. an `up` that ends early (terminated, or a process of it dies) stops
#     what it had started and says why.
# Builds the control plane first (seconds when cached). A control plane that
# cannot be built or started fails the test with the reason; it never skips.
set -euo pipefail
. "$(dirname "$0")/test_prelude.sh"

pids_of() { awk '{ print $1 }' "$1"/run/*.pid 2>/dev/null; }

# no_trace DIR PIDS...: none of PIDS runs, no process names DIR, and no
# listener belongs to any of PIDS.
no_trace() {
  local dir="$1" pid left
  shift
  for pid in "$@"; do
    [[ ! -d /proc/$pid ]] || [[ "$(awk '/^State:/ { print $2 }' /proc/$pid/status 2>/dev/null)" == Z ]] ||
      fail "process $pid ($(tr '\0' ' ' </proc/$pid/cmdline 2>/dev/null)) still runs"
    ! ss -Hltnp | grep -q "pid=$pid," || fail "process $pid still listens"
  done
  left="$(pgrep -af -- "$dir/" || true)"
  [[ -z "$left" ]] || fail "processes of $dir left: $left"
}

# --- 1. up, workloads, down ---------------------------------------------------
dir="$work/cp"
"$launcher" up --dir "$dir" | tee "$work/up.out" || fail "control plane did not start"
mapfile -t pids < <(pids_of "$dir")
((${#pids[@]} == 5)) || fail "expected 5 processes, found ${#pids[@]}"
grep -q '^resident memory:' "$work/up.out" || fail "up printed no resident memory"
# Without CONTROL_PLANE_CONTAINER_PATH, kwok's PATH (where exec looks a
# command up) is the empty DIR/container-bin.
kwok_path="$(tr '\0' '\n' <"/proc/$(awk '{ print $1 }' "$dir/run/kwok.pid")/environ" | sed -n 's/^PATH=//p')"
[[ "$kwok_path" == "$dir/container-bin" ]] || fail "kwok's PATH is '$kwok_path', want $dir/container-bin"
[[ -d "$dir/container-bin" && -z "$(ls -A "$dir/container-bin")" ]] || fail "$dir/container-bin is not an empty directory"

k() { "$kubectl" --kubeconfig "$dir/kubeconfig" "$@"; }

[[ "$(stat -c %a "$dir/kubeconfig")" == 600 ]] || fail "kubeconfig mode $(stat -c %a "$dir/kubeconfig")"
k get ns | grep -q '^kube-system ' || fail "get ns: $(k get ns 2>&1)"

for pid in "${pids[@]}"; do
  while read -r address; do
    [[ "$address" == 127.0.0.1:* ]] || fail "pid $pid listens on $address"
  done < <(ss -Hltnp | awk -v p="pid=$pid," 'index($0, p) { print $4 }')
done
echo "listeners: $(ss -Hltnp | grep -cE "pid=($(IFS='|'; echo "${pids[*]}")),") on 127.0.0.1"

k wait --for=condition=Ready node/kind-control-plane --timeout=60s ||
  fail "node not Ready: $(k get node -o wide 2>&1)"

k create deployment web --image=registry.invalid/web:1 --replicas=1 >/dev/null
k wait --for=condition=Available deployment/web --timeout=120s ||
  fail "deployment not Available: $(k get deploy,pods -o wide 2>&1)"
got="$(k get pods -l app=web -o 'jsonpath={.items[0].spec.nodeName} {.items[0].status.phase} {.items[0].status.conditions[?(@.type=="Ready")].status}')"
[[ "$got" == "kind-control-plane Running True" ]] || fail "web pod: $got"

k create job once --image=registry.invalid/job:1 -- true >/dev/null
k wait --for=condition=Complete job/once --timeout=120s ||
  fail "job not Complete: $(k get job,pods -o wide 2>&1)"
got="$(k get pods -l job-name=once -o 'jsonpath={.items[0].spec.nodeName} {.items[0].status.phase}')"
[[ "$got" == "kind-control-plane Succeeded" ]] || fail "job pod: $got"

"$launcher" down --dir "$dir" || fail "down failed"
no_trace "$dir" "${pids[@]}"
[[ -z "$(ls "$dir/run")" ]] || fail "pid files left: $(ls "$dir/run")"
"$launcher" down --dir "$dir" >/dev/null || fail "a second down failed"

# --- 2. a start that ends early ------------------------------------------------
# A kubectl that never finds the `default` service account holds `up` in its
# last wait with all five processes running, so the fault always lands mid-start.
held="$work/held-kubectl"
printf '%s\n' '#!/usr/bin/env bash' \
  'if [[ " $* " == *" serviceaccount "* ]]; then touch "$HELD_MARK"; exit 1; fi' \
  "exec \"$kubectl\" \"\$@\"" >"$held"
chmod +x "$held"

# name | whom to signal (the launcher or a component) | signal | up's exit status | what up says
cases=(
  "terminated|launcher|TERM|143|control-plane: terminated"
  "etcd dies|etcd|KILL|1|control-plane: etcd exited during start"
  "kwok dies|kwok|KILL|1|control-plane: kwok exited during start"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name whom signal want_status want_text <<<"$c"
  echo "--- start ends early: $name"
  dir="$work/early-${name// /-}"
  out="$dir.out"
  mark="$dir.held"
  KUBECTL="$held" HELD_MARK="$mark" "$launcher" up --dir "$dir" >"$out" 2>&1 &
  up_pid=$!
  for ((i = 0; i < 3000; i++)); do # 300 s: generous for a loaded machine
    [[ -f "$mark" ]] && break
    kill -0 "$up_pid" 2>/dev/null || fail "$name: up ended before the fault: $(cat "$out")"
    sleep 0.1
  done
  [[ -f "$mark" ]] || fail "$name: up never reached its last wait: $(cat "$out")"
  mapfile -t pids < <(pids_of "$dir")
  ((${#pids[@]} == 5)) || fail "$name: expected 5 processes, found ${#pids[@]}"
  if [[ "$whom" == launcher ]]; then
    kill "-$signal" "$up_pid"
  else
    kill "-$signal" "$(awk '{ print $1 }' "$dir/run/$whom.pid")"
  fi
  status=0
  wait "$up_pid" || status=$?
  ((status == want_status)) || fail "$name: up exited $status, want $want_status: $(cat "$out")"
  grep -qF "$want_text" "$out" || fail "$name: up did not say \"$want_text\": $(cat "$out")"
  grep -q 'nothing left running' "$out" || fail "$name: up did not say it cleaned up: $(cat "$out")"
  no_trace "$dir" "${pids[@]}"
done
echo "PASS"
