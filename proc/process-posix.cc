#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <mutex>
#include <string_view>
#include <utility>

#include "proc/process.h"

extern char** environ;

namespace proc {
namespace {

std::string system_message(int error) {
  char buffer[256];
  // The GNU strerror_r, which g++ always selects, returns the text it chose.
  return strerror_r(error, buffer, sizeof buffer);
}

// Made through syscall(): the <sys/pidfd.h> of glibc 2.36 declares these
// without C linkage, so C++ callers fail to link.
int pidfd_open(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0u));
}

int pidfd_send(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

// Set to anything but "" or "0", children are watched without pidfds, as on
// kernels and container profiles that refuse them; the tests use it to
// exercise that path here.
constexpr const char* kWithoutPidfdVariable = "PROC_WITHOUT_PIDFD";

// How often a child watched without a pidfd is checked for its exit.
constexpr auto kExitCheckInterval = std::chrono::milliseconds(5);

// Sets `watch` to a descriptor that turns readable when `pid` ends, or to -1
// where pidfds are missing or refused (before Linux 5.3; seccomp profiles
// that block the call): then the child is watched by polling waitid().
// False, with errno set, when the call failed for another reason.
bool open_exit_watch(pid_t pid, int& watch) {
  watch = -1;
  const char* without = getenv(kWithoutPidfdVariable);
  if (without != nullptr && *without != '\0' && std::string_view(without) != "0") {
    return true;
  }
  watch = pidfd_open(pid);
  if (watch < 0 && (errno == ENOSYS || errno == EPERM)) {
    watch = -1;
    return true;
  }
  return watch >= 0;
}

// Whether `pid`, a child not reaped yet, has ended; it stays unreaped.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) {
      return true;  // nothing left to wait for: let the reap report it
    }
  }
  return info.si_pid != 0;
}

[[noreturn]] void fail(const std::string& what, int error) {
  throw Error(what + ": " + system_message(error));
}

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    // Not retried on EINTR: Linux has closed the descriptor either way.
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// With 0, 1 or 2 closed, a pipe could land on one of them and then be
// clobbered or handed to a child as if it were a standard stream.
void open_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // open() takes the lowest free number, which is `fd` as the lower ones are open.
    int opened = open("/dev/null", O_RDWR);
    if (opened > 2) {
      ::close(opened);  // another thread took the number first
    }
  }
}

void ensure_standard_descriptors_open() {
  static std::once_flag once;
  std::call_once(once, open_closed_standard_descriptors);
}

struct Pipe {
  Descriptor read_end;
  Descriptor write_end;
};

// Close-on-exec from the start, so no child spawned meanwhile by another
// thread can inherit an end and keep the reader from ever seeing end of file.
Pipe make_pipe(const std::string& program) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    fail("cannot start " + program + ": cannot make a pipe", errno);
  }
  return {Descriptor(ends[0]), Descriptor(ends[1])};
}

// Only ever on the parent's ends: the flag belongs to the open file, which a
// child would share.
void set_nonblocking(const Descriptor& descriptor, const std::string& program) {
  int flags = fcntl(descriptor.get(), F_GETFL);
  if (flags == -1 || fcntl(descriptor.get(), F_SETFL, flags | O_NONBLOCK) == -1) {
    fail("cannot start " + program, errno);
  }
}

class FileActions {
 public:
  explicit FileActions(const std::string& program) : program_(program) {
    check(posix_spawn_file_actions_init(&actions_));
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }

