// Random codes for people to read and type (recovery codes): groups of
// characters from a 30-letter alphabet without look-alikes
// ("ABCDEFGHJKMNPQRSTVWXYZ23456789"), joined with "-".
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <string>

namespace kitbag {

// groups groups of groupLength characters (each below 1 counts as 1), every
// character equally likely. Stops the process if the random source fails.
std::string RandomHumanCode(int groups, int groupLength);

}  // namespace kitbag
