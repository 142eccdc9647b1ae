// The remote client of a database server (or cluster).
//
// Conventions of the database interfaces: quilla/interfaces.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "quilla/client_database.h"
#include "quilla/records.h"

namespace quilla {

class Client {
 public:
  virtual ~Client() = default;
  virtual platform::Status Close() = 0;
  virtual platform::Result<std::shared_ptr<ClientDatabase>> DB(std::string_view name) = 0;
  virtual std::string GetLeaderAddress() = 0;
  virtual platform::Result<ServerStatus> GetServerStatus() = 0;
  virtual bool IsLeader() = 0;
  virtual platform::Result<std::vector<std::string>> ListDatabases() = 0;
  virtual platform::Status RefreshClusterTopology() = 0;
  virtual platform::Status UpdateUserPassword(std::string_view user,
                                              std::string_view newPassword) = 0;
};

}  // namespace quilla
