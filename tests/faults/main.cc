// native_vesk_faults: runs a vesk under a seeded, concurrent workload with
// injected faults, records the history of every run, and checks it against
// the guarantees (see checker.h). Exit 0 when every guarantee held, 1 when one
// was violated, 2 when the run could not be made or the checker was killed,
// 3 when too few deliveries were acknowledged to mean anything.

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "faults/bodies.h"
#include "faults/checker.h"
#include "faults/crash_points.h"
#include "faults/power_cut.h"
#include "faults/report.h"
#include "faults/result.h"
#include "faults/run_loop.h"
#include "faults/shrink.h"
#include "faults/supervisor.h"
#include "faults/text.h"
#include "faults/timeline.h"
#include "faults/workload.h"
#include "suite_text.h"
#include "tool_choice.h"

// Path of the built-in tool, which choose_tool falls back on when neither --vesk-bin nor
// VESK_CLI_BIN names one.
extern const char vesk_cli_bin_path[];
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Besides bad options, this is the exit status when the run throws, the perches cannot be set up
// or an output file cannot be written. It has to stay distinct from the 0, 1 and 3 that report a
// verdict.
constexpr int kUsageExit = 2;
constexpr std::string_view kSessionId = "vesk-faults";
// The small file system a full disk is made on.
constexpr std::string_view kTmpfsOptions = "size=32m,mode=0700";

// The defaults quoted here are plain text that repeats the initialisers in Options, such as
// 1048576 for largest_body, so the two change together. A new option also needs a branch in
// parse_options and an entry in kKnownOptions.
constexpr std::string_view kUsage = R"(Usage: native_vesk_faults [OPTIONS]
Runs a vesk under a seeded, concurrent workload with injected faults and checks
that every acknowledged message is handed over once, in order, intact.

  --vesk-bin=PATH       the tool to run (else VESK_CLI_BIN, else the built-in one)
  --vesk-wrapper=CMD    a command put before every run of the tool (else
                        VESK_CLI_WRAPPER); split into words as native_vesk does
  --seed N              the schedule's seed (default: chosen and printed)
  --seconds S           how long the faulty workload runs (default 10)
  --senders N           concurrent senders (default 4)
  --perches N           perches, each with a consumer polling in a loop (default 3)
  --no-faults           the same workload without faults
  --bound S             a run other than a waiting poll hangs after S s (default 30)
  --largest-body BYTES  the largest body sent, one in a hundred is over 64 KiB
                        (default 1048576, what the reference tool takes)
  --min-acknowledged N  fewer acknowledged deliveries than N is the verdict
                        TOO WEAK, exit 3, instead of HOLDS (default 1)
  --result FILE         write the result as one JSON object to FILE: the tool, the
                        replay command, the verdict and every finding in full
  --history FILE        write the whole history to FILE, one JSON record a line
  --timeline FILE       draw the run as one HTML file, readable with no network:
                        a lane per sender, consumer and fault, violations linked
  --shrink              on a violation, rerun smaller (fewer seconds, senders,
                        perches, no faults) while the violation still shows,
                        3 tries a size, and print the smallest run's replay
  --crash-points        instead of the workload: for each scenario (a command
                        from a prepared home), record its system calls under
                        strace, then inject at each call in turn SIGKILL before
                        it, each --crash-signals signal at it, EIO and ENOSPC
                        at each file call, and judge what each left with a
                        clean send, poll and list
  --power-cut[=MODEL]   instead of the workload: record each scenario's file
                        calls under strace, build every state a power cut may
                        leave at each point of the run under MODEL: posix (only
                        what was synced is sure), ext4-ordered (changes persist
                        in order, from the last sync on) or both (the default),
                        and judge each state as a crash point is judged
  --states-per-cut N    at most N states judged per cut and model; beyond that
                        they are sampled from --seed, keeping the extremes
                        (default 64)
  --scenario NAME       only this scenario (repeatable): deliver, send-deferred,
                        deliver-after-poll, deliver-after-waiting-poll, reply,
                        poll, poll-no-wait, stop, setup-new, setup-existing,
                        reboot, cleanup-session, session-resume
  --crash-signals LIST  the signals injected at each call, as names or numbers
                        (TERM,HUP,34), "all" (every catchable signal that ends
                        a process; the default) or "none"
  --inject POINT        one point only, as strace takes it: SYSCALL:ACTION:when=N
                        (what each bad point's replay line gives)
  --jobs N              points judged at once (default: the processors)
  --version             the version of this program
  -h, --help            this text
Exit status: 0 HOLDS, every guarantee held; 1 VIOLATED; 2 the run could not be
made, or the checker was killed before its verdict; 3 TOO WEAK.
)";

