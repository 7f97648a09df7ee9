// The kubectl imitation's verbs and what its files share: flag parsing and the
// error texts kubectl prints. Private to sim/kubectl/; the tools' entry point
// is sim/frontend.h.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/frontend.h"
#include "sim/kubectl/reply.h"
#include "sim/model/cluster.h"

namespace sim::kubectl {

// A verb's flags: value flags and boolean flags, each by canonical name with aliases.
struct FlagSpec {
  std::map<std::string, std::string> valueFlags;  // "-n" -> "namespace", "--namespace" -> ...
  std::map<std::string, std::string> boolFlags;
};

struct Parsed {
  std::map<std::string, std::vector<std::string>> values;
  std::set<std::string> bools;
  std::vector<std::string> positional;
  std::vector<std::string> command;  // everything after "--"
  bool dash = false;                 // "--" was given
  std::string error;                 // kubectl's text for an unknown flag

  std::string Value(const std::string& name, const std::string& fallback = "") const;
  bool Has(const std::string& name) const { return values.count(name) > 0; }
  std::string Namespace() const { return Value("namespace", "default"); }
};

Parsed ParseFlags(const std::string& verb, const std::vector<std::string>& args,
                  const FlagSpec& spec);

// "Error from server (NotFound): deployments.apps "x" not found\n"
std::string NotFound(const ResourceType& type, const std::string& name);
// "error: the server doesn't have a resource type "x"\n"
std::string NoResourceType(const std::string& name);
// The type named on the command line, when the server serves it.
const ResourceType* ServedType(const Cluster& cluster, const std::string& name);

// Splits "type/name" arguments, or "type name...", into a served type and names.
bool Targets(const Cluster& cluster, const std::vector<std::string>& pos, const ResourceType*& type,
             std::vector<std::string>& names, std::string& err);

Reply Get(Cluster& cluster, const Context& ctx, const Parsed& p);
Reply Describe(Cluster& cluster, const Context& ctx, const Parsed& p);

// "pods", "po", "events", ... (the model's table does not hold the derived
// kinds, sim/model/derived.h); null otherwise.
const ResourceType* DerivedType(const std::string& name);
Reply Exec(Cluster& cluster, const Parsed& p);
Reply Logs(Cluster& cluster, const Parsed& p);

}  // namespace sim::kubectl
