#include "quilla/enums.h"

namespace quilla {

std::string_view String(CountMode m) {
  switch (m) {
    case CountMode::Estimated:
      return "estimated";
    case CountMode::Fast:
      return "fast";
    case CountMode::Exact:
      return "exact";
  }
  return "unknown";
}

std::string_view String(IndexType t) {
  switch (t) {
    case IndexType::General:
      return "general";
    case IndexType::Unique:
      return "unique";
    case IndexType::Text:
      return "text";
    case IndexType::FullText:
      return "fulltext";
  }
  return "unknown";
}

}  // namespace quilla
