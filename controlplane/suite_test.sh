#!/usr/bin/env bash
# The whole suite, unchanged, against the real control plane: scripts/run-sim
# --control-plane with a real kubectl, the operator as a controller process and
# the containers behind kwok. A passing run passes every spec; a fault the
# operator or a container plays fails the spec it should, in the suite's own
# words. Whatever the outcome, nothing of the run is left running.
#   suite_test.sh BUILD_DIR CASE
# CASE: pass-1.33 | poll-1.32 | false-condition | missing-table
set -euo pipefail
build="$1"
case_="$2"
. "$(dirname "$0")/test_prelude.sh"

minor=33
e2e_args=()
scenario=""
case "$case_" in
  pass-1.33) ;;
  poll-1.32) minor=32 e2e_args=(--settle=poll) ;;
  false-condition)
    scenario='featureStores: [{namespace: test-ns-wexel, name: simple-wexel-setup, falseCondition: Registry}]'
    ;;
  missing-table)
    scenario='missingTables: [permissions]'
    e2e_args=(--focus=TestApplyAndMaterializeWexelDefinitions)
    ;;
  *) fail "unknown case $case_" ;;
esac
kubectl_bin="$kubectl_dir/kubectl.1.$minor"
[[ -x "$kubectl_bin" ]] || fail "$kubectl_bin not found"
if [[ -n "$scenario" ]]; then
  echo "$scenario" >"$work/scenario.yaml"
  export WEXEL_SIM_SCENARIO="$work/scenario.yaml"
fi

code=0
TMPDIR="$work" WEXEL_BUILT="$build" WEXEL_KUBECTL="$kubectl_bin" \
  "$root/scripts/run-sim" --control-plane --junit-report="$work/junit.xml" ${e2e_args[@]+"${e2e_args[@]}"} \
  >"$work/run.out" 2>&1 || code=$?
out="$(cat "$work/run.out")"
left="$(pgrep -af -- "$work/" || true)"
[[ -z "$left" ]] || fail "still running after the run: $left"
has() { [[ "$out" == *"$1"* ]] || fail "'$1' not in the run's output:
$out"; }

has "against a real control plane"
has "kube-apiserver v1.33"
case "$case_" in
  pass-1.33 | poll-1.32)
    ((code == 0)) || fail "the suite failed (exit $code):
$out"
    has "SUCCESS! -- 3 Passed | 0 Failed | 0 Skipped"
    has "Wexel repo creation complete"
    has "Postgres Tables:"
    ;;
  false-condition)
    ((code != 0)) || fail "the suite passed"
    has "Error:  FeatureStore=simple-wexel-setup condition 'Registry' is not in 'Ready' state. Status: False"
    has "FAIL! -- 0 Passed | 1 Failed | 2 Skipped"
    ;;
  missing-table)
    ((code != 0)) || fail "the suite passed"
    has 'Expected table "permissions" not found in output:'
    has "Ran 1 of 3 Specs"
    ;;
esac
echo "PASS: $case_ ($(grep -m1 -o 'Ran [0-9]* of 3 Specs in [0-9.]* seconds' <<<"$out"))"
