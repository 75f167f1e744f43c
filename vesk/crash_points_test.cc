// Crash points of vesk's commands, enumerated rather than sampled. Each
// command runs once under strace from a fixed starting state to learn its
// system calls; then, from the same state again, once per call with a signal
// or an I/O error injected at that call (strace -e inject=SYSCALL:...:when=N,
// so a point is "the N-th call of SYSCALL"). What the run left is judged with
// `vesk list` and a clean poll. A message is lost when no poll that exited 0
// handed it over; a command misreports when its exit says other than what it
// did.
//
// VESK_CRASH_POINTS_BIN names another build of vesk to judge instead of the
// one built here, so an old build can be measured with the same test.
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "child_test_util.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

std::string tool_under_test() {
  const char* chosen = std::getenv("VESK_CRASH_POINTS_BIN");
  if (chosen != nullptr && *chosen != '\0') {
    return fs::absolute(chosen).string();
  }
  return VESK_PATH;
}

bool tool_was_chosen() {
  const char* chosen = std::getenv("VESK_CRASH_POINTS_BIN");
  return chosen != nullptr && *chosen != '\0';
}

std::string tool_description() {
  return tool_under_test() + (tool_was_chosen() ? " (VESK_CRASH_POINTS_BIN)" : "");
}

std::string signal_name(int signal_number) {
  if (signal_number >= SIGRTMIN && signal_number <= SIGRTMAX) {
    return signal_number == SIGRTMIN ? "SIGRTMIN"
                                     : "SIGRTMIN+" + std::to_string(signal_number - SIGRTMIN);
  }
  const char* abbreviation = ::sigabbrev_np(signal_number);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                 : "signal " + std::to_string(signal_number);
}

std::string describe(const proc::Output& out) {
  if (out.timed_out) {
    return "hung (killed after " + std::to_string(kHangDeadline.count()) + " s)";
  }
  return out.status.signal != 0 ? "died of " + signal_name(out.status.signal)
                                : "exit " + std::to_string(out.status.code);
}

std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

std::optional<std::string> find_strace() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / "strace";
    if (::access(candidate.c_str(), X_OK) == 0) {
      return fs::absolute(candidate).string();
    }
  }
  return std::nullopt;
}

// Whether strace can run the tool here; empty when it can. A reason to skip
// comes back as such; anything else fails the test, since then the tool or
// the test is broken, not the machine.
struct Readiness {
  std::optional<std::string> skip;
  std::optional<std::string> failure;
};

const Readiness& readiness() {
  static const Readiness checked = [] {
    Readiness result;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (!tool_was_chosen()) {
      // The sanitizer runtimes make hundreds of calls of their own, and
      // LeakSanitizer's exit check needs ptrace, which strace holds.
      result.skip = "a sanitized vesk cannot be enumerated under strace; the default build does it";
      return result;
    }
#endif
    if (!find_strace()) {
      result.skip =
          "strace is not installed (Debian package strace): crash points cannot be injected";
      return result;
    }
    // Core files of tools killed on purpose would only litter the build tree.
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &core);
    proc::Command probe{*find_strace()};
    probe.arg("-f").arg("-qq").arg("-o").arg("/dev/null").arg(tool_under_test()).arg("--version");
    proc::Output out = proc::run(probe, hang_deadline());
    if (out.status.success() && contains(out.standard_output, "vesk")) {
      return result;
    }
    if (contains(out.standard_error, "ptrace") ||
        contains(out.standard_error, "Operation not permitted")) {
      result.skip =
          "ptrace is not permitted here, so strace cannot run: " + first_line(out.standard_error);
    } else {
      result.failure = "strace " + tool_under_test() + " --version: " + describe(out) +
                       ", stderr: " + out.standard_error;
    }
    return result;
  }();
  return checked;
}

// Skips a test that needs strace where it cannot work.
template <typename Base>
class NeedsStrace : public Base {
 protected:
  void SetUp() override {
    const Readiness& ready = readiness();
    if (ready.skip) {
      GTEST_SKIP() << *ready.skip;
    }
    ASSERT_FALSE(ready.failure) << *ready.failure;
  }
};

// One private home and the tool under test.
class Lab {
 public:
  proc::Command command(const std::vector<std::string>& arguments) const {
    return home_.command_of(tool_under_test(), arguments);
  }