// What parse_options read from the command line. For some members the default doubles as "not
// given": 0 jobs means one per processor, and an empty power_cut_models means that mode is off.
// crash_signals is optional instead, because an empty list is a real choice there, "none",
// distinct from leaving the option out.
struct Options {
  std::uint64_t seed = 0;
  // Kept apart from seed because 0 is itself a valid seed; parse_options draws a random one only
  // while this is false.
  bool seed_given = false;
  // Parsed as a whole number, so the casts to int in replay_command, options_json and shrink_run
  // lose nothing.
  double seconds = 10;
  int senders = 4;
  int perches = 3;
  bool faults = true;
  std::optional<std::string> history_file;
  std::optional<std::string> result_file;
  std::optional<std::string> timeline_file;
  bool shrink = false;
  int bound_seconds = 30;
  std::size_t largest_body = 1024 * 1024;
  std::size_t min_acknowledged = 1;
  bool crash_points = false;
  std::vector<std::string> scenarios;
  std::optional<std::vector<int>> crash_signals;
  std::optional<std::string> inject;
  unsigned jobs = 0;
  std::vector<faults::PersistenceModel> power_cut_models;
  std::size_t states_per_cut = 64;
};

constexpr std::string_view kProgram = "native_vesk_faults";

// std::exit does not unwind the stack, so destructors of the caller's locals do not run and
// nothing after the call happens. That is why run_checker removes the home before it calls this.
[[noreturn]] void refuse(const std::string& text) {
  vesk_suite::refuse(kProgram, text);
  std::exit(kUsageExit);
}

// Both bounds are inclusive. Parsing has to reach the end of the text, so "10s" is refused though
// from_chars reads the 10; an empty text, a leading plus or a value too large for T fails as well.
// With an unsigned T a minus sign is refused too, rather than wrapping round to a large number.
template <typename T>
T parse_number(std::string_view option, std::string_view text, T low, T high) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    refuse(std::string(option) + " needs a number from " + std::to_string(low) + " to " +
           std::to_string(high) + ", got: " + std::string(text));
  }
  return value;
}

// "TERM,HUP,34", "all" or "none".
std::vector<int> parse_signals(std::string_view text) {
  if (text == "all") {
    return faults::terminating_signals();
  }
  std::vector<int> signals;
  if (text == "none") {
    return signals;
  }
  const std::vector<int> allowed = faults::terminating_signals();
  while (!text.empty()) {
    const std::string_view word = text.substr(0, text.find(','));
    // With "TERM,34" the word is "TERM" and min(7, 5) characters go, leaving "34". Then min(2, 3)
    // removes just those two: the last word has no comma after it, and removing more than the view
    // holds is undefined.
    text.remove_prefix(std::min(text.size(), word.size() + 1));
    std::optional<int> found;
    for (int signal : allowed) {
      const std::string name = faults::signal_name(signal);
      // A signal matches by its full name (SIGTERM), by the name without its first three
      // characters (TERM) or by its plain decimal number, so "015" does not stand for 15.
      if (word == name || word == std::string_view(name).substr(3) ||
          word == std::to_string(signal)) {
        found = signal;
      }
    }
    if (!found) {
      refuse("--crash-signals: " + std::string(word) +
             " is no catchable signal that ends a process (SIGKILL is always injected)");
    }
    signals.push_back(*found);
  }
  return signals;
}

// Every option, for a mistyped one's did-you-mean.
const std::vector<std::string_view> kKnownOptions = {
    "--vesk-bin",  "--vesk-wrapper",   "--seed",     "--seconds",       "--senders",
    "--perches",   "--no-faults",      "--bound",    "--largest-body",  "--min-acknowledged",
    "--result",    "--history",        "--timeline", "--shrink",        "--crash-points",
    "--power-cut", "--states-per-cut", "--scenario", "--crash-signals", "--inject",
    "--jobs",      "--version",        "--help"};

