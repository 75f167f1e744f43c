/*
 * Starts real programs through run() and Child::spawn() and checks what comes back: captured
 * output, exit status, environment, descriptors, signal state, and the fate of processes left
 * behind. Most tests build a Command, usually a short shell script that reports on itself, and
 * compare the Output with fixed text. The checks of apply_environment and ExitStatus start
 * nothing. Many waits carry a distant deadline, so a hang turns into a failure instead of blocking
 * the suite. Tests that change state of the whole process, such as environment variables or signal
 * actions, put it back, because later tests may run in the same process.
 */
#include "proc/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace proc {
namespace {

using namespace std::chrono_literals;

// Far enough away that only a hang reaches it; never a measure of speed.
constexpr auto kHangGuard = 60s;

// The result is a fixed point on the steady clock, not a span, so one value computed before a loop
// bounds the whole loop.
Deadline after(Clock::duration duration) {
  return Clock::now() + duration;
}

// With sh -c the first argument after the script becomes $0, so a test that appends arguments must
// give a filler before those it wants in "$@". arg() returns a reference to the temporary Command,
// and returning by value copies it before the temporary goes away.
Command shell(std::string script) {
  return Command{"/bin/sh"}.arg("-c").arg(std::move(script));
}

EnvironmentChange set(std::string name, std::string value) {
  return {EnvironmentChange::Kind::Set, std::move(name), std::move(value)};
}

EnvironmentChange removal(std::string name) {
  return {EnvironmentChange::Kind::Remove, std::move(name), {}};
}

// A final newline adds no empty line, and a last line without one still counts: "a\n\nb" gives
// "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

// `count` bytes that do not repeat with a short period and include NULs.
std::string patterned_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    // The product alone would repeat every 256 bytes; i / 251 adds one more every 251 bytes and
    // breaks that up, so a lost or shifted block shows in a comparison. Byte 0 is 0, byte 1 is
    // 131, and byte 2 is 262 & 0xFF = 6.
    bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  }
  return bytes;
}

// Whole units are appended until the size is reached, then the excess is cut off, which matches
// what `yes | head -c` prints: "err\n" at size 10 gives "err\nerr\ner". The unit must not be empty
// unless size is 0, or the loop would not end.
std::string repeated(const std::string& unit, std::size_t size) {
  std::string text;
  while (text.size() < size) {
    text += unit;
  }
  text.resize(size);
  return text;
}

TEST(CommandTest, BuildersRecordInOrder) {
  Command command =
      Command{"/bin/x"}.arg("a").set_env("K", "v").arg("").unset_env("K").feed_stdin("in");
  EXPECT_EQ(command.program, "/bin/x");
  // The empty argument has to keep its place, since dropping it would shift the ones after it in
  // the child's argv.
  EXPECT_EQ(command.arguments, (std::vector<std::string>{"a", ""}));
  ASSERT_EQ(command.environment.size(), 2u);
  EXPECT_EQ(command.environment[0].kind, EnvironmentChange::Kind::Set);
  EXPECT_EQ(command.environment[0].name, "K");
  EXPECT_EQ(command.environment[0].value, "v");
  EXPECT_EQ(command.environment[1].kind, EnvironmentChange::Kind::Remove);
  EXPECT_EQ(command.environment[1].name, "K");
  EXPECT_EQ(command.input, Input::Bytes);
  EXPECT_EQ(command.input_bytes, "in");
  // The setter returns the command itself, so its new selection can be read straight from the
  // result.
  EXPECT_EQ(command.inherit_stdin().input, Input::Inherit);
}

// The expected lists fix the order of the entries as well as their content. In the prefix case
// AB=1 has the name AB, so removing A takes only A=2, and the set that follows finds no A and
// appends A=3. In the last-wins case A=1 is appended, erased, and then A=2 is appended to the
// empty list.
TEST(ApplyEnvironmentTest, AppliesChangesInOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> parent;
    std::vector<EnvironmentChange> changes;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"no changes copy the parent", {"A=1", "B=2"}, {}, {"A=1", "B=2"}},
      {"a new name is appended", {"A=1"}, {set("B", "2")}, {"A=1", "B=2"}},
      {"a set replaces in place and drops duplicates",
       {"A=1", "B=2", "A=3"},
       {set("A", "9")},
       {"A=9", "B=2"}},
      {"a remove drops every entry", {"A=1", "B=2", "A=3"}, {removal("A")}, {"B=2"}},
      {"removing a missing name changes nothing", {"A=1"}, {removal("Z")}, {"A=1"}},
      {"a name is not matched as a prefix",
       {"AB=1", "A=2"},
       {removal("A"), set("A", "3")},
       {"AB=1", "A=3"}},
      {"the last change wins", {}, {set("A", "1"), removal("A"), set("A", "2")}, {"A=2"}},
      {"values may be empty or hold '='",
       {"A=x=y"},
       {set("B", ""), set("A", "p=q")},
       {"A=p=q", "B="}},
      {"an entry without '=' is matched by its whole text",
       {"ODD", "A=1"},
       {removal("ODD")},
       {"A=1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(apply_environment(c.parent, c.changes), c.expected) << c.what;
  }
}

// If "A=B" were let through, the entry written would be "A=B=x", which reads back as a variable A
// and would stand beside the parent's A=1.
TEST(ApplyEnvironmentTest, RejectsNamesThatCannotMatch) {
  for (const char* name : {"", "A=B"}) {
    EXPECT_THROW(apply_environment({"A=1"}, {set(name, "x")}), Error) << "name '" << name << "'";
  }
}

// The words in parentheses come from strsignal, so the expected texts are those of the system
// library in its default locale.
TEST(ExitStatusTest, DescribesCodeOrSignal) {
  struct Case {
    ExitStatus status;
    const char* description;
    bool success;
  };
  const Case cases[] = {
      {{0, 0}, "exit code 0", true},
      {{3, 0}, "exit code 3", false},
      {{-1, SIGKILL}, "killed by signal 9 (Killed)", false},
      {{-1, SIGTERM}, "killed by signal 15 (Terminated)", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status.describe(), c.description);
    EXPECT_EQ(c.status.success(), c.success) << c.description;
  }
}

