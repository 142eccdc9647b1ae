#include "kx-shared/msgref/message_ref.h"

namespace kxshared::msgref {
namespace {

const Provider* FindProvider(const platform::Error& err) {
  if (!err) return nullptr;
  if (auto* p = dynamic_cast<const Provider*>(err.Node())) return p;
  for (const platform::Error& cause : err.Node()->Unwrap()) {
    if (auto* p = FindProvider(cause)) return p;
  }
  return nullptr;
}

}  // namespace

bool ParamsEmpty(const MessageParams& params) { return params.is_null() || params.empty(); }

void to_json(nlohmann::ordered_json& j, const MessageRef& r) {
  j = nlohmann::ordered_json::object();
  j["code"] = r.Code;
  j["default"] = r.Default;
  if (!ParamsEmpty(r.Params)) j["params"] = r.Params;
}

std::pair<MessageRef, bool> FromError(const platform::Error& err) {
  const Provider* p = FindProvider(err);
  if (p == nullptr) return {MessageRef{}, false};
  MessageRef ref = p->MessageRef();
  bool found = !ref.Empty();
  return {std::move(ref), found};
}

}  // namespace kxshared::msgref