// The branches are tried in order, and take_value both tests and consumes, so value has a meaning
// only inside the branch whose take_value returned true. A repeated option with a value replaces
// the earlier one, except --scenario, which adds to a list.
Options parse_options(int argc, char** argv) {
  Options options;
  for (int index = 1; index < argc; ++index) {
    std::string_view word = argv[index];
    std::string_view value;
    // Accepts "--seed=5" and "--seed 5". In the first form the character after the name must be
    // "=", so a longer option that merely starts with name is not taken. The second form steps
    // index past the value whatever that word looks like: "--seed --shrink" hands "--shrink" to
    // parse_number, which refuses it.
    const auto take_value = [&](std::string_view name) {
      if (word.size() > name.size() && word.substr(0, name.size()) == name &&
          word[name.size()] == '=') {
        value = word.substr(name.size() + 1);
        return true;
      }
      if (word != name) {
        return false;
      }
      if (index + 1 >= argc) {
        refuse(std::string(name) + " needs a value");
      }
      value = argv[++index];
      return true;
    };
    if (word == "-h" || word == "--help") {
      std::cout << kUsage;
      std::exit(0);
    } else if (word == "--version") {
      std::cout << kProgram << " " << VESK_PROJECT_VERSION << "\n";
      std::exit(0);
    } else if (word == "--no-faults") {
      options.faults = false;
    } else if (word == "--shrink") {
      options.shrink = true;
    } else if (take_value("--seed")) {
      options.seed = parse_number<std::uint64_t>("--seed", value, 0, UINT64_MAX);
      options.seed_given = true;
    } else if (take_value("--seconds")) {
      options.seconds = parse_number<int>("--seconds", value, 1, 86400);
    } else if (take_value("--senders")) {
      options.senders = parse_number<int>("--senders", value, 1, 64);
    } else if (take_value("--perches")) {
      options.perches = parse_number<int>("--perches", value, 1, 32);
    } else if (take_value("--bound")) {
      options.bound_seconds = parse_number<int>("--bound", value, 1, 3600);
    } else if (take_value("--largest-body")) {
      options.largest_body =
          parse_number<std::size_t>("--largest-body", value, 64 * 1024, 64 * 1024 * 1024);
    } else if (take_value("--min-acknowledged")) {
      options.min_acknowledged =
          parse_number<std::size_t>("--min-acknowledged", value, 1, 1000000000);
    } else if (word == "--crash-points") {
      options.crash_points = true;
    } else if (word == "--power-cut" || word == "--power-cut=both") {
      // A model can only be attached with "=", because a bare --power-cut already means both; in
      // "--power-cut posix" the second word ends up in the last branch and is refused. The models
      // are assigned, not added, so the last --power-cut wins.
      options.power_cut_models = {faults::PersistenceModel::Posix,
                                  faults::PersistenceModel::Ext4Ordered};
    } else if (word == "--power-cut=posix") {
      options.power_cut_models = {faults::PersistenceModel::Posix};
    } else if (word == "--power-cut=ext4-ordered") {
      options.power_cut_models = {faults::PersistenceModel::Ext4Ordered};
    } else if (word.substr(0, 12) == "--power-cut=") {
      // The first twelve characters are "--power-cut=", so the text quoted back is the model
      // alone. This branch has to follow the exact spellings above, which share that prefix.
      refuse("--power-cut takes posix, ext4-ordered or both, got: " + std::string(word.substr(12)));
    } else if (take_value("--states-per-cut")) {
      options.states_per_cut = parse_number<std::size_t>("--states-per-cut", value, 1, 100000);
    } else if (take_value("--scenario")) {
      options.scenarios.emplace_back(value);
    } else if (take_value("--crash-signals")) {
      options.crash_signals = parse_signals(value);
    } else if (take_value("--inject")) {
      options.inject = std::string(value);
    } else if (take_value("--jobs")) {
      options.jobs = parse_number<unsigned>("--jobs", value, 1, 64);
    } else if (take_value("--timeline")) {
      options.timeline_file = std::string(value);
    } else if (take_value("--result")) {
      options.result_file = std::string(value);
    } else if (take_value("--history")) {
      options.history_file = std::string(value);
    } else {
      // The same one-line refusal as native_vesk's, naming the closest option.
      char* alone[] = {argv[0], argv[index]};
      // An argument list with just this word keeps the refusal about it and not about words
      // already accepted.
      refuse(*vesk_suite::leftover_argument_refusal(2, alone, kKnownOptions));
    }
  }
  if (!options.seed_given) {
    // Mixes the random device with the clock, then cuts the result to below 1000000000, so a
    // chosen seed has at most nine digits. It is drawn once, here, so the workload, the report and
    // the replay command see the same number.
    options.seed =
        std::random_device{}() ^
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    options.seed %= 1000000000;
  }
  return options;
}

// A small file system of its own for the home, in a mount namespace of this
// process alone, so it vanishes with it. Needs CAP_SYS_ADMIN.
bool mount_small_home(const fs::path& home, std::string& why_not) {
  // From here on this process has its own copy of the mounts. A shrink try calls this again and
  // gets a copy of the current one, so its home, which lies inside the first home, is still there
  // to mount on.
  if (::unshare(CLONE_NEWNS) != 0) {
    why_not = std::string("cannot make a mount namespace: ") + std::strerror(errno);
    return false;
  }
  // A new namespace can start out sharing mount events with the old one, so "/" and what lies
  // below it is made private first; without that, the tmpfs could show up outside this process
  // too. The || keeps this order and skips the tmpfs when the first call fails, leaving errno for
  // the message.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("vesk-faults", home.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              std::string(kTmpfsOptions).c_str()) != 0) {
    why_not = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// The streams are temporaries, so each file is flushed and closed at the end of its statement,
// before a run of the tool can read it.
void write_settings(const fs::path& home, const std::string& tool) {
  fs::create_directories(home / ".claude");
  std::ofstream(home / ".claude" / "settings.json")
      << R"({"env":{"VESK":")" << tool << R"(","LIVE":")" << tool << R"( live"},"hooks":{}})";
  std::ofstream(home / ".claude" / "LIVE_AGENT_IDS.json") << R"({"ids":[],"last_used":""})";
}

// Copies the caller's environment without the four variables set at the end, then appends them.
// Without the filter there could be two entries of one name, and getenv commonly returns the
// first, which would point the tool at the user's real home. An entry without "=" counts as a name
// in full.
std::vector<std::string> run_environment(const fs::path& home) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::string_view name = text.substr(0, text.find('='));
    if (name != "HOME" && name != "USERPROFILE" && name != "NBX_HOME" &&
        name != "VESK_SESSION_ID") {
      environment.emplace_back(text);
    }
  }
  environment.push_back("HOME=" + home.string());
  environment.push_back("USERPROFILE=" + home.string());
  environment.push_back("NBX_HOME=" + (home / ".nbx").string());
  environment.push_back("VESK_SESSION_ID=" + std::string(kSessionId));
  return environment;
}

