#include <cstdio>
#include <iostream>

#include "quillad/cmd/cmd.h"
#include "quillad/service/service.h"

namespace quillad::cmd {

int runServe() {
  auto logger = OpenCommandLogger("-run");
  if (!logger) return 1;
  auto st = service::RunService(*logger);
  (*logger)->Close();
  if (!st) {
    if (st.error().Is(service::ErrStopTimedOut)) {
      // The stuck stop still runs on a task of its own: end without it.
      std::fflush(nullptr);
      std::_Exit(1);
    }
    std::cout << st.error().Message() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace quillad::cmd
