// The pods a real cluster runs for the workloads the model stores: one for
// every Deployment (its single replica) and one for every Job. The model never
// stores a pod; every front end derives them here, so a pod's name, labels,
// owner reference, containers and statuses read the same through the kubectl
// imitation as through the API server.
//
// Example:
//   for (const sim::Pod& p : sim::Pods(cluster, "demo")) fmt::print("{}\n", p.Name());
//   std::optional<sim::Pod> p = sim::FindPod(cluster, "demo", "postgres-7c58d5b9f6-x2kqv");
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/model/cluster.h"

namespace sim {

// The Pod entry of the type table: pods are derived, never stored, so the
// model's AllTypes() leaves them out.
const ResourceType& PodType();

// One derived pod. It points at its owner, so it lives no longer than the
// cluster it came from and goes stale once that cluster changes.
struct Pod {
  const Object* owner = nullptr;  // its Deployment or Job
  nlohmann::json body;            // the Pod as the API server serves it

  const std::string& Name() const;
  std::string Namespace() const;
  // "Pending", "Running" or "Succeeded".
  std::string Phase() const;
  // Names of the containers in their order; empty when the template has none.
  std::vector<std::string> Containers() const;
  std::vector<std::string> InitContainers() const;
  // True for a container or an init container of that name.
  bool HasContainer(std::string_view name) const;
  // A model object with this body and the owner's creation time (for the
  // column printers and describe).
  Object AsObject() const;
};

// Where the deployment controller notes a Deployment's revision (the count of
// pod templates it has run), on the Deployment and on its ReplicaSet.
inline constexpr const char* kRevisionAnnotation = "deployment.kubernetes.io/revision";

// The pod-template-hash of a Deployment's ReplicaSet: a 32-bit FNV-1a of its
// pod template's canonical JSON, its decimal digits written in the letters the
// deployment controller uses ("5d8f7c9b4"-like, six to ten of bcdf456789), so
// the same template always hashes alike and another template differently.
std::string TemplateHash(const Object& deployment);
// The ReplicaSet a Deployment's pod belongs to: "<deployment>-<template hash>".
std::string ReplicaSetName(const Object& deployment);
// The pod's name, as the controllers name theirs: "<replica set>-<five letters>"
// for a Deployment, "<job>-<five letters>" for a Job. The letters come from the
// alphabet of generated names, drawn from a hash of the owner's uid (and the
// ReplicaSet's name), not at random, so runs name their pods alike.
std::string PodName(const Object& owner);
// The labels the job controller puts on a Job's pods (and its pod template).
nlohmann::json JobPodLabels(const Object& job);

// The pod of a Deployment or a Job, as the cluster stands.
Pod PodOf(const Cluster& cluster, const Object& owner);
// Every pod of a namespace (all namespaces when `ns` is empty), sorted by
// namespace and name, as a list from the API server comes.
std::vector<Pod> Pods(const Cluster& cluster, std::string_view ns);
// The pod of that name in `ns`; nullopt when no Deployment or Job runs it.
std::optional<Pod> FindPod(const Cluster& cluster, std::string_view ns, std::string_view name);

}  // namespace sim
