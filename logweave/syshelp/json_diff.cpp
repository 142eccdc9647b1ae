#include "logweave/syshelp/json_diff.h"

namespace logweave::syshelp {
namespace {

std::string Child(const std::string& path, const std::string& name) {
  return path.empty() ? name : path + "." + name;
}

}  // namespace

std::vector<std::string> JSONDiff::Paths() const {
  std::vector<std::string> out;
  for (const auto& [p, v] : Added) out.push_back(p);
  for (const auto& [p, v] : Changed) out.push_back(p);
  for (const auto& [p, v] : Removed) out.push_back(p);
  std::sort(out.begin(), out.end());
  return out;
}

void to_json(nlohmann::ordered_json& j, const JSONChange& c) {
  j = nlohmann::ordered_json::object();
  j["from"] = c.From;
  j["to"] = c.To;
}

void to_json(nlohmann::ordered_json& j, const JSONDiff& d) {
  j = nlohmann::ordered_json::object();
  j["added"] = nlohmann::ordered_json::object();
  for (const auto& [p, v] : d.Added) j["added"][p] = v;
  j["changed"] = nlohmann::ordered_json::object();
  for (const auto& [p, c] : d.Changed) j["changed"][p] = c;
  j["removed"] = nlohmann::ordered_json::object();
  for (const auto& [p, v] : d.Removed) j["removed"][p] = v;
}

void diffValues(const std::string& path, const nlohmann::json& oldValue,
                const nlohmann::json& newValue, JSONDiff& d) {
  const bool oldScalar = !oldValue.is_null() && !oldValue.is_object();
  const bool newScalar = !newValue.is_null() && !newValue.is_object();
  if (oldScalar || newScalar) {
    if (oldValue != newValue) d.Changed[path] = JSONChange{oldValue, newValue};
    return;
  }
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const nlohmann::json& o = oldValue.is_null() ? kEmpty : oldValue;
  const nlohmann::json& n = newValue.is_null() ? kEmpty : newValue;
  for (auto it = o.begin(); it != o.end(); ++it) {
    const std::string child = Child(path, it.key());
    auto other = n.find(it.key());
    if (other == n.end()) {
      d.Removed[child] = it.value();
    } else if (it.value().is_object() && other->is_object()) {
      diffValues(child, it.value(), *other, d);
    } else if (it.value() != *other) {
      d.Changed[child] = JSONChange{it.value(), *other};
    }
  }
  for (auto it = n.begin(); it != n.end(); ++it) {
    if (!o.contains(it.key())) d.Added[Child(path, it.key())] = it.value();
  }
}

JSONDiff DiffGenericJSON(const std::optional<nlohmann::json>& oldValue,
                         const std::optional<nlohmann::json>& newValue) {
  JSONDiff d;
  diffValues("", oldValue.value_or(nullptr), newValue.value_or(nullptr), d);
  return d;
}

}  // namespace logweave::syshelp
