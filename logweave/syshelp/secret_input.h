// Reading a secret for a command: given on the command line, from a file,
// or typed at the console without echo.
//
// Thread-safety: the console functions change the terminal's modes while
// they read; call them from one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors.h"

namespace logweave::syshelp {

// "no terminal available to prompt for a secret"
extern const platform::Error ErrNoTerminal;

// Prompts on standard error and reads one line from standard input with
// echo off; the line without its line end. ErrNoTerminal (and no prompt)
// when standard input is not a terminal. A line end goes to standard error
// after the read, also when it failed.
platform::Result<std::string> ReadSecretFromTerminal(std::string_view prompt);
// The same on the given descriptors.
platform::Result<std::string> ReadSecretFromTerminalFds(int inFd, int promptFd,
                                                        std::string_view prompt);

// The first that applies: a non-empty value as it is; with no file, the
// console (ReadSecretFromTerminal with the prompt); else the file's content
// without its trailing carriage returns and line feeds ("cannot read the
// secret file %s: %w").
platform::Result<std::string> ResolveSecret(std::string_view value, const std::string& filePath,
                                            std::string_view prompt);

}  // namespace logweave::syshelp