  proc::Output run(const std::vector<std::string>& arguments,
                   std::optional<std::string> input = std::nullopt) const {
    proc::Command cmd = command(arguments);
    if (input) {
      cmd.feed_stdin(*input);
    }
    return VeskHome::run_bounded(cmd);
  }

  // A step of the preparation or the judging that must work.
  proc::Output must(const std::vector<std::string>& arguments,
                    std::optional<std::string> input = std::nullopt) const {
    proc::Output out = run(arguments, std::move(input));
    if (!out.status.success()) {
      throw std::runtime_error("vesk " + arguments[0] + " " + describe(out) + ": " +
                               first_line(out.standard_error));
    }
    return out;
  }

  std::string list() const { return must({"list"}).standard_output; }

  // The pending count `list` shows for `id`; empty when it shows no line.
  std::optional<std::size_t> listed_pending(const std::string& id) const {
    std::istringstream lines(list());
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind(id + "\t", 0) == 0) {
        std::istringstream fields(line);
        std::string field;
        std::getline(fields, field, '\t');
        std::getline(fields, field, '\t');
        std::getline(fields, field, '\t');
        return static_cast<std::size_t>(std::stoul(field));
      }
    }
    return std::nullopt;
  }

  // Every body still pending in `id`, taken by a clean poll. A closing
  // message goes in first, so the poll never waits on an empty perch.
  std::vector<std::string> drain(const std::string& id) const {
    must({"deliver", id, "closer"}, "closer\n");
    std::vector<std::string> bodies;
    int closers = 0;
    for (const Frame& frame : parse_frames(must({"poll", id}).standard_output)) {
      if (frame.sender == "closer") {
        ++closers;
      } else {
        bodies.push_back(frame.body);
      }
    }
    if (closers != 1) {
      throw std::runtime_error("the clean poll printed the closing message " +
                               std::to_string(closers) + " times");
    }
    return bodies;
  }

  const VeskHome& home() const { return home_; }

  std::string list_before;  // as the preparation left it

 private:
  VeskHome home_;
};

// What one run at one point did wrong.
struct Judgement {
  bool lost = false;
  bool doubled = false;
  std::vector<std::string> wrong;  // misreports, crashes, hangs, a state that does not add up

  bool clean() const { return !lost && !doubled && wrong.empty(); }
};

// How the injection was made, for the judges.
struct Fault {
  int signal_number = 0;            // the signal sent; 0 for an I/O error
  bool may_lose_own_token = false;  // the error hit a write, perhaps of the status token
};

std::size_t occurrences(const std::vector<std::string>& bodies, const std::string& body) {
  return static_cast<std::size_t>(std::count(bodies.begin(), bodies.end(), body));
}

void check_ending(const proc::Output& out, const Fault& fault, Judgement& judgement) {
  if (out.timed_out) {
    judgement.wrong.push_back(describe(out));
  } else if (out.status.signal != 0 && out.status.signal != fault.signal_number) {
    judgement.wrong.push_back("crashed: " + describe(out));
  }
}

// The bodies still pending in `id`, as a clean poll prints them; `list` must
// count as many.
std::vector<std::string> pending_bodies(const Lab& lab, const std::string& id,
                                        Judgement& judgement) {
  std::optional<std::size_t> listed = lab.listed_pending(id);
  std::vector<std::string> pending = lab.drain(id);
  if (listed != pending.size()) {
    judgement.wrong.push_back("list shows " + (listed ? std::to_string(*listed) : "no line") +
                              " pending, the clean poll printed " + std::to_string(pending.size()));
  }
  return pending;
}

// Counts each expected body among what was handed over and what is still
// pending.
void count_bodies(const Lab& lab, const std::string& id, const std::vector<std::string>& expected,
                  const std::vector<std::string>& handed_over, Judgement& judgement) {
  const std::vector<std::string> pending = pending_bodies(lab, id, judgement);
  for (const std::string& body : expected) {
    std::size_t times = occurrences(handed_over, body) + occurrences(pending, body);
    judgement.lost = judgement.lost || times == 0;
    judgement.doubled = judgement.doubled || times > 1;
  }
  for (const std::vector<std::string>* seen : {&handed_over, &pending}) {
    for (const std::string& body : *seen) {
      if (occurrences(expected, body) == 0) {
        judgement.wrong.push_back("a message nobody sent: " + first_line(body));
      }
    }
  }
}

