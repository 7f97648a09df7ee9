#!/usr/bin/env bash
# The operator repository's make targets against the real control plane, as
# run-sim --control-plane puts them on PATH: install applies the generated CRD;
# deploy applies the manager's namespace, RBAC and Deployment (its pod runs on
# kwok's node) and starts the operator as a controller process, which makes
# what a FeatureStore owns; undeploy stops that process and deletes what deploy
# applied; uninstall deletes the CRD. Nothing of ours is left running.
#   make_test.sh WEXEL_SIM
set -euo pipefail
sim="$1"
. "$(dirname "$0")/test_prelude.sh"
. "$root/scripts/lib/control-plane.sh"
trap 'failed=$((failed || $? != 0)); cp_down; cleanup' EXIT
cp_up "$sim" "$kubectl" "$work" >"$work/up.out" 2>&1 || fail "did not start: $(cat "$work/up.out")"
export PATH="$work/bin:$PATH"
pidfile="$WEXEL_SIM_HOME/operator.pid"
eventually() {  # eventually WHAT COMMAND...: 60 s at most
  local i
  for ((i = 0; i < 120; i++)); do
    "${@:2}" >/dev/null 2>&1 && return 0
    sleep 0.5
  done
  fail "$1"
}

out="$(make install)" || fail "make install: $out"
[[ "$out" == *"customresourcedefinition.apiextensions.k8s.io/featurestores.wexel.dev created"* ]] ||
  fail "make install said: $out"
established featurestores.wexel.dev kubectl || fail "the CRD never became established"

out="$(make deploy IMG=localhost/wexel-operator:v0.0.1 FS_IMG=localhost/wexeldev/feature-server:dev)" ||
  fail "make deploy: $out"
for created in namespace/wexel-operator-system serviceaccount/wexel-operator-controller-manager \
  clusterrole.rbac.authorization.k8s.io/wexel-operator-manager-role \
  clusterrolebinding.rbac.authorization.k8s.io/wexel-operator-manager-rolebinding \
  deployment.apps/wexel-operator-controller-manager; do
  [[ "$out" == *"$created created"* ]] || fail "make deploy did not create $created: $out"
done
pid="$(cat "$pidfile")"
kill -0 "$pid" || fail "no controller process after make deploy"
eventually "the manager never became Available" kubectl wait --for=condition=Available \
  --timeout=1s -n wexel-operator-system deployment/wexel-operator-controller-manager
node="$(kubectl get pods -n wexel-operator-system -o 'jsonpath={.items[0].spec.nodeName}')"
[[ "$node" == kind-control-plane ]] || fail "the manager's pod runs on '$node'"

# The controller reacts: a store gets its Deployment with the feature server
# image deploy named.
kubectl create ns make-test >/dev/null
kubectl apply -n make-test -f "$root/test/testdata/wexel_integration_test_crs/v1_default_featurestore.yaml" >/dev/null
eventually "the controller made no Deployment for the store" \
  kubectl get deployment -n make-test wexel-simple-wexel-setup
image="$(kubectl get deployment -n make-test wexel-simple-wexel-setup -o 'jsonpath={.spec.template.spec.containers[0].image}')"
[[ "$image" == localhost/wexeldev/feature-server:dev ]] || fail "the store's image is $image"
grep -q "feature server image localhost/wexeldev/feature-server:dev" "$WEXEL_SIM_HOME/operator.log" ||
  fail "operator.log: $(cat "$WEXEL_SIM_HOME/operator.log")"

out="$(make undeploy)" || fail "make undeploy: $out"
! kill -0 "$pid" 2>/dev/null || fail "the controller still runs after make undeploy"
[[ ! -e "$pidfile" ]] || fail "make undeploy left $pidfile"
[[ "$out" == *'namespace "wexel-operator-system" deleted'* ]] || fail "make undeploy said: $out"
eventually "the manager's namespace was never removed" \
  bash -c '! kubectl get ns wexel-operator-system'
out="$(make uninstall)" || fail "make uninstall: $out"
! kubectl get crd featurestores.wexel.dev >/dev/null 2>&1 || fail "the CRD is still there"
out="$(make undeploy 2>&1)" && fail "a second undeploy succeeded: $out"
echo "PASS"
