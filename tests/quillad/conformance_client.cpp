// The shared behaviour cases through the remote client against a running
// quillad program (started by conformance.sh), reached over TLS at the
// address KX_QUILLAD_URI names. Each case works in a database of its own.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "quillasrv/client/conformance/conformance.h"

namespace {

namespace conf = ::quillasrv::client::conformance;

std::atomic<int> gSeq{0};

std::unique_ptr<conf::Target> QuilladTarget() {
  const char* uri = std::getenv("KX_QUILLAD_URI");
  if (uri == nullptr || *uri == '\0') {
    ADD_FAILURE() << "KX_QUILLAD_URI is not set: run this program through conformance.sh";
    return nullptr;
  }
  return conf::ForRemote(
      uri, "conformance-" + std::to_string(::getpid()) + "-" + std::to_string(gSeq++));
}

KX_QUILLA_CONFORMANCE_SUITE(Quillad, [] { return QuilladTarget(); });

}  // namespace