// User plus system time. RUSAGE_CHILDREN covers just those children that have ended and been
// waited for, so run_checker reads it after the workload. Seconds and microseconds are summed
// apart: 1 s 700000 us of user time and 0 s 500000 us of system time give 1 + 1.2 = 2.2.
double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Unset, empty and "0" mean no; other text, even "no", means yes.
bool keep_home() {
  const char* value = std::getenv("VESK_KEEP_HOME");
  return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

// This program with the options that choose the same tool.
std::string program_and_tool(const char* program, const vesk_suite::ToolChoice& choice) {
  std::error_code error;
  // The kernel's link gives an absolute path, so the replay line works from another directory.
  // argv[0] may be relative and is just the fallback.
  const fs::path self = fs::canonical("/proc/self/exe", error);
  std::string text = vesk_suite::shell_quoted(error ? std::string(program) : self.string());
  // Option and value are quoted together as one shell word, so a path with spaces comes back as a
  // single argument.
  text += " " + vesk_suite::shell_quoted("--vesk-bin=" + choice.tool);
  if (!choice.wrapper.empty()) {
    text += " " + vesk_suite::shell_quoted("--vesk-wrapper=" + vesk_suite::wrapper_text(choice));
  }
  return text;
}

// The command line that runs the same schedule again: every option.
std::string replay_command(const char* program, const vesk_suite::ToolChoice& choice,
                           const Options& options) {
  std::string text = program_and_tool(program, choice);
  // Options that shape the schedule or its checking are repeated. --shrink and the output files
  // are left out, so a replay does not overwrite earlier files. The two conditional options below
  // appear when they differ from their defaults.
  text += " --seed " + std::to_string(options.seed) + " --seconds " +
          std::to_string(static_cast<int>(options.seconds)) + " --senders " +
          std::to_string(options.senders) + " --perches " + std::to_string(options.perches) +
          " --bound " + std::to_string(options.bound_seconds) + " --largest-body " +
          std::to_string(options.largest_body);
  if (options.min_acknowledged != 1) {
    text += " --min-acknowledged " + std::to_string(options.min_acknowledged);
  }
  if (!options.faults) {
    text += " --no-faults";
  }
  return text;
}

// Holds numbers and booleans alone, so no text needs escaping. The result is kept in the report
// context and also passed to write_history.
std::string options_json(const Options& options) {
  return "{\"seed\":" + std::to_string(options.seed) +
         ",\"seconds\":" + std::to_string(static_cast<int>(options.seconds)) +
         ",\"senders\":" + std::to_string(options.senders) +
         ",\"perches\":" + std::to_string(options.perches) +
         ",\"faults\":" + (options.faults ? "true" : "false") +
         ",\"bound_seconds\":" + std::to_string(options.bound_seconds) +
         ",\"largest_body\":" + std::to_string(options.largest_body) +
         ",\"min_acknowledged\":" + std::to_string(options.min_acknowledged) + "}";
}

// The first line the tool prints for --version, run as every run is: in the
// home, in a session of its own.
std::string tool_version(const faults::WorkloadSettings& settings) {
  // The callback writes to ended and run_until watches it, so both belong to this scope along with
  // the loop. When ten seconds pass first, ended stays empty and a placeholder text is returned; a
  // tool that ran but failed gets its status added to it. Neither case stops the fault run.
  faults::RunLoop loop;
  faults::RunRequest request;
  request.argv = settings.tool_command;
  request.argv.push_back("--version");
  request.environment = settings.environment;
  request.working_directory = settings.home;
  // The Lookup is empty because there are no sent messages to look for in a version answer.
  auto output = std::make_shared<faults::OutputDigest>(
      faults::OutputDigest::Lookup(),
      faults::DigestLimits{[] { return std::size_t{65536}; }, [] { return std::size_t{64}; }},
      faults::kCommonLargestBody, faults::Clock::now());
  request.output = output;
  std::optional<faults::RunResult> ended;
  loop.start(std::move(request), [&](const faults::RunResult& result) { ended = result; });
  loop.run_until([&] { return ended.has_value(); },
                 faults::Clock::now() + std::chrono::seconds(10));
  if (!ended || !ended->status.success()) {
    return "(--version did not answer" + (ended ? ": " + ended->status.describe() : "") + ")";
  }
  const std::string& head = output->record().head;
  // Without a newline find gives npos, and substr then returns the whole text.
  return head.substr(0, head.find('\n'));
}

bool write_file(const std::string& path, const std::function<void(std::ostream&)>& write) {
  std::ofstream out(path, std::ios::trunc);
  write(out);
  // Closed before the stream is tested: the last of the data may still sit in the buffer, and a
  // full disk may show only when that is flushed. A file that could not be opened leaves the
  // stream failed too and ends in the same message.
  out.close();
  if (!out) {
    std::cerr << "native_vesk_faults: cannot write " << path << "\n";
    return false;
  }
  return true;
}

// What one fault run needs beyond its options.
struct Trial {
  // A set disk_filler also records that a tmpfs is mounted on the home; remove_home and
  // run_checker rely on that.
  faults::WorkloadSettings settings;
  // Tells the report that the full disk was not injected and why; empty when the mount worked or
  // faults are off.
  std::string fault_notes;
};

// Settings for a run of `options` in `home`, a fresh directory; with faults,
// the home becomes a small file system of its own that can be filled up.
Trial prepare_trial(const vesk_suite::ToolChoice& choice, const Options& options,
                    const fs::path& home) {
  Trial trial;
  faults::WorkloadSettings& settings = trial.settings;
  settings.tool_command = {vesk_suite::program_to_start(choice)};
  for (std::string& word : vesk_suite::leading_arguments(choice)) {
    settings.tool_command.push_back(std::move(word));
  }
  settings.home = home.string();
  settings.seed = options.seed;
  settings.seconds = options.seconds;
  settings.senders = options.senders;
  settings.perches = options.perches;
  settings.faults = options.faults;
  settings.run_bound = std::chrono::seconds(options.bound_seconds);
  settings.largest_body = options.largest_body;
  if (options.faults) {
    std::string why_not;
    // A failed mount does not end the run: it goes on in the plain directory without a disk
    // filler, and the note carries the reason into the report.
    if (mount_small_home(home, why_not)) {
      settings.disk_filler = (home / ".disk-filler").string();
    } else {
      trial.fault_notes =
          "full disk: not injected (" + why_not + "; a small tmpfs home needs CAP_SYS_ADMIN)\n";
    }
  }
  // Has to follow the mount, since a tmpfs mounted later would cover these files and the tool
  // would find an empty home.
  write_settings(home, choice.tool);
  settings.environment = run_environment(home);
  return trial;
}

void remove_home(const Trial& trial, const fs::path& home) {
  // Unmounted first because a directory that is a live mount point cannot be removed. MNT_DETACH
  // works even while a process still has files open there; the file system goes once its last user
  // lets go. Failures here are ignored, as files left over do not change the verdict.
  if (trial.settings.disk_filler) {
    ::umount2(home.c_str(), MNT_DETACH);
  }
  std::error_code error;
  fs::remove_all(home, error);
}

Options resized(Options options, const faults::RunSize& size) {
  // options is a copy, so the seed, the bound and the body size carry over and the caller's own
  // values stay as they were.
  options.seconds = size.seconds;
  options.senders = size.senders;
  options.perches = size.perches;
  options.faults = size.faults;
  return options;
}

// Reruns smaller while `kind` still shows, each try in a home of its own
// inside `home`, and prints what it found.
faults::ShrinkResult shrink_run(const char* program, const vesk_suite::ToolChoice& choice,
                                const Options& options, const fs::path& home,
                                faults::Violation kind, const faults::CheckSettings& check) {
  // The help text quotes this number under --shrink.
  constexpr std::size_t kTries = 3;
  constexpr std::size_t kBudget = 36;
  const std::string name(faults::violation_name(kind));
  std::cout << "\nshrinking: smaller runs, " << kTries << " tries a size, while " << name
            << " still shows\n"
            << std::flush;
  std::size_t attempt = 0;
  const faults::RunSize start{static_cast<int>(options.seconds), options.senders, options.perches,
                              options.faults};
  faults::ShrinkResult result =
      faults::shrink(start, kTries, kBudget, [&](const faults::RunSize& size) {
        const fs::path try_home = home / ("shrink-" + std::to_string(++attempt));
        fs::create_directory(try_home);
        // A try keeps the original seed but gets a fresh home, so no message or setting of an
        // earlier run is there to affect it.
        const Trial trial = prepare_trial(choice, resized(options, size), try_home);
        const faults::WorkloadResult run = faults::run_workload(trial.settings);
        // A try whose perches could not be set up counts as not showing the violation, and its
        // history is not checked. A violation of another kind does not count either; otherwise
        // shrinking could drift to a different failure from the one being pursued.
        const bool shown = !run.setup_failure && faults::check(run.history, check).count(kind) > 0;
        remove_home(trial, try_home);
        return shown;
      });
  for (const faults::ShrinkStep& step : result.steps) {
    std::cout << "  " << faults::size_options(step.size) << ": " << step.shown << " of "
              << step.tries << " tries showed " << name << "\n";
  }
  if (result.smallest == start) {
    std::cout << "shrunk: no smaller run showed " << name << "\n";
  } else {
    std::cout << "shrunk: " << name << " shown by " << result.shown << " of " << result.tries
              << " tries of\n  "
              << replay_command(program, choice, resized(options, result.smallest)) << "\n";
  }
  std::cout << std::flush;
  return result;
}

std::string shrink_json(const char* program, const vesk_suite::ToolChoice& choice,
                        const Options& options, faults::Violation kind,
                        const faults::ShrinkResult& result) {
  // runs_made adds up the tries of the recorded sizes, while shown and tries are about the
  // smallest size: three sizes of 3 tries give 9 here beside a tries of 3. When nothing smaller
  // showed the violation, replay repeats the original size.
  std::size_t runs_made = 0;
  for (const faults::ShrinkStep& step : result.steps) {
    runs_made += step.tries;
  }
  return "{\"class\":" + faults::json_string(faults::violation_name(kind)) + ",\"replay\":" +
         faults::json_bytes(replay_command(program, choice, resized(options, result.smallest))) +
         ",\"shown\":" + std::to_string(result.shown) +
         ",\"tries\":" + std::to_string(result.tries) +
         ",\"runs_made\":" + std::to_string(runs_made) + "}";
}

int run_checker(const char* program, const vesk_suite::ToolChoice& choice, const Options& options,
                const fs::path& home) {
  // The steps depend on one another. The home is prepared before tool_version, which already runs
  // the tool in it, and it stays until the end because shrink tries are made inside it. The
  // history is in memory by then, so the output files can be written after shrinking.
  const Trial trial = prepare_trial(choice, options, home);
  faults::ReportContext context;
  context.tool = vesk_suite::wrapper_text(choice);
  context.tool += (context.tool.empty() ? "" : " ") + vesk_suite::shell_quoted(choice.tool);
  context.seed = options.seed;
  context.faults = options.faults;
  context.fault_notes = trial.fault_notes;
  context.replay = replay_command(program, choice, options);
  context.min_acknowledged = options.min_acknowledged;
  context.options_json = options_json(options);
  context.tool_version = tool_version(trial.settings);

  std::cerr << "native_vesk_faults: seed " << options.seed << ", " << options.seconds << " s, "
            << options.senders << " senders, " << options.perches << " perches, "
            << (options.faults ? "with faults" : "without faults") << ", home " << home.string()
            << "\n";
  faults::WorkloadResult result = faults::run_workload(trial.settings);
  if (result.setup_failure) {
    remove_home(trial, home);
    refuse("the perches could not be set up, so nothing was checked: " + *result.setup_failure);
  }
  const faults::Verdict verdict = faults::check(result.history, context.settings);
  const faults::Outcome outcome = faults::outcome_of(verdict, options.min_acknowledged);

  context.workload_seconds = result.workload_seconds;
  context.total_seconds = result.total_seconds;
  context.runs_during_workload = result.runs_during_workload;
  context.drain_completed = result.drain_completed;
  // Read before shrinking, so the time spent on reruns is not counted.
  context.own_cpu_seconds = cpu_seconds(RUSAGE_SELF);
  context.children_cpu_seconds = cpu_seconds(RUSAGE_CHILDREN);
  // Flushed now: whatever happens after, the verdict is out.
  std::cout << faults::render_report(result.history, verdict, context) << std::flush;

  if (options.shrink && outcome == faults::Outcome::Violated) {
    std::size_t first = 0;
    // This relies on Violated implying that some count is above zero; otherwise the loop would run
    // past the end. Positions follow the Violation enum: counts of 0, 0, 3 make first 2, and
    // shrinking pursues that class even if a later one occurred more often.
    while (verdict.counts[first] == 0) {
      ++first;
    }
    const auto kind = static_cast<faults::Violation>(first);
    const faults::ShrinkResult shrunk =
        shrink_run(program, choice, options, home, kind, context.settings);
    // Has to be set before the result file is rendered, since render_result takes what it writes
    // about shrinking from the context.
    context.shrink_json = shrink_json(program, choice, options, kind, shrunk);
  }
  bool written = true;
  if (options.result_file) {
    // write_file stands to the left of && so that a failure on one file does not keep the next
    // from being tried; written still ends up false if one of them failed.
    written = write_file(*options.result_file,
                         [&](std::ostream& out) {
                           out << faults::render_result(result.history, verdict, context);
                         }) &&
              written;
  }
  if (options.timeline_file) {
    written =
        write_file(*options.timeline_file,
                   [&](std::ostream& out) {
                     out << faults::render_timeline(
                         result.history, verdict,
                         {context.tool, options.seed, std::string(faults::outcome_name(outcome))});
                   }) &&
        written;
  }
  if (options.history_file) {
    written = write_file(*options.history_file,
                         [&](std::ostream& out) {
                           faults::write_history(result.history, context.options_json, out);
                         }) &&
              written;
  }
  // A file that was asked for but not written makes the exit status 2 whatever the outcome was.
  // The verdict itself is already on standard output.
  if (!written) {
    remove_home(trial, home);
    return kUsageExit;
  }
  // A tmpfs home cannot be kept, as it disappears with this process's mount namespace.
  // VESK_KEEP_HOME therefore takes effect on a violation when faults were off or the mount failed.
  if (outcome == faults::Outcome::Violated && keep_home() && !trial.settings.disk_filler) {
    std::cout << "home kept for inspection: " << home.string() << "\n";
  } else {
    remove_home(trial, home);
  }
  // The numeric values of Outcome are the exit statuses the help text lists, so renumbering the
  // enum would change them.
  return static_cast<int>(outcome);
}

std::optional<std::string> find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view directories = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    // An empty element, as in "a::b" or after a trailing colon, means the current directory. For
    // "/usr/bin:/bin" the first pass takes 8 of 13 characters and 9 are removed; the second takes
    // the remaining 4, and equal sizes mean it was the last. That test follows the lookup, so the
    // last directory is still tried.
    const std::string_view directory = directories.substr(0, directories.find(':'));
    const fs::path candidate = fs::path(directory.empty() ? "." : directory) / name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      // A PATH entry may be relative; the absolute form still names the file after a change of
      // working directory.
      return fs::absolute(candidate).string();
    }
    if (directory.size() == directories.size()) {
      return std::nullopt;
    }
    directories.remove_prefix(directory.size() + 1);
  }
}

