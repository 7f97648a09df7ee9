#!/usr/bin/env bash
# `kubectl exec` and `kubectl logs` of pods on kwok's node, driven per pod by
# Exec and Logs objects, with the newest kubectl (1.33 here):
#  1. exec runs the command found in CONTROL_PLANE_CONTAINER_PATH (kwok's only
#     PATH) with its container's envs and workDir; a command that exits 3, one
#     not in that directory and an unmapped container fail as recorded here
#     (kwok does not pass an exit code on as a kubelet does).
#  2. `logs -f` of an entry that does not say follow: true ends with the whole
#     file (a Succeeded Job's pod, an entry without follow, --previous); with
#     follow: true it prints lines appended later, and switching the entry to
#     follow: false ends it after the rest of the file. Colour escapes pass
#     byte-exact.
#  3. `up` refuses a CONTROL_PLANE_CONTAINER_PATH that is not a directory.
set -euo pipefail
. "$(dirname "$0")/test_prelude.sh"

# --- 3. a container PATH that is no directory -----------------------------------
if out="$(CONTROL_PLANE_CONTAINER_PATH="$work/none" "$launcher" up --dir "$work/bad" 2>&1)"; then
  fail "up started with a container PATH that does not exist"
fi
[[ "$out" == *"CONTROL_PLANE_CONTAINER_PATH $work/none is not a directory"* ]] ||
  fail "up did not name the missing container PATH: $out"

# --- up, with a relative container PATH ----------------------------------------
# probe prints its arguments, then the environment and directory it ran in;
# --exit=N as the first argument makes it exit N. Not `env bash`: its PATH is
# the container's.
mkdir -p "$work/bin" "$work/wd-app" "$work/wd-side" "$work/logs"
cat >"$work/bin/probe" <<'EOF'
#!/bin/bash
for a in "$@"; do echo "arg=$a"; done
echo "POD=${POD-unset} CONTAINER=${CONTAINER-unset} cwd=$PWD PATH=$PATH"
echo "probe on stderr" >&2
[[ "${1:-}" == --exit=* ]] && exit "${1#--exit=}"
exit 0
EOF
chmod +x "$work/bin/probe"
dir="$work/cp"
(cd "$work" && CONTROL_PLANE_CONTAINER_PATH=bin "$launcher" up --dir "$dir") >"$work/up.out" 2>&1 ||
  fail "control plane did not start: $(cat "$work/up.out")"
k() { "$kubectl" --kubeconfig "$dir/kubeconfig" "$@"; }
kwok_path="$(tr '\0' '\n' <"/proc/$(awk '{ print $1 }' "$dir/run/kwok.pid")/environ" | sed -n 's/^PATH=//p')"
[[ "$kwok_path" == "$work/bin" ]] || fail "kwok's PATH is '$kwok_path', want $work/bin"

k apply -f - >/dev/null <<'EOF'
apiVersion: apps/v1
kind: Deployment
metadata:
  name: web
spec:
  replicas: 1
  selector:
    matchLabels: {app: web}
  template:
    metadata:
      labels: {app: web}
    spec:
      containers:
      - {name: app, image: registry.invalid/web:1}
      - {name: sidecar, image: registry.invalid/side:1}
      - {name: extra, image: registry.invalid/extra:1}
EOF
k create job once --image=registry.invalid/job:1 -- true >/dev/null
k wait --for=condition=Available deployment/web --timeout=120s >/dev/null ||
  fail "deployment not Available: $(k get deploy,pods -o wide 2>&1)"
k wait --for=condition=Complete job/once --timeout=120s >/dev/null ||
  fail "job not Complete: $(k get job,pods -o wide 2>&1)"
web="$(k get pods -l app=web -o 'jsonpath={.items[0].metadata.name}')"
job="$(k get pods -l job-name=once -o 'jsonpath={.items[0].metadata.name}')"
[[ "$(k get pod "$job" -o 'jsonpath={.status.phase}')" == Succeeded ]] || fail "job pod not Succeeded"

