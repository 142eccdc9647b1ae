// The shared behaviour cases through the remote client against a running
// quillad program (started by conformance.sh), reached over TLS at the
// address KX_QUILLAD_URI names. Each case works in a database of its own.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "quillasrv/client/client.h"
#include "quillasrv/client/conformance/conformance.h"

namespace {

namespace conf = ::quillasrv::client::conformance;

std::atomic<int> gSeq{0};

// Keeps the client open as long as its target.
class ClientTarget final : public conf::Target {
 public:
  ClientTarget(std::shared_ptr<quilla::Client> cli, std::unique_ptr<conf::Target> inner)
      : cli_(std::move(cli)), inner_(std::move(inner)) {}
  ~ClientTarget() override {
    inner_.reset();
    (void)cli_->Close();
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
  std::shared_ptr<quilla::Client> cli_;
  std::unique_ptr<conf::Target> inner_;
};

std::unique_ptr<conf::Target> QuilladTarget() {
  const char* uri = std::getenv("KX_QUILLAD_URI");
  if (uri == nullptr || *uri == '\0') {
    ADD_FAILURE() << "KX_QUILLAD_URI is not set: run this program through conformance.sh";
    return nullptr;
  }
  auto cli = quillasrv::client::New(uri);
  if (!cli) {
    ADD_FAILURE() << cli.error().Message();
    return nullptr;
  }
  auto db = (*cli)->DB("conformance-" + std::to_string(::getpid()) + "-" + std::to_string(gSeq++));
  if (!db) {
    ADD_FAILURE() << db.error().Message();
    return nullptr;
  }
  return std::make_unique<ClientTarget>(*cli, conf::ForClientDatabase(*db));
}

KX_QUILLA_CONFORMANCE_SUITE(Quillad, [] { return QuilladTarget(); });

}  // namespace