  void duplicate(int from, int to) { check(posix_spawn_file_actions_adddup2(&actions_, from, to)); }
  void open_null(int to) {
    check(posix_spawn_file_actions_addopen(&actions_, to, "/dev/null", O_RDONLY, 0));
  }
  void close_from(int lowest) {
    check(posix_spawn_file_actions_addclosefrom_np(&actions_, lowest));
  }
  void change_directory(const std::string& path) {
    check(posix_spawn_file_actions_addchdir_np(&actions_, path.c_str()));
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  void check(int error) {
    if (error != 0) {
      fail("cannot start " + program_, error);
    }
  }

  const std::string& program_;
  posix_spawn_file_actions_t actions_;
};

// A child begins as a fresh process would: every signal at its default
// action (the parent may ignore SIGPIPE, and exec keeps ignored signals
// ignored) and nothing blocked.
class DefaultSignalAttributes {
 public:
  DefaultSignalAttributes(const std::string& program, bool new_session, bool own_group)
      : program_(program) {
    check(posix_spawnattr_init(&attributes_));
    sigset_t defaults;
    sigfillset(&defaults);
    check(posix_spawnattr_setsigdefault(&attributes_, &defaults));
    sigset_t mask;
    sigemptyset(&mask);
    check(posix_spawnattr_setsigmask(&attributes_, &mask));
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (new_session) {
      flags |= POSIX_SPAWN_SETSID;
    } else if (own_group) {
      check(posix_spawnattr_setpgroup(&attributes_, 0));  // a group led by the child
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    check(posix_spawnattr_setflags(&attributes_, flags));
  }
  DefaultSignalAttributes(const DefaultSignalAttributes&) = delete;
  DefaultSignalAttributes& operator=(const DefaultSignalAttributes&) = delete;
  ~DefaultSignalAttributes() { posix_spawnattr_destroy(&attributes_); }

  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  void check(int error) {
    if (error != 0) {
      fail("cannot start " + program_, error);
    }
  }

  const std::string& program_;
  posix_spawnattr_t attributes_;
};

std::vector<std::string> parent_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

// posix_spawn takes non-const pointers but does not write through them.
std::vector<char*> null_terminated(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& text : strings) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

ExitStatus to_exit_status(int wait_status) {
  ExitStatus status;
  if (WIFSIGNALED(wait_status)) {
    status.signal = WTERMSIG(wait_status);
  } else {
    status.code = WEXITSTATUS(wait_status);
  }
  return status;
}

// The one waitpid for `pid`: callers cache the result.
ExitStatus reap(pid_t pid, const std::string& program) {
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) {
      fail("cannot wait for " + program, errno);
    }
  }
  return to_exit_status(wait_status);
}

// Only for a child not reaped yet: until then its pid cannot name another
// process, so kill() is as safe as a pidfd.
int send_signal(int pidfd, pid_t pid, int signal) {
  return pidfd >= 0 ? pidfd_send(pidfd, signal) : ::kill(pid, signal);
}

// Every process left in the group a child leads. Only before the child is
// reaped: its pid, the group's id, names no other group until then, even
// once the child has exited. ESRCH, none left, is no failure.
void kill_group(pid_t pid) {
  const int saved = errno;
  ::kill(-pid, SIGKILL);
  errno = saved;
}

int send_kill_signal(int pidfd, pid_t pid, bool group = false) {
  const int result = send_signal(pidfd, pid, SIGKILL);
  if (group) {
    kill_group(pid);
  }
  return result;
}

void send_kill(int pidfd, pid_t pid, const std::string& program, bool group) {
  // ESRCH: the process has ended already but is not reaped yet.
  if (send_kill_signal(pidfd, pid, group) != 0 && errno != ESRCH) {
    fail("cannot kill " + program, errno);
  }
}

