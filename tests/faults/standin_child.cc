/*
 * Runs the tool either in this process, through become_tool, or in a forked child, through
 * start_child. For a child, the caller reads the captured streams to their end, then calls
 * wait_for_end, and may pass the status to end_as. Reading comes first because a child blocked on
 * a full pipe would never end. Failures to run the tool inside the child show up as exit code 127,
 * not as an empty result from start_child.
 */
#include "faults/standin_child.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "faults/standin_io.h"

extern char** environ;

namespace standin {
namespace {

constexpr const char* kTool = VESK_STANDIN_TOOL;
constexpr int kCannotRunTool = 127;

// A null-terminated array of pointers into `words`, for exec.
std::vector<char*> argv_for(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  return argv;
}

// This process's environment, with `failpoint` added to VESK_FAILPOINT.
std::vector<std::string> environment_with(const std::string& failpoint) {
  constexpr std::string_view kName = "VESK_FAILPOINT=";
  std::vector<std::string> entries;
  std::string setting;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text = *entry;
    // The inherited setting is held back and added once at the end, so the tool never sees two
    // entries for it. An inherited "a" with failpoint "b" becomes "VESK_FAILPOINT=a,b".
    if (text.starts_with(kName)) {
      setting = text.substr(kName.size());
    } else {
      entries.emplace_back(text);
    }
  }
  if (!failpoint.empty()) {
    setting += (setting.empty() ? "" : ",") + failpoint;
  }
  if (!setting.empty()) {
    entries.push_back(std::string(kName) + setting);
  }
  return entries;
}

struct Pipe {
  OwnedFd read_end;
  OwnedFd write_end;
};

std::optional<Pipe> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  return Pipe{OwnedFd(ends[0]), OwnedFd(ends[1])};
}

// In the forked child: only async-signal-safe calls until the exec.
[[noreturn]] void exec_in_child(const ChildStart& start, pid_t parent, int output, int error,
                                int null, char** argv, char** environment) {
  // Dies with the stand-in; a parent gone before the request took is
  // caught by the check after it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) {
    ::_exit(kCannotRunTool);
  }
  // dup2 leaves the new descriptor open across exec, while the pipe ends themselves close there.
  // The null device comes last, so silent wins over a captured stream.
  const bool ok =
      (start.input < 0 || ::dup2(start.input, STDIN_FILENO) >= 0) &&
      (output < 0 || ::dup2(output, STDOUT_FILENO) >= 0) &&
      (error < 0 || ::dup2(error, STDERR_FILENO) >= 0) &&
      (null < 0 || (::dup2(null, STDOUT_FILENO) >= 0 && ::dup2(null, STDERR_FILENO) >= 0));
  if (!ok) {
    ::_exit(kCannotRunTool);
  }
  // A signal mask survives exec, so the tool starts with this one.
  if (start.signal_mask) {
    ::sigprocmask(SIG_SETMASK, &*start.signal_mask, nullptr);
  }
  ::execve(kTool, argv, environment);
  ::_exit(kCannotRunTool);
}

}  // namespace

void become_tool(const std::vector<std::string>& arguments) {
  std::vector<std::string> words{kTool};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = argv_for(words);
  ::execv(kTool, argv.data());
  // Reached only when execv failed, since success does not return.
  say(std::string("vesk-standin: cannot run ") + kTool + ": " + std::strerror(errno));
  std::exit(kCannotRunTool);
}

std::optional<Child> start_child(const ChildStart& start) {
  std::optional<Pipe> output;
  std::optional<Pipe> error;
  OwnedFd null;
  if ((start.capture_output && !(output = make_pipe())) ||
      (start.capture_error && !(error = make_pipe()))) {
    return std::nullopt;
  }
  if (start.silent && !(null = OwnedFd(::open("/dev/null", O_WRONLY | O_CLOEXEC))).valid()) {
    return std::nullopt;
  }
  std::vector<std::string> words{kTool};
  words.insert(words.end(), start.arguments.begin(), start.arguments.end());
  std::vector<char*> argv = argv_for(words);
  // Everything that allocates is built before the fork, and these strings must stay alive and
  // unchanged until the exec because the arrays point into them.
  std::vector<std::string> entries = environment_with(start.failpoint);
  std::vector<char*> environment = argv_for(entries);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    return std::nullopt;
  }
  if (pid == 0) {
    exec_in_child(start, parent, output ? output->write_end.get() : -1,
                  error ? error->write_end.get() : -1, null.get(), argv.data(), environment.data());
  }
  Child child;
  child.pid = pid;
  // Only the read ends leave this function. The parent's write ends close with the local pipes;
  // held open, they would keep a reader from ever seeing end of file.
  if (output) {
    child.output = std::move(output->read_end);
  }
  if (error) {
    child.error = std::move(error->read_end);
  }
  return child;
}

int wait_for_end(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // An interrupted wait is tried again; any other failure is reported as an ordinary exit with
    // 127.
    if (errno != EINTR) {
      return W_EXITCODE(kCannotRunTool, 0);
    }
  }
  return status;
}

void end_as(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    const int signal_number = WTERMSIG(wait_status);
    // The child dumped its core already, if any; one is enough.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(signal_number, SIG_DFL);
    // A blocked signal would stay pending after raise, and this process would go on to exit with a
    // code instead of dying of the signal.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal_number);
  }
  // Also reached when the raised signal does not end the process, such as one ignored by default;
  // the code is then 127.
  std::exit(WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : kCannotRunTool);
}

}  // namespace standin
