// vesk: named perches through which sessions send each other short messages.
// This file holds the command table and turns parse results, UserError and
// UsageError into output and exit codes; the commands live in commands_*.cc.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "command.h"
#include "commands.h"
#include "perch_id.h"
#include "text.h"
#include "user_error.h"

namespace vesk {
namespace {

constexpr CommandEntry kCommands[] = {
    {"list",
     "Show every perch: id, state, pending messages, session, deferred ones, a waiting poll "
     "(tab-separated; --json for scripts)",
     "vesk list [--json]", "vesk list", declare_list},
    {"setup", "Register a perch so that it can receive messages", "vesk setup ID",
     "vesk setup alpha", declare_setup},
    {"stop", "Remove a perch and discard its pending messages; a poll waiting on it ends",
     "vesk stop ID | vesk stop --all", "vesk stop alpha", declare_stop},
    {"deliver", "Deliver the message on stdin (up to 1 MiB, any bytes) to a perch",
     "vesk deliver TARGET [FROM]", "echo hello | vesk deliver alpha beta", declare_deliver},
    {"send", "Deliver the message on stdin to a perch; --deferred holds it without waking a poll",
     "vesk send TARGET [FROM] [--deferred]", "echo later | vesk send alpha beta --deferred",
     declare_send},
    {"reply", "Answer a perch that sent you a message, body on stdin", "vesk reply TARGET [MY_ID]",
     "echo thanks | vesk reply beta alpha", declare_reply},
    {"poll",
     "Wait for messages to a perch, print them all and exit. A deferred message alone does "
     "not wake it. Only one poll waits per perch: a second one waits its turn",
     "vesk poll ID [--setup] [--timeout SECONDS | --no-wait]", "vesk poll alpha --setup",
     declare_poll},
    {"session-resume",
     "Name each perch a restarted session can take back, with the command that resumes it "
     "(worker perches are left out)",
     "vesk session-resume", "vesk session-resume", declare_session_resume},
    {"cleanup-session",
     "Remove this session's perches that no poll waits on (keeping any with pending "
     "messages) and the stale files of dead polls and deliveries",
     "vesk cleanup-session", "vesk cleanup-session", declare_cleanup_session},
    {"reboot",
     "Restart your perch: fresh pid, start time and state, inbox kept; refuses a perch "
     "another running session or a waiting poll holds, unless --force",
     "vesk reboot [ID] [--force]", "vesk reboot alpha", declare_reboot},
    {"live",
     "Live exchanges: commune (send, joining the live list), psyche-download (your perch as "
     "JSON), signoff (leave the list)",
     "vesk live commune TARGET | vesk live psyche-download | vesk live signoff [true|false]; "
     "each takes --as ID",
     "echo hi | vesk live commune alpha", declare_live},
};

const CommandEntry* find_entry(const std::string& name) {
  for (const CommandEntry& entry : kCommands) {
    if (name == entry.name) {
      return &entry;
    }
  }
  return nullptr;
}

std::string examples_footer() {
  std::string text = "Examples:\n";
  for (const CommandEntry& entry : kCommands) {
    text += "  " + std::string(entry.example) + "\n";
  }
  return text +
         "\nvesk help COMMAND prints the same as vesk COMMAND --help.\n"
         "\nStatus tokens go to stderr; exit 0 on success, 1 on failure, 2 on a wrong form, 3 "
         "when\n"
         "the work was done but could not be synced to disk (SENT_UNSYNCED:, "
         "STOPPED_UNSYNCED:...):\n"
         "it stands, a power cut may still undo it, and doing it again would do it twice;\n"
         "4 when a poll given --timeout or --no-wait handed nothing over (TIMEOUT:ID).";
}

std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const CommandEntry& entry : kCommands) {
    names.emplace_back(entry.name);
  }
  return names;
}

// "; did you mean "poll"?" when `word` is close to one of `names`.
std::string suggestion(const std::string& word, const std::vector<std::string>& names) {
  std::string name = closest_name(word, names);
  return name.empty() ? "" : "; did you mean \"" + name + "\"?";
}

// For a mistyped option before the command: the option it is close to, or
// else the command it spells with dashes (`--lsit` for `list`).
std::string option_suggestion(const std::string& word) {
  std::string option = closest_name(word, {"--help", "--version"});
  if (!option.empty()) {
    return "; did you mean \"" + option + "\"?";
  }
  const std::size_t dashes = word.find_first_not_of('-');
  return dashes == std::string::npos ? "" : suggestion(word.substr(dashes), command_names());
}

// The word after a command with subcommands (live) that names none of them,
// with a suggestion; empty when there is no such word.
std::string unknown_subcommand(const CLI::App& app, const CommandEntry& entry, int argc,
                               char** argv) {
  if (argc < 3 || argv[2][0] == '-') {
    return {};
  }
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommand(entry.name)->get_subcommands({})) {
    names.push_back(sub->get_name());
  }
  std::string word = argv[2];
  if (names.empty() || std::find(names.begin(), names.end(), word) != names.end()) {
    return {};
  }
  return "unknown " + std::string(entry.name) + " subcommand " + quoted_for_display(word) +
         suggestion(word, names);
}

// `vesk help [COMMAND...]` as `vesk [COMMAND...] --help`, so both print the
// same text.
std::vector<char*> help_as_option(int argc, char** argv) {
  std::vector<char*> words(argv, argv + argc);
  static char help_option[] = "--help";
  if (argc > 1 && std::strcmp(argv[1], "help") == 0) {
    words.erase(words.begin() + 1);
    words.push_back(help_option);
  }
  return words;
}

