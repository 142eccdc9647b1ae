// A database server as a program starts and stops it.
//
// Conventions of the database interfaces: quilla/interfaces.h.
#pragma once

#include "platform/context.h"
#include "platform/errors.h"

namespace quilla {

class Server {
 public:
  virtual ~Server() = default;
  // The failure that stopped the server, if any.
  virtual platform::Error CheckError() = 0;
  virtual platform::Status Start() = 0;
  // Whether the server is running.
  virtual bool Status() = 0;
  virtual platform::Status Stop(const platform::Ctx& ctx) = 0;
};

}  // namespace quilla
