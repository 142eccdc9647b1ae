// The shared behaviour cases, run through the remote client against the
// in-process fake server (the embedded engine and a real quillad run the
// same cases from their own test programs).
#include "quillasrv/client/conformance/conformance.h"

#include "quillasrv/client/testing/test_support.h"

namespace quillasrv::client {
namespace {

std::unique_ptr<conformance::Target> RemoteTarget(const char* version) {
  testing::FakeServer::Options o;
  o.version = version;
  auto srv = testing::StartFake(o);
  if (!srv) return nullptr;
  std::shared_ptr<testing::FakeServer> server(std::move(srv));
  // The fake answers queries without continuation tokens.
  return conformance::ForRemote(testing::URIFor(*server), "conformance",
                                [server]() mutable { server.reset(); },
                                {conformance::Feature::kContinuationTokens});
}

// A current server (server-side scrollers, streaming deletes) and one that
// predates them (range-read scrollers, unary deletes) must behave alike.
KX_QUILLA_CONFORMANCE_SUITE(RemoteCurrent, [] { return RemoteTarget("6.14.0"); });
KX_QUILLA_CONFORMANCE_SUITE(RemoteOld, [] { return RemoteTarget("6.1.0"); });

}  // namespace
}  // namespace quillasrv::client