TEST(RunTest, CapturesOutputAndStatus) {
  // 4 MiB is far more than a Linux pipe buffers by default (64 KiB), so the children that exit
  // early or read 10 bytes leave run() with input it cannot deliver. That must not become an error
  // or a hang.
  const std::string large_input = patterned_bytes(4 << 20);
  struct Case {
    const char* what;
    Command command;
    std::string standard_output;
    std::string standard_error;
    int code;
  };
  // The command line case needs the explicit length 28, since a string built from the literal
  // alone would stop at the first NUL: 8 + 1 bytes for /bin/cat and 18 + 1 for /proc/self/cmdline.
  // In the case with spaces, "zero" fills $0, so only the two arguments after it are printed.
  const Case cases[] = {
      {"both streams and the exit code", shell("printf out; printf err >&2; exit 3"), "out", "err",
       3},
      {"arguments pass verbatim, argv[0] is the program",
       Command{"/bin/cat"}.arg("/proc/self/cmdline"),
       std::string("/bin/cat\0/proc/self/cmdline\0", 28), "", 0},
      {"spaces and empty arguments survive",
       shell("printf '[%s]' \"$@\"").arg("zero").arg("a b").arg(""), "[a b][]", "", 0},
      {"no input reads end of input at once", Command{"/bin/cat"}, "", "", 0},
      {"empty input bytes close the pipe at once", Command{"/bin/cat"}.feed_stdin(""), "", "", 0},
      {"input bytes reach the child", Command{"/bin/cat"}.feed_stdin("line\n"), "line\n", "", 0},
      {"a child may exit without reading its input", Command{"/bin/true"}.feed_stdin(large_input),
       "", "", 0},
      {"a child may stop reading part way", shell("head -c 10; exit 4").feed_stdin(large_input),
       large_input.substr(0, 10), "", 4},
  };
  for (const Case& c : cases) {
    Output output = run(c.command, after(kHangGuard));
    EXPECT_FALSE(output.timed_out) << c.what;
    EXPECT_EQ(output.standard_output, c.standard_output) << c.what;
    EXPECT_EQ(output.standard_error, c.standard_error) << c.what;
    EXPECT_EQ(output.status.code, c.code) << c.what;
    EXPECT_EQ(output.status.signal, 0) << c.what;
  }
}

// The child fills both output pipes before it reads any input, so a parent
// that writes all input first, or drains one stream before the other,
// deadlocks with it.
TEST(RunTest, ExchangesMegabytesBothWays) {
  constexpr std::size_t kMebibyte = 1 << 20;
  const std::string input = patterned_bytes(kMebibyte);
  // The script writes 1 MiB to standard error, then 1 MiB to standard output, and only then does
  // cat read the input. The echoed input therefore follows the "out" lines.
  Output output =
      run(shell("yes err | head -c 1048576 >&2; yes out | head -c 1048576; cat").feed_stdin(input),
          after(kHangGuard));
  ASSERT_FALSE(output.timed_out);
  EXPECT_TRUE(output.status.success()) << output.status.describe();
  // The comparison sits inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(output.standard_error == repeated("err\n", kMebibyte));
  EXPECT_TRUE(output.standard_output == repeated("out\n", kMebibyte) + input);
}

