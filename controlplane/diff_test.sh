#!/usr/bin/env bash
# The differential table: each row of diff_rows.txt, a kubectl invocation a
# user or the suite would run, against the real control plane and against
# `wexel-sim serve`, both started empty and brought along the same rows, with
# kubectl 1.33 (and 1.27 where a row needs only the API). Exit status, stdout
# and stderr must match after normalising what differs between any two
# clusters (diff_table.py), unless sim/README.md lists the row among the
# differences kept on purpose. Ends with `identical: N of M`.
#   diff_test.sh SIM [--sides=A,B] [--verbose]
# SIM: the wexel-sim executable. --sides: what the reference (A) and the
# compared side (B) are, each `cp` (the control plane) or `sim` (`wexel-sim
# serve`); default cp,sim. sim,sim needs no control plane and cp,cp shows
# what differs between two real clusters: with either, every row must be
# identical whatever the kept list says, which checks the table and its
# normalising, not the imitation.
set -euo pipefail
sim="$1"
shift
sides=cp,sim
verbose=()
for a in "$@"; do
  case "$a" in
    --sides=cp,sim | --sides=sim,sim | --sides=cp,cp) sides="${a#--sides=}" ;;
    --verbose) verbose=(--verbose) ;;
    *) echo "diff_test.sh: unknown option $a" >&2; exit 2 ;;
  esac
done
[[ "$sides" == sim,sim ]] && no_control_plane=1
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

# Control planes started: their directories and runtimes' pids.
cp_dirs=()
cp_runtimes=()
stop_all() {
  local pid i
  for pid in ${servers[@]+"${servers[@]}"}; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  servers=()
  # cp_down stops the operator deploy started through make, which reads
  # these from the environment.
  for i in "${!cp_dirs[@]}"; do
    cp_work="${cp_dirs[i]}" cp_runtime="${cp_runtimes[i]}" WEXEL_SIM="$sim" \
      WEXEL_SIM_HOME="${cp_dirs[i]}/state" KUBECONFIG="${cp_dirs[i]}/cp/kubeconfig" cp_down
  done
  cp_dirs=()
}
trap 'rc=$?; stop_all; failed=$((failed || rc != 0)); cleanup' EXIT

# up_cp DIR: the control plane with the containers' runtime behind kwok;
# `make` on its PATH deploys the operator as a controller process (as run-sim
# does).
up_cp() {
  local dir=$1
  cp_up "$sim" "$kubectl" "$dir" >"$dir.up.out" 2>&1 || {
    cp_dirs+=("$dir") cp_runtimes+=("$cp_runtime")
    fail "the control plane did not start: $(cat "$dir.up.out")"
  }
  cp_dirs+=("$dir") cp_runtimes+=("$cp_runtime")
  printf '%s\n' "PATH=$dir/bin:$PATH" "HOME=$dir" "KUBECONFIG=$KUBECONFIG" \
    "WEXEL_SIM_HOME=$WEXEL_SIM_HOME" "WEXEL_SIM=$sim" >"$dir/env"
  unset KUBECONFIG WEXEL_SIM_HOME WEXEL_SIM KUBECACHEDIR
  cp_work="" cp_runtime=""
}

names=()
for side in a b; do
  kind="${sides%,*}"
  [[ "$side" == b ]] && kind="${sides#*,}"
  mkdir -p "$work/$side"
  if [[ "$kind" == sim ]]; then
    serve_sim "$work/$side"
    names+=("wexel-sim-serve")
  else
    up_cp "$work/$side"
    names+=("control-plane")
  fi
done
kept=()
if [[ "${names[0]}" == "${names[1]}" ]]; then
  names=("${names[0]}-a" "${names[1]}-b")
  kept=(--no-kept)
fi
echo "both clusters up after $((SECONDS - started)) s"

status=0
python3 "$root/controlplane/diff_table.py" --rows "$root/controlplane/diff_rows.txt" \
  --kept "$root/sim/README.md" --kubectl-dir "$kubectl_dir" --root "$root" \
  --side "${names[0]}=$work/a" --side "${names[1]}=$work/b" ${verbose[@]+"${verbose[@]}"} ${kept[@]+"${kept[@]}"} \
  >"$work/table.out" 2>&1 || status=$?
echo "the table took $((SECONDS - started)) s in all"
# The verdict line stays the last one.
cat "$work/table.out"
((status == 0)) || { failed=1; exit 1; }
