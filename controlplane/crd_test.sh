#!/usr/bin/env bash
# The FeatureStore CRD that `wexel-sim crd` prints, from the records' own field
# tables, served by the real API server: every FeatureStore the suite and the
# simulator apply is accepted as it is (nothing pruned), and a wrong type or a
# missing required field is refused in the server's own Invalid words, which
# are the words our own validator gives.
#   crd_test.sh WEXEL_SIM
set -euo pipefail
sim="$1"
. "$(dirname "$0")/test_prelude.sh"
dir="$work/cp"
"$launcher" up --dir "$dir" >"$work/up.out" || fail "control plane did not start: $(cat "$work/up.out")"
k() { "$kubectl" --kubeconfig "$dir/kubeconfig" "$@"; }

"$sim" crd >"$work/crd.json"
k apply -f "$work/crd.json" >/dev/null || fail "the CRD was refused"
established featurestores.wexel.dev k || fail "the CRD never became established"
k create namespace crd-test >/dev/null

# Every FeatureStore file, applied and read back: the server keeps every field
# (a field the schema missed would be pruned, and the spec would differ).
n=0
for f in "$root"/test/testdata/wexel_integration_test_crs/*.yaml "$root"/sim/testdata/*featurestore*.yaml; do
  grep -q '^kind: FeatureStore' "$f" || continue
  out="$(k apply -n crd-test -f "$f" 2>&1)" || fail "$f refused: $out"
  stores="$(k create --dry-run=client -o json -n crd-test -f "$f" |
    jq -c '(if .kind == "List" then .items[] else . end) | select(.kind == "FeatureStore")')"
  while IFS= read -r fs; do
    name="$(jq -r .metadata.name <<<"$fs")"
    sent="$(jq -S .spec <<<"$fs")"
    kept="$(k get featurestores.wexel.dev -n crd-test "$name" -o json | jq -S .spec)"
    [[ "$sent" == "$kept" ]] ||
      fail "$f: the server pruned or changed $name's spec: $(diff <(echo "$sent") <(echo "$kept"))"
    n=$((n + 1))
  done <<<"$stores"
done
((n >= 5)) || fail "only $n FeatureStores found"
echo "accepted and kept whole: $n FeatureStores"

# refused NAME SPEC-JSON WANT: creating it fails and stderr holds WANT.
refused() {
  local body out
  body="{\"apiVersion\":\"wexel.dev/v1\",\"kind\":\"FeatureStore\",\"metadata\":{\"name\":\"$1\"},\"spec\":$2}"
  if out="$(echo "$body" | k create -n crd-test -f - 2>&1)"; then fail "$1 was accepted"; fi
  [[ "$out" == *"$3"* ]] || fail "$1: want '$3' in: $out"
  echo "refused $1: $out"
}
refused wrong-type '{"wexelProject":5}' \
  'spec.wexelProject: Invalid value: "integer": spec.wexelProject in body must be of type string: "integer"'
refused missing-project '{"services":{}}' 'spec.wexelProject: Required value'
refused wrong-nesting '{"wexelProject":"p","services":{"registry":"local"}}' \
  'spec.services.registry: Invalid value: "string": spec.services.registry in body must be of type object: "string"'
[[ "$(k get featurestores.wexel.dev -n crd-test -o name | wc -l)" == "$n" ]] ||
  fail "a refused FeatureStore was stored"
# Read whole first: under pipefail, grep -q quitting early would fail kubectl's write.
listed="$(k get wexel -n crd-test)"
[[ "${listed%%$'\n'*}" =~ ^NAME\ +STATUS\ +AGE ]] || fail "printer columns: $listed"
echo "PASS"
