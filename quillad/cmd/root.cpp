#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "logweave/options.h"
#include "quillad/cmd/cmd.h"
#include "quillad/interfaces/settings.h"

namespace quillad::cmd {

namespace {

// Flag storage that is copied into the settings registry after parsing.
struct Bindings {
  std::vector<std::pair<std::string, std::string*>> texts;
  std::vector<std::pair<std::string, bool*>> flags;
  std::vector<std::unique_ptr<std::string>> textStore;
  std::vector<std::unique_ptr<bool>> flagStore;

  CLI::Option* Text(CLI::App* app, const std::string& names, std::string key, std::string def,
                    const std::string& help) {
    textStore.push_back(std::make_unique<std::string>(def));
    std::string* v = textStore.back().get();
    texts.emplace_back(std::move(key), v);
    auto* opt = app->add_option(names, *v, help);
    if (!def.empty()) opt->default_str(def);
    return opt;
  }
  CLI::Option* Flag(CLI::App* app, const std::string& names, std::string key,
                    const std::string& help) {
    flagStore.push_back(std::make_unique<bool>(false));
    bool* v = flagStore.back().get();
    flags.emplace_back(std::move(key), v);
    return app->add_flag(names, *v, help);
  }
  void Publish() {
    auto& s = interfaces::Settings::Global();
    for (auto& [k, v] : texts) s.SetString(k, *v);
    for (auto& [k, v] : flags) s.SetBool(k, *v);
  }
};

CLI::App* Selected(CLI::App* app) {
  auto subs = app->get_subcommands();
  return subs.empty() ? nullptr : subs.front();
}

}  // namespace

platform::Result<std::shared_ptr<logweave::Logger>> OpenCommandLogger(std::string_view suffix) {
  std::error_code ec;
  std::string tmp = std::filesystem::temp_directory_path(ec).string();
  if (ec || tmp.empty()) tmp = "/tmp";
  logweave::FileOptions f;
  f.LogDir = tmp;
  f.MaxFilesToKeep = 10;
  f.MaxSizeInBytes = 1000000;
  return logweave::New(std::string(kProgramName) + std::string(suffix),
                       {logweave::OptDestination(logweave::DstFile), logweave::OptFileOptions(f),
                        logweave::OptSeverity(logweave::SeverityTrace)});
}

int Execute(int argc, char** argv) {
  Bindings b;
  CLI::App app("QuillaDB Server: a document database server.", "quillad");
  app.fallthrough();  // the root's flags are also taken after a command
  app.require_subcommand(0, 1);
  b.Text(&app, "-c,--cfg", "cfg", "", "quillad configuration file");

  auto* serve = app.add_subcommand(
      "serve",
      "Runs the actual system service code: the database server, in the foreground "
      "or under the service manager.");

  auto* svc = app.add_subcommand("svc", "Subcommands to manage the system service");
  svc->require_subcommand(0, 1);
  struct SvcSpec {
    const char* name;
    const char* help;
    const char* key;
    const char* flagHelp;
  };
  const SvcSpec specs[] = {
      {"install", "Installs the system service", "inst_servicename",
       "Name of the service to be installed"},
      {"remove", "Removes the system service", "remove_servicename",
       "Name of the service to remove"},
      {"start", "Starts the system service", "start_servicename", "Name of the service to start"},
      {"stop", "Stops the system service", "stop_servicename", "Name of the service to stop"},
      {"restart", "Restarts the system service", "restart_servicename",
       "Name of the service to restart"},
      {"status", "Queries the status of the system service", "status_servicename",
       "Name of the service to query"},
  };
  std::map<std::string, CLI::App*> svcCmds;
  for (const auto& s : specs) {
    auto* c = svc->add_subcommand(s.name, s.help);
    b.Text(c, "-s,--servicename", s.key, "quillad", s.flagHelp);
    svcCmds[s.name] = c;
  }
  b.Text(svcCmds["install"], "-i,--initfile", "inst_initfile", "",
         "Path to the initialization file (optional)");

  auto* init = app.add_subcommand(
      "init",
      "Initializes the QuillaDB Server: creates or refreshes the metadata database and "
      "its users from an initialization file.");
  b.Text(init, "-s,--servicename", "init_servicename", "quillad",
         "Name of the service to initialize");
  b.Text(init, "-i,--initfile", "initfile", "", "Path to the initialization file");
  b.Flag(init, "-H,--hard", "hard", "Hard initialization, overwrites existing metadata database");

  auto* info = app.add_subcommand(
      "info", "Displays information about QuillaDB: versions, data layout and platform.");
  bool infoCompact = false, infoJSON = false;
  info->add_flag("--compact", infoCompact, "Display compact version without clearing screen");
  info->add_flag("--json", infoJSON,
                 "Print one JSON object with the version and data layout facts (for tools)");

  auto* license = app.add_subcommand("license", "Shows the licenses for QuillaDB Server");
  b.Flag(license, "--third-party", "third-party", "Display license of third-party packages");

  auto* crt = app.add_subcommand("crt", "Subcommands to manage certificates");
  crt->footer("Subcommands to manage your QuillaDB server's certificates.");
  crt->require_subcommand(0, 1);
  auto* ensure = crt->add_subcommand("ensure", "Ensures the existence of all certificates");
  ensure->footer(
      "The ensure command checks and ensures that all necessary certificates\n"
      "listed in the configuration are present and valid. If any certificates\n"
      "are missing or invalid, it will attempt to create (self-signed) or renew\n"
      "them as needed.");

  // Backup export and import are listed but not offered by this program:
  // both end with a note saying so.
  auto* exportCmd = app.add_subcommand("export", "Exports data from QuillaDB");
  exportCmd->prefix_command()->fallthrough(false);
  auto* importCmd = app.add_subcommand("import", "Imports data into QuillaDB");
  importCmd->prefix_command()->fallthrough(false);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    return rc == 0 ? 0 : 1;
  }
  b.Publish();

  CLI::App* cmd = Selected(&app);
  if (cmd == nullptr) {
    std::cout << app.help();
    return 0;
  }
  if (cmd == serve) return runServe();
  if (cmd == svc) {
    CLI::App* sub = Selected(svc);
    if (sub == nullptr) {
      std::cout << "svc requires a subcommand, please see --help" << std::endl;
      return 0;
    }
    const std::map<std::string, std::function<int()>> handlers = {
        {"install", runSvcInstall}, {"remove", runSvcRemove},   {"start", runSvcStart},
        {"stop", runSvcStop},       {"restart", runSvcRestart}, {"status", runSvcStatus},
    };
    return handlers.at(sub->get_name())();
  }
  if (cmd == init) return runInit();
  if (cmd == info) return runInfo(infoCompact, infoJSON);
  if (cmd == license) return runLicense();
  if (cmd == crt) {
    if (Selected(crt) == nullptr) {
      std::cout << "crt requires a subcommand, please see --help" << std::endl;
      return 0;
    }
    return ensureCertificates();
  }
  if (cmd == exportCmd || cmd == importCmd) {
    std::cout << cmd->get_name() << " is not available in this version of quillad" << std::endl;
    return 1;
  }
  return 1;
}

}  // namespace quillad::cmd
