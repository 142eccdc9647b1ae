// The shared behaviour cases, run through the remote client against the
// in-process fake server (the embedded engine and a real quillad run the
// same cases from their own test programs).
#include "quillasrv/client/conformance/conformance.h"

#include "quillasrv/client/client.h"
#include "quillasrv/client/testing/test_support.h"

namespace quillasrv::client {
namespace {

// Keeps the server alive as long as the target.
class FakeBackedTarget final : public conformance::Target {
 public:
  FakeBackedTarget(std::unique_ptr<testing::FakeServer> srv, std::shared_ptr<quilla::Client> cli,
                   std::unique_ptr<conformance::Target> inner)
      : srv_(std::move(srv)), cli_(std::move(cli)), inner_(std::move(inner)) {}
  ~FakeBackedTarget() override {
    inner_.reset();
    (void)cli_->Close();
  }
  // The fake answers queries without continuation tokens.
  bool Supports(conformance::Feature f) const override {
    return f != conformance::Feature::kContinuationTokens;
  }
  platform::Result<std::shared_ptr<quilla::Collection>> Collection(std::string_view n) override {
    return inner_->Collection(n);
  }
  platform::Status DropCollection(std::string_view n) override { return inner_->DropCollection(n); }
  platform::Result<std::vector<std::string>> ListCollections() override {
    return inner_->ListCollections();
  }
  platform::Result<std::vector<quilla::CollectionInfo>> ListCollectionsEx() override {
    return inner_->ListCollectionsEx();
  }

 private:
  std::unique_ptr<testing::FakeServer> srv_;
  std::shared_ptr<quilla::Client> cli_;
  std::unique_ptr<conformance::Target> inner_;
};

std::unique_ptr<conformance::Target> RemoteTarget(const char* version) {
  testing::FakeServer::Options o;
  o.version = version;
  auto srv = testing::StartFake(o);
  if (!srv) return nullptr;
  auto cli = New(testing::URIFor(*srv));
  if (!cli) return nullptr;
  auto db = (*cli)->DB("conformance");
  if (!db) return nullptr;
  auto inner = conformance::ForClientDatabase(*db);
  return std::make_unique<FakeBackedTarget>(std::move(srv), *cli, std::move(inner));
}

// A current server (server-side scrollers, streaming deletes) and one that
// predates them (range-read scrollers, unary deletes) must behave alike.
KX_QUILLA_CONFORMANCE_SUITE(RemoteCurrent, [] { return RemoteTarget("6.14.0"); });
KX_QUILLA_CONFORMANCE_SUITE(RemoteOld, [] { return RemoteTarget("6.1.0"); });

}  // namespace
}  // namespace quillasrv::client