// A command under test and how to judge what it left.
struct Scenario {
  std::string name;
  std::vector<std::string> arguments;
  std::optional<std::string> input;
  std::function<void(Lab&)> prepare;
  std::function<Judgement(const Lab&, const proc::Output&, const Fault&)> judge;
};

const std::vector<std::string> kPollBodies = {"first\n", "second\n", "third\n"};
const std::string kEarlierBody = "pending before\n";
const std::string kNewBody = "new message\n";

// A poll of a perch holding three messages, after an earlier poll handed
// one over (so that its leftovers are cleared on the way). Only an exit-0
// poll hands over what it printed; after any other end every message must
// still be pending.
Scenario poll_scenario() {
  Scenario scenario;
  scenario.name = "poll";
  scenario.arguments = {"poll", "a"};
  scenario.prepare = [](Lab& lab) {
    lab.must({"setup", "a"});
    lab.must({"deliver", "a", "s"}, "handed over earlier\n");
    lab.must({"poll", "a"});
    for (const std::string& body : kPollBodies) {
      lab.must({"deliver", "a", "s"}, body);
    }
  };
  scenario.judge = [](const Lab& lab, const proc::Output& out, const Fault& fault) {
    Judgement judgement;
    check_ending(out, fault, judgement);
    std::vector<std::string> handed_over;
    if (out.status.success()) {
      try {
        for (const Frame& frame : parse_frames(out.standard_output)) {
          handed_over.push_back(frame.body);
        }
      } catch (const std::exception& error) {
        judgement.wrong.push_back(std::string("exit 0 with garbled output: ") + error.what());
      }
    }
    count_bodies(lab, "a", kPollBodies, handed_over, judgement);
    return judgement;
  };
  return scenario;
}

// A deliver to a perch holding one message. Its exit must say what became of
// the message; the one already there is never touched.
Scenario deliver_scenario() {
  Scenario scenario;
  scenario.name = "deliver";
  scenario.arguments = {"deliver", "a", "t"};
  scenario.input = kNewBody;
  scenario.prepare = [](Lab& lab) {
    lab.must({"setup", "a"});
    lab.must({"deliver", "a", "s"}, kEarlierBody);
  };
  scenario.judge = [](const Lab& lab, const proc::Output& out, const Fault& fault) {
    Judgement judgement;
    check_ending(out, fault, judgement);
    std::vector<std::string> pending = pending_bodies(lab, "a", judgement);
    std::size_t earlier = occurrences(pending, kEarlierBody);
    std::size_t arrived = occurrences(pending, kNewBody);
    judgement.lost = earlier == 0;
    judgement.doubled = earlier > 1 || arrived > 1;
    if (pending.size() != earlier + arrived) {
      judgement.wrong.push_back("a message nobody sent is pending");
    }
    const std::string& err = out.standard_error;
    if (out.timed_out || out.status.signal != 0) {
      return judgement;  // died: it said nothing, so at most once is all it owes
    }
    switch (out.status.code) {
      case 0:
        if (arrived == 0) {
          judgement.lost = true;
          judgement.wrong.push_back("exit 0, but the message never arrived");
        }
        if (!fault.may_lose_own_token && !contains(err, "SENT:a")) {
          judgement.wrong.push_back("exit 0 without SENT:a");
        }
        break;
      case 3:
        if (arrived == 0) {
          judgement.lost = true;
          judgement.wrong.push_back("exit 3, but the message never arrived");
        }
        if (!contains(err, "SENT_UNSYNCED:a")) {
          judgement.wrong.push_back("exit 3 without SENT_UNSYNCED:a");
        }
        break;
      case 1:
        if (arrived != 0) {
          judgement.wrong.push_back("exit 1, but the message arrived");
        }
        break;
      default:
        judgement.wrong.push_back("unexpected exit " + std::to_string(out.status.code));
    }
    return judgement;
  };
  return scenario;
}

bool lists(const std::string& list, const std::string& id) {
  return ("\n" + list).find("\n" + id + "\t") != std::string::npos;
}

