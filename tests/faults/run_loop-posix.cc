/*
 * Drives many child processes from one thread around a single epoll set. start spawns a child and
 * watches its pidfd and both output pipes, each under a key that packs the run's handle with a
 * channel number. run_until then waits, passes each key to handle_event, looks at runs that have
 * no pidfd, and fires due timers. A run stays in runs_ until it was reaped and its streams are
 * closed or given up; finish_if_done then removes it and calls on_end. There are no locks:
 * callbacks and timers run on the thread that is inside run_until.
 */
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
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

// The values are both the low two bits of an epoll key and the index into Run::streams. Handle 5
// with the error channel gives 5 << 2 | 2 = 22; going back, 22 >> 2 is 5 and 22 & 3 is 2.
enum Channel : std::uint64_t { kExitChannel = 0, kOutputChannel = 1, kErrorChannel = 2 };

std::string system_error_text(const std::string& what, int error) {
  return what + ": " + strerror(error);
}

// A descriptor the loop failed to add or remove would either never be read
// or keep waking it, so either failure stops the loop.
void watch(int epoll, int fd, std::uint64_t key) {
  epoll_event event{};
  // Level-triggered: bytes left unread are reported again at the next wait, so one read per event
  // is enough. A hang-up is reported without being asked for.
  event.events = EPOLLIN;
  event.data.u64 = key;
  if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
    throw std::runtime_error(system_error_text("cannot watch a run (epoll_ctl)", errno));
  }
}

// Must run while the descriptor is still open; epoll_ctl fails on a closed one, and that failure
// throws.
void unwatch(int epoll, int fd) {
  if (epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr) != 0) {
    throw std::runtime_error(system_error_text("cannot stop watching a run (epoll_ctl)", errno));
  }
}

// Moves the environment and the input out of the request, and leaves the output sink and error
// limit for start to take afterwards. argv must not be empty, which start checks first.
proc::Command command_for(RunRequest& request) {
  proc::Command command{request.argv.front()};
  command.arguments.assign(request.argv.begin() + 1, request.argv.end());
  command.replace_environment(std::move(request.environment));
  if (request.input) {
    command.stdin_from_memory(std::move(*request.input));
  }
  if (!request.working_directory.empty()) {
    command.in_directory(request.working_directory);
  }
  command.in_new_session();
  if (request.descriptor_limit) {
    command.limit_descriptors(static_cast<unsigned long>(*request.descriptor_limit));
  }
  return command;
}

}  // namespace

// What the loop holds for one run. Exit and stream closing can come in either order, so they are
// tracked apart, and the result fills up piece by piece until on_end gets it.
struct RunLoop::Run {
  explicit Run(proc::Child started) : child(std::move(started)) {}

  // Killed and reaped should the run be dropped before it ended.
  proc::Child child;
  std::shared_ptr<OutputSink> output;
  std::size_t error_limit = 0;
  std::array<std::optional<proc::ReadStream>, 3> streams{};  // indexed by Channel; [0] unused
  bool exit_watched = false;  // its pidfd is in the epoll set
  RunResult result;
  bool exited = false;  // reaped
  std::function<void(const RunResult&)> on_end;
  std::function<void()> on_first_output;

  // True for a run that no epoll event will announce the exit of, so that run_until has to look
  // for itself.
  bool polled_for_exit() const { return !exited && child.exit_watch_fd() < 0; }
};

// Close-on-exec keeps the epoll descriptor out of the programs the loop starts.
RunLoop::RunLoop() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_ < 0) {
    throw std::runtime_error(system_error_text("epoll_create1", errno));
  }
}

RunLoop::~RunLoop() {
  // Timers and callbacks may point into objects already gone.
  timers_.clear();
  // A function that does nothing, not an empty one: finish_if_done calls on_end without a test,
  // and calling an empty std::function throws.
  for (auto& entry : runs_) {
    entry.second->on_end = [](const RunResult&) {};
  }
  try {
    kill_all();
  } catch (const std::exception&) {
    // The runs' handles kill and reap whatever is left as they go.
  }
  runs_.clear();
  ::close(epoll_);
}

