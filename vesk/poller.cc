#include "poller.h"

#include <limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "failpoint.h"
#include "files.h"
#include "mailbox.h"
#include "streams.h"

namespace vesk {

namespace {

// Every signal whose default action ends the process, but SIGPIPE and
// SIGXFSZ, which stay ignored so that a failed write shows as an error.
// The faults come last: for them only a signal sent by another process is a
// request to end (see remember_fault_signal).
constexpr int kRequestSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGUSR1, SIGUSR2,
                                   SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM,
                                   SIGPROF, SIGIO,   SIGPWR};
constexpr int kFaultSignals[] = {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS};

volatile sig_atomic_t g_received_signal = 0;

extern "C" void remember_signal(int signal_number) {
  g_received_signal = signal_number;
}

// A real fault (or this process's own abort) must still kill it with its
// core dump: the default action comes back and the fault happens again.
extern "C" void remember_fault_signal(int signal_number, siginfo_t* info, void*) {
  if (info != nullptr && info->si_code <= 0 && info->si_pid != ::getpid()) {
    g_received_signal = signal_number;  // sent with kill(): a request to end
    return;
  }
  ::signal(signal_number, SIG_DFL);
}

// Calls `each` for every signal caught.
template <typename Function>
void for_each_caught_signal(Function each) {
  for (int signal_number : kRequestSignals) {
    each(signal_number, false);
  }
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    each(signal_number, false);
  }
  for (int signal_number : kFaultSignals) {
    each(signal_number, true);
  }
}

timespec to_timespec(std::chrono::milliseconds duration) {
  timespec interval{};
  interval.tv_sec = static_cast<time_t>(duration.count() / 1000);
  interval.tv_nsec = static_cast<long>((duration.count() % 1000) * 1000000);
  return interval;
}

// ppoll under the wait mask: the only place termination signals get through.
int wait_for(pollfd* fds, nfds_t count, std::chrono::milliseconds timeout,
             const TerminationSignals& signals) {
  timespec interval = to_timespec(timeout);
  int ready = ::ppoll(fds, count, &interval, signals.wait_mask());
  if (ready < 0 && errno != EINTR) {
    throw std::system_error(errno, std::generic_category(), "cannot wait for events");
  }
  return std::max(ready, 0);
}

}  // namespace

TerminationSignals::TerminationSignals() {
  g_received_signal = 0;
  // A write past the file size limit must fail with EFBIG, not end the poll.
  ::signal(SIGXFSZ, SIG_IGN);
  sigemptyset(&caught_);
  for_each_caught_signal([this](int signal_number, bool) { sigaddset(&caught_, signal_number); });
  sigset_t old_mask;
  ::sigprocmask(SIG_BLOCK, &caught_, &old_mask);
  wait_mask_ = old_mask;
  for_each_caught_signal(
      [this](int signal_number, bool) { sigdelset(&wait_mask_, signal_number); });
  for_each_caught_signal([](int signal_number, bool fault) {
    struct sigaction action {};
    if (fault) {
      action.sa_sigaction = remember_fault_signal;
      action.sa_flags = SA_SIGINFO;
    } else {
      action.sa_handler = remember_signal;
      action.sa_flags = 0;  // no SA_RESTART: ppoll must return at once
    }
    sigfillset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
  });
}

int TerminationSignals::received() const {
  if (g_received_signal != 0) {
    return g_received_signal;
  }
  // Blocked outside the waits, a signal stays pending; long loops that never
  // wait look here so that they still answer it within a moment.
  sigset_t pending;
  if (::sigpending(&pending) == 0) {
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
      if (sigismember(&caught_, signal_number) == 1 && sigismember(&pending, signal_number) == 1) {
        return signal_number;
      }
    }
  }
  return 0;
}

void sleep_unless_signalled(const TerminationSignals& signals, std::chrono::milliseconds timeout) {
  if (signals.received() == 0) {
    wait_for(nullptr, 0, timeout, signals);
  }
}

namespace {

// /proc/self/fd/N leads to the open directory itself, whatever its path
// names now. Returns the watch descriptor, or -1 with errno set.
int watch_open_directory(int inotify, int dir_fd, const std::filesystem::path& path,
                         uint32_t events) {
  std::string through_fd = "/proc/self/fd/" + std::to_string(dir_fd);
  int watch = ::inotify_add_watch(inotify, through_fd.c_str(), events);
  if (watch < 0 && errno == ENOENT) {
    watch = ::inotify_add_watch(inotify, path.c_str(), events | IN_DONT_FOLLOW);  // no /proc
  }
  return watch;
}

// The limits that make inotify unavailable rather than broken.
bool is_resource_limit(int error) {
  return error == EMFILE || error == ENFILE || error == ENOSPC || error == ENOMEM;
}

}  // namespace

PerchWatch::PerchWatch(const Perch& perch, int perch_dir, int inbox_dir)
    : inotify_(failpoint_fails("poll-inotify") ? -1 : ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  constexpr uint32_t kInboxEvents =
      IN_ONLYDIR | IN_MOVED_TO | IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF;
  // A new inbox/ (made by a delivery after the old one went) shows here too.
  constexpr uint32_t kPerchEvents = IN_ONLYDIR | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                                    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM;
  int error = failpoint_fails("poll-inotify") ? EMFILE : errno;
  if (inotify_.valid()) {
    inbox_watch_ = watch_open_directory(inotify_.get(), inbox_dir, perch.inbox_dir(), kInboxEvents);
    if (inbox_watch_ < 0 ||
        watch_open_directory(inotify_.get(), perch_dir, perch.dir(), kPerchEvents) < 0) {
      error = errno;
      inotify_.reset();
    }
  }
  if (inotify_.valid()) {
    return;
  }
  if (!is_resource_limit(error)) {
    throw_errno("watch", perch.inbox_dir(), error);
  }
  print_status("vesk poll: cannot watch " + perch.inbox_dir().string() + " (" +
               std::generic_category().message(error) +
               "); looking for new messages every quarter second instead");
}

WatchEvents PerchWatch::wait(const TerminationSignals& signals, std::chrono::milliseconds timeout) {
  if (!inotify_.valid()) {
    sleep_unless_signalled(signals, timeout);
    return WatchEvents{false, true};
  }
  if (signals.received() != 0) {
    return {};
  }
  pollfd watch{inotify_.get(), POLLIN, 0};
  if (wait_for(&watch, 1, timeout, signals) == 0) {
    return {};
  }
  return read_events();
}

WatchEvents PerchWatch::read_events() {
  WatchEvents events;
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
    if (got <= 0) {
      return events;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        events.rescan = true;
      } else if (event->wd == inbox_watch_ && event->len > 0) {
        std::optional<MessageName> name = parse_message_name(event->name);
        events.normal_message = events.normal_message || (name && !name->deferred);
      }
    }
  }
}

WriteResult write_interruptibly(int fd, std::string_view bytes, const TerminationSignals& signals) {
  while (!bytes.empty()) {
    if (signals.received() != 0) {
      return WriteResult::Signalled;
    }
    pollfd out{fd, POLLOUT, 0};
    if (wait_for(&out, 1, std::chrono::milliseconds(250), signals) == 0) {
      continue;
    }
    // At most PIPE_BUF bytes once the pipe reported room: such a write does
    // not block, so the signal check above comes round again soon.
    std::size_t piece = std::min<std::size_t>(bytes.size(), PIPE_BUF);
    ssize_t written = ::write(fd, bytes.data(), piece);
    if (written < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      return WriteResult::Failed;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return WriteResult::Written;
}

}  // namespace vesk
