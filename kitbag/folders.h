// The two folders of an installation and where each program file lives.
//
// The install folder holds the programs, the data folder everything a node
// writes (databases, certificates, service-manager state). They come from
// KX_INSTALL_DIR and KX_DATA_DIR, defaulting to /opt/korvalith/server and
// /var/lib/korvalith/server. Program files have no ".exe" suffix.
//
// Thread-safety: all functions are safe for concurrent use; the folders are
// read from the environment on every call.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kitbag {

inline constexpr std::string_view kDefaultInstallDir = "/opt/korvalith/server";
inline constexpr std::string_view kDefaultDataDir = "/var/lib/korvalith/server";

// KX_INSTALL_DIR, or the default when unset or empty; trailing slashes are
// dropped (a lone "/" stays).
std::string InstallDir();
// KX_DATA_DIR, or the default when unset or empty; trailing slashes dropped.
std::string DataDir();

// The program name that carries a component: service and log names map to
// the executable that runs them ("kx-quillad" -> "quillad", "kx-webrest" ->
// "kx-ziderer", "kx-wrk-<site>" -> "kx-wrk"); a trailing ".exe" (any case)
// is dropped; other names are their own program. Empty when the name is
// empty or is not a plain file name (contains "/", "\" or is "." or "..").
std::string ProgramName(std::string_view component);

// The absolute path of the program file of a component: <install>/<program>
// when a regular file is there, else <install>/<program>/<program> (the
// layout of a build tree, where each program is built in its own folder).
// Fails with "unknown component %q" for a name ProgramName refuses and with
// "program file of %q not found in %s" when neither file exists.
platform::Result<std::string> ProgramFile(std::string_view component);

}  // namespace kitbag