RunHandle RunLoop::start(RunRequest request, std::function<void(const RunResult&)> on_end,
                         std::function<void()> on_first_output) {
  const RunHandle handle = next_handle_++;
  const Clock::time_point started = Clock::now();

  // A failed start is reported through on_end like any other end, but by a timer with no delay, so
  // the caller has its handle before the callback runs. The run never enters runs_, so running is
  // false for that handle. It moves on_end away and can therefore be used only once per start.
  const auto fail = [&](const std::string& text) {
    RunResult result;
    result.started = started;
    result.failed_to_start = true;
    result.standard_error = text;
    result.ended = Clock::now();
    after(0s, [callback = std::move(on_end), result = std::move(result)] { callback(result); });
    return handle;
  };

  if (request.argv.empty()) {
    return fail("cannot start a run without a program");
  }
  std::optional<proc::Child> child;
  try {
    child.emplace(proc::Child::spawn(command_for(request)));
  } catch (const proc::Error& error) {
    return fail(error.what());
  }
  child->set_on_release(proc::OnRelease::Kill);

  auto run = std::make_unique<Run>(std::move(*child));
  run->on_end = std::move(on_end);
  run->on_first_output = std::move(on_first_output);
  run->output = std::move(request.output);
  run->error_limit = request.error_limit;
  run->result.started = started;
  run->streams[kOutputChannel] = run->child.take_stdout();
  run->streams[kErrorChannel] = run->child.take_stderr();

  // Should a watch fail, `run` takes its child down with it as it goes.
  if (run->child.exit_watch_fd() >= 0) {
    watch(epoll_, run->child.exit_watch_fd(), handle << 2 | kExitChannel);
    run->exit_watched = true;
  }
  for (std::uint64_t channel : {kOutputChannel, kErrorChannel}) {
    watch(epoll_, run->streams[channel]->fd(), handle << 2 | channel);
  }
  // Adding the run after its watches loses no event, since events are fetched only in run_until.
  runs_.emplace(handle, std::move(run));
  return handle;
}

bool RunLoop::send_signal(Run& run, int signal) {
  try {
    return run.child.signal(signal);
  } catch (const proc::Error&) {
    return false;
  }
}

bool RunLoop::signal(RunHandle handle, int signal) {
  const auto found = runs_.find(handle);
  if (found == runs_.end() || found->second->exited) {
    return false;
  }
  return send_signal(*found->second, signal);
}

// Turns false at the reaping, while running_count still includes the run until its streams are
// done with.
bool RunLoop::running(RunHandle handle) const {
  const auto found = runs_.find(handle);
  return found != runs_.end() && !found->second->exited;
}

void RunLoop::after(Clock::duration delay, std::function<void()> action) {
  timers_.emplace(Clock::now() + delay, std::move(action));
}

void RunLoop::close_stream(Run& run, int which) {
  if (run.streams[which]) {
    unwatch(epoll_, run.streams[which]->fd());
    run.streams[which].reset();
  }
}

