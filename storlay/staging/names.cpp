#include "storlay/staging/names.h"

namespace storlay::staging {

bool IsTempName(std::string_view name) {
  return tempname::Is(name, tempname::kStagePrefix, tempname::kStageSuffix, tempname::kStageDigits,
                      true);
}

std::string NewTempName() {
  return tempname::New(tempname::kStagePrefix, tempname::kStageSuffix, tempname::kStageDigits);
}

bool Reserved(std::string_view path) {
  if (path.size() <= 37) return false;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find_first_of("/\\", pos);
    std::string_view e = path.substr(pos, end == path.npos ? path.npos : end - pos);
    e = e.substr(0, e.find(':'));
    while (!e.empty() && (e.back() == '.' || e.back() == ' ')) e.remove_suffix(1);
    if (IsTempName(e)) return true;
    if (end == path.npos) break;
    pos = end + 1;
  }
  return false;
}

std::pair<std::vector<FileInfo>, std::vector<std::string>> Filter(std::vector<FileInfo> entries,
                                                                  SysTime now) {
  std::vector<FileInfo> visible;
  std::vector<std::string> leftovers;
  for (FileInfo& fi : entries) {
    if (!IsTempName(fi.Name())) {
      visible.push_back(std::move(fi));
      continue;
    }
    if (!fi.IsDir() && fi.ModTime() < now - kLeftoverAge) leftovers.push_back(fi.Name());
  }
  return {std::move(visible), std::move(leftovers)};
}

}  // namespace storlay::staging
