// vesk: named perches through which sessions send each other short messages.
// This file holds the command table, finds the command a line names and
// turns its parse, UserError and UsageError into output and exit codes; the
// commands live in commands_*.cc, their parser in arguments.h.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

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
         "4 when a poll given --timeout or --no-wait handed nothing over (TIMEOUT:ID).\n"
         "\nEnvironment: \"default: resolved\" and \"default: your own perch\" stand for the one\n"
         "perch, not a worker's, whose record carries the caller's VESK_SESSION_ID, as setup\n"
         "recorded it; without one, name the perch. NBX_HOME is the state directory (unset:\n"
         "~/.nbx); perches in different ones never see each other. See man vesk.";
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

std::string top_help() {
  std::string text =
      "vesk: named perches through which sessions send each other short messages.\n"
      "Usage: vesk [OPTIONS] SUBCOMMAND\n\nOptions:\n" +
      help_entry("-h,--help", "Print this help message and exit") +
      help_entry("--version", "Display program version information and exit") + "\nSubcommands:\n";
  for (const CommandEntry& entry : kCommands) {
    text += help_entry(entry.name, entry.summary);
  }
  return text + "\n" + examples_footer() + "\n";
}

void print_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// A wrong form, with the usage of `command`, or of vesk itself when null.
int report_usage(const CommandArguments* command, const std::string& reason) {
  std::string text;
  if (command != nullptr) {
    text = "Usage: " + command->synopsis() + "\n" + command->path() + ": " + reason + " (see " +
           command->path() + " --help)\n";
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

int report_failure(const std::string& command, const std::string& line) {
  std::string text = command + ": " + line + "\n";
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

bool is_help(const std::string& word) {
  return word == "-h" || word == "--help" || word.compare(0, 7, "--help=") == 0;
}

// Declares only the command the line names: the others cost nothing.
int run_command(const CommandEntry& entry, const std::vector<std::string>& words, std::size_t first,
                bool help) {
  CommandArguments command(std::string("vesk ") + entry.name, entry.summary, entry.synopsis);
  command.add_footer(std::string("Example: ") + entry.example);
  CommandAction action = entry.declare(command);
  CommandArguments* reached = &command;
  try {
    CommandArguments::Parsed parsed = command.parse(words, first, help, &reached);
    if (parsed.help) {
      print_out(parsed.command->help_text());
      return kExitOk;
    }
    return action();
  } catch (const UsageError& error) {
    return report_usage(reached, error.what());
  } catch (const UserError& error) {
    if (starts_with_token(error.what())) {
      print_status(error.what());
    } else {
      report_failure(reached->path(), error.what());
    }
    return error.exit_code();
  } catch (const std::bad_alloc&) {
    return report_out_of_memory(entry.name);
  } catch (const std::exception& error) {
    return report_failure(reached->path(), error.what());
  }
}

int run(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  // `vesk help [COMMAND...]` as `vesk [COMMAND...] --help`, so both print the
  // same text.
  if (!words.empty() && words[0] == "help") {
    if (words.size() > 1 && find_entry(words[1]) == nullptr) {
      return report_usage(nullptr, "unknown command " + quoted_for_display(words[1]) +
                                       suggestion(words[1], command_names()));
    }
    words.erase(words.begin());
    words.emplace_back("--help");
  }
  bool help = false;
  std::string unknown_option;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--version") {
      print_out(std::string("vesk ") + VESK_PROJECT_VERSION + "\n");
      return kExitOk;
    }
    if (is_help(word)) {
      help = true;
    } else if (!word.empty() && word[0] == '-') {
      if (unknown_option.empty()) {
        unknown_option = word;
      }
    } else if (const CommandEntry* entry = find_entry(word)) {
      if (!unknown_option.empty() && !help) {
        break;
      }
      return run_command(*entry, words, i + 1, help);
    } else {
      return report_usage(nullptr, "unknown command " + quoted_for_display(word) +
                                       suggestion(word, command_names()));
    }
  }
  if (help) {
    print_out(top_help());
    return kExitOk;
  }
  if (!unknown_option.empty()) {
    return report_usage(nullptr, "unknown option " + quoted_for_display(unknown_option) +
                                     option_suggestion(unknown_option));
  }
  return report_usage(nullptr, "no command given");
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
