/*
 * Finds out what a command leaves behind when a fault strikes it at each of its system calls. For
 * one scenario, enumerate_scenario drives the work: record lists the calls, plan turns them into
 * points, run_points runs each point in its own home, and tally_point folds the outcomes into
 * counters and report entries. A point names its call by index into the recording, so the
 * recording must stay unchanged once the points exist. Worker threads share settings, scenario and
 * recording read-only and write just their own outcome slots; tallying starts after all of them
 * have ended.
 */
#include "faults/crash_points.h"

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace faults {

namespace fs = std::filesystem;

// Real-time signals come first because sigabbrev_np knows just the standard ones and returns null
// for the rest. So 9 gives "SIGKILL", SIGRTMIN + 3 gives "SIGRTMIN+3", and a number outside both
// ranges gives "signal N".
std::string signal_name(int signal) {
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
    return signal == SIGRTMIN ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
  }
  const char* abbreviation = ::sigabbrev_np(signal);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                 : "signal " + std::to_string(signal);
}

std::vector<int> terminating_signals() {
  // SIGKILL and SIGSTOP cannot be caught, and the others here are ignored, stop the process or
  // continue it by default. plan adds SIGKILL to each call by itself, so listing it here would run
  // those points twice.
  const std::set<int> not_terminating = {SIGKILL,  SIGSTOP, SIGCHLD, SIGCONT, SIGURG,
                                         SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU};
  std::vector<int> signals;
  for (int signal = 1; signal < 32; ++signal) {
    if (not_terminating.count(signal) == 0) {
      signals.push_back(signal);
    }
  }
  // The two loops leave a gap on purpose: libc keeps the signals from 32 up to SIGRTMIN for
  // itself, and SIGRTMIN is known only at run time.
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
    signals.push_back(signal);
  }
  return signals;
}