faults::ToolCommand tool_command(const vesk_suite::ToolChoice& choice) {
  faults::ToolCommand tool;
  tool.words = {vesk_suite::program_to_start(choice)};
  for (std::string& word : vesk_suite::leading_arguments(choice)) {
    tool.words.push_back(std::move(word));
  }
  // A function of the home rather than a fixed list, because the homes are chosen later and HOME,
  // USERPROFILE and NBX_HOME have to name the one in use.
  tool.environment = [](const fs::path& home) { return run_environment(home); };
  // Captures its own copy of the path, so the callback does not depend on choice staying alive.
  tool.prepare_home = [tool_path = choice.tool](const fs::path& home) {
    write_settings(home, tool_path);
  };
  return tool;
}

// strace, checked to run the tool here, for `mode`; refuses the run when it
// cannot, or when --scenario names no scenario.
std::optional<std::string> usable_strace(std::string_view mode, const Options& options,
                                         const faults::ToolCommand& tool, const fs::path& work) {
  // Names are checked before strace is looked for, so a mistyped scenario is reported even where
  // strace is missing.
  for (const std::string& name : options.scenarios) {
    const auto& scenarios = faults::all_scenarios();
    if (std::none_of(scenarios.begin(), scenarios.end(),
                     [&](const faults::Scenario& scenario) { return scenario.name == name; })) {
      refuse("--scenario: no scenario " + name + " (see --help)");
    }
  }
  const std::optional<std::string> strace = find_in_path("strace");
  if (!strace) {
    refuse(std::string(mode) + " needs strace (Debian package strace), which is not in PATH");
  }
  // Being in PATH is not enough: strace may be installed and still be unable to trace the tool
  // here.
  if (const std::optional<std::string> why = faults::strace_unusable(*strace, tool, work)) {
    refuse(*why);
  }
  // refuse does not return, so a value is present at this point and the callers dereference it
  // without a test.
  return strace;
}

