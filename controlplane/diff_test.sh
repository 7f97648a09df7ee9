#!/usr/bin/env bash
# The differential table: each row of diff_rows.txt, a kubectl invocation a
# user or the suite would run, against the real control plane and against
# `wexel-sim serve`, both started empty and brought along the same rows, with
# kubectl 1.33 (and 1.27 where a row needs only the API). Exit status, stdout
# and stderr must match after normalising what differs between any two
# clusters (diff_table.py), unless sim/README.md lists the row among the
# differences kept on purpose. Ends with `identical: N of M`.
#   diff_test.sh SIM [--against-sim] [--verbose]
# SIM: the wexel-sim executable. --against-sim: the reference is a second
# `wexel-sim serve` instead of the control plane (no control plane needed;
# every row must then be identical: it checks the normalising, not the sim).
set -euo pipefail
sim="$1"
shift
against=control-plane
verbose=()
for a in "$@"; do
  case "$a" in
    --against-sim) against=sim ;;
    --verbose) verbose=(--verbose) ;;
    *) echo "diff_test.sh: unknown option $a" >&2; exit 2 ;;
  esac
done
[[ "$against" == sim ]] && no_control_plane=1
. "$(dirname "$0")/test_prelude.sh"
. "$root/scripts/lib/sim.sh"
. "$root/scripts/lib/control-plane.sh"
started=$SECONDS

# serve_sim DIR: `wexel-sim serve` on an empty cluster in DIR/state, with
# make, docker and kind simulated on DIR/bin and the real kubectl beside them;
# its pid goes to servers.
servers=()
serve_sim() {
  local dir=$1
  mkdir -p "$dir/state"
  "$sim" install "$dir/bin" >/dev/null || fail "wexel-sim install"
  ln -sf "$kubectl" "$dir/bin/kubectl"
  WEXEL_SIM_HOME="$dir/state" sim_serve "$sim" "$dir" || fail "wexel-sim serve did not start"
  servers+=("$sim_server")
  sim_server=""
  printf '%s\n' "PATH=$dir/bin:$PATH" "HOME=$dir" "KUBECONFIG=$dir/kubeconfig" \
    "WEXEL_SIM_HOME=$dir/state" >"$dir/env"
}

stop_all() {
  local pid
  for pid in ${servers[@]+"${servers[@]}"}; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  servers=()
  cp_down
}
trap 'rc=$?; stop_all; failed=$((failed || rc != 0)); cleanup' EXIT

if [[ "$against" == sim ]]; then
  serve_sim "$work/real"
  reference="wexel-sim-serve-a"
else
  # The control plane with the containers' runtime behind kwok; `make` on its
  # PATH deploys the operator as a controller process (as run-sim does).
  cp_up "$sim" "$kubectl" "$work/real" >"$work/up.out" 2>&1 ||
    fail "the control plane did not start: $(cat "$work/up.out")"
  printf '%s\n' "PATH=$work/real/bin:$PATH" "HOME=$work/real" "KUBECONFIG=$KUBECONFIG" \
    "WEXEL_SIM_HOME=$WEXEL_SIM_HOME" "WEXEL_SIM=$sim" >"$work/real/env"
  unset KUBECONFIG WEXEL_SIM_HOME WEXEL_SIM KUBECACHEDIR
  reference="control-plane"
fi
serve_sim "$work/sim"
echo "both clusters up after $((SECONDS - started)) s"

status=0
python3 "$root/controlplane/diff_table.py" --rows "$root/controlplane/diff_rows.txt" \
  --kept "$root/sim/README.md" --kubectl-dir "$kubectl_dir" --root "$root" \
  --side "$reference=$work/real" --side "wexel-sim-serve=$work/sim" ${verbose[@]+"${verbose[@]}"} \
  >"$work/table.out" 2>&1 || status=$?
echo "the table took $((SECONDS - started)) s in all"
# The verdict line stays the last one.
cat "$work/table.out"
((status == 0)) || { failed=1; exit 1; }
