#include "kitbag/icapcli/errors.h"

#include "platform/format.h"

namespace kitbag::icapcli {

std::string String(Phase p) {
  switch (p) {
    case Phase::Connecting:
      return "connecting";
    case Phase::Options:
      return "asking for options";
    case Phase::Sending:
      return "sending";
    case Phase::Waiting:
      return "waiting for the answer";
  }
  return "unknown phase";
}

std::string String(Verdict v) {
  switch (v) {
    case Verdict::Clean:
      return "clean";
    case Verdict::Rejected:
      return "rejected";
    case Verdict::Unknown:
      break;
  }
  return "unknown";
}

std::string TransportError::Message() const {
  return platform::Sprintf("icap: connection failed while %s: %v", String(Phase), Err);
}

bool TransportError::Unreachable() const {
  return (Phase == PhaseConnecting || Phase == PhaseOptions) && !ResponseStarted;
}

std::string StatusError::Message() const {
  if (!ErrorCode.empty())
    return platform::Sprintf("icap: scanner answered %d %s (error code %s)", Status, Reason,
                             ErrorCode);
  return platform::Sprintf("icap: scanner answered %d %s", Status, Reason);
}

std::string SourceError::Message() const {
  return platform::Sprintf("icap: reading the content failed: %v", Err);
}

}  // namespace kitbag::icapcli
