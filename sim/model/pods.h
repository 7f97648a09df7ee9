// The pods a real cluster runs for the workloads the model stores: one for
// every Deployment (its single replica) and one for every Job. The model never
// stores a pod; every front end derives them here, so a pod's name, labels,
// owner reference, containers and statuses read the same through the kubectl
// imitation as through the API server.
//
// Example:
//   for (const sim::Pod& p : sim::Pods(cluster, "demo")) fmt::print("{}\n", p.Name());
//   std::optional<sim::Pod> p = sim::FindPod(cluster, "demo", "postgres-5d8f7c9b4-00026");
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

// The pod's name: "<deployment>-<template hash>-<uid tail>" for a Deployment,
// "<job>-<five letters from its uid>" for a Job, as the controllers name them.
std::string PodName(const Object& owner);
// The ReplicaSet a Deployment's pod belongs to: "<deployment>-<template hash>".
std::string ReplicaSetName(const Object& deployment);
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
