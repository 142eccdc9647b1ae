// The contract between the service code and the daemon object: start the
// database server, and stop it within the time its callers allow.
#pragma once

#include "platform/errors.h"

namespace quillad::interfaces {

class Server {
 public:
  virtual ~Server() = default;
  // Starts the server and returns once it listens.
  virtual platform::Status Start() = 0;
  // Stops what Start started; succeeds at once when nothing was started.
  virtual platform::Status HandleStop() = 0;
};

}  // namespace quillad::interfaces
