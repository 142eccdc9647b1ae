#include "logweave/writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace logweave {

platform::Result<size_t> BorrowedFdWriter::Write(std::string_view p) {
  size_t off = 0;
  while (off < p.size()) {
    ssize_t n = ::write(fd_, p.data() + off, p.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Fail(platform::errors::Errorf("write fd %d: %s", fd_, std::strerror(errno)));
    }
    off += static_cast<size_t>(n);
  }
  return p.size();
}

platform::Result<size_t> MultiWriter::Write(std::string_view p) {
  platform::Error first;
  for (auto& w : writers_) {
    auto r = w->Write(p);
    if (!r && !first) first = r.error();
  }
  if (first) return platform::Fail(first);
  return p.size();
}

platform::Result<size_t> MultiWriter::WriteRecord(Severity level, std::string_view rec) {
  platform::Error first;
  for (auto& w : writers_) {
    auto r = w->WriteRecord(level, rec);
    if (!r && !first) first = r.error();
  }
  if (first) return platform::Fail(first);
  return rec.size();
}

platform::Status MultiWriter::Close() {
  platform::Error first;
  for (auto& w : writers_) {
    if (auto* c = dynamic_cast<Closer*>(w.get())) {
      auto st = c->Close();
      if (!st && !first) first = st.error();
    }
  }
  if (first) return platform::Fail(first);
  return platform::Ok();
}

void MultiWriter::Interrupt() {
  for (auto& w : writers_) {
    if (auto* i = dynamic_cast<Interrupter*>(w.get())) i->Interrupt();
  }
}

}  // namespace logweave