int run_crash_points(const char* program, const vesk_suite::ToolChoice& choice,
                     const Options& options, const fs::path& work) {
  faults::CrashPointSettings settings;
  settings.tool = tool_command(choice);
  const std::optional<std::string> strace =
      usable_strace("--crash-points", options, settings.tool, work);
  settings.strace = *strace;
  // Given "none", the optional holds an empty list and value_or keeps it; the full list is used
  // when the option was left out. SIGKILL is injected either way and is not part of this list.
  settings.signals = options.crash_signals.value_or(faults::terminating_signals());
  settings.only = options.scenarios;
  settings.inject = options.inject;
  // hardware_concurrency may return 0 when the number is unknown, and max turns that into one job.
  settings.jobs =
      options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
  settings.work = work;
  // Holds the program and the tool without the workload options, which have no part in this mode.
  settings.replay_prefix = program_and_tool(program, choice);
  std::cout << "vesk crash points: " << vesk_suite::shell_quoted(choice.tool) << ", "
            << settings.signals.size() << " signals besides SIGKILL"
            << (settings.errors ? ", EIO and ENOSPC at file calls" : "") << ", " << settings.jobs
            << " at once\n"
            << std::flush;
  // A steady clock, so a change of the system time during a long run does not distort the seconds
  // printed.
  const auto started = std::chrono::steady_clock::now();
  const std::vector<faults::ScenarioTally> tallies =
      faults::enumerate_crash_points(settings, std::cout);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << faults::render_crash_report(tallies);
  // One scenario that does not hold makes the whole run VIOLATED. There is no TOO WEAK verdict in
  // this mode, so the status is 0 or 1, and main can combine it with the power cuts' status by
  // taking the larger.
  const bool holds = std::all_of(tallies.begin(), tallies.end(),
                                 [](const faults::ScenarioTally& tally) { return tally.holds(); });
  std::cout << "verdict: " << (holds ? "HOLDS" : "VIOLATED") << " (" << static_cast<int>(seconds)
            << " s)\n"
            << std::flush;
  return holds ? 0 : 1;
}