// Children spawned by the other threads, and long-lived ones, would hold
// pipe ends leaked to them; a run whose write end leaked never sees end of
// file and so times out.
TEST(RunTest, ConcurrentRunsFromManyThreadsAllFinish) {
  constexpr int kThreads = 8;
  constexpr int kRunsPerThread = 100;
  std::atomic<bool> workers_done{false};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  auto record = [&](std::string failure) {
    std::lock_guard lock(failures_mutex);
    failures.push_back(std::move(failure));
  };

  // Only the sleeper thread touches this vector until it is joined, so it needs no lock. Each
  // sleeper lives 60 seconds, longer than the 30 second deadline of a run, so a pipe end that one
  // of them inherited would hold that run past its deadline.
  std::vector<Child> sleepers;
  std::thread sleeper_thread([&] {
    // An exception that left a thread function would end the whole test program, so it is turned
    // into a recorded failure here and in the workers.
    try {
      // One sleeper every 20 ms spreads the starts over roughly the first 400 ms, so that they
      // overlap with the workers' runs. The limit of 20 bounds the number of processes.
      while (!workers_done && sleepers.size() < 20) {
        sleepers.push_back(Child::spawn(Command{"/bin/sleep"}.arg("60")));
        std::this_thread::sleep_for(20ms);
      }
    } catch (const std::exception& error) {
      record(std::string("sleeper: ") + error.what());
    }
  });

  std::vector<std::thread> workers;
  for (int thread = 0; thread < kThreads; ++thread) {
    workers.emplace_back([&, thread] {
      for (int index = 0; index < kRunsPerThread; ++index) {
        // The token differs for each run, so output that came from another thread's child would
        // not match.
        std::string token = "run " + std::to_string(thread) + "." + std::to_string(index);
        try {
          Output output = run(Command{"/bin/cat"}.feed_stdin(token), after(30s));
          if (output.timed_out || output.standard_output != token || !output.status.success()) {
            record(token + ": timed out " + std::to_string(output.timed_out) + ", output '" +
                   output.standard_output + "', " + output.status.describe());
            return;  // one failure per thread is enough, and each may cost a whole deadline
          }
        } catch (const std::exception& error) {
          record(token + ": " + error.what());
          return;
        }
      }
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  // Set only after the workers have joined, so new sleepers keep appearing while runs are going
  // on. Joining the sleeper thread next is what makes reading its vector below free of a race.
  workers_done = true;
  sleeper_thread.join();

  // The message after << is evaluated only when the check fails, so front() is never called on an
  // empty vector.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed runs, first: " << failures.front();
  // Without a single sleeper the test would have said nothing about long-lived children.
  EXPECT_FALSE(sleepers.empty());
  // Releasing a handle leaves its child running by default, so the sleepers have to be killed and
  // reaped here.
  for (Child& sleeper : sleepers) {
    sleeper.kill();
    std::optional<ExitStatus> status = sleeper.wait(after(kHangGuard));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGKILL);
  }
}

TEST(RunTest, EnvironmentChangesReachOnlyTheChild) {
  // The three variables cover one the command leaves alone, one it overrides and one it removes. A
  // fourth, PROC_TEST_ADDED, exists only in the command.
  ASSERT_EQ(setenv("PROC_TEST_KEPT", "kept", 1), 0);
  ASSERT_EQ(setenv("PROC_TEST_REPLACED", "parent", 1), 0);
  ASSERT_EQ(setenv("PROC_TEST_REMOVED", "parent", 1), 0);

  Output output = run(Command{"/usr/bin/env"}
                          .set_env("PROC_TEST_ADDED", "added")
                          .set_env("PROC_TEST_REPLACED", "child")
                          .unset_env("PROC_TEST_REMOVED"),
                      after(kHangGuard));
  ASSERT_TRUE(output.status.success()) << output.status.describe();
  std::vector<std::string> child_environment = lines_of(output.standard_output);
  auto entries_named = [&](const std::string& name) {
    std::vector<std::string> entries;
    for (const std::string& entry : child_environment) {
      // rfind from position 0 can match only at the start, so this is a prefix test. The '=' in
      // the prefix keeps a longer name that begins the same way from matching.
      if (entry.rfind(name + "=", 0) == 0) {
        entries.push_back(entry);
      }
    }
    return entries;
  };
  using Entries = std::vector<std::string>;
  // Comparing the whole list of matches also catches a duplicate, such as the parent's value left
  // beside the child's.
  EXPECT_EQ(entries_named("PROC_TEST_KEPT"), Entries{"PROC_TEST_KEPT=kept"});
  EXPECT_EQ(entries_named("PROC_TEST_ADDED"), Entries{"PROC_TEST_ADDED=added"});
  EXPECT_EQ(entries_named("PROC_TEST_REPLACED"), Entries{"PROC_TEST_REPLACED=child"});
  EXPECT_EQ(entries_named("PROC_TEST_REMOVED"), Entries{});

  // The parent's own environment must look as it did before the run: nothing added, replaced or
  // removed.
  EXPECT_EQ(getenv("PROC_TEST_ADDED"), nullptr);
  EXPECT_STREQ(getenv("PROC_TEST_REPLACED"), "parent");
  EXPECT_STREQ(getenv("PROC_TEST_REMOVED"), "parent");
  unsetenv("PROC_TEST_KEPT");
  unsetenv("PROC_TEST_REPLACED");
  unsetenv("PROC_TEST_REMOVED");
}

TEST(RunTest, ProgramThatCannotStartThrowsWithNameAndReason) {
  struct Case {
    const char* program;
    int error;
  };
  const Case cases[] = {
      {"/no/such/program", ENOENT},
      {"/dev/null", EACCES},  // not executable
      {"/tmp", EACCES},       // a directory
  };
  for (const Case& c : cases) {
    // The reason is copied into a string at once, because a later strerror call may overwrite the
    // text it returned.
    const std::string expected =
        std::string("cannot start ") + c.program + ": " + strerror(c.error);
    try {
      // Both ways of starting a program must fail by throwing, with the same text. Coming back
      // from the call at all is the failure.
      run(Command{c.program});
      ADD_FAILURE() << "run started " << c.program;
    } catch (const Error& error) {
      EXPECT_EQ(error.what(), expected);
    }
    try {
      Child::spawn(Command{c.program});
      ADD_FAILURE() << "spawn started " << c.program;
    } catch (const Error& error) {
      EXPECT_EQ(error.what(), expected);
    }
  }
}

// Sets the calling thread up the way a careless host program might, for the
// lifetime of the object: SIGPIPE ignored, some signals blocked.
class HostileSignalState {
 public:
  // Ignored signals and the blocked mask both survive exec, so a child would start with them
  // unless the library resets them. The mask belongs to the calling thread, but the action for
  // SIGPIPE belongs to the whole process, so other threads see it too while the object lives.
  HostileSignalState() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &previous_action_);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask_);
  }
  // The saved mask and action are put back whole, so whatever was set before the object existed
  // holds again, not merely the defaults.
  ~HostileSignalState() {
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    sigaction(SIGPIPE, &previous_action_, nullptr);
  }

 private:
  struct sigaction previous_action_ {};
  sigset_t previous_mask_;
};

TEST(RunTest, ChildStartsWithDefaultSignalsAndEmptyMask) {
  // Declared outside the block so that the signal state is restored before the checks run, and a
  // failed check cannot return with it still changed.
  Output output;
  {
    HostileSignalState hostile;
    // grep reads /proc/self/status, which is its own, so the two lines show the state that this
    // very child was started in.
    output = run(Command{"/bin/grep"}.arg("^Sig\\(Blk\\|Ign\\):").arg("/proc/self/status"),
                 after(kHangGuard));
  }
  ASSERT_TRUE(output.status.success()) << output.standard_error;
  std::vector<std::string> lines = lines_of(output.standard_output);
  ASSERT_EQ(lines.size(), 2u) << output.standard_output;
  for (const std::string& line : lines) {
    // "SigBlk:\t0000000000000000": bit n-1 stands for signal n. glibc keeps its
    // own two real-time signals (32 and 33) ignored in every spawned child.
    unsigned long long signals = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    // This has bits 0 to 30 set, which stand for signals 1 to 31. An ignored SIGPIPE, signal 13,
    // would show as bit 12 (0x1000) and a blocked SIGTERM, signal 15, as bit 14 (0x4000).
    const unsigned long long standard_signals = (1ull << 31) - 1;
    EXPECT_EQ(signals & standard_signals, 0u) << line;
    // The exception for the two real-time signals concerns ignored signals only, so the blocked
    // mask has to be zero in all its bits.
    if (line.rfind("SigBlk", 0) == 0) {
      EXPECT_EQ(signals, 0u) << line;
    }
  }
}

