// Message references: how a refusal reaches the consoles in two forms at
// once, an English text for people and logs and a dotted message key with
// named parameters from which a console builds its own localised text.
//
// - MessageRef: {Code, Default, Params}. JSON: "code", "default", and
//   "params" only when the map holds something.
// - Provider: an error node that carries a reference.
// - FromError: the first reference found in an error chain.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "platform/errors.h"

namespace kxshared::msgref {

// Named values a console substitutes into its own text: a JSON object from
// text keys to texts or numbers. Null or an empty object both mean "none".
using MessageParams = nlohmann::ordered_json;

// True when params holds no member (null counts as none).
bool ParamsEmpty(const MessageParams& params);

struct MessageRef {
  std::string Code;     // dotted message key, "model.password.minLength"
  std::string Default;  // the English text, already filled with the values
  MessageParams Params;

  // No code, no default text and no parameter.
  bool Empty() const { return Code.empty() && Default.empty() && ParamsEmpty(Params); }
};

void to_json(nlohmann::ordered_json& j, const MessageRef& r);

// An error that offers a message reference.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual ::kxshared::msgref::MessageRef MessageRef() const = 0;
};

// Walks err depth first (each error, then the errors it wraps) for the first
// node that is a Provider and returns its reference, with true when that
// reference is not empty. No error, or a chain without a provider, gives an
// empty reference and false.
std::pair<MessageRef, bool> FromError(const platform::Error& err);

}  // namespace kxshared::msgref
