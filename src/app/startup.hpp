// Start-up: the maintenance switches, the start-up hook and the payload repair.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/store.hpp"

namespace tandrel {

enum class StartMode { kDesktop, kSeedDemo, kCloudBackup };
struct CommandLine {
  StartMode mode = StartMode::kDesktop;
  std::optional<std::string> dir;  // the switch's data folder, when given
};
// Only the first argument after the program can be a switch; the next is DIR.
CommandLine parse_command_line(const std::vector<std::string>& args);

// Runs a switch to its end: writes to the given streams, answers the exit status.
// `settings`: the compiled-in ones unless a test points the backend elsewhere.
int run_switch(const CommandLine& cmd, std::ostream& out, std::ostream& err, const Settings& settings = Settings{});

// The start-up hook: data folder, store, binding, demo seed, payload repair,
// HTTP client, the five shared objects, the cloud loop. The data folder is
// the shell's (the harness's test shell answers its --data folder).
Status setup_app(App& app);

// What start-up has to tell the user once the windows are up (a damaged store
// set aside, say), each text once. Registered by setup_app, empty when all is well.
struct StartNotices {
  std::vector<std::string> texts;
};

// Fills empty image fields of stored items and conversations from the cached
// marketplace payloads, in one transaction.
Status repair_payload_images(Db& db);

}  // namespace tandrel