TEST(RunTest, ChildStandardStreamsAreBlocking) {
  // The shell's own descriptors 0 to 2 share their open files with the pipes'
  // child ends, and so their flags.
  const std::string script =
      "grep -h '^flags:' /proc/$$/fdinfo/0 /proc/$$/fdinfo/1 /proc/$$/fdinfo/2";
  // The first command has /dev/null as its standard input and the second a pipe, so descriptor 0
  // is checked in both forms.
  for (const Command& inspect : {shell(script), shell(script).feed_stdin("x")}) {
    Output output = run(inspect, after(kHangGuard));
    ASSERT_TRUE(output.status.success()) << output.standard_error;
    std::vector<std::string> lines = lines_of(output.standard_output);
    ASSERT_EQ(lines.size(), 3u) << output.standard_output;
    for (const std::string& line : lines) {
      // The kernel prints the flags in fdinfo in octal, hence base 8.
      long flags = std::stol(line.substr(line.find(':') + 1), nullptr, 8);
      EXPECT_EQ(flags & O_NONBLOCK, 0) << line;
    }
  }
}

TEST(RunTest, OtherDescriptorsAreNotInherited) {
  // The descriptor numbers go into the script as text, so the shell looks for exactly the two that
  // are open here. It prints one line for each, which makes the expected output two lines of
  // "closed".
  int leaky[2];
  ASSERT_EQ(pipe(leaky), 0);  // deliberately without close-on-exec
  Output output =
      run(shell("for fd in " + std::to_string(leaky[0]) + " " + std::to_string(leaky[1]) +
                "; do if [ -e /proc/$$/fd/$fd ]; then echo open; else echo closed; fi; done"),
          after(kHangGuard));
  close(leaky[0]);
  close(leaky[1]);
  EXPECT_EQ(output.standard_output, "closed\nclosed\n");
}

TEST(RunTest, DeadlineKillsChildAndKeepsOutputSoFar) {
  // The first script keeps its streams open while it sleeps, so the deadline falls during reading.
  // The second closes both, so end of file comes early and the deadline falls during the wait for
  // the exit.
  const char* scripts[] = {
      "echo started; echo note >&2; sleep 30",
      // Waiting for the exit after end of file must honour the deadline too.
      "echo started; echo note >&2; exec >&- 2>&-; sleep 30",
  };
  for (const char* script : scripts) {
    // Three seconds leave the shell ample time to print before it is killed, and are still well
    // short of the 30 second sleep, so the deadline is what ends the child.
    Output output = run(shell(script), after(3s));
    EXPECT_TRUE(output.timed_out) << script;
    EXPECT_EQ(output.status.code, -1) << script;
    EXPECT_EQ(output.status.signal, SIGKILL) << script;
    EXPECT_EQ(output.standard_output, "started\n") << script;
    EXPECT_EQ(output.standard_error, "note\n") << script;
  }
}

// A run either through run() or through a background child's wait.
using Runner = Output (*)(const Command&, Deadline, CloseWait);

Output run_to_end(const Command& command, Deadline deadline, CloseWait close_wait) {
  return run(command, deadline, close_wait);
}

// The temporary Child lives until the return expression is complete, so its handle is released
// only after the output has been collected.
Output spawn_and_wait(const Command& command, Deadline deadline, CloseWait close_wait) {
  return Child::spawn(command).wait_with_output(deadline, close_wait);
}

// The name goes into the failure messages, to tell which of the two ways failed when one test
// loops over both.
struct NamedRunner {
  const char* name;
  Runner runner;
};

constexpr NamedRunner kRunners[] = {{"run", run_to_end}, {"wait_with_output", spawn_and_wait}};

// The shell exits at once, leaving a sleeper that holds both streams; its pid
// comes first on stdout so that the test can end it.
TEST(CloseWaitTest, StreamsHeldAfterExitStopTheReadingAndKeepTheStatus) {
  for (const NamedRunner& each : kRunners) {
    // The sleeper holds the streams for 30 seconds and the close wait is 1 second. Reading to the
    // end of the streams would also finish within the 60 second guard, but then streams_held_open
    // would be false, so the flag tells the two apart.
    Output output = each.runner(shell("sleep 30 & echo $!; echo out; echo err >&2; exit 4"),
                                after(kHangGuard), 1s);
    const std::vector<std::string> lines = lines_of(output.standard_output);
    // The size is checked before any line is indexed, and the sleeper is killed before the
    // remaining checks, so that their outcome does not decide whether it is left running.
    ASSERT_EQ(lines.size(), 2u) << each.name;
    ::kill(std::stoi(lines[0]), SIGKILL);
    EXPECT_TRUE(output.streams_held_open) << each.name;
    EXPECT_FALSE(output.timed_out) << each.name;
    EXPECT_EQ(lines[1], "out") << each.name;
    EXPECT_EQ(output.standard_error, "err\n") << each.name;
    // The code is the shell's own: giving up on the streams must not replace the real exit status.
    EXPECT_EQ(output.status.code, 4) << each.name;
  }
}

