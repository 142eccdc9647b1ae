// The database core's errors (quilla/errors.h: newErr, wrapErr and the
// sentinels) and its context default.
#pragma once

#include "platform/context.h"
#include "quilla/errors.h"

namespace quilla::db {

// A null context stands for a background context that never ends.
inline platform::Ctx ensureCtx(const platform::Ctx& ctx) {
  return ctx ? ctx : platform::Background();
}

}  // namespace quilla::db
