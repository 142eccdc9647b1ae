#include <iostream>
#include <string>

#include "quillad/cmd/cmd.h"
#include "quillad/interfaces/settings.h"

namespace quillad::cmd {

namespace {

constexpr const char* kOwnLicense =
    "QuillaDB Server\n"
    "Copyright (c) Korvalith, Inc. All rights reserved.\n"
    "\n"
    "This program is licensed software of Korvalith, Inc. Its use is governed by the\n"
    "license agreement that came with it. Run `quillad license --third-party` for the\n"
    "licenses of the third-party packages it uses.";

constexpr const char* kSeparator =
    "================================================================================";

// The key-value store underneath the database engine carries the BSD-style
// license of the code it derives from.
constexpr const char* kStoreLicense =
    "Copyright (c) 2011 The LevelDB Authors. All rights reserved.\n"
    "\n"
    "Redistribution and use in source and binary forms, with or without\n"
    "modification, are permitted provided that the following conditions are\n"
    "met:\n"
    "\n"
    "   * Redistributions of source code must retain the above copyright\n"
    "notice, this list of conditions and the following disclaimer.\n"
    "   * Redistributions in binary form must reproduce the above\n"
    "copyright notice, this list of conditions and the following disclaimer\n"
    "in the documentation and/or other materials provided with the\n"
    "distribution.\n"
    "   * Neither the name of Google Inc. nor the names of its\n"
    "contributors may be used to endorse or promote products derived from\n"
    "this software without specific prior written permission.\n"
    "\n"
    "THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS\n"
    "\"AS IS\" AND ANY EXPRESS OR IMPLIED WARRANTIES, INCLUDING, BUT NOT\n"
    "LIMITED TO, THE IMPLIED WARRANTIES OF MERCHANTABILITY AND FITNESS FOR\n"
    "A PARTICULAR PURPOSE ARE DISCLAIMED. IN NO EVENT SHALL THE COPYRIGHT\n"
    "OWNER OR CONTRIBUTORS BE LIABLE FOR ANY DIRECT, INDIRECT, INCIDENTAL,\n"
    "SPECIAL, EXEMPLARY, OR CONSEQUENTIAL DAMAGES (INCLUDING, BUT NOT\n"
    "LIMITED TO, PROCUREMENT OF SUBSTITUTE GOODS OR SERVICES; LOSS OF USE,\n"
    "DATA, OR PROFITS; OR BUSINESS INTERRUPTION) HOWEVER CAUSED AND ON ANY\n"
    "THEORY OF LIABILITY, WHETHER IN CONTRACT, STRICT LIABILITY, OR TORT\n"
    "(INCLUDING NEGLIGENCE OR OTHERWISE) ARISING IN ANY WAY OUT OF THE USE\n"
    "OF THIS SOFTWARE, EVEN IF ADVISED OF THE POSSIBILITY OF SUCH DAMAGE.";

}  // namespace

int runLicense() {
  if (!interfaces::Settings::Global().GetBool("third-party")) {
    std::cout << kOwnLicense << std::endl;
    return 0;
  }
  std::string text =
      "The following are the licenses of the packages and libraries used by\n"
      "QuillaDB Server that its makers are required to disclose together with\n"
      "the program.\n";
  text += std::string(kSeparator) + "\n";
  text += "@rocksdb license:\n";
  text += std::string(kStoreLicense) + "\n";
  text += kSeparator;
  std::cout << text << std::endl;
  return 0;
}

}  // namespace quillad::cmd
