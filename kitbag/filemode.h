// Octal permission texts (log file and folder modes in configuration) and
// the folder existence test.
//
// Thread-safety: pure functions, safe for concurrent use.
#pragma once

#include <cstdint>
#include <string_view>

namespace kitbag {

// The permission bits of an octal text ("0644", "777"): 0 for the empty text,
// anything that is not base-8 digits only (no sign, no "0x"), more than 32
// bits, or a value outside 1..0777.
uint32_t ParseOctalFileMode(std::string_view text);
// True when ParseOctalFileMode gives a non-zero value.
bool IsOctalFileMode(std::string_view text);
// The folder mode for a file mode: the nine permission bits plus the execute
// bit of every class that may read (0640 -> 0750, 0644 -> 0755); 0 for 0.
uint32_t DirModeForFileMode(uint32_t mode);

// True when path exists (links followed) and is a folder.
bool DirExists(std::string_view path);

}  // namespace kitbag