// Rounded up, so that a poll that times out has reached the deadline.
int milliseconds_until(const Deadline& deadline) {
  if (!deadline) {
    return -1;
  }
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

bool has_passed(const Deadline& deadline) {
  return deadline && Clock::now() >= *deadline;
}

// False when the deadline came first. The pidfd turns readable when the
// process ends, even if it closed its pipes long before.
bool wait_for_exit(int pidfd, pid_t pid, const Deadline& deadline, const std::string& program) {
  if (pidfd < 0) {
    while (!has_exited(pid)) {
      if (has_passed(deadline)) {
        return false;
      }
      int slice = static_cast<int>(kExitCheckInterval.count());
      poll(nullptr, 0, deadline ? std::min(slice, milliseconds_until(deadline)) : slice);
    }
    return true;
  }
  while (true) {
    pollfd exit_event{pidfd, POLLIN, 0};
    int ready = poll(&exit_event, 1, milliseconds_until(deadline));
    if (ready > 0) {
      return true;
    }
    if (ready < 0 && errno != EINTR) {
      fail("cannot wait for " + program, errno);
    }
    if (has_passed(deadline)) {
      return false;
    }
  }
}

// Reaps the child, first killing it if the deadline passes (or has passed,
// per `timed_out`) before it ends.
// With `group`, a child that timed out is ended with its whole group, and so
// is what is left of the group once `streams_held` says it holds the streams.
ExitStatus finish(pid_t pid, int pidfd, const Deadline& deadline, bool& timed_out,
                  const std::string& program, bool group, bool streams_held) {
  if (!timed_out && deadline && !wait_for_exit(pidfd, pid, deadline, program)) {
    timed_out = true;
  }
  if (timed_out) {
    send_kill(pidfd, pid, program, group);
  } else if (group && streams_held) {
    kill_group(pid);
  }
  return reap(pid, program);
}

// A write to a pipe whose reader is gone raises SIGPIPE in the writing
// thread, and its default action ends the whole process. A library must not
// change the process-wide disposition, so the signal is blocked in this
// thread while writing and, when a write raised it, taken off the pending set
// before the thread's mask is restored. One that was pending already belongs
// to someone else and is left alone.
class BrokenPipeSignalBlock {
 public:
  BrokenPipeSignalBlock() {
    sigset_t pending;
    sigpending(&pending);
    already_pending_ = sigismember(&pending, SIGPIPE) == 1;
    sigset_t broken_pipe;
    sigemptyset(&broken_pipe);
    sigaddset(&broken_pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &broken_pipe, &previous_mask_);
  }
  BrokenPipeSignalBlock(const BrokenPipeSignalBlock&) = delete;
  BrokenPipeSignalBlock& operator=(const BrokenPipeSignalBlock&) = delete;
  ~BrokenPipeSignalBlock() {
    if (raised_ && !already_pending_) {
      sigset_t broken_pipe;
      sigemptyset(&broken_pipe);
      sigaddset(&broken_pipe, SIGPIPE);
      const timespec no_wait{};
      while (sigtimedwait(&broken_pipe, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
  }

  void note_raised() { raised_ = true; }

 private:
  sigset_t previous_mask_;
  bool already_pending_ = false;
  bool raised_ = false;
};

// Writes what the pipe takes now; closes it once everything is written or
// the child has stopped reading.
void write_available(Descriptor& input, std::string_view& bytes, BrokenPipeSignalBlock& block,
                     const std::string& program) {
  ssize_t written = ::write(input.get(), bytes.data(), bytes.size());
  if (written < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
      return;
    }
    if (errno != EPIPE) {
      fail("cannot write to " + program, errno);
    }
    // A child may exit without reading its input; that is not an error.
    block.note_raised();
    bytes = {};
  } else {
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (bytes.empty()) {
    input.reset();
  }
}

// One read per wake-up, so a chatty stream cannot starve the others.
void read_available(ReadStream& stream, std::string& text, const std::string& program) {
  char buffer[65536];
  ssize_t count = ::read(stream.fd(), buffer, sizeof buffer);
  if (count > 0) {
    text.append(buffer, static_cast<std::size_t>(count));
  } else if (count == 0) {
    stream.close();
  } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
    fail("cannot read from " + program, errno);
  }
}

enum class ExchangeEnd {
  StreamsClosed,
  DeadlinePassed,  // with a stream still open
  StreamsHeld,     // the child exited, and the close wait ran out with output still open
};

// The earlier of the two; no value stands for "never".
Deadline earlier(const Deadline& first, const Deadline& second) {
  if (!first || !second) {
    return first ? first : second;
  }
  return std::min(*first, *second);
}

// Feeds `bytes` to `input` while collecting both output streams, in one poll
// loop so that neither side can block the other on a full pipe. With a close
// wait the loop also watches `pidfd` for the child's exit and gives up on the
// streams that long after it.
ExchangeEnd exchange(Descriptor& input, std::string_view bytes, ReadStream& output,
                     std::string& output_text, ReadStream& error, std::string& error_text,
                     const Deadline& deadline, int pidfd, pid_t pid, const CloseWait& close_wait,
                     bool already_exited, const std::string& program) {
  if (bytes.empty()) {
    input.reset();  // the child sees end of input at once
  }
  std::optional<BrokenPipeSignalBlock> block;
  if (input.is_open()) {
    block.emplace();
  }
  Deadline close_deadline;
  if (close_wait && already_exited) {
    close_deadline = Clock::now() + *close_wait;
  }
  while (input.is_open() || output.is_open() || error.is_open()) {
    // Checked before polling as well: a stream that is always ready would
    // otherwise keep poll() from ever timing out.
    if (has_passed(deadline)) {
      return ExchangeEnd::DeadlinePassed;
    }
    if (has_passed(close_deadline)) {
      // Input nobody reads any more is no reason to report anything.
      input.reset();
      if (!output.is_open() && !error.is_open()) {
        break;
      }
      return ExchangeEnd::StreamsHeld;
    }
    std::array<pollfd, 4> events{};
    pollfd* next = events.data();
    pollfd* input_event = input.is_open() ? next++ : nullptr;
    pollfd* output_event = output.is_open() ? next++ : nullptr;
    pollfd* error_event = error.is_open() ? next++ : nullptr;
    const bool watching_exit = close_wait && !close_deadline;
    pollfd* exit_event = watching_exit && pidfd >= 0 ? next++ : nullptr;
    if (input_event != nullptr) {
      *input_event = {input.get(), POLLOUT, 0};
    }
    if (output_event != nullptr) {
      *output_event = {output.fd(), POLLIN, 0};
    }
    if (error_event != nullptr) {
      *error_event = {error.fd(), POLLIN, 0};
    }
    if (exit_event != nullptr) {
      *exit_event = {pidfd, POLLIN, 0};
    }
    int timeout = milliseconds_until(earlier(deadline, close_deadline));
    if (watching_exit && pidfd < 0) {
      // No descriptor tells of the exit: look for it between short waits.
      int slice = static_cast<int>(kExitCheckInterval.count());
      timeout = timeout < 0 ? slice : std::min(timeout, slice);
    }
    int ready = poll(events.data(), static_cast<nfds_t>(next - events.data()), timeout);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("cannot wait for " + program, errno);
    }
    // POLLERR and POLLHUP are acted on by the write or read they let through.
    if (input_event != nullptr && input_event->revents != 0) {
      write_available(input, bytes, *block, program);
    }
    if (output_event != nullptr && output_event->revents != 0) {
      read_available(output, output_text, program);
    }
    if (error_event != nullptr && error_event->revents != 0) {
      read_available(error, error_text, program);
    }
    if ((exit_event != nullptr && exit_event->revents != 0) ||
        (watching_exit && pidfd < 0 && has_exited(pid))) {
      close_deadline = Clock::now() + *close_wait;
    }
  }
  return ExchangeEnd::StreamsClosed;
}

struct Started {
  pid_t pid = -1;
  Descriptor pidfd;
  Descriptor input;  // open only for Input::Bytes
  ReadStream output;
  ReadStream error;
};

// An in-memory file holding `bytes`, read from its start.
Descriptor memory_input(const std::string& bytes, const std::string& program) {
  Descriptor file(memfd_create("proc-input", MFD_CLOEXEC));
  if (!file.is_open()) {
    fail("cannot start " + program + ": cannot make its input", errno);
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t count = ::write(file.get(), bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      fail("cannot start " + program + ": cannot write its input", errno);
    }
    written += static_cast<std::size_t>(count);
  }
  if (::lseek(file.get(), 0, SEEK_SET) != 0) {
    fail("cannot start " + program + ": cannot rewind its input", errno);
  }
  return file;
}

// Where the child's three standard descriptors come from.
struct StandardStreams {
  Input input = Input::Null;
  int input_fd = -1;  // for Input::Bytes and Input::Memory
  int output_fd = -1;
  int error_fd = -1;
};

pid_t spawn_posix(const Command& command, const StandardStreams& streams, char** argv,
                  char** envp) {
  const std::string& program = command.program;
  FileActions actions(program);
  switch (streams.input) {
    case Input::Null:
      actions.open_null(STDIN_FILENO);
      break;
    case Input::Bytes:
    case Input::Memory:
      actions.duplicate(streams.input_fd, STDIN_FILENO);
      break;
    case Input::Inherit:
      break;
  }
  actions.duplicate(streams.output_fd, STDOUT_FILENO);
  actions.duplicate(streams.error_fd, STDERR_FILENO);
  if (!command.working_directory.empty()) {
    actions.change_directory(command.working_directory);
  }
  // Close-on-exec covers our own descriptors; this also covers those that
  // other code in the process opened without it.
  actions.close_from(3);
  DefaultSignalAttributes attributes(program, command.new_session, command.own_process_group);

  pid_t pid = -1;
  // Returns the error number rather than setting errno.
  int spawn_error = posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv, envp);
  if (spawn_error != 0) {
    fail("cannot start " + program, spawn_error);
  }
  return pid;
}

// Only between fork and exec: reports errno to the parent and ends.
[[noreturn]] void report_and_exit(int report) {
  int error = errno;
  ssize_t ignored = ::write(report, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

// posix_spawn cannot set a resource limit, and lowering the parent's own for
// the length of a spawn would reach every thread. So such a child is
// started with vfork, and until exec makes the same arrangements as
// spawn_posix with async-signal-safe calls only.
pid_t spawn_forked(const Command& command, const StandardStreams& streams, char** argv,
                   char** envp) {
  const std::string& program = command.program;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    fail("cannot start " + program + ": cannot read the descriptor limit", errno);
  }
  limit.rlim_cur = static_cast<rlim_t>(*command.descriptor_limit);
  const char* directory =
      command.working_directory.empty() ? nullptr : command.working_directory.c_str();
  Pipe report = make_pipe(program);  // stays empty unless the exec fails
  const int report_fd = report.write_end.get();

  // vfork, not fork: a fork of a big parent makes it copy every page it
  // touches afterwards. The parent waits until the exec, with every signal
  // blocked, so no handler of its own runs in the child on the shared memory.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = vfork();
  if (pid != 0) {
    const int vfork_error = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) {
      fail("cannot start " + program, vfork_error);
    }
  }
  if (pid == 0) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
      sigaction(signal, &default_action, nullptr);  // refused for SIGKILL, SIGSTOP: harmless
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (command.new_session && setsid() < 0) {
      report_and_exit(report_fd);
    }
    if (command.own_process_group && !command.new_session && setpgid(0, 0) < 0) {
      report_and_exit(report_fd);
    }
    if (directory != nullptr && chdir(directory) != 0) {
      report_and_exit(report_fd);
    }
    if (streams.input == Input::Null) {
      int null = open("/dev/null", O_RDONLY);
      if (null < 0 || dup2(null, STDIN_FILENO) < 0) {
        report_and_exit(report_fd);
      }
    } else if (streams.input != Input::Inherit && dup2(streams.input_fd, STDIN_FILENO) < 0) {
      report_and_exit(report_fd);
    }
    if (dup2(streams.output_fd, STDOUT_FILENO) < 0 || dup2(streams.error_fd, STDERR_FILENO) < 0) {
      report_and_exit(report_fd);
    }
    if (report_fd > 3) {
      close_range(3, static_cast<unsigned>(report_fd - 1), 0);
    }
    close_range(static_cast<unsigned>(report_fd + 1), ~0u, 0);
    // Last: a low limit would refuse the dup2 calls above.
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      report_and_exit(report_fd);
    }
    execve(program.c_str(), argv, envp);
    report_and_exit(report_fd);
  }

  report.write_end.reset();
  int child_error = 0;
  ssize_t count = 0;
  do {
    count = ::read(report.read_end.get(), &child_error, sizeof child_error);
  } while (count < 0 && errno == EINTR);
  if (count == static_cast<ssize_t>(sizeof child_error)) {
    reap(pid, program);
    fail("cannot start " + program, child_error);
  }
  return pid;
}