// Whether `pid` has ended: gone, or a zombie waiting for a parent that is
// not this test.
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  // A stat file that cannot be opened or read counts as a process that is gone.
  if (!std::getline(stat, text)) {
    return true;
  }
  // The process name stands in parentheses and may itself contain ')' or spaces, so the last ')'
  // is the one to look for. The state letter comes after it and one space: in "123 (sleep) S 1"
  // the parenthesis is at 10 and the letter at 12.
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Waits a while for `pid` to end; kills it when it does not, so that a
// failing test leaves nothing behind.
bool ends_soon(pid_t pid) {
  // A killed process takes a moment to disappear, so this polls 100 times at 20 ms, about 2
  // seconds in all.
  for (int tries = 0; tries < 100; ++tries) {
    if (has_ended(pid)) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  return false;
}

// A wrapper's own child, in its group, detached from its streams: the pid of
// the sleeper comes first on stdout.
constexpr const char* kWrapperWithChild =
    "sleep 1000 </dev/null >/dev/null 2>&1 & echo $!; exec sleep 1000";

// Every way the library ends a child ends the group the child leads, so a
// hung wrapper leaves no orphan; without a group of its own, the wrapper's
// child would run on (the first case shows it).
TEST(ProcessGroupTest, EndingTheChildEndsItsGroup) {
  {
    // The wrapper's last command uses exec, so it keeps the pid that the library knows, and the
    // deadline's SIGKILL goes to it alone. Its background child has its streams on /dev/null and
    // so does not hold the pipes.
    const Output output = run(shell(kWrapperWithChild), after(300ms));
    ASSERT_TRUE(output.timed_out);
    // at() throws when the wrapper printed nothing, where indexing an empty vector would be
    // undefined behaviour.
    const pid_t orphan = std::stoi(lines_of(output.standard_output).at(0));
    EXPECT_FALSE(has_ended(orphan)) << "without a group, the child should have been left";
    ::kill(orphan, SIGKILL);
  }
  // The same wrapper leads its own group now, so the kill at the deadline has to reach the
  // background sleeper as well.
  for (const NamedRunner& each : kRunners) {
    const Output output =
        each.runner(shell(kWrapperWithChild).in_own_process_group(), after(300ms), std::nullopt);
    EXPECT_TRUE(output.timed_out) << each.name;
    EXPECT_EQ(output.status.signal, SIGKILL) << each.name;
    EXPECT_TRUE(ends_soon(std::stoi(lines_of(output.standard_output).at(0)))) << each.name;
  }
  // Streams held after the exit: the group that holds them is ended.
  for (const NamedRunner& each : kRunners) {
    const Output output =
        each.runner(shell("sleep 1000 & echo $!").in_own_process_group(), after(kHangGuard), 300ms);
    EXPECT_TRUE(output.streams_held_open) << each.name;
    EXPECT_EQ(output.status.code, 0) << each.name;
    EXPECT_TRUE(ends_soon(std::stoi(lines_of(output.standard_output).at(0)))) << each.name;
  }
  // Leave stands here for an explicit kill(), and Kill for a release of the handle that ends the
  // child. Both must take the grandchild along.
  for (const OnRelease ending : {OnRelease::Leave, OnRelease::Kill}) {
    Child child = Child::spawn(shell(kWrapperWithChild).in_own_process_group());
    // A process whose group id equals its own pid is the leader of that group.
    EXPECT_EQ(getpgid(child.pid()), child.pid());
    std::optional<ReadStream> stream = child.take_stdout();
    ASSERT_TRUE(stream.has_value());
    std::string text;
    char buffer[64];
    // A read may return only part of the line, so this goes on until the newline. Without it a pid
    // cut short could name another process.
    while (text.find('\n') == std::string::npos) {
      const std::size_t count = stream->read_some(buffer, sizeof buffer);
      // A count of 0 means end of stream; going on would loop forever.
      ASSERT_GT(count, 0u);
      text.append(buffer, count);
    }
    const pid_t grandchild = std::stoi(text);
    if (ending == OnRelease::Leave) {
      child.kill();
      EXPECT_EQ(child.wait()->signal, SIGKILL);
    } else {
      child.set_on_release(OnRelease::Kill);
      // Assigning over the handle releases the child it held, which under OnRelease::Kill ends
      // that child and its group. The handle then refers to the new child, which is reaped by the
      // wait that follows.
      child = Child::spawn(Command{"/bin/true"});
      child.wait();
    }
    EXPECT_TRUE(ends_soon(grandchild));
  }
}

// Streams held for a moment after the exit are read to their end, the late
// output included.
TEST(CloseWaitTest, StreamsClosedWithinTheWaitAreReadToTheEnd) {
  for (const NamedRunner& each : kRunners) {
    // The background subshell holds both streams for half a second after the shell has exited, and
    // the close wait is 60 seconds, so the end of the streams comes first. The sleep also fixes
    // the order of "early" and "late".
    Output output = each.runner(shell("(sleep 0.5; echo late; echo late-err >&2) & echo early"),
                                after(kHangGuard), kHangGuard);
    EXPECT_FALSE(output.streams_held_open) << each.name;
    EXPECT_FALSE(output.timed_out) << each.name;
    EXPECT_EQ(output.standard_output, "early\nlate\n") << each.name;
    EXPECT_EQ(output.standard_error, "late-err\n") << each.name;
    EXPECT_TRUE(output.status.success()) << each.name;
  }
}

// The wait starts at the exit: a child that runs long is ended by the
// deadline, not by the close wait.
TEST(CloseWaitTest, RunningChildIsEndedByTheDeadlineOnly) {
  for (const NamedRunner& each : kRunners) {
    // The close wait is much shorter than the deadline. If it were counted from the start instead
    // of the exit, reading would stop after 100 ms with streams_held_open set.
    Output output = each.runner(shell("echo started; sleep 30"), after(3s), 100ms);
    EXPECT_TRUE(output.timed_out) << each.name;
    EXPECT_FALSE(output.streams_held_open) << each.name;
    EXPECT_EQ(output.standard_output, "started\n") << each.name;
    EXPECT_EQ(output.status.signal, SIGKILL) << each.name;
  }
}

// Once the wait gave up, the streams are closed: a second wait returns at once.
TEST(CloseWaitTest, ChildWaitAfterHeldStreamsDoesNotReadAgain) {
  Child child = Child::spawn(shell("sleep 30 & echo $!; exit 0"));
  // The sleeper holds the streams far longer than 500 ms, so this call gives up on them and closes
  // them.
  Output first = child.wait_with_output(after(kHangGuard), 500ms);
  const std::vector<std::string> lines = lines_of(first.standard_output);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(first.streams_held_open);
  Output second = child.wait_with_output();  // would wait for the sleeper if the streams were open
  ::kill(std::stoi(lines[0]), SIGKILL);
  EXPECT_FALSE(second.streams_held_open);
  // Each wait returns only what it read itself; the pid line went to the first Output and is not
  // repeated. The status does come again, from the copy cached in the handle.
  EXPECT_EQ(second.standard_output, "");
  EXPECT_TRUE(second.status.success());
}

TEST(ChildTest, WaitWithOutputReadsBothStreams) {
  Child child = Child::spawn(shell("printf out; printf err >&2; exit 5"));
  Output output = child.wait_with_output(after(kHangGuard));
  EXPECT_FALSE(output.timed_out);
  EXPECT_EQ(output.standard_output, "out");
  EXPECT_EQ(output.standard_error, "err");
  EXPECT_EQ(output.status.code, 5);
  // The status is cached, not waited for a second time.
  EXPECT_EQ(child.try_wait()->code, 5);
  EXPECT_EQ(child.wait()->code, 5);
}

TEST(ChildTest, WaitWithOutputAtDeadlineKills) {
  Child child = Child::spawn(shell("echo started; sleep 30"));
  // This wait kills at its deadline, unlike wait(), which gives up and leaves the child running.
  Output output = child.wait_with_output(after(3s));
  EXPECT_TRUE(output.timed_out);
  EXPECT_EQ(output.standard_output, "started\n");
  EXPECT_EQ(output.status.signal, SIGKILL);
}

TEST(ChildTest, TakenStdoutBlocksUntilDataArrives) {
  // The short sleep lets the first read find the pipe empty. The descriptor is non-blocking, so
  // read_some has to do the waiting itself.
  Child child = Child::spawn(shell("sleep 0.2; printf late; printf err >&2"));
  std::optional<ReadStream> stream = child.take_stdout();
  ASSERT_TRUE(stream.has_value());
  // The stream can be taken only once; after that the handle has none to give.
  EXPECT_FALSE(child.take_stdout().has_value());
  std::string text;
  char buffer[16];
  for (std::size_t count; (count = stream->read_some(buffer, sizeof buffer)) > 0;) {
    text.append(buffer, count);
  }
  EXPECT_EQ(text, "late");
  // With standard output taken out, this reads standard error alone and leaves standard_output
  // empty.
  Output rest = child.wait_with_output(after(kHangGuard));
  EXPECT_FALSE(rest.timed_out);
  EXPECT_EQ(rest.standard_output, "");
  EXPECT_EQ(rest.standard_error, "err");
  EXPECT_TRUE(rest.status.success());
}

TEST(ChildTest, WaitGivesUpAtDeadlineWithoutKilling) {
  Child child = Child::spawn(Command{"/bin/sleep"}.arg("30"));
  // An empty result means the deadline passed first. The try_wait() after it shows that the child
  // was not harmed.
  EXPECT_FALSE(child.wait(after(100ms)).has_value());
  EXPECT_FALSE(child.try_wait().has_value());  // still running
  child.kill();
  std::optional<ExitStatus> status = child.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, -1);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_EQ(status->describe(), "killed by signal 9 (Killed)");
  child.kill();  // reaped: nothing to do
  // The second kill must not alter the result: the cached status still reports the first one.
  EXPECT_EQ(child.wait()->signal, SIGKILL);
}

