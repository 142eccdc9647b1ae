#include "logweave/syshelp/small_helpers.h"

#include <random>

#include "logweave/syshelp/trim.h"

namespace logweave::syshelp {
namespace {

std::string_view TrimChar(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> GetSliceFromCommaDelimited(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (size_t start = 0;;) {
    size_t comma = text.find(',', start);
    std::string_view piece = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    piece = TrimChar(TrimChar(TrimWhiteSpace(piece), '"'), '\'');
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::chrono::nanoseconds Jitter(std::chrono::nanoseconds d, double f) {
  if (d.count() <= 0 || f <= 0 || f > 1) return d;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const double u = static_cast<double>(rng() >> 11) * 0x1.0p-53;  // [0, 1)
  const double dd = static_cast<double>(d.count());
  return std::chrono::nanoseconds(static_cast<int64_t>(dd * (1 - f) + 2 * f * dd * u));
}

}  // namespace logweave::syshelp