Started start(const Command& command) {
  const std::string& program = command.program;
  ensure_standard_descriptors_open();

  std::vector<std::string> environment;
  try {
    environment = apply_environment(
        command.base_environment ? *command.base_environment : parent_environment(),
        command.environment);
  } catch (const Error& error) {
    throw Error("cannot start " + program + ": " + error.what());
  }
  std::vector<std::string> argument_strings{program};
  argument_strings.insert(argument_strings.end(), command.arguments.begin(),
                          command.arguments.end());
  std::vector<char*> argv = null_terminated(argument_strings);
  std::vector<char*> envp = null_terminated(environment);

  Pipe input;
  if (command.input == Input::Bytes) {
    input = make_pipe(program);
    set_nonblocking(input.write_end, program);
  } else if (command.input == Input::Memory) {
    input.read_end = memory_input(command.input_bytes, program);
  }
  Pipe output = make_pipe(program);
  set_nonblocking(output.read_end, program);
  Pipe error = make_pipe(program);
  set_nonblocking(error.read_end, program);

  const StandardStreams streams{command.input, input.read_end.get(), output.write_end.get(),
                                error.write_end.get()};
  const pid_t pid = command.descriptor_limit
                        ? spawn_forked(command, streams, argv.data(), envp.data())
                        : spawn_posix(command, streams, argv.data(), envp.data());
  int pidfd = -1;
  if (!open_exit_watch(pid, pidfd)) {
    int open_error = errno;
    ::kill(pid, SIGKILL);  // not reaped yet, so `pid` is still this child
    reap(pid, program);
    fail("cannot start " + program + ": cannot watch the process", open_error);
  }

  Started started;
  started.pid = pid;
  started.pidfd = Descriptor(pidfd);
  started.input = std::move(input.write_end);
  started.output = ReadStream(output.read_end.release());
  started.error = ReadStream(error.read_end.release());
  return started;
}

