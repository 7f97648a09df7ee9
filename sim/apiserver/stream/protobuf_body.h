// Request bodies in the Kubernetes protobuf envelope, turned into the JSON the
// API server stores. kubectl 1.32 and later send what `kubectl create KIND`
// makes (namespace, configmap, secret, serviceaccount, service, deployment,
// job, cronjob) as Content-Type application/vnd.kubernetes.protobuf; everything
// else they send is JSON. Only the kinds and fields those commands carry are
// read; the rest is skipped, and any malformed body gives an error, never a
// crash or a partial object.
//
// Example:
//   sim::stream::DecodedBody d = sim::stream::DecodeProtobufBody(body);
//   if (d.error) return BadRequest(d.error.Message());
//   store.Create(d.object);  // {"apiVersion":"v1","kind":"Namespace","metadata":{...},...}
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "pkg/text/error.h"

namespace sim::stream {

// The media type of the envelope, as the client names it in Content-Type.
inline constexpr std::string_view kProtobufContentType = "application/vnd.kubernetes.protobuf";

struct DecodedBody {
  // The object as the client would have sent it in JSON: "apiVersion" and
  // "kind" from the envelope, empty strings and zero counters left out as JSON
  // omits them, an unset creationTimestamp as null, "status" as {} (the server
  // owns it). Null when `error` is set.
  nlohmann::json object;
  // "protobuf body: <where>: <cause>", e.g.
  //   "protobuf body: missing the k8s\0 prefix",
  //   "protobuf body: Job.spec: field 6 truncated",
  //   "protobuf body: kind apps/v1 Deployment is not read; send it as JSON".
  text::Error error;
};

// Decodes one whole body: the 4-byte magic "k8s\0", then a runtime.Unknown
// whose raw bytes hold the object. Read kinds: v1 Namespace, ConfigMap, Secret
// (bytes as base64, as JSON holds them), ServiceAccount and Service (ports with
// numeric or named target ports, selector, type, external name), apps/v1
// Deployment (replicas, selector, strategy), batch/v1 Job and CronJob
// (schedule, policies, the job template); metadata with labels, annotations,
// owner references and finalizers; the pod template's containers and init
// containers with image, command, args, workingDir, env (value or secret,
// config map and field references), ports, volume mounts, resources;
// restartPolicy, serviceAccountName, nodeSelector.
// Unknown fields of any wire type are skipped. A compressed envelope
// (contentEncoding set), a wrong wire type on a known field, a truncated or
// overlong length, invalid UTF-8 in a string, and an empty body are errors.
// A repeated singular field keeps its last value, as protobuf does for scalars.
[[nodiscard]] DecodedBody DecodeProtobufBody(std::string_view body);

}  // namespace sim::stream