TEST(ChildTest, TryWaitReapsOnceTheChildExits) {
  // With exec the shell becomes the sleeper, so there is one process and the kill leaves nothing
  // behind.
  Child child = Child::spawn(shell("exec sleep 30"));
  EXPECT_FALSE(child.try_wait().has_value());
  child.kill();
  std::optional<ExitStatus> status;
  const Deadline guard = after(kHangGuard);
  // The exit may not be visible right after kill() returns, so this asks again until a status
  // comes or the guard, computed once before the loop, runs out.
  while (!(status = child.try_wait()) && Clock::now() < *guard) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
  // Reaped by try_wait: a second waitpid would fail with ECHILD.
  EXPECT_EQ(child.wait()->signal, SIGKILL);
}

TEST(ChildTest, MovedHandleOwnsTheProcess) {
  Child first = Child::spawn(Command{"/bin/sleep"}.arg("30"));
  const pid_t pid = first.pid();
  Child second = std::move(first);
  EXPECT_EQ(second.pid(), pid);
  // The moved-from handle must give up the pid, or two handles would both try to reap the same
  // child.
  EXPECT_EQ(first.pid(), -1);
  EXPECT_THROW(first.wait(), Error);
  EXPECT_THROW(first.try_wait(), Error);
  // The pid is -1 here, and the system call takes -1 to mean every process the caller may signal,
  // so the handle has to stop before getting that far.
  first.kill();  // does nothing
  second.kill();
  EXPECT_EQ(second.wait()->signal, SIGKILL);
}

// Run once as it is and once with PROC_WITHOUT_PIDFD=1 (see CMakeLists.txt):
// the switch must really take the path without pidfds, or the second run of
// every test here would prove nothing about it.
TEST(ChildTest, WatchesTheChildByPidfdUnlessTold) {
  const char* without = std::getenv("PROC_WITHOUT_PIDFD");
  // An empty value and "0" count as not set, so the variable can be present without forcing the
  // path without pidfds.
  const bool forced = without != nullptr && *without != '\0' && std::string(without) != "0";
  auto pidfds_open = [] {
    int count = 0;
    // The descriptor links name what each one refers to, and a pidfd shows as anon_inode:[pidfd].
    // Numbers that are not open make readlink fail and are passed over. Only the first 1024 are
    // looked at.
    for (int fd = 0; fd < 1024; ++fd) {
      char target[64] = {};
      std::string link = "/proc/self/fd/" + std::to_string(fd);
      // readlink does not end its result with a NUL. The zeroed array and the byte held back by
      // the size supply it.
      if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
          std::string(target) == "anon_inode:[pidfd]") {
        ++count;
      }
    }
    return count;
  };
  // Counted before the spawn so that pidfds still open from elsewhere cancel out in the
  // difference.
  const int before = pidfds_open();
  Child child = Child::spawn(Command{"/bin/sleep"}.arg("30"));
  EXPECT_EQ(pidfds_open() - before, forced ? 0 : 1);
  child.kill();
  EXPECT_EQ(child.wait()->signal, SIGKILL);
}

TEST(ChildTest, SpawnRejectsInputBytes) {
  EXPECT_THROW(Child::spawn(Command{"/bin/cat"}.feed_stdin("x")), Error);
}