// A stop of a perch holding one message: gone when it says so, untouched
// when it fails.
Scenario stop_scenario() {
  Scenario scenario;
  scenario.name = "stop";
  scenario.arguments = {"stop", "a"};
  scenario.prepare = [](Lab& lab) {
    lab.must({"setup", "a"});
    lab.must({"deliver", "a", "s"}, kEarlierBody);
    lab.list_before = lab.list();
  };
  scenario.judge = [](const Lab& lab, const proc::Output& out, const Fault& fault) {
    Judgement judgement;
    check_ending(out, fault, judgement);
    if (out.timed_out || out.status.signal != 0) {
      return judgement;
    }
    std::string list = lab.list();
    const std::string& err = out.standard_error;
    switch (out.status.code) {
      case 0:
      case 3: {
        std::string token = out.status.code == 0 ? "STOPPED:a" : "STOPPED_UNSYNCED:a";
        if (lists(list, "a")) {
          judgement.wrong.push_back("exit " + std::to_string(out.status.code) +
                                    ", but the perch is still listed: " + list);
        }
        if (!(out.status.code == 0 && fault.may_lose_own_token) && !contains(err, token)) {
          judgement.wrong.push_back("exit " + std::to_string(out.status.code) + " without " +
                                    token);
        }
        break;
      }
      case 1: {
        if (list != lab.list_before) {
          judgement.wrong.push_back("exit 1, but list changed from \"" + lab.list_before +
                                    "\" to \"" + list + "\"");
        }
        if (lists(list, "a")) {
          std::size_t times = occurrences(lab.drain("a"), kEarlierBody);
          judgement.lost = times == 0;
          judgement.doubled = times > 1;
        } else {
          judgement.lost = true;
        }
        break;
      }
      default:
        judgement.wrong.push_back("unexpected exit " + std::to_string(out.status.code));
    }
    return judgement;
  };
  return scenario;
}

// One system call of a recorded run: the `nth` call of `syscall`.
struct CallPoint {
  std::string syscall;
  int nth = 0;
  std::string line;  // as strace showed it, for the report
};

// The system call a trace line shows, or empty for signals, exits and the
// second half of an interrupted call. Lines start with the pid under -f.
std::string syscall_of(const std::string& line) {
  std::size_t at = line.find_first_not_of("0123456789");
  at = line.find_first_not_of(' ', at == std::string::npos ? 0 : at);
  if (at == std::string::npos) {
    return "";
  }
  std::size_t end = at;
  while (end < line.size() &&
         (std::islower(static_cast<unsigned char>(line[end])) ||
          std::isdigit(static_cast<unsigned char>(line[end])) || line[end] == '_')) {
    ++end;
  }
  return end > at && end < line.size() && line[end] == '(' ? line.substr(at, end - at) : "";
}

