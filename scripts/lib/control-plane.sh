# Shell functions shared by scripts/run-sim and the whole-suite control-plane
# tests: the real control plane with everything the suite needs around it.
# Source it from bash; it sets no shell options and changes no directory.
#
#   . "$root/scripts/lib/control-plane.sh"
#   cp_up "$sim" "$kubectl" "$work" || exit 1   # PATH tools in $work/bin, KUBECONFIG exported
#   ...  run the suite with PATH="$work/bin:$PATH" ...
#   cp_down                                     # the controller, the runtime, the control plane
#
# In $work: bin/ (kubectl -> the real one, make -> control-plane-make, docker
# and kind -> wexel-sim), cp/ (the control plane: kubeconfig, logs), state/
# (the simulated images; the controller's pid file and operator.log),
# container-bin/ (the programs kubectl exec runs), logs/ (the containers'
# logs) and runtime.log.

cp_lib_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cp_work=""
cp_runtime=""

# cp_up SIM KUBECTL WORK: starts it all; returns 1, the reason on stderr, when
# something did not start (what did start is stopped by cp_down).
cp_up() {
  local sim=$1 kubectl=$2 work=$3
  cp_work="$work"
  mkdir -p "$work/bin" "$work/state" "$work/logs" || return 1
  "$sim" install "$work/bin" >/dev/null || return 1
  ln -sf "$kubectl" "$work/bin/kubectl"
  ln -sf "$cp_lib_root/scripts/lib/control-plane-make" "$work/bin/make"
  "$sim" runtime install-programs "$work/container-bin" || return 1
  export WEXEL_SIM="$sim" WEXEL_SIM_HOME="$work/state" KUBECONFIG="$work/cp/kubeconfig" \
    KUBECACHEDIR="$work/kube-cache"
  CONTROL_PLANE_CONTAINER_PATH="$work/container-bin" KUBECTL="$kubectl" \
    "$cp_lib_root/scripts/control-plane" up --dir "$work/cp" || return 1
  # A session of its own, as the server's: a terminal's Ctrl-C reaches the
  # suite only, which still needs the containers while it cleans up.
  setsid "$sim" runtime --kubeconfig "$work/cp/kubeconfig" --logs "$work/logs" \
    >"$work/runtime.log" 2>&1 </dev/null &
  cp_runtime=$!
  sleep 0.2
  if ! kill -0 "$cp_runtime" 2>/dev/null; then
    cat "$work/runtime.log" >&2
    cp_runtime=""
    return 1
  fi
}

# Stops the controller make deploy started, the runtime and the control plane;
# harmless when called twice or when nothing started.
cp_down() {
  [[ -n "$cp_work" ]] || return 0
  if [[ -f "$cp_work/state/operator.pid" ]]; then
    WEXEL_SIM="${WEXEL_SIM:-}" "$cp_lib_root/scripts/lib/control-plane-make" stop-controller \
      >/dev/null 2>&1 || true
  fi
  if [[ -n "$cp_runtime" ]]; then
    kill -TERM "$cp_runtime" 2>/dev/null || true
    wait "$cp_runtime" 2>/dev/null || true
    cp_runtime=""
  fi
  "$cp_lib_root/scripts/control-plane" down --dir "$cp_work/cp" >/dev/null 2>&1 || true
  cp_work=""
}