# eventually WHAT COMMAND...: kwok sees a new object through its watch a
# moment after the create; 30 s is generous.
eventually() {
  local what="$1" i
  shift
  for ((i = 0; i < 60; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.5
  done
  fail "$what: $("$@" 2>&1)"
}

# --- 1. exec ---------------------------------------------------------------------
k apply -f - >/dev/null <<EOF
apiVersion: kwok.x-k8s.io/v1alpha1
kind: Exec
metadata:
  name: $web
  namespace: default
spec:
  execs:
  - containers: [app]
    local:
      workDir: $work/wd-app
      envs:
      - {name: POD, value: $web}
      - {name: CONTAINER, value: app}
  - containers: [sidecar]
    local:
      workDir: $work/wd-side
      envs:
      - {name: CONTAINER, value: sidecar}
EOF
eventually "kwok never served the Exec" k exec "$web" -c app -- probe

kwok_error='error: Internal error occurred: Internal error occurred: error executing command in container:'
env_app="POD=$web CONTAINER=app cwd=$work/wd-app PATH=$work/bin"
# name | container | argv (;-separated) | exit status | stdout | stderr lines, any order (\n-separated)
cases=(
  "arguments and the entry's envs|app|probe;one;two words|0|arg=one\narg=two words\n$env_app|probe on stderr"
  "another container, its own envs|sidecar|probe|0|POD=unset CONTAINER=sidecar cwd=$work/wd-side PATH=$work/bin|probe on stderr"
  "exit 3 is not passed on|app|probe;--exit=3|1|arg=--exit=3\n$env_app|probe on stderr\n$kwok_error cmd wait: probe --exit=3: exit status 3"
  "not in the container PATH|app|ls;/|1||$kwok_error cmd start: ls /: exec: \"ls\": executable file not found in \$PATH"
  "an absolute path reaches the host|app|/bin/echo;hi|0|hi|"
  "a container the Exec does not map|extra|probe|1||$kwok_error exec target not found for container \"extra\" in pod \"default/$web\""
)
for c in "${cases[@]}"; do
  IFS='|' read -r name container args want_status want_out want_err <<<"$c"
  IFS=';' read -ra argv <<<"$args"
  status=0
  k exec "$web" -c "$container" -- "${argv[@]}" >"$work/exec.out" 2>"$work/exec.err" || status=$?
  got_out="$(cat "$work/exec.out")"
  # kubectl's websocket client logs a stream that outlived its exec (seen under
  # load with a short-lived command); client noise, not the server's answer.
  got_err="$({ grep -v 'websocket.go:[0-9]*\] Unknown stream id [0-9]*, discarding message' "$work/exec.err" || true; } | sort)"
  want_out="$(printf '%b' "$want_out")"
  want_err="$(printf '%b' "$want_err" | sort)"
  ((status == want_status)) || fail "exec, $name: exit status $status, want $want_status (stderr: $(cat "$work/exec.err"))"
  [[ "$got_out" == "$want_out" ]] || fail "exec, $name: stdout"$'\n'"$got_out"$'\n'"want"$'\n'"$want_out"
  [[ "$got_err" == "$want_err" ]] || fail "exec, $name: stderr"$'\n'"$got_err"$'\n'"want"$'\n'"$want_err"
  echo "exec, $name: exit $status${want_err:+, stderr: $(cat "$work/exec.err")}"
done

# --- 2. logs ---------------------------------------------------------------------
# write_log FILE TEXT...: TEXTs as lines of the container runtime's log format.
write_log() {
  local file="$1" text
  shift
  for text in "$@"; do
    printf '%s stdout F %s\n' "$(date -u +%Y-%m-%dT%H:%M:%S.%NZ)" "$text" >>"$file"
  done
}
esc=$'\e'
job_lines=("job started" "${esc}[32mok${esc}[0m all ${esc}[1;31mred bold${esc}[0m" "job done")
app_lines=("app serving" "${esc}[33mwarn${esc}[0m slow request")
write_log "$work/logs/job.log" "${job_lines[@]}"
write_log "$work/logs/app.log" "${app_lines[@]}"
write_log "$work/logs/app-previous.log" "app crashed"
write_log "$work/logs/sidecar.log" "sidecar up"
k apply -f - >/dev/null <<EOF
apiVersion: kwok.x-k8s.io/v1alpha1
kind: Logs
metadata:
  name: $job
  namespace: default
spec:
  logs:
  - {containers: [once], logsFile: $work/logs/job.log, follow: false}
---
apiVersion: kwok.x-k8s.io/v1alpha1
kind: Logs
metadata:
  name: $web
  namespace: default
spec:
  logs:
  - containers: [app]
    logsFile: $work/logs/app.log
    previousLogsFile: $work/logs/app-previous.log
    follow: true
  - {containers: [sidecar], logsFile: $work/logs/sidecar.log}
EOF
eventually "kwok never served the job's Logs" k logs "$job" -c once
eventually "kwok never served the web pod's Logs" k logs "$web" -c app

# Each ends by itself with the whole file; 30 s bounds a follow that never ends.
# name | pod | container | flags (;-separated) | the lines, \n-separated
cases=(
  "a Succeeded Job's pod, follow: false|$job|once|-f|$(printf '%s\\n' "${job_lines[@]}")"
  "an entry without follow|$web|sidecar|-f|sidecar up\n"
  "the previous file of a followed container|$web|app|-f;--previous|app crashed\n"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name pod container flags want <<<"$c"
  IFS=';' read -ra flags <<<"$flags"
  status=0
  timeout 30 "$kubectl" --kubeconfig "$dir/kubeconfig" logs "${flags[@]}" "$pod" -c "$container" \
    >"$work/logs.out" 2>"$work/logs.err" || status=$?
  ((status != 124)) || fail "logs ${flags[*]}, $name: still following after 30 s"
  ((status == 0)) || fail "logs ${flags[*]}, $name: exit status $status: $(cat "$work/logs.err")"
  cmp -s "$work/logs.out" <(printf '%b' "$want") ||
    fail "logs ${flags[*]}, $name: got"$'\n'"$(cat -v "$work/logs.out")"$'\n'"want"$'\n'"$(printf '%b' "$want" | cat -v)"
  echo "logs ${flags[*]}, $name: ended with $(wc -l <"$work/logs.out") lines"
done

# follow: true keeps following; switching the entry to follow: false ends it
# once the rest of the file is out.
# running PID: not gone and not a zombie.
running() { [[ -d /proc/$1 && "$(awk '/^State:/ { print $2 }' "/proc/$1/status" 2>/dev/null)" != Z ]]; }
follower=""
"$kubectl" --kubeconfig "$dir/kubeconfig" logs -f "$web" -c app >"$work/follow.out" 2>"$work/follow.err" &
follower=$!
trap 'rc=$?; [[ -z "$follower" ]] || kill "$follower" 2>/dev/null; failed=$((failed || rc != 0)); cleanup' EXIT
# until_output LINES...: the follower has printed exactly LINES (30 s at most).
until_output() {
  local i
  for ((i = 0; i < 60; i++)); do
    cmp -s "$work/follow.out" <(printf '%s\n' "$@") && return 0
    sleep 0.5
  done
  fail "logs -f printed"$'\n'"$(cat -v "$work/follow.out")"$'\n'"want"$'\n'"$(printf '%s\n' "$@" | cat -v)"$'\n'"$(cat "$work/follow.err")"
}
until_output "${app_lines[@]}"
app_lines+=("${esc}[36mappended${esc}[0m later")
write_log "$work/logs/app.log" "${app_lines[-1]}"
until_output "${app_lines[@]}"
running "$follower" || fail "logs -f of a follow: true entry ended"
app_lines+=("written before the switch")
write_log "$work/logs/app.log" "${app_lines[-1]}"
k patch logs.kwok.x-k8s.io "$web" --type=json \
  -p '[{"op": "replace", "path": "/spec/logs/0/follow", "value": false}]' >/dev/null
for ((i = 0; i < 60; i++)); do
  running "$follower" || break
  sleep 0.5
done
! running "$follower" || fail "logs -f still follows 30 s after the entry said follow: false"
status=0
wait "$follower" || status=$?
follower=""
((status == 0)) || fail "logs -f ended with status $status: $(cat "$work/follow.err")"
until_output "${app_lines[@]}"
echo "logs -f, follow: true then false: followed $((${#app_lines[@]} - 2)) appended lines, then ended"
echo "PASS"