int run_power_cuts(const vesk_suite::ToolChoice& choice, const Options& options,
                   const fs::path& work) {
  faults::PowerCutSettings settings;
  settings.tool = tool_command(choice);
  const std::optional<std::string> strace =
      usable_strace("--power-cut", options, settings.tool, work);
  settings.strace = *strace;
  // Not empty here, because main calls this function only when a model was chosen.
  settings.models = options.power_cut_models;
  settings.only = options.scenarios;
  // The seed matters when a cut allows more states than the limit and they have to be sampled; it
  // is printed below so that the same sample can be asked for again.
  settings.bound = {options.states_per_cut, options.seed};
  settings.work = work;
  std::cout << "vesk power cuts: " << vesk_suite::shell_quoted(choice.tool) << ", at most "
            << options.states_per_cut << " states per cut, seed " << options.seed << "\n"
            << std::flush;
  const auto started = std::chrono::steady_clock::now();
  const std::vector<faults::PowerCutTally> tallies =
      faults::enumerate_power_cuts(settings, std::cout);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << faults::render_power_cut_report(tallies);
  const bool holds = std::all_of(tallies.begin(), tallies.end(),
                                 [](const faults::PowerCutTally& tally) { return tally.holds(); });
  std::cout << "verdict: " << (holds ? "HOLDS" : "VIOLATED") << " (" << static_cast<int>(seconds)
            << " s)\n"
            << std::flush;
  return holds ? 0 : 1;
}