// The command named on the line, or null when none was reached.
const CommandEntry* chosen_entry(const CLI::App& app) {
  for (const CLI::App* sub : app.get_subcommands()) {
    if (const CommandEntry* entry = find_entry(sub->get_name())) {
      return entry;
    }
  }
  return nullptr;
}

int report_usage(const CommandEntry* entry, const std::string& reason) {
  std::string text;
  if (entry != nullptr) {
    text = "Usage: " + std::string(entry->synopsis) + "\nvesk " + entry->name + ": " + reason +
           " (see vesk " + entry->name + " --help)\n";
  } else {
    std::string names;
    for (const CommandEntry& each : kCommands) {
      names += names.empty() ? each.name : std::string("|") + each.name;
    }
    text = "Usage: vesk COMMAND [ARGS]... where COMMAND is " + names + "\nvesk: " + reason +
           " (see vesk --help)\n";
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  return kExitUsage;
}

int report_failure(const CommandEntry* entry, const std::string& line) {
  std::string text = (entry != nullptr ? "vesk " + std::string(entry->name) : std::string("vesk")) +
                     ": " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  return kExitFailure;
}

// Allocates nothing, since the memory that ran out may still be short. Says
// only what is known: where the allocation failed, and so what was done
// before it, is not.
int report_out_of_memory(const char* command) {
  std::fputs("vesk", stderr);
  if (command != nullptr) {
    std::fputs(" ", stderr);
    std::fputs(command, stderr);
  }
  std::fputs(": out of memory\n", stderr);
  return kExitFailure;
}

// "NO_PERCH:alpha ..." and the like stay bare, so scripts find the token at
// the start of the line.
bool starts_with_token(const std::string& line) {
  std::size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) {
    return false;
  }
  for (std::size_t i = 0; i < colon; ++i) {
    if (!(line[i] == '_' || (line[i] >= 'A' && line[i] <= 'Z'))) {
      return false;
    }
  }
  return true;
}

int run(int argc, char** argv) {
  CLI::App app{"vesk: named perches through which sessions send each other short messages.",
               "vesk"};
  app.require_subcommand(1);
  app.footer(examples_footer());
  app.set_version_flag("--version", std::string("vesk ") + VESK_PROJECT_VERSION);
  std::vector<CommandAction> actions;
  std::vector<CLI::App*> subs;
  for (const CommandEntry& entry : kCommands) {
    CLI::App* sub = app.add_subcommand(entry.name, entry.summary);
    sub->footer("Example: " + std::string(entry.example));
    actions.push_back(entry.declare(*sub));
    subs.push_back(sub);
  }

  if (argc > 2 && std::strcmp(argv[1], "help") == 0 && find_entry(argv[2]) == nullptr) {
    return report_usage(nullptr, "unknown command " + quoted_for_display(argv[2]) +
                                     suggestion(argv[2], command_names()));
  }
  if (argc > 3 && std::strcmp(argv[1], "help") == 0) {
    // `vesk help live bogus`: the word after the command, as for `vesk live bogus`.
    const CommandEntry* entry = find_entry(argv[2]);
    std::string unknown = unknown_subcommand(app, *entry, argc - 1, argv + 1);
    if (!unknown.empty()) {
      return report_usage(entry, unknown);
    }
  }
  std::vector<char*> words = help_as_option(argc, argv);
  argc = static_cast<int>(words.size());
  argv = words.data();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForVersion& version) {
    return app.exit(version);
  } catch (const CLI::ParseError& error) {
    const CommandEntry* entry = chosen_entry(app);
    if (entry == nullptr && argc > 1 && argv[1][0] != '-') {
      return report_usage(nullptr, "unknown command " + quoted_for_display(argv[1]) +
                                       suggestion(argv[1], command_names()));
    }
    if (entry == nullptr && argc > 1) {
      return report_usage(
          nullptr, "unknown option " + quoted_for_display(argv[1]) + option_suggestion(argv[1]));
    }
    std::string unknown = entry != nullptr ? unknown_subcommand(app, *entry, argc, argv) : "";
    return report_usage(entry, unknown.empty() ? std::string(error.what()) : unknown);
  }

  const CommandEntry* entry = chosen_entry(app);
  try {
    for (std::size_t i = 0; i < subs.size(); ++i) {
      if (subs[i]->parsed()) {
        return actions[i]();
      }
    }
    return report_usage(nullptr, "no command given");
  } catch (const UsageError& error) {
    return report_usage(entry, error.what());
  } catch (const UserError& error) {
    if (starts_with_token(error.what())) {
      print_status(error.what());
    } else {
      report_failure(entry, error.what());
    }
    return error.exit_code();
  } catch (const std::bad_alloc&) {
    return report_out_of_memory(entry != nullptr ? entry->name : nullptr);
  } catch (const std::exception& error) {
    return report_failure(entry, error.what());
  }
}

// The command named on the line, found without allocating.
const char* named_command(int argc, char** argv) {
  for (const CommandEntry& entry : kCommands) {
    if (argc > 1 && std::strcmp(argv[1], entry.name) == 0) {
      return entry.name;
    }
  }
  return nullptr;
}

}  // namespace
}  // namespace vesk

int main(int argc, char** argv) {
  // A reader that goes away, or a write past the file size limit, must show
  // up as a write error we can handle (EPIPE, EFBIG), not as a silent death
  // halfway through handing over or storing messages.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  vesk::guard_standard_streams();
  try {
    return vesk::run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Building the command line or reporting another error ran out.
    return vesk::report_out_of_memory(vesk::named_command(argc, argv));
  }
}