TEST(ChildTest, MemoryInputIsReadBackByCat) {
  // 1 MiB does not fit into a pipe's default buffer. A background child has nobody feeding it, so
  // getting all of it back shows that the input was complete before the child began to read.
  const std::string input = patterned_bytes(1 << 20);
  Output background = Child::spawn(Command{"/bin/cat"}.stdin_from_memory(input))
                          .wait_with_output(after(kHangGuard));
  EXPECT_TRUE(background.status.success()) << background.status.describe();
  EXPECT_TRUE(background.standard_output == input);
  Output ran = run(Command{"/bin/cat"}.stdin_from_memory("line\n"), after(kHangGuard));
  EXPECT_EQ(ran.standard_output, "line\n");
  // An empty in-memory file is still a valid input: cat meets its end at once and prints nothing.
  EXPECT_EQ(run(Command{"/bin/cat"}.stdin_from_memory(""), after(kHangGuard)).standard_output, "");
}

// A directory of the test's own, removed again at the end of the scope.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/proc-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    // pwd prints a path without symbolic links, so the stored path is resolved too; otherwise the
    // comparison would fail where /tmp is a link. The unresolved name is used if that fails, and
    // free accepts the null pointer.
    char* resolved = realpath(pattern, nullptr);
    path_ = resolved != nullptr ? resolved : pattern;
    free(resolved);
  }
  // A copy would remove the same directory a second time from its own destructor.
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  // rmdir removes only an empty directory, so a test that leaves a file inside also leaves the
  // directory.
  ~TemporaryDirectory() { rmdir(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ChildTest, WorkingDirectoryIsTheChildsOnly) {
  TemporaryDirectory directory;
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  Output output = run(Command{"/bin/pwd"}.in_directory(directory.path()), after(kHangGuard));
  EXPECT_EQ(output.standard_output, directory.path() + "\n");
  char after_run[4096];
  // The parent's directory is read again because the change must happen in the child alone; the
  // working directory is shared by all threads of a process.
  ASSERT_NE(getcwd(after_run, sizeof after_run), nullptr);
  EXPECT_STREQ(after_run, before);
  // A missing directory has to stop the start with an Error, not let the program run somewhere
  // else.
  EXPECT_THROW(Child::spawn(Command{"/bin/pwd"}.in_directory(directory.path() + "/missing")),
               Error);
}

TEST(ChildTest, NewSessionIsLedByTheChild) {
  Child own = Child::spawn(Command{"/bin/sleep"}.arg("30").in_new_session());
  Child shared = Child::spawn(Command{"/bin/sleep"}.arg("30"));
  // The session is read right after spawn() with no wait in between, so it must be in place by the
  // time spawn() returns. The sleepers are still unreaped, so their pids are valid here.
  const pid_t own_session = getsid(own.pid());
  EXPECT_EQ(own_session, own.pid());
  EXPECT_NE(own_session, getsid(0));
  EXPECT_EQ(getsid(shared.pid()), getsid(0));
  own.kill();
  shared.kill();
  EXPECT_EQ(own.wait()->signal, SIGKILL);
  EXPECT_EQ(shared.wait()->signal, SIGKILL);
}

TEST(ChildTest, WholeEnvironmentReplacesTheParents) {
  // This variable would show up in the child's output if the parent's environment were still the
  // base.
  ASSERT_EQ(setenv("PROC_TEST_PARENT_ONLY", "parent", 1), 0);
  Output output = run(Command{"/usr/bin/env"}
                          .replace_environment({"FIRST=1", "SECOND=2"})
                          .set_env("THIRD", "3")
                          .unset_env("FIRST"),
                      after(kHangGuard));
  unsetenv("PROC_TEST_PARENT_ONLY");
  // The changes apply to the replaced base: THIRD is appended, then FIRST is erased, and SECOND
  // stays. The exact comparison also rules out extra entries.
  EXPECT_EQ(lines_of(output.standard_output), (std::vector<std::string>{"SECOND=2", "THIRD=3"}));
}

TEST(ChildTest, DescriptorLimitIsTheChildsOnly) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // The soft limit cannot go above the hard one, so the test needs a hard limit of at least 64.
  ASSERT_GE(before.rlim_max, 64u);
  // ulimit -n prints the soft limit when neither kind is named, and that is the one the command
  // sets.
  Output output = run(shell("ulimit -n").limit_descriptors(64), after(kHangGuard));
  EXPECT_EQ(output.standard_output, "64\n") << output.standard_error;
  rlimit after_run{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after_run), 0);
  EXPECT_EQ(after_run.rlim_cur, before.rlim_cur);
}

// A child with a descriptor limit is started another way; it must get every
// other option and the same clean start.
TEST(ChildTest, LimitedChildGetsTheOtherOptionsAndACleanStart) {
  TemporaryDirectory directory;
  int leaky[2];
  ASSERT_EQ(pipe(leaky), 0);  // deliberately without close-on-exec
  Output output;
  {
    HostileSignalState hostile;
    // The script prints six lines: the directory, the input, the variable, the limit and two
    // signal masks. An inherited pipe end would add "leaked" as a seventh, which the size check
    // below catches.
    output = run(
        shell("pwd; cat; echo \"$ONLY\"; ulimit -n; [ -e /proc/$$/fd/" + std::to_string(leaky[1]) +
              " ] && echo leaked; grep '^Sig\\(Blk\\|Ign\\):' /proc/self/status")
            .limit_descriptors(32)
            .in_directory(directory.path())
            .in_new_session()
            .stdin_from_memory("from memory\n")
            .replace_environment({"ONLY=this"}),
        after(kHangGuard));
  }
  close(leaky[0]);
  close(leaky[1]);
  std::vector<std::string> lines = lines_of(output.standard_output);
  ASSERT_EQ(lines.size(), 6u) << output.standard_output << output.standard_error;
  EXPECT_EQ(lines[0], directory.path());
  EXPECT_EQ(lines[1], "from memory");
  EXPECT_EQ(lines[2], "this");
  EXPECT_EQ(lines[3], "32");
  for (std::size_t index = 4; index < 6; ++index) {
    unsigned long long signals =
        std::stoull(lines[index].substr(lines[index].find(':') + 1), nullptr, 16);
    EXPECT_EQ(signals & ((1ull << 31) - 1), 0u) << lines[index];
  }
}

