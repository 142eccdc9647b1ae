#include <chrono>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/format.h"
#include "platform/json.h"
#include "quilla/ids.h"
#include "quillad/cmd/cmd.h"
#include "quillad/cmd/palette.h"

namespace quillad::cmd {

namespace {

constexpr std::string_view kProductName = "QuillaDB Server";
constexpr std::string_view kArch = "amd64";
constexpr std::string_view kOS = "windows";
constexpr std::string_view kWebsite = "https://www.korvalith.com";
constexpr std::string_view kContact = "sales@korvalith.com";
constexpr int kFirstCopyrightYear = 2021;

// The tool chain that built the program.
std::string RuntimeVersion() {
#if defined(__clang__)
  return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("gcc ") + __VERSION__;
#else
  return "unknown";
#endif
}

unsigned Cpus() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

int CurrentYear() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

std::string Rule() {
  std::string r;
  for (int i = 0; i < 65; ++i) r += "─";
  return colorSubtle.Paint(r);
}

std::string getPlatformInfo() { return "Microsoft Windows"; }

void printSectionHeader(std::string_view name) {
  std::cout << "  " << colorBrand.Paint(name) << "\n";
}

void printInfoLine(std::string_view label, std::string_view value, const Color& valueColor) {
  std::cout << colorMuted.Paint(platform::Sprintf("  %-13s ", std::string(label) + ":"))
            << valueColor.Paint(value) << "\n";
}

void displayInfo() {
  std::cout << "\x1b[H\x1b[2J"
            << "\n";
  static const char* kBanner[] = {
      R"(     ___              _  _  _            ___    ___  )",
      R"(    / _ \   _   _   (_)| || |  __ _    |   \  | _ ) )",
      R"(   | | | | | | | |  | || || | / _` |   | |) | | _ \ )",
      R"(   | |_| | | |_| |  | || || || (_| |   |___/  |___/ )",
      R"(    \__\_\  \__,_|  |_||_||_| \__,_|                )",
      R"(                                                    )",
      R"(          S   E   R   V   E   R                     )",
      R"(                                                    )",
  };
  for (const char* line : kBanner) std::cout << colorBrand.Paint(line) << "\n";
  std::cout << colorWarning.Paint("KORVALITH") << colorSubtle.Paint(" • ")
            << colorAccent.Paint("QUILLADB") << colorSubtle.Paint(" • ")
            << colorHighlight.Paint("SCHEMA-FREE NOSQL DATABASE SERVER") << "\n";
  std::cout << Rule() << "\n";
  printSectionHeader("PRODUCT");
  printInfoLine("Name", kProductName, colorInfo);
  printInfoLine("Version", kLibraryVersion, colorSuccess);
  printInfoLine("Data Layout", quilla::kCurrentDataLayoutVersion, colorSuccess);
  std::cout << "\n";
  printSectionHeader("SYSTEM");
  printInfoLine("Runtime", RuntimeVersion(), colorInfo);
  printInfoLine("Platform", getPlatformInfo(), colorInfo);
  printInfoLine("Architecture", kArch, colorMuted);
  printInfoLine("CPUs", platform::Sprintf("%d cores", Cpus()), colorMuted);
  std::cout << "\n";
  printSectionHeader("ABOUT");
  printInfoLine("Website", kWebsite, colorInfo);
  printInfoLine("Contact", kContact, colorInfo);
  std::cout << "\n";
  std::cout << Rule() << "\n";
  std::cout << colorMuted.Paint(platform::Sprintf("  Copyright © %d-%d Korvalith, Inc.",
                                                  kFirstCopyrightYear, CurrentYear()))
            << "\n";
  std::cout << colorMuted.Paint("  All rights reserved.") << "\n";
  std::cout.flush();
}

void displayCompactInfo() {
  std::cout << "\n";
  std::cout << colorBrand.Paint(kProductName) << colorSubtle.Paint(" • ")
            << colorSuccess.Paint("v" + std::string(kLibraryVersion)) << colorSubtle.Paint(" • ")
            << colorAccent.Paint(getPlatformInfo()) << "\n";
  std::cout << colorMuted.Paint("Runtime: ") << colorHighlight.Paint(RuntimeVersion())
            << colorMuted.Paint(" • Architecture: ") << colorAccent.Paint(kArch)
            << colorMuted.Paint(" • CPUs: ") << colorMuted.Paint(std::to_string(Cpus())) << "\n";
  std::cout.flush();
}

}  // namespace

platform::Result<std::string> displayJSONInfo() {
  nlohmann::ordered_json report = {
      {"name", kProgramName},
      {"libraryVersion", kLibraryVersion},
      {"dataLayoutVersion", quilla::kCurrentDataLayoutVersion},
      {"minCompatibleDataLayoutVersion", kMinCompatibleDataLayoutVersion},
      {"os", kOS},
      {"arch", kArch},
  };
  auto text = platform::MarshalJson(report);
  if (!text) return platform::Fail(text.error());
  return *text + "\n";
}

int runInfo(bool compact, bool json) {
  if (json) {
    auto line = displayJSONInfo();
    if (!line) {
      std::cerr << line.error().Message() << std::endl;
      return 1;
    }
    std::cout << *line << std::flush;
    return 0;
  }
  if (compact) {
    displayCompactInfo();
  } else {
    displayInfo();
  }
  return 0;
}

}  // namespace quillad::cmd
