#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "faults/run_loop.h"

namespace faults {
namespace {

using namespace std::chrono_literals;

// Once a run has exited, its streams get this long to close; something it
// left running may hold them for ever.
constexpr auto kStreamCloseWait = 2s;
// How often runs are checked for their exit where pidfds are refused.
constexpr auto kExitCheckInterval = 5ms;

enum Channel : std::uint64_t { kExitChannel = 0, kOutputChannel = 1, kErrorChannel = 2 };

std::string system_error_text(const std::string& what, int error) {
  return what + ": " + strerror(error);
}

int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0u)); }

int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

void close_descriptor(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// A descriptor from which the child reads `bytes`: an in-memory file, so the
// loop never has to feed a pipe.
int input_descriptor(const std::optional<std::string>& bytes) {
  if (!bytes) {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  const int fd = memfd_create("vesk-faults-input", MFD_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  std::size_t written = 0;
  while (written < bytes->size()) {
    const ssize_t count = ::write(fd, bytes->data() + written, bytes->size() - written);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
    written += static_cast<std::size_t>(count);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace

struct RunLoop::Run {
  pid_t pid = -1;
  std::shared_ptr<OutputSink> output;
  std::size_t error_limit = 0;
  int exit_watch = -1;  // pidfd; -1 where refused
  std::array<int, 3> streams{-1, -1, -1};  // indexed by Channel; [0] unused
  RunResult result;
  bool exited = false;
  std::function<void(const RunResult&)> on_end;
  std::function<void()> on_first_output;
};

RunLoop::RunLoop() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_ < 0) {
    throw std::runtime_error(system_error_text("epoll_create1", errno));
  }
}

RunLoop::~RunLoop() {
  // Timers and callbacks may point into objects already gone.
  timers_.clear();
  for (auto& entry : runs_) {
    entry.second->on_end = [](const RunResult&) {};
  }
  kill_all();
  ::close(epoll_);
}

RunHandle RunLoop::start(RunRequest request, std::function<void(const RunResult&)> on_end,
                         std::function<void()> on_first_output) {
  const RunHandle handle = next_handle_++;
  auto run = std::make_unique<Run>();
  run->on_end = std::move(on_end);
  run->on_first_output = std::move(on_first_output);
  run->output = std::move(request.output);
  run->error_limit = request.error_limit;
  run->result.started = Clock::now();

  const auto fail = [&](const std::string& text) {
    run->result.failed_to_start = true;
    run->result.standard_error = text;
    run->result.ended = Clock::now();
    auto callback = std::move(run->on_end);
    RunResult result = std::move(run->result);
    after(0s, [callback = std::move(callback), result = std::move(result)] { callback(result); });
    return handle;
  };

  const int input = input_descriptor(request.input);
  if (input < 0) {
    return fail(system_error_text("cannot make the run's input", errno));
  }
  int output_pipe[2];
  int error_pipe[2];
  if (pipe2(output_pipe, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(input);
    return fail(system_error_text("pipe", error));
  }
  if (pipe2(error_pipe, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(input);
    ::close(output_pipe[0]);
    ::close(output_pipe[1]);
    return fail(system_error_text("pipe", error));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, 0);
  posix_spawn_file_actions_adddup2(&actions, output_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, error_pipe[1], 2);
  if (!request.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, request.working_directory.c_str());
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::vector<char*> argv;
  for (std::string& word : request.argv) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  std::vector<char*> environment;
  for (std::string& entry : request.environment) {
    environment.push_back(entry.data());
  }
  environment.push_back(nullptr);

  // The child inherits the limit; the loop is single-threaded, so lowering
  // our own for the length of the spawn touches nothing else.
  rlimit saved_limit{};
  const bool limited = request.descriptor_limit.has_value() &&
                       getrlimit(RLIMIT_NOFILE, &saved_limit) == 0;
  if (limited) {
    rlimit low = saved_limit;
    low.rlim_cur = static_cast<rlim_t>(*request.descriptor_limit);
    setrlimit(RLIMIT_NOFILE, &low);
  }
  const int spawn_error =
      posix_spawn(&run->pid, argv[0], &actions, &attributes, argv.data(), environment.data());
  if (limited) {
    setrlimit(RLIMIT_NOFILE, &saved_limit);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(input);
  ::close(output_pipe[1]);
  ::close(error_pipe[1]);
  if (spawn_error != 0) {
    ::close(output_pipe[0]);
    ::close(error_pipe[0]);
    return fail(system_error_text("cannot start " + request.argv[0], spawn_error));
  }

  run->exit_watch = pidfd_open(run->pid);
  run->streams[kOutputChannel] = output_pipe[0];
  run->streams[kErrorChannel] = error_pipe[0];
  for (std::uint64_t channel : {kExitChannel, kOutputChannel, kErrorChannel}) {
    const int fd = channel == kExitChannel ? run->exit_watch : run->streams[channel];
    if (fd < 0) {
      continue;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = handle << 2 | channel;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
      // Unwatched, the run could neither be drained nor reaped.
      const int error = errno;
      ::kill(run->pid, SIGKILL);
      throw std::runtime_error(system_error_text("cannot watch a run (epoll_ctl)", error));
    }
  }
  runs_.emplace(handle, std::move(run));
  return handle;
}

bool RunLoop::send_signal(Run& run, int signal) {
  // An exited but unreaped child keeps its pid, so kill() is safe too.
  return run.exit_watch >= 0 ? pidfd_send_signal(run.exit_watch, signal) == 0
                             : ::kill(run.pid, signal) == 0;
}

bool RunLoop::signal(RunHandle handle, int signal) {
  const auto found = runs_.find(handle);
  if (found == runs_.end() || found->second->exited) {
    return false;
  }
  return send_signal(*found->second, signal);
}

bool RunLoop::running(RunHandle handle) const {
  const auto found = runs_.find(handle);
  return found != runs_.end() && !found->second->exited;
}

void RunLoop::after(Clock::duration delay, std::function<void()> action) {
  timers_.emplace(Clock::now() + delay, std::move(action));
}

void RunLoop::close_stream(Run& run, int which) {
  if (run.streams[which] >= 0) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, run.streams[which], nullptr);
    close_descriptor(run.streams[which]);
  }
}

void RunLoop::read_stream(Run& run, int which) {
  char buffer[65536];
  const ssize_t count = ::read(run.streams[which], buffer, sizeof buffer);
  if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
    return;
  }
  if (count <= 0) {
    close_stream(run, which);
    return;
  }
  const std::string_view bytes(buffer, static_cast<std::size_t>(count));
  const auto now = Clock::now();
  bool overflow = false;
  if (which == kOutputChannel) {
    const bool first = !run.result.first_output;
    overflow = run.output && !run.output->append(bytes, now);
    run.result.output_overflow = overflow;
    if (first) {
      run.result.first_output = now;
      if (run.on_first_output && !overflow) {
        run.on_first_output();
      }
    }
  } else {
    std::string& kept = run.result.standard_error;
    const std::size_t room = run.error_limit - std::min(run.error_limit, kept.size());
    kept.append(bytes.substr(0, room));
    overflow = bytes.size() > room;
    run.result.error_overflow = run.result.error_overflow || overflow;
  }
  if (overflow) {
    // What it prints now is not kept: it is ended, and its stream no longer read.
    if (!run.exited) {
      send_signal(run, SIGKILL);
    }
    close_stream(run, which);
  }
}

void RunLoop::check_exit(Run& run) {
  siginfo_t info{};
  const int options = WEXITED | (run.exit_watch >= 0 ? 0 : WNOHANG);
  while (waitid(P_PID, static_cast<id_t>(run.pid), &info, options) < 0) {
    if (errno != EINTR) {
      info.si_pid = run.pid;
      info.si_code = CLD_EXITED;
      info.si_status = -1;
      break;
    }
  }
  if (info.si_pid == 0) {
    return;
  }
  run.exited = true;
  run.result.ended = Clock::now();
  if (info.si_code == CLD_EXITED) {
    run.result.status = {info.si_status, 0};
  } else {
    run.result.status = {-1, info.si_status};
  }
  if (run.exit_watch >= 0) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, run.exit_watch, nullptr);
    close_descriptor(run.exit_watch);
  }
}

void RunLoop::finish_if_done(RunHandle handle) {
  const auto found = runs_.find(handle);
  if (found == runs_.end()) {
    return;
  }
  Run& run = *found->second;
  if (!run.exited) {
    return;
  }
  const bool streams_open = run.streams[kOutputChannel] >= 0 || run.streams[kErrorChannel] >= 0;
  if (streams_open && Clock::now() - run.result.ended < kStreamCloseWait) {
    after(kStreamCloseWait, [this, handle] { finish_if_done(handle); });
    return;
  }
  for (int which : {kOutputChannel, kErrorChannel}) {
    if (run.streams[which] >= 0) {
      run.result.streams_held_open = true;
      epoll_ctl(epoll_, EPOLL_CTL_DEL, run.streams[which], nullptr);
      close_descriptor(run.streams[which]);
    }
  }
  std::unique_ptr<Run> finished = std::move(found->second);
  runs_.erase(found);
  if (finished->output) {
    finished->output->finish();
  }
  finished->on_end(finished->result);
}

void RunLoop::handle_event(std::uint64_t key) {
  const RunHandle handle = key >> 2;
  const auto found = runs_.find(handle);
  if (found == runs_.end()) {
    return;
  }
  Run& run = *found->second;
  const auto channel = static_cast<Channel>(key & 3);
  if (channel == kExitChannel) {
    if (!run.exited) {
      check_exit(run);
    }
  } else if (run.streams[channel] >= 0) {
    read_stream(run, channel);
  }
  const bool streams_closed = run.streams[kOutputChannel] < 0 && run.streams[kErrorChannel] < 0;
  if (run.exited && streams_closed) {
    finish_if_done(handle);
  } else if (run.exited && channel == kExitChannel) {
    finish_if_done(handle);  // arms the close wait
  }
}

void RunLoop::fire_due_timers() {
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    auto action = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    action();
  }
}

