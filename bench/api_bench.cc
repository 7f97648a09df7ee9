// Decode and encode of a FeatureStoreList of 1,000 items against a plain
// nlohmann::json::parse of the same text, measured in the same run. Decoding parses
// with nlohmann and then walks the field tables, so the parse is its floor; the walk
// should cost no more than the parse itself.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "api/v1/featurestore_types.h"

namespace {

// What kubectl prints for a typical resource: the operator's defaults applied,
// four conditions, host names and server-side-apply bookkeeping.
constexpr const char* kTypicalItem = R"({
  "apiVersion": "wexel.dev/v1", "kind": "FeatureStore",
  "metadata": {
    "annotations": {"kubectl.kubernetes.io/last-applied-configuration": "{\"apiVersion\":\"wexel.dev/v1\",\"kind\":\"FeatureStore\",\"metadata\":{\"annotations\":{},\"name\":\"simple-wexel-setup\",\"namespace\":\"test-ns-wexel\"},\"spec\":{\"wexelProject\":\"my_project\"}}\n"},
    "creationTimestamp": "2026-12-15T03:00:00Z", "generation": 1,
    "labels": {"app.kubernetes.io/managed-by": "wexel-operator", "team": "ml"},
    "managedFields": [
      {"apiVersion": "wexel.dev/v1", "fieldsType": "FieldsV1", "fieldsV1": {"f:spec": {".": {}, "f:wexelProject": {}}}, "manager": "kubectl-client-side-apply", "operation": "Update", "time": "2026-12-15T03:00:00Z"},
      {"apiVersion": "wexel.dev/v1", "fieldsType": "FieldsV1", "fieldsV1": {"f:status": {".": {}, "f:applied": {}, "f:conditions": {}, "f:phase": {}}}, "manager": "manager", "operation": "Update", "subresource": "status", "time": "2026-12-15T03:01:00Z"}
    ],
    "name": "simple-wexel-setup", "namespace": "test-ns-wexel", "resourceVersion": "48213",
    "uid": "0c5ad8f5-3b1f-4d5e-9d7e-5b0f2c7c1a11"
  },
  "spec": {"wexelProject": "my_project"},
  "status": {
    "applied": {
      "wexelProject": "my_project",
      "services": {
        "offlineStore": {"persistence": {"file": {"type": "dask"}}, "server": {"image": "quay.io/wexel/server:0.40", "logLevel": "info"}},
        "onlineStore": {"persistence": {"file": {"path": "/wexel-data/online_store.db"}}, "server": {"image": "quay.io/wexel/server:0.40", "logLevel": "info", "resources": {"requests": {"cpu": "100m", "memory": "128Mi"}}}},
        "registry": {"local": {"persistence": {"file": {"path": "/wexel-data/registry.db"}}, "server": {"image": "quay.io/wexel/server:0.40", "restAPI": true, "grpc": true}}},
        "ui": {"image": "quay.io/wexel/ui:0.40"}
      }
    },
    "clientConfigMap": "wexel-simple-wexel-setup-client",
    "conditions": [
      {"lastTransitionTime": "2026-12-15T03:01:00Z", "message": "Client ConfigMap has been successfully created", "reason": "Ready", "status": "True", "type": "Client"},
      {"lastTransitionTime": "2026-12-15T03:01:00Z", "message": "Offline Store installation complete", "reason": "Ready", "status": "True", "type": "OfflineStore"},
      {"lastTransitionTime": "2026-12-15T03:01:00Z", "message": "Online Store installation complete", "reason": "Ready", "status": "True", "type": "OnlineStore"},
      {"lastTransitionTime": "2026-12-15T03:01:00Z", "message": "FeatureStore installation complete", "reason": "Ready", "status": "True", "type": "FeatureStore"}
    ],
    "wexelVersion": "0.40.0", "phase": "Ready",
    "serviceHostnames": {"offlineStore": "wexel-simple-wexel-setup-offline.test-ns-wexel.svc.cluster.local:80", "onlineStore": "wexel-simple-wexel-setup-online.test-ns-wexel.svc.cluster.local:80", "registry": "wexel-simple-wexel-setup-registry.test-ns-wexel.svc.cluster.local:80", "ui": "wexel-simple-wexel-setup-ui.test-ns-wexel.svc.cluster.local:80"}
  }
})";

// WEXEL_V1_TESTDATA has to be defined by the build as the directory of the fixture. A file that
// cannot be opened gives an empty string rather than an error here; the parse in ListText then
// throws.
std::string ReadFixture() {
  std::ifstream in(std::string(WEXEL_V1_TESTDATA) + "/featurestore_full.json");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// 1,000 items, one in ten setting every key of the resource, each with its own name.
const std::string& ListText() {
  // Built on the first call and kept until the program exits, so all three benchmarks work on the
  // same text and may hold a reference to it. Each calls ListText before its timing loop, which
  // keeps this setup out of the measured time.
  static const std::string text = [] {
    nlohmann::json typical = nlohmann::json::parse(kTypicalItem);
    nlohmann::json full = nlohmann::json::parse(ReadFixture());
    // nlohmann turns a braced list into an object only if every element is a pair starting with a
    // string. Hence the double braces around resourceVersion: with single ones the metadata would
    // become an array of two strings.
    nlohmann::json list = {{"apiVersion", "wexel.dev/v1"},
                           {"kind", "FeatureStoreList"},
                           {"metadata", {{"resourceVersion", "48299"}}},
                           {"items", nlohmann::json::array()}};
    // Indexes 0, 10, 20 up to 990 take the full fixture, which makes 100 full items and 900
    // typical ones, spread evenly through the list.
    for (int i = 0; i < 1000; ++i) {
      // This is a deep copy, so setting the name below leaves the two templates as they were for
      // later rounds.
      nlohmann::json item = i % 10 == 0 ? full : typical;
      // Zero padding keeps the names equally long: 7 gives wexel-0007 and 999 gives wexel-0999.
      item["metadata"]["name"] = fmt::format("wexel-{:04}", i);
      list["items"].push_back(std::move(item));
    }
    return list.dump(4);  // indented, as kubectl prints it
  }();
  return text;
}

// The baseline for the decode benchmark. The parsed value is destroyed at the end of each
// iteration, so freeing it is part of the measured time.
void BM_JsonParse(benchmark::State& state) {
  const std::string& text = ListText();
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  // Counts input bytes, as the decode benchmark does, so the two rates can be compared directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond);

// A new list in each iteration makes every decode start from an empty record; building and freeing
// that record is timed too, as the JSON value is in BM_JsonParse.
void BM_DecodeFeatureStoreList(benchmark::State& state) {
  const std::string& text = ListText();
  for (auto _ : state) {
    v1::FeatureStoreList list;
    // The error converts to true on failure. SkipWithError marks the run as failed but does not
    // leave the loop by itself, hence the break.
    if (text::Error err = v1::Decode(text, &list)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeFeatureStoreList)->Unit(benchmark::kMillisecond);

void BM_EncodeFeatureStoreList(benchmark::State& state) {
  v1::FeatureStoreList list;
  // Decoding happens once, ahead of the loop, so that only Encode is timed. On failure the
  // function returns before any iteration starts.
  if (text::Error err = v1::Decode(ListText(), &list)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  // Holds the size of the latest output. The list does not change between iterations, so one size
  // stands for them all.
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = v1::Encode(list);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  // The rate is based on the bytes written, which may differ from the size of the indented input.
  // Compare times, not rates, with the two benchmarks above.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeFeatureStoreList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