// For unwinding: ends and reaps the child without throwing.
void abandon(Started& started, bool group) noexcept {
  send_kill_signal(started.pidfd.get(), started.pid, group);
  int wait_status = 0;
  while (waitpid(started.pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Output run(const Command& command, Deadline deadline, CloseWait close_wait) {
  Started child = start(command);
  try {
    Output result;
    // Input::Memory bytes are in the child's input file already.
    const std::string_view to_feed =
        command.input == Input::Bytes ? std::string_view(command.input_bytes) : std::string_view();
    const ExchangeEnd end =
        exchange(child.input, to_feed, child.output, result.standard_output, child.error,
                 result.standard_error, deadline, child.pidfd.get(), child.pid, close_wait, false,
                 command.program);
    result.timed_out = end == ExchangeEnd::DeadlinePassed;
    result.streams_held_open = end == ExchangeEnd::StreamsHeld;
    result.status = finish(child.pid, child.pidfd.get(), deadline, result.timed_out,
                           command.program, command.own_process_group, result.streams_held_open);
    return result;
  } catch (...) {
    abandon(child, command.own_process_group);
    throw;
  }
}

ReadStream::ReadStream(ReadStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ReadStream& ReadStream::operator=(ReadStream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ReadStream::~ReadStream() {
  close();
}

void ReadStream::close() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = -1;
}

std::size_t ReadStream::read_some(char* buffer, std::size_t size) {
  while (true) {
    ssize_t count = ::read(fd_, buffer, size);
    if (count >= 0) {
      return static_cast<std::size_t>(count);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Our end is non-blocking for the poll loops; block here instead.
      pollfd readable{fd_, POLLIN, 0};
      if (poll(&readable, 1, -1) < 0 && errno != EINTR) {
        fail("cannot read from a child process", errno);
      }
    } else if (errno != EINTR) {
      fail("cannot read from a child process", errno);
    }
  }
}

std::optional<std::size_t> ReadStream::try_read_some(char* buffer, std::size_t size) {
  while (true) {
    ssize_t count = ::read(fd_, buffer, size);
    if (count >= 0) {
      return static_cast<std::size_t>(count);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::nullopt;
    }
    if (errno != EINTR) {
      fail("cannot read from a child process", errno);
    }
  }
}

Child Child::spawn(const Command& command) {
  if (command.input == Input::Bytes) {
    throw Error("cannot start " + command.program +
                ": input bytes need proc::run or Input::Memory, a background child gets no "
                "input pipe");
  }
  Started started = start(command);
  Child child;
  child.program_ = command.program;
  child.pid_ = started.pid;
  child.pidfd_ = started.pidfd.release();
  child.stdout_ = std::move(started.output);
  child.stderr_ = std::move(started.error);
  child.group_ = command.own_process_group;
  return child;
}

Child::Child(Child&& other) noexcept
    : program_(std::move(other.program_)),
      pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)),
      on_release_(std::exchange(other.on_release_, OnRelease::Leave)),
      group_(std::exchange(other.group_, false)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    program_ = std::move(other.program_);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::exchange(other.status_, std::nullopt);
    on_release_ = std::exchange(other.on_release_, OnRelease::Leave);
    group_ = std::exchange(other.group_, false);
  }
  return *this;
}

Child::~Child() {
  release();
}

void Child::release() {
  stdout_.close();
  stderr_.close();
  if (on_release_ == OnRelease::Kill && pid_ >= 0 && !status_) {
    send_kill_signal(pidfd_, pid_, group_);
    int wait_status = 0;
    while (waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
    }
  }
  on_release_ = OnRelease::Leave;
  group_ = false;
  if (pidfd_ >= 0) {
    ::close(pidfd_);
  }
  pidfd_ = -1;
  pid_ = -1;
  status_.reset();
}

std::optional<ReadStream> Child::take_stdout() {
  if (!stdout_.is_open()) {
    return std::nullopt;
  }
  return std::move(stdout_);
}

std::optional<ReadStream> Child::take_stderr() {
  if (!stderr_.is_open()) {
    return std::nullopt;
  }
  return std::move(stderr_);
}

namespace {

// Waiting on a moved-from handle must not turn into waitpid(-1).
void require_process(pid_t pid) {
  if (pid < 0) {
    throw Error("cannot wait: the child handle was moved from");
  }
}

}  // namespace

Output Child::wait_with_output(Deadline deadline, CloseWait close_wait) {
  require_process(pid_);
  Output result;
  Descriptor no_input;
  const ExchangeEnd end =
      exchange(no_input, {}, stdout_, result.standard_output, stderr_, result.standard_error,
               deadline, pidfd_, pid_, close_wait, status_.has_value(), program_);
  result.timed_out = end == ExchangeEnd::DeadlinePassed;
  result.streams_held_open = end == ExchangeEnd::StreamsHeld;
  if (result.streams_held_open) {
    // Whoever holds them may never close them; later reads must not hang.
    stdout_.close();
    stderr_.close();
  }
  if (!status_) {
    status_ = finish(pid_, pidfd_, deadline, result.timed_out, program_, group_,
                     result.streams_held_open);
  }
  result.status = *status_;
  return result;
}

std::optional<ExitStatus> Child::wait(Deadline deadline) {
  require_process(pid_);
  if (!status_ && (!deadline || wait_for_exit(pidfd_, pid_, deadline, program_))) {
    status_ = reap(pid_, program_);
  }
  return status_;
}

std::optional<ExitStatus> Child::try_wait() {
  require_process(pid_);
  if (status_) {
    return status_;
  }
  int wait_status = 0;
  pid_t reaped = 0;
  do {
    reaped = waitpid(pid_, &wait_status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped < 0) {
    fail("cannot wait for " + program_, errno);
  }
  if (reaped == pid_) {
    status_ = to_exit_status(wait_status);
  }
  return status_;
}

void Child::kill() {
  if (pid_ >= 0 && !status_) {
    send_kill(pidfd_, pid_, program_, group_);
  }
}

bool Child::signal(int signal) {
  if (pid_ < 0 || status_) {
    return false;
  }
  if (send_signal(pidfd_, pid_, signal) == 0) {
    return true;
  }
  if (errno == ESRCH) {
    return false;  // ended, not reaped yet
  }
  fail("cannot signal " + program_, errno);
}

}  // namespace proc
