// The small part of the Kubernetes runtime that typed resources plug into: group
// versions and kinds, the object-kind and runtime-object interfaces, and a scheme
// that maps group/version/kind to a prototype object.
//
// Example:
//   k8s::Scheme scheme;
//   k8s::GroupVersion gv{"wexel.dev", "v1"};
//   text::Error err = k8s::AddMetaTypes(scheme, gv);
//   bool known = scheme.Recognizes(gv.WithKind("ListOptions"));  // true
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "pkg/text/error.h"

namespace k8s {

struct GroupVersionKind;

struct GroupVersion {
  std::string Group;
  std::string Version;

  // "group/version", or the version alone for the core group.
  std::string String() const;
  GroupVersionKind WithKind(std::string_view kind) const;
  bool operator==(const GroupVersion&) const = default;
};

struct GroupVersionKind {
  std::string Group;
  std::string Version;
  std::string Kind;

  GroupVersion ToGroupVersion() const { return {Group, Version}; }
  // "group/version, Kind=kind", the way Kubernetes prints it in messages.
  std::string String() const;
  auto operator<=>(const GroupVersionKind&) const = default;
};

// Splits an apiVersion ("g/v" or "v") and pairs it with the kind. An apiVersion with
// more than one slash gives an empty group and version, as Kubernetes does.
GroupVersionKind FromAPIVersionAndKind(std::string_view apiVersion, std::string_view kind);

// Access to an object's apiVersion and kind.
class ObjectKind {
 public:
  virtual void SetGroupVersionKind(const GroupVersionKind& gvk) = 0;
  virtual GroupVersionKind GetGroupVersionKind() const = 0;

 protected:
  ObjectKind() = default;
  ObjectKind(const ObjectKind&) = default;
  ObjectKind& operator=(const ObjectKind&) = default;
  ~ObjectKind() = default;
};

// What every kind registered with a scheme offers.
class Object {
 public:
  virtual ~Object() = default;
  // A view of the object's own type metadata: setting through it changes the object.
  virtual ObjectKind& GetObjectKind() = 0;
  virtual const ObjectKind& GetObjectKind() const = 0;
  // A copy sharing nothing with this object.
  virtual std::unique_ptr<Object> DeepCopyObject() const = 0;

 protected:
  Object() = default;
  Object(const Object&) = default;
  Object(Object&&) = default;
  Object& operator=(const Object&) = default;
  Object& operator=(Object&&) = default;
};

// Registry of kinds by group, version and kind. Not thread-safe; fill it once.
class Scheme {
 public:
  // Registers the prototype under gvk. Registering the same C++ type again is a no-op;
  // another type under a taken gvk, a null prototype or an empty version or kind fails.
  text::Error AddKnownTypeWithName(const GroupVersionKind& gvk, std::unique_ptr<Object> prototype);

  // Registers each prototype under gv with its record's kind name (T::kKind).
  template <class... T>
  text::Error AddKnownTypes(const GroupVersion& gv, const T&... prototypes) {
    text::Error err;
    (void)((err = AddKnownTypeWithName(gv.WithKind(T::kKind), prototypes.DeepCopyObject()), !err) &&
           ...);
    return err;
  }

  bool Recognizes(const GroupVersionKind& gvk) const;
  // A fresh copy of the prototype, or null for an unknown kind.
  std::unique_ptr<Object> New(const GroupVersionKind& gvk) const;
  // Every registered kind, sorted by group, version and kind.
  std::vector<GroupVersionKind> AllKnownKinds() const;

 private:
  struct Entry {
    std::type_index type;
    std::unique_ptr<Object> prototype;
  };
  std::map<GroupVersionKind, Entry> kinds_;
};

// Adds the Kubernetes meta kinds (WatchEvent and the List/Get/Delete/Create/Update/
// Patch options) to the group version, as every API group's registration does.
text::Error AddMetaTypes(Scheme& scheme, const GroupVersion& gv);

using SchemeFunc = std::function<text::Error(Scheme&)>;

// An ordered list of registration steps for one group version.
struct SchemeBuilder {
  k8s::GroupVersion GroupVersion;
  std::vector<SchemeFunc> Funcs;

  void Register(SchemeFunc fn) { Funcs.push_back(std::move(fn)); }
  // Applies the steps in order; the first failure is returned at once and the
  // remaining steps are not applied.
  text::Error AddToScheme(Scheme& scheme) const;
};

}  // namespace k8s
