// Client settings, the connection URI and the dial settings of every
// connection the client makes.
//
// URI: quilladb://[user[:password]@]host:port[/ignored][?key=value&...]
// ("quilladbs" for TLS). Query keys: maxConn, readConsistency, username,
// password, timeout, maxRetries, retryBackoff, raftAddresses, autoRefresh,
// gzip, tlsSkipVerify, tlsCA, tlsServerName. Option functions given to New
// are applied after the URI and override it.
//
// Credentials may travel in the URI: neither the URI nor the password is
// ever logged or put into an error text by this package.
//
// Thread-safety: the record is written only while New runs and read-only
// afterwards.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "quilla/ids.h"

namespace quillasrv::client {

class SyncLogger;
class ClientOptions;

using Duration = std::chrono::nanoseconds;

// How reads choose a connection in a cluster.
using ConsistencyLevel = int64_t;
inline constexpr ConsistencyLevel ConsistencyAnyNode = 0;
inline constexpr ConsistencyLevel ConsistencyLeader = 1;
inline constexpr ConsistencyLevel ConsistencyFollowerPreferred = 2;

inline constexpr int64_t kDefaultMaxGRPCMessageSize = 64 * 1024 * 1024;

// An option: changes one settings record.
using Option = std::function<void(ClientOptions&)>;

// Sets user name and password (empty texts too).
Option WithCredentials(std::string username, std::string password);
// Sets the time New keeps trying an unavailable server; zero or negative
// changes nothing.
Option WithConnectionTimeout(Duration d);
Option WithAutoRefresh(bool on);
// Accept any server certificate (TLS only).
Option WithTLSInsecureSkipVerify(bool on);

// What one connection is dialled with.
struct DialSettings {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  grpc::ChannelArguments arguments;
};

class ClientOptions {
 public:
  ClientOptions();

  const std::vector<std::string>& RaftAddresses() const { return raftAddresses_; }
  int64_t MaxConnections() const { return maxConnections_; }
  ConsistencyLevel ReadConsistency() const { return readConsistency_; }
  const std::string& Username() const { return username_; }
  const std::string& Password() const { return password_; }
  Duration ConnectionTimeout() const { return connectionTimeout_; }
  int64_t MaxRetries() const { return maxRetries_; }
  Duration RetryBackoff() const { return retryBackoff_; }
  const std::shared_ptr<SyncLogger>& Logger() const { return logger_; }
  bool AutoRefresh() const { return autoRefresh_; }
  bool TLSEnabled() const { return tlsEnabled_; }
  bool TLSInsecureSkipVerify() const { return tlsInsecureSkipVerify_; }
  const std::string& TLSCAFile() const { return tlsCAFile_; }
  const std::string& TLSServerName() const { return tlsServerName_; }
  bool GzipEnabled() const { return gzipEnabled_; }
  // 64 MiB when the stored value is zero or negative.
  int64_t MaxGRPCMessageSize() const {
    return maxGRPCMessageSize_ > 0 ? maxGRPCMessageSize_ : kDefaultMaxGRPCMessageSize;
  }

  // Builds the dial settings of one connection; reads the CA file afresh
  // each time. Touches no network.
  platform::Result<DialSettings> CreateTLSDialOptions() const;

 private:
  friend class ClientCore;
  friend platform::Status ApplyOptionsFromURL(std::string_view uri, ClientOptions& o);
  friend Option WithCredentials(std::string, std::string);
  friend Option WithConnectionTimeout(Duration);
  friend Option WithAutoRefresh(bool);
  friend Option WithTLSInsecureSkipVerify(bool);
  friend const std::string& InitialAddress(const ClientOptions& o);
  friend const quilla::UIDGenerator& UIDGeneratorOf(const ClientOptions& o);

  std::string initialAddress_;
  std::vector<std::string> raftAddresses_;
  int64_t maxConnections_ = 3;
  ConsistencyLevel readConsistency_ = ConsistencyLeader;
  std::string username_;
  std::string password_;
  Duration connectionTimeout_ = std::chrono::seconds(10);
  int64_t maxRetries_ = 3;
  Duration retryBackoff_ = std::chrono::milliseconds(500);
  bool autoRefresh_ = false;
  bool tlsEnabled_ = false;
  bool tlsInsecureSkipVerify_ = false;
  std::string tlsCAFile_;
  std::string tlsServerName_;
  int64_t maxGRPCMessageSize_ = kDefaultMaxGRPCMessageSize;
  bool gzipEnabled_ = false;
  quilla::UIDGenerator uidGenerator_;
  std::shared_ptr<SyncLogger> logger_;
};

// The address the client dials first ("host:port"; an IPv6 literal keeps its
// brackets so that the dialler reads it as one).
const std::string& InitialAddress(const ClientOptions& o);
const quilla::UIDGenerator& UIDGeneratorOf(const ClientOptions& o);

// Parses the connection URI into o (see the file comment). Error texts never
// contain the URI.
platform::Status ApplyOptionsFromURL(std::string_view uri, ClientOptions& o);

// The value parsers of the query keys, exposed for tests.
platform::Result<int64_t> ParseInteger(std::string_view text);
platform::Result<Duration> ParseDurationValue(std::string_view text);
platform::Result<bool> ParseFlag(std::string_view text);

}  // namespace quillasrv::client
