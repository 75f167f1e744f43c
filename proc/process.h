// Child processes for tests and event loops: start a program with arguments,
// an environment, a chosen standard input, working directory, session and
// descriptor limit, capture its standard output and standard error, and wait
// for it with an optional deadline or watch it from a poll loop.
//
// Only POSIX is supported (see process-posix.cc). The library knows nothing
// of the programs it starts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace proc {

// Where a child's standard input comes from.
enum class Input {
  Null,     // /dev/null: the child reads end of input at once
  Bytes,    // a pipe fed with Command::input_bytes, then closed
  Inherit,  // the parent's own standard input
  // An in-memory file holding Command::input_bytes: nothing has to feed it,
  // so a background child or an event loop's child can have it too.
  Memory,
};

struct EnvironmentChange {
  enum class Kind { Set, Remove };
  Kind kind = Kind::Set;
  std::string name{};
  std::string value{};  // used by Set only
};

// What to start. Built by value and chained (the empty member initializers let
// `Command{"/bin/echo"}` compile cleanly under -Wextra):
//   Command{"/bin/echo"}.arg("hi").set_env("LANG", "C")
struct Command {
  std::string program{};                         // absolute path, never searched in PATH
  std::vector<std::string> arguments{};          // argv[1..]; argv[0] is `program`
  std::vector<EnvironmentChange> environment{};  // applied in order to the base environment
  // The base environment ("NAME=value" entries); none: a copy of the parent's.
  std::optional<std::vector<std::string>> base_environment{};
  Input input = Input::Null;
  std::string input_bytes{};        // for Input::Bytes and Input::Memory
  std::string working_directory{};  // empty: the parent's
  bool new_session = false;         // the child leads a session (and process group) of its own
  // The child leads a process group of its own (with new_session, its
  // session's), and whenever the library ends it (at a deadline, when its
  // streams are still held open after its exit, on a release that kills,
  // by kill()) every process still in that group gets SIGKILL too, so a
  // wrapper's own children are not left behind. Only before the child is
  // reaped: a process that left the group (setsid, setpgid) is not reached.
  bool own_process_group = false;
  // The child's soft RLIMIT_NOFILE; the parent's own limit is never touched.
  std::optional<unsigned long> descriptor_limit{};

  Command& arg(std::string argument);
  Command& set_env(std::string name, std::string value);
  Command& unset_env(std::string name);
  Command& replace_environment(std::vector<std::string> entries);
  Command& feed_stdin(std::string bytes);         // also selects Input::Bytes
  Command& stdin_from_memory(std::string bytes);  // also selects Input::Memory
  Command& inherit_stdin();
  Command& in_directory(std::string path);
  Command& in_new_session();
  Command& in_own_process_group();
  Command& limit_descriptors(unsigned long limit);
};

// The parent environment `parent` ("NAME=value" strings) with `changes`
// applied in order. A set replaces every earlier entry of that name.
std::vector<std::string> apply_environment(const std::vector<std::string>& parent,
                                           const std::vector<EnvironmentChange>& changes);

struct ExitStatus {
  int code = -1;   // exit code; -1 when the child was ended by a signal
  int signal = 0;  // the ending signal; 0 when the child exited normally

  bool success() const { return signal == 0 && code == 0; }
  // "exit code 3" or "killed by signal 9 (Killed)".
  std::string describe() const;
};

struct Output {
  std::string standard_output{};
  std::string standard_error{};
  ExitStatus status{};
  bool timed_out = false;  // the deadline passed and the child was killed
  // The child exited, but its streams were still open when the close wait
  // after the exit ran out (a process it left running holds them), so
  // reading stopped there. Only set when a close wait was given.
  bool streams_held_open = false;
};

// A child could not be started or waited for. The text names the program
// and the system's reason.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Clock = std::chrono::steady_clock;
// No value: wait as long as it takes.
using Deadline = std::optional<Clock::time_point>;
// How long to go on reading once the child has exited: a process it started
// may hold its streams open long after. No value: until end of stream.
using CloseWait = std::optional<Clock::duration>;