// Looks for the exact word, so "--help=x" does not count. It does not know which words are values,
// so "--result --help" prints the help.
bool asks_for(int argc, char** argv, std::string_view option) {
  for (int index = 1; index < argc; ++index) {
    if (argv[index] == option) {
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Answered before a tool is chosen or a home created, so --version and --help work where no tool
  // can be found. --version wins when both are given.
  if (asks_for(argc, argv, "--version")) {
    std::cout << kProgram << " " << VESK_PROJECT_VERSION << "\n";
    return 0;
  }
  if (asks_for(argc, argv, "--help") || asks_for(argc, argv, "-h")) {
    std::cout << kUsage;
    return 0;
  }
  // parse_options has no branch for --vesk-bin or --vesk-wrapper and would refuse them, so they
  // have to be out of the arguments by the time it runs. choose_tool therefore comes first.
  const std::optional<vesk_suite::ToolChoice> choice =
      vesk_suite::choose_tool(argc, argv, vesk_cli_bin_path);
  if (!choice) {
    return kUsageExit;
  }
  const Options options = parse_options(argc, argv);

  std::error_code error;
  const fs::path temporary = fs::absolute(fs::temp_directory_path(error), error);
  // mkdtemp replaces the six X's in the string's own buffer, so pattern names the new directory
  // afterwards. The directory is open to its owner alone.
  std::string pattern = (temporary / "vesk-faults-XXXXXX").string();
  if (error || ::mkdtemp(pattern.data()) == nullptr) {
    refuse("cannot create a home under " + temporary.string() + ": " + std::strerror(errno));
  }
  const fs::path home = pattern;
  vesk_suite::announce(*choice, kProgram);
  return faults::supervise(
      [&] {
        // An exception from any mode is reported in the one-line form and becomes exit 2, so that
        // a failed file system call is not mistaken for exit 1, which means a violated guarantee.
        try {
          if (options.crash_points || !options.power_cut_models.empty()) {
            int status = 0;
            if (options.crash_points) {
              status = run_crash_points(argv[0], *choice, options, home);
            }
            if (!options.power_cut_models.empty()) {
              // Both modes may be asked for at once and then run one after the other in the same
              // directory. Taking the larger status keeps a 1 from the crash points when the power
              // cuts return 0.
              status = std::max(status, run_power_cuts(*choice, options, home));
            }
            std::error_code ignored;
            fs::remove_all(home, ignored);
            return status;
          }
          return run_checker(argv[0], *choice, options, home);
        } catch (const std::exception& failure) {
          vesk_suite::refuse(kProgram, std::string("the run could not be made: ") + failure.what());
          std::error_code ignored;
          fs::remove_all(home, ignored);
          return kUsageExit;
        }
      },
      home, kProgram, kUsageExit);
}