// Does one read of at most 64 KiB per event, so a run that prints a lot cannot hold up the others.
// No count means nothing is ready yet; a count of 0 means the end of the stream.
void RunLoop::read_stream(Run& run, int which) {
  char buffer[65536];
  std::optional<std::size_t> count;
  try {
    count = run.streams[which]->try_read_some(buffer, sizeof buffer);
  } catch (const proc::Error&) {
    count = 0;  // a stream that cannot be read has ended as far as the run goes
  }
  if (!count) {
    return;
  }
  if (*count == 0) {
    close_stream(run, which);
    return;
  }
  const std::string_view bytes(buffer, *count);
  const auto now = Clock::now();
  bool overflow = false;
  if (which == kOutputChannel) {
    const bool first = !run.result.first_output;
    overflow = run.output && !run.output->append(bytes, now);
    // Plain assignment is enough: an overflow closes the stream below, so no later read can set
    // this back to false.
    run.result.output_overflow = overflow;
    if (first) {
      run.result.first_output = now;
      if (run.on_first_output && !overflow) {
        run.on_first_output();
      }
    }
  } else {
    std::string& kept = run.result.standard_error;
    // The min keeps the unsigned subtraction from wrapping. With a limit of 65536 and 65000 bytes
    // kept, room is 536: a read of 1000 keeps 536 and overflows, while a read of exactly 536 still
    // fits.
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

// Reaps the run if it has exited, without blocking. The time recorded here starts the wait for its
// streams, which this method leaves alone.
void RunLoop::check_exit(Run& run) {
  std::optional<proc::ExitStatus> status;
  try {
    status = run.child.try_wait();
  } catch (const proc::Error&) {
    // Nothing left to wait for: count it as ended, and let its handle no
    // longer kill by a pid that may be reused.
    status = proc::ExitStatus{-1, 0};
    run.child.set_on_release(proc::OnRelease::Leave);
  }
  if (!status) {
    return;
  }
  run.exited = true;
  run.result.ended = Clock::now();
  run.result.status = *status;
  if (run.exit_watched) {
    // A reaped child's pidfd stays readable.
    unwatch(epoll_, run.child.exit_watch_fd());
    run.exit_watched = false;
  }
}

// Takes a handle, not a reference, because the timer it arms may fire after the run is gone.
// Handles count up and are not reused, so a late call finds nothing and returns.
void RunLoop::finish_if_done(RunHandle handle) {
  const auto found = runs_.find(handle);
  if (found == runs_.end()) {
    return;
  }
  Run& run = *found->second;
  if (!run.exited) {
    return;
  }
  const bool streams_open = run.streams[kOutputChannel] || run.streams[kErrorChannel];
  // A run reaped at 10.0 s with a pipe still open is looked at again at about 12.0 s. If the pipe
  // closes sooner, handle_event finishes the run at once and the timer finds nothing.
  if (streams_open && Clock::now() - run.result.ended < kStreamCloseWait) {
    after(kStreamCloseWait, [this, handle] { finish_if_done(handle); });
    return;
  }
  for (int which : {kOutputChannel, kErrorChannel}) {
    if (run.streams[which]) {
      run.result.streams_held_open = true;
      close_stream(run, which);
    }
  }
  // The run leaves the map before on_end is called, so the callback already sees it gone and may
  // start others. The local pointer keeps the result alive during the call, and the sink is
  // finished first so that the callback finds it complete.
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
  // One epoll_wait can return several events of the same run; when an earlier one has finished it,
  // the rest find no entry.
  if (found == runs_.end()) {
    return;
  }
  Run& run = *found->second;
  const auto channel = static_cast<Channel>(key & 3);
  if (channel == kExitChannel) {
    if (!run.exited) {
      check_exit(run);
    }
  } else if (run.streams[channel]) {
    read_stream(run, channel);
  }
  // Whichever of exit and stream closing comes last finishes the run. If a stream is still open at
  // the exit, only the exit event arms the wait; later output does not arm another timer each
  // time.
  const bool streams_closed = !run.streams[kOutputChannel] && !run.streams[kErrorChannel];
  if (run.exited && streams_closed) {
    finish_if_done(handle);
  } else if (run.exited && channel == kExitChannel) {
    finish_if_done(handle);  // arms the close wait
  }
}

void RunLoop::fire_due_timers() {
  // Read once, so an action that sets itself again 5 ms ahead waits for a later turn instead of
  // keeping the loop here.
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    // Taken out and erased before the call, because the action may add timers and a new one could
    // become the first entry.
    auto action = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    action();
  }
}

int RunLoop::next_timeout_ms() const {
  // At most 200 ms, so that run_until looks at its condition and deadline again even when nothing
  // happens.
  auto timeout = std::chrono::milliseconds(200);
  if (!timers_.empty()) {
    // Rounded up, since rounding 0.4 ms down to 0 would spin until the timer is due. A timer due
    // in 37.2 ms gives 38, one in 450 ms gives 200, and an overdue one gives 0.
    const auto until = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first -
                                                                    Clock::now());
    timeout = std::clamp(until, std::chrono::milliseconds(0), timeout);
  }
  const bool polling = std::any_of(runs_.begin(), runs_.end(), [](const auto& entry) {
    return entry.second->polled_for_exit();
  });
  if (polling) {
    timeout = std::min<std::chrono::milliseconds>(timeout, kExitCheckInterval);
  }
  return static_cast<int>(timeout.count());
}

// The condition and the deadline are tested between turns, so a whole batch of events and the due
// timers are handled before either is asked again.
void RunLoop::run_until(const std::function<bool()>& done, Clock::time_point deadline) {
  std::array<epoll_event, 64> events;
  while (!done() && Clock::now() < deadline) {
    const int count = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                                 next_timeout_ms());
    // When a signal interrupts the wait, count is -1 and the turn goes on without events.
    for (int index = 0; index < count; ++index) {
      handle_event(events[index].data.u64);
    }
    // Where pidfds are refused, nothing wakes the loop at an exit: look.
    std::vector<RunHandle> unwatched;
    // Handles are gathered first because handle_event can erase runs and its callbacks can start
    // new ones, which would upset a walk over the map.
    for (const auto& [handle, run] : runs_) {
      if (run->polled_for_exit()) {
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
  // Sending a signal does not change runs_, so walking it here is fine; the runs are removed in
  // the loop below.
  for (const auto& [handle, run] : runs_) {
    signal(handle, SIGKILL);
  }
  // Waits for the map to empty, not just for the reaping, so on_end callbacks and timers still
  // fire meanwhile. The limit of three close waits, 6 s, leaves room for a killed run whose
  // streams something else holds open for the full 2 s.
  run_until([this] { return runs_.empty(); }, Clock::now() + 3 * kStreamCloseWait);
}

}  // namespace faults