// Starts `command`, writes its input bytes while draining both output streams,
// and waits for it to end. At the deadline the child is killed and the output
// read so far is returned with `timed_out` set. With a close wait, reading
// stops that long after the child's exit even if a stream is still open, and
// the output so far comes back with `streams_held_open` set (and, with
// own_process_group, what is left of the child's group is killed).
Output run(const Command& command, Deadline deadline = std::nullopt,
           CloseWait close_wait = std::nullopt);

// Owning read end of a pipe from a child.
class ReadStream {
 public:
  ReadStream() = default;
  explicit ReadStream(int fd) : fd_(fd) {}
  ReadStream(ReadStream&& other) noexcept;
  ReadStream& operator=(ReadStream&& other) noexcept;
  ReadStream(const ReadStream&) = delete;
  ReadStream& operator=(const ReadStream&) = delete;
  ~ReadStream();

  // Blocks until some bytes arrive; 0 means end of stream. Throws Error.
  std::size_t read_some(char* buffer, std::size_t size);
  // The descriptor is non-blocking, so it can go into poll or epoll; this
  // reads what is there: no value when nothing is yet, 0 at end of stream.
  std::optional<std::size_t> try_read_some(char* buffer, std::size_t size);
  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

// What releasing a Child handle does to a child that was not reaped yet.
enum class OnRelease {
  Leave,  // nothing: it runs on, unwaited for
  Kill,   // SIGKILL, then reaped, so nothing outlives the handle
};

// A child started in the background with its standard output and standard
// error on pipes. By default releasing the handle closes the pipes and
// neither waits for nor ends the process (see OnRelease). On a handle that
// was moved from, the waits throw Error, and kill() and signal() do nothing.
class Child {
 public:
  // Input::Bytes is not supported here: a background child gets no input
  // pipe; Input::Memory serves instead.
  static Child spawn(const Command& command);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // Moves the standard output stream out; empty when it was taken before.
  std::optional<ReadStream> take_stdout();
  // The same for standard error.
  std::optional<ReadStream> take_stderr();

  // Reads what is left of both streams to their ends, then waits for the exit.
  // At the deadline the child is killed; the output so far comes back with
  // `timed_out` set. The close wait works as for run(); streams still open
  // when it runs out are closed.
  Output wait_with_output(Deadline deadline = std::nullopt, CloseWait close_wait = std::nullopt);

  // Waits for the exit without reading the streams. Empty when the deadline
  // passed first (the child keeps running).
  std::optional<ExitStatus> wait(Deadline deadline = std::nullopt);

  // The exit status if the child has ended, without blocking.
  std::optional<ExitStatus> try_wait();

  // Ends the child with SIGKILL, and its process group with it when the
  // command asked for one of its own. Does nothing once the child was reaped.
  void kill();

  // Sends `signal` through the pidfd, so a reused pid is never hit (by pid
  // where pidfds are refused: an unreaped child keeps its pid). False when
  // the child was reaped already, or, through a pidfd, has ended; throws
  // Error on other failures.
  bool signal(int signal);

  // Readable once the child has ended, for poll or epoll: the pidfd. -1 where
  // pidfds are refused; then poll try_wait() instead.
  int exit_watch_fd() const { return pidfd_; }

  void set_on_release(OnRelease on_release) { on_release_ = on_release; }

 private:
  Child() = default;
  void release();

  std::string program_;  // named in error messages
  pid_t pid_ = -1;
  int pidfd_ = -1;  // refers to this very process, so a reused pid is never signalled
  ReadStream stdout_;
  ReadStream stderr_;
  std::optional<ExitStatus> status_;  // cached: each child is reaped once
  OnRelease on_release_ = OnRelease::Leave;
  bool group_ = false;  // it leads a process group of its own, ended with it
};

}  // namespace proc