std::string pid_of(const std::string& line) {
  return line.substr(0, line.find_first_not_of("0123456789"));
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the scenario's command under strace with `options` before it.
proc::Output run_traced(const Lab& lab, const Scenario& scenario, const fs::path& trace,
                        const std::vector<std::string>& options) {
  std::vector<std::string> arguments = {"-f", "-qq", "-o", trace.string()};
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.push_back(tool_under_test());
  arguments.insert(arguments.end(), scenario.arguments.begin(), scenario.arguments.end());
  proc::Command cmd = lab.home().command_of(*find_strace(), arguments);
  if (scenario.input) {
    cmd.feed_stdin(*scenario.input);
  }
  proc::Output out = proc::run(cmd, hang_deadline());
  if (out.timed_out) {
    // strace was killed, which lets its tracee go on: end it too, if it is
    // still the tool.
    std::istringstream lines(read_text(trace));
    std::string line;
    if (std::getline(lines, line) && !pid_of(line).empty()) {
      std::string pid = pid_of(line);
      std::string cmdline = read_text("/proc/" + pid + "/cmdline");
      if (cmdline.rfind(tool_under_test(), 0) == 0) {
        ::kill(std::stoi(pid), SIGKILL);
      }
    }
  }
  return out;
}

// The calls the scenario's command makes from its start (its execve left
// out): all of them, or those of strace's classes `only` (e.g. %file).
std::vector<CallPoint> record_calls(const Scenario& scenario, const std::string& only) {
  Lab lab;
  scenario.prepare(lab);
  fs::path trace = lab.home().path() / "recorded.trace";
  std::vector<std::string> options;
  if (!only.empty()) {
    options = {"-e", "trace=" + only};
  }
  proc::Output out = run_traced(lab, scenario, trace, options);
  Judgement judgement = scenario.judge(lab, out, Fault{});
  if (!judgement.clean()) {
    std::string why = judgement.wrong.empty() ? "" : judgement.wrong.front();
    throw std::runtime_error("vesk " + scenario.name + " goes wrong without any injection (" +
                             describe(out) + (judgement.lost ? ", lost" : "") +
                             (judgement.doubled ? ", doubled" : "") + ") " + why +
                             "; stderr: " + out.standard_error);
  }
  std::vector<CallPoint> points;
  std::map<std::string, int> seen;
  std::set<std::string> pids;
  std::istringstream lines(read_text(trace));
  std::string line;
  while (std::getline(lines, line)) {
    std::string syscall = syscall_of(line);
    if (syscall.empty()) {
      continue;
    }
    pids.insert(pid_of(line));
    int nth = ++seen[syscall];
    if (syscall != "execve") {
      points.push_back({syscall, nth, line.substr(line.find(syscall))});
    }
  }
  if (pids.size() != 1) {
    // strace counts calls per process; one count per name needs one process.
    throw std::runtime_error("vesk " + scenario.name + " ran as " + std::to_string(pids.size()) +
                             " processes; the enumeration expects one");
  }
  return points;
}

struct Tally {
  std::string title;
  int points = 0;
  int losing = 0;
  int doubling = 0;
  int wrong = 0;
  int left_out = 0;
  int before_first_rename = 0;
  std::vector<std::string> not_injectable;
  // The first few points of each kind, in full.
  std::vector<std::string> losing_examples;
  std::vector<std::string> doubling_examples;
  std::vector<std::string> wrong_examples;

  std::string summary() const {
    return title + ": " + std::to_string(points) + " points, " + std::to_string(losing) +
           " losing, " + std::to_string(doubling) + " doubling, " + std::to_string(wrong) +
           " otherwise wrong" +
           (left_out == 0 ? std::string() : ", " + std::to_string(left_out) + " calls left out") +
           (before_first_rename == 0 ? std::string()
                                     : ", the " + std::to_string(before_first_rename) +
                                           " calls before the first rename left out") +
           (not_injectable.empty()
                ? std::string()
                : ", " + std::to_string(not_injectable.size()) + " not injectable");
  }

  std::string report() const {
    std::string text = summary() + " (#N: the call's place in the recorded run)\n";
    for (const auto* examples : {&losing_examples, &doubling_examples, &wrong_examples}) {
      for (const std::string& example : *examples) {
        text += "  " + example + "\n";
      }
    }
    for (const std::string& point : not_injectable) {
      text += "  not injectable: " + point + "\n";
    }
    return text;
  }

  void publish() const {
    ::testing::Test::RecordProperty("points", points);
    ::testing::Test::RecordProperty("losing_points", losing);
    ::testing::Test::RecordProperty("doubling_points", doubling);
    ::testing::Test::RecordProperty("wrong_points", wrong);
    ::testing::Test::RecordProperty("tool", tool_description());
    std::cout << "crash points of " << tool_description() << ": " << summary() << "\n";
  }

  void expect_at_most(int losing_allowed) const {
    EXPECT_GT(points, 0);
    EXPECT_TRUE(losing <= losing_allowed && doubling == 0 && wrong == 0)
        << "expected at most " << losing_allowed
        << " losing points and none doubling or otherwise wrong; found " << report();
  }
};

constexpr std::size_t kExamplesOfEachKind = 6;

// At most `at_most` bytes of `text` on one line.
std::string clipped(const std::string& text, std::size_t at_most) {
  std::string line;
  for (char c : text.substr(0, at_most)) {
    line += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return text.size() > at_most ? line + "..." : line;
}

// What to inject where.
struct Plan {
  std::string action;  // strace's "signal=N" or "error=EIO"
  Fault fault;
  std::string only;                  // strace classes the points are taken from; empty: all
  std::set<std::string> left_out{};  // calls where this injection would mean nothing
  bool from_first_rename = false;    // no point before the first message moves
};

// Injects the plan's action at every recorded call, each time from a freshly
// prepared state, and judges each run.
Tally enumerate(const Scenario& scenario, const Plan& plan, const std::string& title) {
  Tally tally;
  tally.title = title;
  std::vector<CallPoint> points = record_calls(scenario, plan.only);
  std::size_t first = 0;
  if (plan.from_first_rename) {
    auto rename = std::find_if(points.begin(), points.end(), [](const CallPoint& point) {
      return point.syscall.rfind("rename", 0) == 0;
    });
    first = rename == points.end() ? 0 : static_cast<std::size_t>(rename - points.begin());
    tally.before_first_rename = static_cast<int>(first);
  }
  for (std::size_t index = first; index < points.size(); ++index) {
    const CallPoint& point = points[index];
    std::string where = "#" + std::to_string(index + 1) + " " + point.syscall + " call " +
                        std::to_string(point.nth) + " [" + clipped(point.line, 90) + "]";
    if (plan.left_out.count(point.syscall)) {
      ++tally.left_out;
      continue;
    }
    if (point.syscall.rfind("syscall_", 0) == 0) {
      tally.not_injectable.push_back(where);  // strace cannot name it in an injection
      continue;
    }
    ++tally.points;
    Fault here = plan.fault;
    here.may_lose_own_token = here.signal_number == 0 && point.syscall == "write";
    Judgement judgement;
    std::string ending;
    try {
      // Made by the commands each time, not copied: the tool may know its
      // files by more than their content (a copy has other inode numbers).
      Lab lab;
      scenario.prepare(lab);
      fs::path trace = lab.home().path() / "injected.trace";
      proc::Output out = run_traced(
          lab, scenario, trace,
          {"-e", "trace=execve," + point.syscall, "-e",
           "inject=" + point.syscall + ":" + plan.action + ":when=" + std::to_string(point.nth)});
      ending = describe(out) + ", stderr \"" + clipped(out.standard_error, 200) + "\"";
      std::istringstream lines(read_text(trace));
      std::string line;
      int calls = 0;
      while (std::getline(lines, line)) {
        calls += syscall_of(line) == point.syscall;
      }
      if (calls < point.nth) {
        judgement.wrong.push_back("not reached: this run made " + std::to_string(calls) +
                                  " such calls (the calls differ from the recorded run)");
      } else {
        judgement = scenario.judge(lab, out, here);
      }
    } catch (const std::exception& error) {
      judgement.wrong.push_back(std::string("could not judge: ") + error.what());
    }
    tally.losing += judgement.lost;
    tally.doubling += judgement.doubled;
    tally.wrong += !judgement.wrong.empty();
    std::string what = judgement.lost ? "lost a message" : "";
    if (judgement.doubled) {
      what += std::string(what.empty() ? "" : "; ") + "doubled a message";
    }
    for (const std::string& each : judgement.wrong) {
      what += (what.empty() ? "" : "; ") + each;
    }
    for (auto [kind, examples] : {std::pair{judgement.lost, &tally.losing_examples},
                                  std::pair{judgement.doubled, &tally.doubling_examples},
                                  std::pair{!judgement.wrong.empty(), &tally.wrong_examples}}) {
      if (kind && examples->size() < kExamplesOfEachKind) {
        examples->push_back(where + ": " + ending + ": " + what);
        break;
      }
    }
  }
  return tally;
}

Plan signal_plan(int signal_number) {
  return Plan{"signal=" + std::to_string(signal_number), Fault{signal_number, false}, ""};
}

std::string signal_case_name(const ::testing::TestParamInfo<int>& info) {
  return signal_name(info.param);
}

// A signal before (SIGKILL) or during (any other) each call of a poll. Only
// SIGKILL right after the messages are taken for good, before the poll can
// exit 0, may lose them, and only at that one point. SIGKILL goes everywhere;
// the others from the first rename (the claim) on, which keeps the run short:
// before it no message has moved, so a signal there either ends the poll with
// everything in place or is noted and acted on at a later check, as one that
// comes at the claim is.
class PollSignalled : public NeedsStrace<::testing::TestWithParam<int>> {};

TEST_P(PollSignalled, LosesAndDoublesNoMessage) {
  int signal_number = GetParam();
  Plan plan = signal_plan(signal_number);
  plan.from_first_rename = signal_number != SIGKILL;
  Tally tally = enumerate(poll_scenario(), plan, "poll, " + signal_name(signal_number));
  tally.publish();
  tally.expect_at_most(signal_number == SIGKILL ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(CrashPoints, PollSignalled,
                         ::testing::Values(SIGKILL, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1,
                                           SIGUSR2, SIGALRM, SIGPIPE, SIGXCPU, SIGVTALRM, SIGPROF,
                                           SIGRTMIN),
                         signal_case_name);

// A signal at each call of a deliver: an acknowledged message arrives once, a
// refused one never, one whose sender died at most once.
class DeliverSignalled : public NeedsStrace<::testing::TestWithParam<int>> {};

TEST_P(DeliverSignalled, ReportsWhatBecameOfTheMessage) {
  int signal_number = GetParam();
  Tally tally = enumerate(deliver_scenario(), signal_plan(signal_number),
                          "deliver, " + signal_name(signal_number));
  tally.publish();
  tally.expect_at_most(0);
}

INSTANTIATE_TEST_SUITE_P(CrashPoints, DeliverSignalled,
                         ::testing::Values(SIGKILL, SIGTERM, SIGINT, SIGHUP, SIGPIPE),
                         signal_case_name);

// EIO from each call that works on a file or a descriptor (strace's %file
// and %desc): the calls a failing disk can fail. Memory, signal and process
// calls never return EIO, and the C library's start-up treats a failure of
// some of them as fatal, so they are left out. So is close: an injected error
// skips the call, and a descriptor left open (its locks held) is a state
// Linux never produces, since close frees it whatever it returns.
class IoError : public NeedsStrace<::testing::TestWithParam<std::string>> {};

Scenario scenario_named(const std::string& name) {
  for (Scenario (*make)() : {poll_scenario, deliver_scenario, stop_scenario}) {
    if (make().name == name) {
      return make();
    }
  }
  throw std::invalid_argument("no scenario " + name);
}

TEST_P(IoError, AtEveryFileCallNothingIsLostOrMisreported) {
  Scenario scenario = scenario_named(GetParam());
  Tally tally = enumerate(scenario, Plan{"error=EIO", Fault{}, "%file,%desc", {"close"}},
                          scenario.name + ", EIO");
  tally.publish();
  tally.expect_at_most(0);
}

INSTANTIATE_TEST_SUITE_P(CrashPoints, IoError, ::testing::Values("poll", "deliver", "stop"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

// Signals whose default action ends the process.
std::vector<int> terminating_signals() {
  const std::set<int> not_terminating = {SIGKILL,  SIGSTOP, SIGCHLD, SIGCONT, SIGURG,
                                         SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU};
  std::vector<int> signals;
  for (int signal_number = 1; signal_number <= 31; ++signal_number) {
    if (!not_terminating.count(signal_number)) {
      signals.push_back(signal_number);
    }
  }
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    signals.push_back(signal_number);
  }
  return signals;
}

std::uint64_t status_mask(const std::string& status, const std::string& field) {
  std::size_t at = status.find("\n" + field + ":");
  if (at == std::string::npos) {
    throw std::runtime_error("no " + field + " in /proc/PID/status");
  }
  return std::stoull(status.substr(at + field.size() + 2), nullptr, 16);
}

// A waiting poll dies of no signal but SIGKILL and SIGSTOP: every signal that
// would end it is caught, blocked or ignored, whoever sends it.
TEST(CrashPoints, WaitingPollCatchesBlocksOrIgnoresEveryTerminatingSignal) {
  Lab lab;
  lab.must({"setup", "a"});
  proc::Child poll = proc::Child::spawn(lab.command({"poll", "a"}));
  // Waiting: it holds poll.lock and sleeps.
  ASSERT_TRUE(eventually([&] {
    return (poll_lock_is_held(lab.home().perch_dir("a")) && !is_stopped(poll.pid()) &&
            contains(read_text("/proc/" + std::to_string(poll.pid()) + "/stat"), ") S ")) ||
           poll.try_wait();
  }));
  ASSERT_FALSE(poll.try_wait()) << "the poll ended instead of waiting";
  std::string status = read_text("/proc/" + std::to_string(poll.pid()) + "/status");
  std::uint64_t covered =
      status_mask(status, "SigCgt") | status_mask(status, "SigBlk") | status_mask(status, "SigIgn");
  std::string fatal;
  for (int signal_number : terminating_signals()) {
    if (((covered >> (signal_number - 1)) & 1) == 0) {
      fatal += " " + signal_name(signal_number);
    }
  }
  poll.kill();
  ASSERT_TRUE(poll.wait(hang_deadline()));
  EXPECT_EQ(fatal, "") << "these signals would kill a waiting poll";
}

}  // namespace
}  // namespace vesk