int RunLoop::next_timeout_ms() const {
  auto timeout = std::chrono::milliseconds(200);
  if (!timers_.empty()) {
    const auto until = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first -
                                                                    Clock::now());
    timeout = std::clamp(until, std::chrono::milliseconds(0), timeout);
  }
  const bool polling = std::any_of(runs_.begin(), runs_.end(), [](const auto& entry) {
    return entry.second->exit_watch < 0 && !entry.second->exited;
  });
  if (polling) {
    timeout = std::min<std::chrono::milliseconds>(timeout, kExitCheckInterval);
  }
  return static_cast<int>(timeout.count());
}

void RunLoop::run_until(const std::function<bool()>& done, Clock::time_point deadline) {
  std::array<epoll_event, 64> events;
  while (!done() && Clock::now() < deadline) {
    const int count = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                                 next_timeout_ms());
    for (int index = 0; index < count; ++index) {
      handle_event(events[index].data.u64);
    }
    std::vector<RunHandle> unwatched;
    for (const auto& [handle, run] : runs_) {
      if (run->exit_watch < 0 && !run->exited) {
        unwatched.push_back(handle);
      }
    }
    for (RunHandle handle : unwatched) {
      handle_event(handle << 2 | kExitChannel);
    }
    fire_due_timers();
  }
}

void RunLoop::kill_all() {
  for (const auto& [handle, run] : runs_) {
    signal(handle, SIGKILL);
  }
  run_until([this] { return runs_.empty(); }, Clock::now() + 3 * kStreamCloseWait);
}

}  // namespace faults
