// The daemon object: owns the running database server. Start reads the
// configuration file named by the "cfg" setting, makes the server and
// starts it; HandleStop stops it within 28 s, inside the 30 s its callers
// allow for the whole stop.
//
// Thread-safety: Start and HandleStop are called one after the other by
// the service code, never concurrently.
#pragma once

#include <chrono>
#include <memory>

#include "quillad/interfaces/server.h"

namespace quillad::server {

inline constexpr auto kServerStopBound = std::chrono::seconds(28);

// A daemon object that has not started a server yet.
std::unique_ptr<interfaces::Server> NewDatabaseDaemon();

}  // namespace quillad::server