TEST(ChildTest, LimitedChildThatCannotStartThrowsWithNameAndReason) {
  // This start takes the other path because of the limit, yet a failed exec must reach the caller
  // with the same text as on the ordinary path.
  try {
    Child::spawn(Command{"/no/such/program"}.limit_descriptors(64));
    ADD_FAILURE() << "spawn started /no/such/program";
  } catch (const Error& error) {
    EXPECT_EQ(error.what(), std::string("cannot start /no/such/program: ") + strerror(ENOENT));
  }
}

TEST(ChildTest, SignalGoesThroughTheHandle) {
  Child child = Child::spawn(Command{"/bin/sleep"}.arg("30"));
  // True means the signal was sent. The wait that follows shows that it was SIGTERM that ended the
  // child.
  EXPECT_TRUE(child.signal(SIGTERM));
  EXPECT_EQ(child.wait()->signal, SIGTERM);
  EXPECT_FALSE(child.signal(SIGTERM));  // reaped
  Child moved_from = std::move(child);
  // After the move the handle refers to no process, so the call reports false and does not throw.
  EXPECT_FALSE(child.signal(SIGTERM));
}

// The loop's way to wait: the exit watch where there is one, try_wait otherwise.
TEST(ChildTest, ExitWatchTurnsReadableAtTheExit) {
  Child child = Child::spawn(Command{"/bin/sleep"}.arg("30"));
  std::optional<ReadStream> output = child.take_stdout();
  ASSERT_TRUE(output.has_value());
  char byte = 0;
  // The sleeper prints nothing but keeps its end of the pipe open, so the stream is empty without
  // being at its end. That has to give no value, not 0.
  EXPECT_FALSE(output->try_read_some(&byte, 1).has_value());  // nothing yet, and no block
  child.kill();
  std::optional<ExitStatus> status;
  if (child.exit_watch_fd() >= 0) {
    pollfd exit_event{child.exit_watch_fd(), POLLIN, 0};
    // A pidfd turns readable when its process ends, before anyone reaps it. One try_wait() is
    // therefore enough here, with no loop.
    ASSERT_EQ(poll(&exit_event, 1, -1), 1);
    status = child.try_wait();
  } else {
    const Deadline guard = after(kHangGuard);
    while (!(status = child.try_wait()) && Clock::now() < *guard) {
      std::this_thread::sleep_for(5ms);
    }
  }
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
  // The sleeper was the last holder of the write end, so its death brings the end of the stream.
  // The explicit optional holding 0 differs from an empty one, which would mean "nothing yet".
  EXPECT_EQ(output->try_read_some(&byte, 1), std::optional<std::size_t>(0));  // end of stream
}

// True while `pid` is our child and not reaped: waitpid leaves it be.
bool unreaped_child_running(pid_t pid) {
  // With WNOHANG the call also succeeds when the child has not ended, and then si_pid stays 0.
  // WNOWAIT leaves an ended child to be reaped later, and a child already reaped makes the call
  // fail, so both cases give false.
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

TEST(ChildTest, DefaultReleaseLeavesTheChildRunning) {
  pid_t pid = -1;
  {
    Child child = Child::spawn(Command{"/bin/sleep"}.arg("30"));
    pid = child.pid();
  }
  EXPECT_TRUE(unreaped_child_running(pid));
  // Ours and unreaped, so the pid is still this child.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int wait_status = 0;
  // The handle is gone, so the test reaps the child itself; otherwise it would stay a zombie for
  // the rest of the run.
  ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(wait_status));
}

TEST(ChildTest, KillOnReleaseEndsAndReapsTheChild) {
  pid_t pid = -1;
  {
    Child first = Child::spawn(Command{"/bin/sleep"}.arg("30"));
    first.set_on_release(OnRelease::Kill);
    pid = first.pid();
    // The release setting has to move along with the process: second never sets it, yet leaving
    // the scope must kill and reap the sleeper.
    Child second = std::move(first);
    first = Child::spawn(Command{"/bin/true"});  // releasing the moved-from handle ends nothing
    first.set_on_release(OnRelease::Kill);
    first.wait();
    // Checked while second is still alive, so the sleeper has survived both the move and the new
    // assignment to first.
    EXPECT_TRUE(unreaped_child_running(pid));
  }
  // Reaped: no child of ours has that pid any more.
  siginfo_t info{};
  // A child that was killed but not reaped would still be found here. Failure with ECHILD shows
  // that the release did both.
  EXPECT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

bool is_dev_null(int fd) {
  struct stat descriptor {};
  struct stat null_device {};
  // A device file is identified by its type and device number, so the check does not depend on the
  // path through which the descriptor was opened.
  return fstat(fd, &descriptor) == 0 && stat("/dev/null", &null_device) == 0 &&
         S_ISCHR(descriptor.st_mode) && descriptor.st_rdev == null_device.st_rdev;
}

// Exits 0 when a child inheriting a closed standard input still starts sanely.
[[noreturn]] void spawn_with_standard_input_closed() {
  // New descriptors take the lowest free number, so with 0 closed one that the library opens could
  // land on the number meant for standard input.
  close(STDIN_FILENO);
  Output output =
      Child::spawn(Command{"/bin/cat"}.inherit_stdin()).wait_with_output(after(kHangGuard));
  if (!output.status.success() || !output.standard_output.empty()) {
    fprintf(stderr, "cat: %s: %s\n", output.status.describe().c_str(),
            output.standard_error.c_str());
    // The codes 1 and 2 tell a bad child from a bad descriptor 0 in this process. _exit leaves
    // without running exit handlers or the destructors of static objects.
    _exit(1);
  }
  // This looks at the parent's own descriptor: starting a child must have put /dev/null on the
  // closed number 0.
  if (!is_dev_null(STDIN_FILENO)) {
    fprintf(stderr, "descriptor 0 is not /dev/null\n");
    _exit(2);
  }
  _exit(0);
}

TEST(ProcessDeathTest, ClosedStandardInputIsReopenedOnDevNull) {
  // A fresh process: the reopening happens once per process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The function runs in a separate process and never returns, so its exit code is the whole
  // result, and closing standard input there does not touch the other tests.
  EXPECT_EXIT(spawn_with_standard_input_closed(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace proc
