// Which objects a list or a watch selects: the label selector (=, ==, !=, in,
// notin, key, !key) and the field selector (=, ==, != over the fields each kind
// can be selected by). A selector the server cannot read is a 400 in a real
// server's words, before any object is looked at.
//
// Example:
//   Result<Selection> sel = ReadSelection(req, type);   // labelSelector=app%3Dweb
//   if (!sel) return sel.Error();
//   bool shown = Selected(*sel, object);
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/apiserver/request.h"
#include "sim/apiserver/result.h"
#include "sim/model/resources.h"

namespace sim::api {

struct Requirement {
  std::string key;
  enum class Op { kEq, kNe, kIn, kNotIn, kExists, kNotExists } op = Op::kEq;
  std::vector<std::string> values;
};

struct Selection {
  std::vector<Requirement> labels;
  std::vector<Requirement> fields;
  std::string kind;  // whose fields `fields` names
};

// The labelSelector and fieldSelector of a request for objects of `type`;
// absent or empty ones select everything.
Result<Selection> ReadSelection(const Request& req, const ResourceType& type);

// True when `object` meets every requirement. A field the object lacks
// selects as the empty string, as on a real server.
bool Selected(const Selection& selection, const nlohmann::json& object);

}  // namespace sim::api