namespace {

std::string read_text(const fs::path& path) {
  // A file that cannot be opened reads as empty text, so a trace that was never written counts as
  // one without calls.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// At most `limit` bytes of `text` on one line.
std::string clipped(const std::string& text, std::size_t limit) {
  // The limit counts bytes before newlines are escaped, so the result can be longer. The five
  // bytes a, b, newline, c, d cut at 4 become ab\nc... with the newline as two characters.
  std::string line;
  for (char c : text.substr(0, limit)) {
    line += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return text.size() > limit ? line + "..." : line;
}

// The system call a trace line shows; empty for signals, exits and the
// second half of an interrupted call. Lines start with a pid (strace -f).
std::string syscall_of(const std::string& line) {
  // Steps over the pid and the spaces after it; in "1234 openat(" the position goes to 4, then to
  // 5. A line without a pid starts at 0.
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
  // The name must be followed directly by "(". Lines such as "--- SIGTERM", "+++ exited" and "<...
  // read resumed>" fail at their first character, while the unfinished half "read(3, <unfinished
  // ...>" passes, so an interrupted call counts once.
  return end > at && end < line.size() && line[end] == '(' ? line.substr(at, end - at) : "";
}

std::string pid_of(const std::string& line) {
  return line.substr(0, line.find_first_not_of("0123456789"));
}

// The scenario's home, its lead-in run too: a crash point is in the command.
void prepare(const Lab& lab, const Scenario& scenario) {
  scenario.prepare(lab);
  // The lead-in's commands are built without the strace prefix, so their calls stay out of the
  // recording and no fault is injected into them.
  run_steps(lab, scenario.lead_in, [&](const Step& step) { return lab.command(step.arguments); });
}

// Counted per name because strace's when=N counts that way: the sequence openat, read, openat
// becomes openat 1, read 1, openat 2.
struct Call {
  std::string syscall;
  int nth = 0;       // the how-manieth call of that name in its process
  std::string line;  // as strace showed it
};

struct Recording {
  std::vector<Call> calls;  // of the first process, its execve left out
  std::size_t processes = 0;
  CommandEnd end;
};

// A run of the scenario's command in `lab` under strace with `options`.
CommandEnd run_traced(const Lab& lab, const Scenario& scenario, const std::string& strace,
                      const fs::path& trace, const std::vector<std::string>& options,
                      int injected_signal) {
  // -o keeps the trace out of stderr, which is captured as the command's own, and -qq silences
  // strace's remarks about attaching and exiting.
  std::vector<std::string> before = {strace, "-f", "-qq", "-o", trace.string()};
  before.insert(before.end(), options.begin(), options.end());
  proc::Command command = lab.command(scenario.arguments, before);
  if (scenario.input) {
    command.stdin_from_memory(*scenario.input);
  }
  proc::Child child = proc::Child::spawn(command);
  // Also serves as the process group id in the kill below, which reaches strace and its tracee
  // only if spawn made the child the leader of its own group.
  const pid_t group = child.pid();
  proc::Output out = child.wait_with_output(proc::Clock::now() + lab.tool().bound);
  if (out.timed_out) {
    // strace killed lets its tracee go on; the group takes both.
    ::kill(-group, SIGKILL);
  }
  CommandEnd end;
  end.standard_output = std::move(out.standard_output);
  end.standard_error = std::move(out.standard_error);
  // A timeout is tested first, because a run that had to be killed may carry a signal too. strace
  // ends with the signal that ended its tracee, so its status speaks for the tool. With 15
  // injected, an end by 15 is Killed and an end by 6 is Crashed; callers that inject no signal
  // pass 0, which makes any fatal signal a crash.
  if (out.timed_out) {
    end.how = CommandEnd::How::Hung;
  } else if (out.status.signal != 0) {
    end.signal = out.status.signal;
    end.how =
        out.status.signal == injected_signal ? CommandEnd::How::Killed : CommandEnd::How::Crashed;
    end.sigkilled = out.status.signal == SIGKILL && injected_signal == SIGKILL;
  } else {
    end.code = out.status.code;
  }
  return end;
}

// Runs the command without a fault and numbers the first process's calls. Other processes add just
// their pid to the process count, as their calls do not become points.
Recording record(const Lab& lab, const Scenario& scenario, const std::string& strace,
                 const std::vector<std::string>& options) {
  const fs::path trace = lab.home() / "recorded.trace";
  Recording recording;
  recording.end = run_traced(lab, scenario, strace, trace, options, 0);
  std::istringstream lines(read_text(trace));
  fs::remove(trace);
  std::string line;
  std::string first_pid;
  std::map<std::string, int> seen;
  std::set<std::string> pids;
  while (std::getline(lines, line)) {
    const std::string syscall = syscall_of(line);
    if (syscall.empty()) {
      continue;
    }
    const std::string pid = pid_of(line);
    pids.insert(pid);
    // The first call in the trace is the execve of the process strace started, so its pid marks
    // the one whose calls are kept.
    if (first_pid.empty()) {
      first_pid = pid;
    }
    if (pid != first_pid) {
      continue;
    }
    const int nth = ++seen[syscall];
    // A fault at the first execve would strike before the tool has begun, so execve never becomes
    // a point.
    if (syscall != "execve") {
      recording.calls.push_back({syscall, nth, line.substr(line.find(syscall))});
    }
  }
  recording.processes = pids.size();
  return recording;
}

// One fault at one call.
struct Point {
  std::size_t call = 0;  // index into the recording, or none for the run without faults
  bool faultless = false;
  std::string action;  // strace's inject action: "signal=KILL", "error=EIO"
  std::string fault;   // for the report
  // Stays 0 for errors and for the run without faults, so that run_traced does not take a fatal
  // signal there for the injected one.
  int signal = 0;
  bool error = false;
};

// When unjudged is set, an exception cut the run short and the other fields may be unfilled, so it
// must be looked at first.
struct Outcome {
  Judgement judgement;
  CommandEnd end;
  bool reached = true;
  std::optional<std::string> unjudged;
};

// For the first linkat with a kill this gives "linkat:signal=KILL:when=1". strace and the replay
// command get the same text, and single_point reads it back, so the two must change together.
std::string injection_of(const Call& call, const Point& point) {
  return call.syscall + ":" + point.action + ":when=" + std::to_string(call.nth);
}

Outcome run_point(const CrashPointSettings& settings, const Scenario& scenario,
                  const Recording& recording, const Point& point, const fs::path& home) {
  Outcome outcome;
  // Exceptions end here as text in the outcome. One that escaped on a worker thread would
  // terminate the whole program.
  try {
    // Made by the commands each time, not copied: a tool may know its files
    // by more than their bytes.
    const Lab lab(settings.tool, home);
    prepare(lab, scenario);
    const fs::path trace = home / "injected.trace";
    std::vector<std::string> options;
    std::string syscall;
    int nth = 0;
    if (!point.faultless) {
      const Call& call = recording.calls[point.call];
      syscall = call.syscall;
      nth = call.nth;
      // Tracing just the injected call leaves a trace whose lines can be counted below to see
      // whether the fault landed.
      options = {"-e", "trace=" + syscall, "-e", "inject=" + injection_of(call, point)};
    } else {
      options = {"-e", "trace=none"};
    }
    outcome.end = run_traced(lab, scenario, settings.strace, trace, options, point.signal);
    // The failed write may be the one that carries the command's own output, so the judge is told
    // through the ending.
    outcome.end.may_lose_own_token = point.error && (syscall == "write" || syscall == "writev");
    if (!point.faultless) {
      std::istringstream lines(read_text(trace));
      std::string line;
      int calls = 0;
      while (std::getline(lines, line)) {
        calls += syscall_of(line) == syscall;
      }
      // Fewer lines than nth mean the fault never landed: two lines for nth 3 give false. More
      // than nth is normal, since a command may go on after an error.
      outcome.reached = calls >= nth;
    }
    // The trace lies in the home about to be judged, so it goes first and leaves just what the
    // commands made.
    fs::remove(trace);
    scenario.judge(lab, outcome.end, outcome.judgement);
  } catch (const std::exception& error) {
    outcome.unjudged = error.what();
  }
  std::error_code ignored;
  // Runs after success and failure alike. The Lab belongs to the try block and is already
  // destroyed here, and a failed removal is ignored so it cannot replace the outcome.
  fs::remove_all(home, ignored);
  return outcome;
}

// The names of the calls strace counts as file and descriptor calls, as the
// tool made them. close is left out: an error injected there skips it, and a
// descriptor left open (its locks held) is no state Linux ever leaves. So is
// mapping memory: an I/O error there is no error a disk gives (it comes as
// SIGBUS on the access), and the dynamic loader dies of one.
std::set<std::string> file_calls(const CrashPointSettings& settings, const Scenario& scenario,
                                 const fs::path& home) {
  const Lab lab(settings.tool, home);
  prepare(lab, scenario);
  // strace does the sorting: under this filter just calls of the two classes show up, so the names
  // found need no table of their own here.
  const Recording recording = record(lab, scenario, settings.strace, {"-e", "trace=%file,%desc"});
  std::set<std::string> names;
  for (const Call& call : recording.calls) {
    static const std::set<std::string> kNoDiskError = {"close",  "mmap",    "munmap", "mprotect",
                                                       "mremap", "madvise", "brk"};
    if (kNoDiskError.count(call.syscall) == 0) {
      names.insert(call.syscall);
    }
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return names;
}

// The run without faults comes first, then the points of each call together, in call order. Ten
// calls, two signals and four file calls with errors on give 1 + 10 * 3 + 4 * 2 = 39 points.
std::vector<Point> plan(const CrashPointSettings& settings, const Recording& recording,
                        const std::set<std::string>& file_call_names) {
  std::vector<Point> points;
  points.push_back({0, true, "", "no fault", 0, false});
  for (std::size_t index = 0; index < recording.calls.size(); ++index) {
    const Call& call = recording.calls[index];
    if (call.syscall.rfind("syscall_", 0) == 0) {
      continue;  // strace cannot name it in an injection
    }
    points.push_back({index, false, "signal=KILL", "SIGKILL before", SIGKILL, false});
    for (int signal : settings.signals) {
      // The action carries the number and the report the name, so real-time signals need no
      // spelling that strace would have to know.
      points.push_back(
          {index, false, "signal=" + std::to_string(signal), signal_name(signal), signal, false});
    }
    if (settings.errors && file_call_names.count(call.syscall) != 0) {
      for (const char* error : {"EIO", "ENOSPC"}) {
        points.push_back({index, false, std::string("error=") + error, error, 0, true});
      }
    }
  }
  return points;
}

// One injection, as --inject gives it ("SYSCALL:ACTION:when=N"), as a point
// of its own.
std::vector<Point> single_point(const std::string& injection, Recording& recording) {
  const std::size_t first = injection.find(':');
  const std::size_t when = injection.rfind(":when=");
  // For "linkat:error=EIO:when=2", first is 6 and when is 16, which leaves "error=EIO" as the
  // action and "2" as the count. "linkat:when=2" has both at 6 and is refused for lack of an
  // action.
  if (first == std::string::npos || when == std::string::npos || when <= first) {
    throw std::invalid_argument("--inject wants SYSCALL:ACTION:when=N, got: " + injection);
  }
  // std::stoi throws when no number follows "when=" or it does not fit an int.
  Call call{injection.substr(0, first), std::stoi(injection.substr(when + 6)),
            "as given by --inject"};
  // The given call replaces the recorded ones, so that index 0 in the point below refers to it.
  recording.calls = {call};
  const std::string action = injection.substr(first + 1, when - first - 1);
  Point point{0, false, action, action, 0, action.rfind("error=", 0) == 0};
  if (action.rfind("signal=", 0) == 0) {
    const std::string name = action.substr(7);
    // plan writes SIGKILL by name and other signals by number, and both forms from a replay line
    // are read here. run_traced needs the number to tell the injected death from a crash.
    point.signal = name == "KILL" ? SIGKILL : std::atoi(name.c_str());
  }
  return {point};
}

std::string replay_of(const CrashPointSettings& settings, const Scenario& scenario,
                      const Recording& recording, const Point& point) {
  std::string text = settings.replay_prefix + " --crash-points --scenario " + scenario.name;
  // Without --inject the replay of the faultless point enumerates the whole scenario, that run
  // included.
  if (!point.faultless) {
    text += " --inject " + injection_of(recording.calls[point.call], point);
  }
  return text;
}

void tally_point(const CrashPointSettings& settings, const Scenario& scenario,
                 const Recording& recording, const Point& point, const Outcome& outcome,
                 ScenarioTally& tally) {
  ++tally.points;
  BadPoint bad;
  // Numbers shown to the reader start at 1, as #0 is the run without faults: index 11 is printed
  // as #12.
  bad.call = point.faultless ? "#0 (the run without faults)"
                             : "#" + std::to_string(point.call + 1) + " " +
                                   recording.calls[point.call].syscall + " call " +
                                   std::to_string(recording.calls[point.call].nth) + " [" +
                                   clipped(recording.calls[point.call].line, 100) + "]";
  bad.fault = point.fault;
  bad.ending =
      outcome.end.describe() + ", stderr \"" + clipped(outcome.end.standard_error, 160) + "\"";
  bad.replay = replay_of(settings, scenario, recording, point);
  // A point that could not be judged counts as wedging, so holds() turns false and the failure
  // cannot pass unnoticed. Its judgement is left out of the other counters.
  if (outcome.unjudged) {
    bad.verdict = "not judged: " + *outcome.unjudged;
    ++tally.wedging;
    tally.bad.push_back(bad);
    return;
  }
  if (!outcome.reached) {
    ++tally.not_reached;
  }
  const Judgement& judgement = outcome.judgement;
  // Each comparison adds 0 or 1, so a point counts once per kind however many items it lists. One
  // point may raise several counters, and their sum can exceed the number of bad points.
  tally.losing += !judgement.lost.empty();
  tally.doubling += !judgement.doubled.empty();
  tally.inventing += !judgement.invented.empty();
  tally.misreporting += !judgement.misreported.empty();
  tally.wedging += !judgement.wedged.empty();
  if (judgement.clean()) {
    return;
  }
  bad.verdict = judgement.summary();
  // The judgement is not clean, yet all five lists are empty, so just the window is left. Such
  // points are kept apart and do not affect holds().
  const bool only_window = judgement.lost.empty() && judgement.doubled.empty() &&
                           judgement.invented.empty() && judgement.misreported.empty() &&
                           judgement.wedged.empty();
  if (only_window) {
    ++tally.window;
    tally.window_points.push_back(bad);
  } else {
    tally.bad.push_back(bad);
  }
}

// Runs `points` on `jobs` threads, each in a home of its own.
std::vector<Outcome> run_points(const CrashPointSettings& settings, const Scenario& scenario,
                                const Recording& recording, const std::vector<Point>& points) {
  // Sized in full before any thread starts. Each thread writes to different elements and the
  // vector never grows, so no lock is needed.
  std::vector<Outcome> outcomes(points.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&](unsigned worker) {
    // The atomic increment hands each index to one worker, whichever is free. A worker stops at
    // its first index past the end.
    for (std::size_t index = next++; index < points.size(); index = next++) {
      const fs::path home = settings.work / (scenario.name + "-" + std::to_string(worker) + "-" +
                                             std::to_string(index));
      outcomes[index] = run_point(settings, scenario, recording, points[index], home);
    }
  };
  std::vector<std::thread> workers;
  // Counts from 1 because the calling thread is worker 0: jobs of 4 starts three threads, and 0 or
  // 1 starts none.
  for (unsigned worker = 1; worker < std::max(1u, settings.jobs); ++worker) {
    workers.emplace_back(work, worker);
  }
  work(0);
  // The threads use this function's locals by reference, so they must all end before it returns.
  for (std::thread& worker : workers) {
    worker.join();
  }
  return outcomes;
}

ScenarioTally enumerate_scenario(const CrashPointSettings& settings, const Scenario& scenario) {
  ScenarioTally tally;
  tally.name = scenario.name;
  tally.title = scenario.title;
  const auto started = std::chrono::steady_clock::now();
  const fs::path home = settings.work / (scenario.name + "-recorded");
  Recording recording;
  {
    const Lab lab(settings.tool, home);
    prepare(lab, scenario);
    // No filter here, so that every call the tool makes can become a point, not just the file
    // calls.
    recording = record(lab, scenario, settings.strace, {});
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
  // Exit 2 counts as a refusal just for scenarios marked as beyond the contract; elsewhere it is
  // an ending like any other and enumeration goes on. A non-empty skipped is what the progress
  // line and the report test for.
  if (scenario.beyond_the_contract && recording.end.how == CommandEnd::How::Exited &&
      recording.end.code == 2) {
    tally.skipped =
        "the tool refuses it (exit 2: " + first_line(recording.end.standard_error) + ")";
    return tally;
  }
  // Taken before single_point can replace the calls, so it holds the recorded number even with
  // --inject.
  tally.calls = recording.calls.size();
  tally.processes = recording.processes;
  std::vector<Point> points;
  if (settings.inject) {
    points = single_point(*settings.inject, recording);
  } else {
    points = plan(settings, recording,
                  file_calls(settings, scenario, settings.work / (scenario.name + "-files")));
  }
  const std::vector<Outcome> outcomes = run_points(settings, scenario, recording, points);
  // Done on one thread and in plan order, so the counters need no lock and the report's order does
  // not depend on jobs.
  for (std::size_t index = 0; index < points.size(); ++index) {
    tally_point(settings, scenario, recording, points[index], outcomes[index], tally);
  }
  tally.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return tally;
}

std::string counts(const ScenarioTally& tally) {
  return std::to_string(tally.points) + " points, " + std::to_string(tally.losing) + " losing, " +
         std::to_string(tally.doubling) + " doubling, " + std::to_string(tally.inventing) +
         " inventing, " + std::to_string(tally.misreporting) + " misreported, " +
         std::to_string(tally.wedging) + " wedged";
}

}  // namespace

std::optional<std::string> strace_unusable(const std::string& strace, const ToolCommand& tool,
                                           const fs::path& work) {
  // Tries strace on the tool itself with --version, which also shows a system that forbids
  // tracing. The trace is thrown away, as just the ending matters.
  const Lab lab(tool, work / "strace-check");
  proc::Command command = lab.command({"--version"}, {strace, "-f", "-qq", "-o", "/dev/null"});
  const proc::Output out = proc::run(command, proc::Clock::now() + tool.bound);
  std::error_code ignored;
  fs::remove_all(work / "strace-check", ignored);
  if (!out.timed_out && out.status.success()) {
    return std::nullopt;
  }
  return "strace cannot run the tool here (" +
         (out.timed_out ? std::string("it did not end") : out.status.describe()) +
         "): " + first_line(out.standard_error);
}

std::vector<ScenarioTally> enumerate_crash_points(const CrashPointSettings& settings,
                                                  std::ostream& progress) {
  std::vector<ScenarioTally> tallies;
  for (const Scenario& scenario : all_scenarios()) {
    // An empty list selects all scenarios. A listed name that matches none has no effect here.
    if (!settings.only.empty() && std::find(settings.only.begin(), settings.only.end(),
                                            scenario.name) == settings.only.end()) {
      continue;
    }
    tallies.push_back(enumerate_scenario(settings, scenario));
    // Valid just for this round, since the next push_back may move the tallies.
    const ScenarioTally& tally = tallies.back();
    progress << "  " << tally.name << ": "
             << (tally.skipped.empty() ? counts(tally) + " (" +
                                             std::to_string(static_cast<int>(tally.seconds)) + " s)"
                                       : "skipped, " + tally.skipped)
             << "\n"
             << std::flush;
  }
  return tallies;
}

// Goes over the tallies twice, so the summary lines of all scenarios stand together before the
// details of single points.
std::string render_crash_report(const std::vector<ScenarioTally>& tallies) {
  // Shared by both lists of a scenario. Bad points come first, and window points get the room they
  // leave.
  constexpr std::size_t kShownEach = 8;
  std::string text = "crash points (#N: the call's place in the recorded run):\n";
  for (const ScenarioTally& tally : tallies) {
    if (!tally.skipped.empty()) {
      text += "  " + tally.name + ": skipped, " + tally.skipped + "\n";
      continue;
    }
    text += "  " + tally.name + ": " + counts(tally);
    if (tally.window != 0) {
      text += "; " + std::to_string(tally.window) +
              " in the one-step window (SIGKILL between the commit and the exit)";
    }
    if (tally.not_reached != 0) {
      text += "; " + std::to_string(tally.not_reached) + " not reached (the calls differed)";
    }
    if (tally.processes > 1) {
      text += "; " + std::to_string(tally.processes) +
              " processes: points are the first one's, a fault lands in each process at that "
              "count";
    }
    text += "\n";
  }
  for (const ScenarioTally& tally : tallies) {
    std::size_t shown = 0;
    for (const std::vector<BadPoint>* points : {&tally.bad, &tally.window_points}) {
      for (const BadPoint& point : *points) {
        // True at the ninth point, not the eighth, so exactly eight points print no "more" line.
        // With ten bad and three window points, eight are shown and the line says 5 more.
        if (shown++ == kShownEach) {
          text += "    ... " +
                  std::to_string(tally.bad.size() + tally.window_points.size() - kShownEach) +
                  " more\n";
          break;
        }
        text += "  " + tally.name + " " + point.call + ", " + point.fault + ": " + point.ending +
                "\n    " + point.verdict + "\n    replay: " + point.replay + "\n";
      }
      // The increment at the limit has made shown 9, which tells a cut list from one that ended at
      // eight and keeps the second list from starting.
      if (shown > kShownEach) {
        break;
      }
    }
  }
  return text;
}

}  // namespace faults
