// The reference vesk run as whole processes, as sessions run it: how soon a
// waiting poll hands over a delivered message, what one deliver and one drain
// cost next to programs that do only their durable work (deliver_floor,
// drain_floor), how a backlog weighs on deliver and on an idle poll, and how
// much memory deliver and poll need at their peak.
//
// Every run shares one private home, made at start and removed at exit.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "fd.h"
#include "mailbox.h"
#include "perch.h"
#include "state_test_util.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using vesk::Fd;

constexpr const char* kVesk = VESK_PATH;
constexpr const char* kPeakRss = PEAK_RSS_PATH;
constexpr const char* kDeliverFloor = DELIVER_FLOOR_PATH;
constexpr const char* kDrainFloor = DRAIN_FLOOR_PATH;
constexpr const char* kTrue = "/bin/true";
constexpr const char* kStartProbe = START_PROBE_PATH;
constexpr const char* kStartProbeWithStreams = START_PROBE_WITH_STREAMS_PATH;
constexpr std::string_view kBody = "benchmark message\n";
constexpr auto kRoundLimit = 10s;  // a round that takes longer is a broken tool

[[noreturn]] void fail(const std::string& what, int error) {
  throw std::system_error(error, std::generic_category(), what);
}

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

struct Pipe {
  Fd read;
  Fd write;
};

// Close-on-exec, so that only the child we hand an end to holds it.
Pipe make_pipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    fail("pipe2", errno);
  }
  return {Fd(ends[0]), Fd(ends[1])};
}

// The read end of a pipe that holds `bytes` and is closed for writing. The
// bytes are few enough to fit, so nothing waits for the reader.
Fd input_holding(std::string_view bytes) {
  Pipe pipe = make_pipe();
  while (!bytes.empty()) {
    ssize_t written = ::write(pipe.write.get(), bytes.data(), bytes.size());
    if (written < 0) {
      fail("write", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return std::move(pipe.read);
}

std::string read_to_end(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      fail("read", errno);
    }
    if (got == 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// Starts `arguments` with `in`, `out` and `err` as its standard streams;
// -1 stands for /dev/null.
pid_t spawn(const std::vector<std::string>& arguments, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int streams[] = {in, out, err};
  for (int target = 0; target < 3; ++target) {
    if (streams[target] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, streams[target], target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_RDWR, 0);
    }
  }
  std::vector<char*> argv;
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    fail("cannot start " + arguments[0], error);
  }
  return pid;
}

// The exit code, or 128 + the signal that ended it. `usage`, when given,
// gets the child's own resource use.
int wait_exit(pid_t pid, rusage* usage = nullptr) {
  int status = 0;
  while (wait4(pid, &status, 0, usage) < 0) {
    if (errno != EINTR) {
      fail("waitpid", errno);
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Kills and reaps a child that a failed round left behind.
class Reaper {
 public:
  explicit Reaper(pid_t pid) : pid_(pid) {}
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  ~Reaper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  pid_t pid() const { return pid_; }
  int wait(rusage* usage = nullptr) { return wait_exit(std::exchange(pid_, -1), usage); }

 private:
  pid_t pid_;
};

void require_exit_zero(int code, std::string_view what) {
  if (code != 0) {
    throw std::runtime_error(std::string(what) + " exited with " + std::to_string(code));
  }
}

// Input on a pipe, outputs dropped, waited for: the same for every program
// compared, so only the program differs. Returns the run's minor page
// faults: the pages it touched first, a count no load can move.
long run_with_input(const std::vector<std::string>& arguments, std::string_view input,
                    int expected_code = 0) {
  Fd stdin_end = input_holding(input);
  pid_t pid = spawn(arguments, stdin_end.get(), -1, -1);
  stdin_end.reset();
  rusage usage{};
  const int code = wait_exit(pid, &usage);
  if (code != expected_code) {
    throw std::runtime_error(arguments[0] + " " + arguments[1] + " exited with " +
                             std::to_string(code) + " instead of " + std::to_string(expected_code));
  }
  return usage.ru_minflt;
}

class BenchHome {
 public:
  BenchHome() {
    std::string pattern = (fs::temp_directory_path() / "vesk-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      fail("mkdtemp", errno);
    }
    path_ = pattern;
    setenv("HOME", path_.c_str(), 1);
    setenv("NBX_HOME", root().c_str(), 1);
    unsetenv("VESK_SESSION_ID");
  }
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;
  ~BenchHome() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  fs::path root() const { return path_ / ".nbx"; }

 private:
  fs::path path_;
};

BenchHome& home() {
  static BenchHome instance;
  return instance;
}

vesk::Perch set_up_perch(const std::string& id) {
  vesk::Perch perch(home().root(), id);
  if (!perch.is_set_up()) {
    run_with_input({kVesk, "setup", id}, "");
  }
  return perch;
}

// Writes out what the file system holds of earlier work, so that the next
// timed sync does not pay for it: deliveries leave their messages synced, and
// files made or removed untimed must not weigh on the timed runs.
void settle(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::syncfs(fd.get()) != 0) {
    fail("syncfs " + dir.string(), errno);
  }
}

// Removes the messages with a sequence number above `above`, and only
// messages: the tool's own bookkeeping in the inbox stays.
void remove_messages(const fs::path& inbox, std::uint64_t above = 0) {
  for (const vesk::PendingEntry& entry : vesk::list_messages(inbox)) {
    if (entry.name.sequence > above) {
      fs::remove(inbox / entry.file_name);
    }
  }
  settle(inbox);
}

void empty_inbox(const vesk::Perch& perch) {
  remove_messages(perch.inbox_dir());
}

// Entries in `dir`; 0 when it does not exist.
std::int64_t count_entries(const fs::path& dir) {
  std::error_code missing;
  fs::directory_iterator entries(dir, missing);
  return missing ? 0 : std::distance(entries, fs::directory_iterator());
}

// What a timed drain removes must be what the drain before it handed over.
void require_handed_over(const fs::path& dir, std::int64_t count) {
  const std::int64_t held = count_entries(dir);
  if (held != count) {
    throw std::runtime_error(dir.string() + " holds " + std::to_string(held) + " instead of " +
                             std::to_string(count) + " handed-over messages");
  }
}

// Every file in a directory of the floor programs, which keep nothing else.
void empty_directory(const fs::path& dir) {
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    fs::remove(entry.path());
  }
  settle(dir);
}

// A directory of the floor programs: in the same home, so on the same disk,
// but outside the tool's state.
fs::path floor_directory(const std::string& program, const std::string& name) {
  const fs::path dir = home().root().parent_path() / program / name;
  fs::create_directories(dir);
  return dir;
}

struct Backlog {
  std::int64_t count = 0;
  bool deferred = false;
  std::size_t body_bytes = 0;  // 0: a short line naming the message
};

struct Seeded {
  std::size_t printed = 0;  // bytes a poll prints for them
  std::size_t stored = 0;   // bytes of the files
};

// Lays a backlog straight into `inbox`, as deliveries would have left it,
// without a process each, and synced as they would have left it.
Seeded seed(const fs::path& inbox, const Backlog& backlog) {
  Seeded seeded;
  vesk::Message message;
  message.sender = "seeder";
  message.time = "2026-01-01T00:00:00Z";
  message.deferred = backlog.deferred;
  for (std::int64_t i = 1; i <= backlog.count; ++i) {
    message.body = backlog.body_bytes == 0 ? "pending message " + std::to_string(i) + "\n"
                                           : std::string(backlog.body_bytes, 'x');
    vesk::MessageName name{static_cast<std::uint64_t>(i), backlog.deferred, message.sender};
    const std::string bytes = vesk::encode_message(message);
    std::ofstream file(inbox / vesk::format_message_name(name), std::ios::binary);
    file << bytes;
    if (!file.flush()) {
      throw std::runtime_error("cannot seed " + inbox.string());
    }
    seeded.printed += vesk::frame_for_output(message, true).size();
    seeded.stored += bytes.size();
  }
  settle(inbox);
  return seeded;
}

std::size_t seed(const vesk::Perch& perch, std::int64_t count) {
  return seed(perch.inbox_dir(), Backlog{count}).printed;
}

std::size_t count_frames(std::string_view output, std::string_view sender) {
  std::size_t frames = 0;
  std::size_t line_start = 0;
  while (line_start < output.size()) {
    std::string_view line = output.substr(line_start, output.find('\n', line_start) - line_start);
    for (std::string_view tag : {"__FROM__:", "__REPLY_TO__:"}) {
      if (line.starts_with(tag) && line.substr(tag.size()).starts_with(sender)) {
        ++frames;
      }
    }
    line_start += line.size() + 1;
  }
  return frames;
}

// Wraps a benchmark body so that a failure shows as that benchmark's error.
void guarded(benchmark::State& state, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// ---- Wake latency -----------------------------------------------------------

// True while `pid` sleeps in one of the calls a process waits for events
// with; the reference poll makes such a call only once its watch is armed.
bool waits_for_events(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  file >> number;  // "running" leaves the stream failed
  if (!file) {
    return false;
  }
  for (long waiting : {long{SYS_ppoll}, long{SYS_pselect6}, long{SYS_epoll_pwait}}) {
    if (number == waiting) {
      return true;
    }
  }
  return false;
}

void wait_until_waiting(pid_t pid) {
  const Clock::time_point deadline = Clock::now() + kRoundLimit;
  while (!waits_for_events(pid)) {
    if (Clock::now() > deadline) {
      throw std::runtime_error("the poll never settled down to wait");
    }
    ::usleep(100);
  }
}

int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
}

// One poll waiting on `id`, then one deliver to it. Returns the time from the
// deliver's exit to the first byte on the poll's standard output; negative
// when the message was out before the deliver had finished.
Clock::duration wake_round(const std::string& id) {
  Pipe output = make_pipe();
  Reaper poller(spawn({kVesk, "poll", id}, -1, output.write.get(), -1));
  output.write.reset();
  // Not reaped yet, so the pid still names our child.
  wait_until_waiting(poller.pid());

  Fd input = input_holding(kBody);
  Reaper sender(spawn({kVesk, "deliver", id, "bench"}, input.get(), -1, -1));
  input.reset();
  Fd sender_exit(pidfd_open(sender.pid()));
  if (sender_exit.get() < 0) {
    fail("pidfd_open", errno);
  }
  std::optional<Clock::time_point> exited;
  std::optional<Clock::time_point> printed;
  const Clock::time_point deadline = Clock::now() + kRoundLimit;
  while (!exited || !printed) {
    // A negative descriptor is skipped: each event is timed once.
    pollfd events[2] = {{exited ? -1 : sender_exit.get(), POLLIN, 0},
                        {printed ? -1 : output.read.get(), POLLIN, 0}};
    int ready = ::poll(events, 2, 100);
    const Clock::time_point now = Clock::now();
    if (ready < 0 && errno != EINTR) {
      fail("poll", errno);
    }
    if (events[0].revents != 0) {
      exited = now;
    }
    if (events[1].revents != 0) {
      printed = now;
    }
    if (now > deadline) {
      throw std::runtime_error("no message from the poll within the round's limit");
    }
  }
  const std::string text = read_to_end(output.read.get());
  require_exit_zero(sender.wait(), "vesk deliver");
  require_exit_zero(poller.wait(), "vesk poll");
  if (text.find(kBody) == std::string::npos) {
    throw std::runtime_error("the poll printed something else: " + text);
  }
  return *printed - *exited;
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  // Nearest rank.
  std::size_t rank = static_cast<std::size_t>(std::ceil(fraction * values.size()));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// The minor page faults of each measured run, reported as their median in
// the counter "minor_faults".
class FaultCount {
 public:
  void add(long faults) { samples_.push_back(static_cast<double>(faults)); }
  void report(benchmark::State& state) const {
    if (!samples_.empty()) {
      state.counters["minor_faults"] = percentile(samples_, 0.5);
    }
  }

 private:
  std::vector<double> samples_;
};

// Argument: the number of rounds. The median and the 99th percentile come
// out as counters; a round whose message beat the deliver's exit counts as 0.
void BM_WakeLatency(benchmark::State& state) {
  guarded(state, [&] {
    const std::string id = "waker";
    set_up_perch(id);
    std::vector<double> latencies;
    std::vector<double> signed_latencies;
    int early = 0;
    for (auto _ : state) {
      Clock::duration total{};
      for (std::int64_t round = 0; round < state.range(0); ++round) {
        const Clock::duration measured = wake_round(id);
        const Clock::duration latency = std::max(measured, Clock::duration::zero());
        early += latency == Clock::duration::zero() ? 1 : 0;
        latencies.push_back(milliseconds(latency));
        signed_latencies.push_back(milliseconds(measured));
        total += latency;
      }
      state.SetIterationTime(std::chrono::duration<double>(total).count() /
                             static_cast<double>(state.range(0)));
    }
    state.counters["p50_ms"] = percentile(latencies, 0.50);
    state.counters["p99_ms"] = percentile(latencies, 0.99);
    state.counters["max_ms"] = percentile(latencies, 1.0);
    state.counters["rounds"] = static_cast<double>(latencies.size());
    state.counters["early_rounds"] = early;
    // How far ahead of the deliver's exit the message typically is.
    state.counters["signed_p50_ms"] = percentile(signed_latencies, 0.50);
  });
}
BENCHMARK(BM_WakeLatency)
    ->Arg(300)
    ->Iterations(1)
    ->Repetitions(1)  // already many rounds
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- One deliver against its floor -----------------------------------------

void BM_TrueProcess(benchmark::State& state) {
  guarded(state, [&] {
    FaultCount faults;
    for (auto _ : state) {
      faults.add(run_with_input({kTrue, "bench"}, kBody));
    }
    faults.report(state);
  });
}
BENCHMARK(BM_TrueProcess)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A vesk that starts, parses its command line and finds nothing to do: what
// every command pays before it touches a file.
void BM_StopAbsentProcess(benchmark::State& state) {
  guarded(state, [&] {
    FaultCount faults;
    for (auto _ : state) {
      faults.add(run_with_input({kVesk, "stop", "absent"}, kBody));
    }
    faults.report(state);
  });
}
BENCHMARK(BM_StopAbsentProcess)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The C++ runtime's start, linked as vesk is, without and with the standard
// streams: how much of vesk's start-up any C++ command line pays.
void BM_StartProbeProcess(benchmark::State& state) {
  const char* probe = state.range(0) == 0 ? kStartProbe : kStartProbeWithStreams;
  guarded(state, [&] {
    for (auto _ : state) {
      run_with_input({probe, "stop", "absent"}, kBody);
    }
  });
}
BENCHMARK(BM_StartProbeProcess)
    ->ArgName("streams")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_DeliverProcess(benchmark::State& state) {
  guarded(state, [&] {
    const vesk::Perch target = set_up_perch("target");
    FaultCount faults;
    int held = 0;
    for (auto _ : state) {
      faults.add(run_with_input({kVesk, "deliver", "target", "bench"}, kBody));
      // Kept to a few files, as is the floor's inbox, so that later runs
      // cost what earlier ones do.
      if (++held == 50) {
        state.PauseTiming();
        empty_inbox(target);
        held = 0;
        state.ResumeTiming();
      }
    }
    faults.report(state);
  });
}
BENCHMARK(BM_DeliverProcess)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same body onto the same disk by a program that does only the durable
// work: temp file, sync, rename, sync of the inbox.
void BM_DeliverFloorProcess(benchmark::State& state) {
  guarded(state, [&] {
    const fs::path inbox = floor_directory("deliver-floor", "inbox");
    const fs::path temp = floor_directory("deliver-floor", "tmp");
    FaultCount faults;
    int held = 0;
    for (auto _ : state) {
      faults.add(run_with_input({kDeliverFloor, inbox.string(), temp.string()}, kBody));
      if (++held == 50) {  // as for vesk deliver, so both work on the same inbox sizes
        state.PauseTiming();
        empty_directory(inbox);
        held = 0;
        state.ResumeTiming();
      }
    }
    faults.report(state);
  });
}
BENCHMARK(BM_DeliverFloorProcess)->UseRealTime()->Unit(benchmark::kMicrosecond);

constexpr std::int64_t kCrowd = 50000;

// A deliver to a perch that already holds 50,000 messages; compared with
// BM_DeliverProcess, what a backlog costs each delivery.
void BM_DeliverCrowdedProcess(benchmark::State& state) {
  guarded(state, [&] {
    const vesk::Perch target = set_up_perch("crowded");
    if (vesk::list_messages(target.inbox_dir()).size() != static_cast<std::size_t>(kCrowd)) {
      empty_inbox(target);
      seed(target.inbox_dir(), Backlog{kCrowd});
      // The first deliver numbers the backlog once; that is not the figure.
      run_with_input({kVesk, "deliver", "crowded", "bench"}, kBody);
    }
    int held = 0;
    for (auto _ : state) {
      run_with_input({kVesk, "deliver", "crowded", "bench"}, kBody);
      if (++held == 50) {
        state.PauseTiming();
        remove_messages(target.inbox_dir(), kCrowd);  // back to the backlog alone
        held = 0;
        state.ResumeTiming();
      }
    }
    remove_messages(target.inbox_dir(), kCrowd);  // for the next repetition
  });
}
BENCHMARK(BM_DeliverCrowdedProcess)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- Draining a backlog -----------------------------------------------------

// Each drain starts from what the drains before it left: the last hand-over
// in handed-over/ and, when `piles` is 2, the one before it set aside in
// spent/, each of `count` messages. A poll that can hand over at once sets
// the last hand-over aside and prints; only a second one waiting costs it
// the removal of the first before it prints. Each size and pile count has a
// perch of its own.
constexpr int kLastHandOver = 1;
constexpr int kTwoHandOvers = 2;

// Starts a poll with nothing pending, which removes what the last drains left
// while it waits, and ends it (SIGTERM, exit 1) once nothing is left. Returns
// how long that took from its start.
Clock::duration remove_with_idle_poll(const vesk::Perch& perch) {
  auto left = [&] { return fs::exists(perch.spent_dir()) || fs::exists(perch.handed_over_dir()); };
  if (!left()) {
    return {};  // and a poll that has started removing is past setting up its signals
  }
  const Clock::time_point start = Clock::now();
  Reaper poller(spawn({kVesk, "poll", perch.id()}, -1, -1, -1));
  while (left()) {
    if (Clock::now() - start > 6 * kRoundLimit) {
      throw std::runtime_error("an idle poll left " + perch.dir().string() + " untidied");
    }
    ::usleep(500);
  }
  const Clock::duration took = Clock::now() - start;
  ::kill(poller.pid(), SIGTERM);
  const int code = poller.wait();
  if (code != 1) {
    throw std::runtime_error("the idle poll ended with " + std::to_string(code) +
                             " instead of INTERRUPTED (1)");
  }
  return took;
}

// What a timed drain finds must be what the drains before it left.
void require_hand_overs(const fs::path& perch_dir, std::int64_t count, int piles) {
  require_handed_over(perch_dir / "handed-over", count);
  require_handed_over(perch_dir / "spent", piles == kTwoHandOvers ? count : 0);
}

// Untimed: `piles` drains of `count` after an idle poll removed the rest.
vesk::Perch prepare_drain(std::int64_t count, int piles) {
  const vesk::Perch perch =
      set_up_perch("drain-" + std::to_string(count) + "-" + std::to_string(piles));
  remove_with_idle_poll(perch);
  for (int pile = 0; pile < piles; ++pile) {
    seed(perch, count);
    run_with_input({kVesk, "poll", perch.id()}, "");
  }
  settle(perch.dir());
  require_hand_overs(perch.dir(), count, piles);
  return perch;
}

// The floor's perch brought to the same state the same way.
fs::path prepare_floor_drain(std::int64_t count, int piles) {
  const fs::path dir =
      floor_directory("drain-floor", std::to_string(count) + "-" + std::to_string(piles));
  fs::create_directories(dir / "inbox");
  run_with_input({kDrainFloor, "--remove-only", dir.string()}, "");
  for (int pile = 0; pile < piles; ++pile) {
    seed(dir / "inbox", Backlog{count});
    run_with_input({kDrainFloor, dir.string()}, "");
  }
  settle(dir);
  require_hand_overs(dir, count, piles);
  return dir;
}

// Arguments: the number of pending messages, and how many hand-overs of as
// many wait (prepare_drain). Timed from the poll's start to the last message
// read off its standard output; the time to its exit, which adds the
// commit, comes out as "exit_ms".
void BM_Drain(benchmark::State& state) {
  guarded(state, [&] {
    const std::int64_t count = state.range(0);
    const int piles = static_cast<int>(state.range(1));
    FaultCount faults;
    double exit_ms = 0;
    for (auto _ : state) {
      const vesk::Perch perch = prepare_drain(count, piles);
      const std::size_t expected = seed(perch, count);
      const Clock::time_point start = Clock::now();
      Pipe output = make_pipe();
      Reaper poller(spawn({kVesk, "poll", perch.id()}, -1, output.write.get(), -1));
      output.write.reset();
      std::string text;
      std::optional<Clock::time_point> all_printed;
      char buffer[65536];
      for (ssize_t got; (got = ::read(output.read.get(), buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) {
          continue;
        }
        if (got < 0) {
          fail("read", errno);
        }
        text.append(buffer, static_cast<std::size_t>(got));
        if (!all_printed && text.size() >= expected) {
          all_printed = Clock::now();
        }
      }
      rusage usage{};
      const int code = poller.wait(&usage);
      exit_ms += milliseconds(Clock::now() - start);
      require_exit_zero(code, "vesk poll");
      faults.add(usage.ru_minflt);
      const std::size_t frames = count_frames(text, "seeder");
      if (!all_printed || frames != static_cast<std::size_t>(count)) {
        throw std::runtime_error("the poll printed " + std::to_string(frames) + " of " +
                                 std::to_string(count) + " messages");
      }
      // The last hand-over set aside, the one before it (if any) removed.
      require_hand_overs(perch.dir(), count, kTwoHandOvers);
      state.SetIterationTime(std::chrono::duration<double>(*all_printed - start).count());
    }
    state.counters["exit_ms"] = exit_ms / static_cast<double>(state.iterations());
    state.counters["messages"] = static_cast<double>(count);
    faults.report(state);
  });
}
BENCHMARK(BM_Drain)
    ->Args({1, kLastHandOver})  // a poll's fixed cost, taken off the per-message figures
    ->Args({1000, kLastHandOver})
    ->Args({10000, kLastHandOver})
    ->Args({10000, kTwoHandOvers})  // back to back: the one before the last is removed first
    ->ArgNames({"messages", "hand_overs"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same files drained by a program that does only the tool's durable
// work, step for step (drain_floor.cc). Timed from its start to its exit;
// compare with BM_Drain's "exit_ms".
void BM_DrainFloor(benchmark::State& state) {
  guarded(state, [&] {
    const std::int64_t count = state.range(0);
    const int piles = static_cast<int>(state.range(1));
    FaultCount faults;
    for (auto _ : state) {
      const fs::path dir = prepare_floor_drain(count, piles);
      const std::size_t expected = seed(dir / "inbox", Backlog{count}).stored;
      const Clock::time_point start = Clock::now();
      Pipe output = make_pipe();
      Reaper drainer(spawn({kDrainFloor, dir.string()}, -1, output.write.get(), -1));
      output.write.reset();
      const std::size_t printed = read_to_end(output.read.get()).size();
      rusage usage{};
      const int code = drainer.wait(&usage);
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
      require_exit_zero(code, "drain_floor");
      faults.add(usage.ru_minflt);
      if (printed != expected) {
        throw std::runtime_error("drain_floor printed " + std::to_string(printed) + " of " +
                                 std::to_string(expected) + " bytes");
      }
      require_hand_overs(dir, count, kTwoHandOvers);
    }
    state.counters["messages"] = static_cast<double>(count);
    faults.report(state);
  });
}
BENCHMARK(BM_DrainFloor)
    ->Args({1, kLastHandOver})
    ->Args({1000, kLastHandOver})
    ->Args({10000, kLastHandOver})
    ->Args({10000, kTwoHandOvers})
    ->ArgNames({"messages", "hand_overs"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Argument: the number of messages in each of the two hand-overs a drain
// back to back with another leaves. What an idle poll pays to remove them
// while it waits, timed from its start until nothing is left.
void BM_HandOverRemoval(benchmark::State& state) {
  guarded(state, [&] {
    const std::int64_t count = state.range(0);
    for (auto _ : state) {
      const vesk::Perch perch = prepare_drain(count, kTwoHandOvers);
      state.SetIterationTime(std::chrono::duration<double>(remove_with_idle_poll(perch)).count());
      require_hand_overs(perch.dir(), 0, kLastHandOver);
    }
  });
}
BENCHMARK(BM_HandOverRemoval)
    ->Arg(10000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same removal by the drain floor.
void BM_HandOverRemovalFloor(benchmark::State& state) {
  guarded(state, [&] {
    const std::int64_t count = state.range(0);
    for (auto _ : state) {
      const fs::path dir = prepare_floor_drain(count, kTwoHandOvers);
      const Clock::time_point start = Clock::now();
      run_with_input({kDrainFloor, "--remove-only", dir.string()}, "");
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
      require_hand_overs(dir, 0, kLastHandOver);
    }
  });
}
BENCHMARK(BM_HandOverRemovalFloor)
    ->Arg(10000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- An idle poll over a deferred backlog -----------------------------------

// CPU time, user and system, that `pid` has used so far.
double cpu_seconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields after it do not.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index >= 14) {  // utime, stime
      ticks += std::stol(field);
    }
  }
  if (!fields) {
    throw std::runtime_error("cannot read the CPU time of " + std::to_string(pid));
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Argument: seconds of idling. A poll over 50,000 deferred messages has
// nothing to hand over and waits; "cpu_percent" is the share of one core it
// used over that window, from the moment it first waited. Its start, which
// reads the backlog once, is "ready_ms".
void BM_IdlePollCpu(benchmark::State& state) {
  guarded(state, [&] {
    const vesk::Perch perch = set_up_perch("idle");
    if (vesk::list_messages(perch.inbox_dir()).size() != static_cast<std::size_t>(kCrowd)) {
      empty_inbox(perch);
      seed(perch.inbox_dir(), Backlog{kCrowd, /*deferred=*/true});
    }
    double cpu_percent = 0;
    double ready_ms = 0;
    for (auto _ : state) {
      const Clock::time_point start = Clock::now();
      Reaper poller(spawn({kVesk, "poll", "idle"}, -1, -1, -1));
      wait_until_waiting(poller.pid());
      const Clock::time_point idle_from = Clock::now();
      const double cpu_before = cpu_seconds(poller.pid());
      const auto window = std::chrono::seconds(state.range(0));
      timespec rest{static_cast<time_t>(window.count()), 0};
      while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
      }
      const double cpu_after = cpu_seconds(poller.pid());
      const double idle_s = std::chrono::duration<double>(Clock::now() - idle_from).count();
      ::kill(poller.pid(), SIGTERM);  // an interrupted poll leaves every message
      const int code = poller.wait();
      if (code != 1) {
        throw std::runtime_error("the idle poll ended with " + std::to_string(code) +
                                 " instead of waiting until interrupted");
      }
      cpu_percent = 100 * (cpu_after - cpu_before) / idle_s;
      ready_ms = milliseconds(idle_from - start);
      state.SetIterationTime(idle_s);
    }
    state.counters["cpu_percent"] = cpu_percent;
    state.counters["ready_ms"] = ready_ms;
  });
}
BENCHMARK(BM_IdlePollCpu)
    ->Arg(10)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// ---- Peak memory ------------------------------------------------------------

// Peak resident set in KiB of one run of `arguments`, its input on a pipe.
double peak_kib(const std::vector<std::string>& arguments, std::string_view input) {
  std::vector<std::string> measured{kPeakRss};
  measured.insert(measured.end(), arguments.begin(), arguments.end());
  Fd stdin_end = input_holding(input);
  Pipe report = make_pipe();
  Reaper helper(spawn(measured, stdin_end.get(), report.write.get(), -1));
  stdin_end.reset();
  report.write.reset();
  std::istringstream text(read_to_end(report.read.get()));
  require_exit_zero(helper.wait(), "peak_rss");
  long kib = 0;
  int code = -1;
  if (!(text >> kib >> code)) {
    throw std::runtime_error("peak_rss printed no figure");
  }
  require_exit_zero(code, arguments[0] + " " + arguments[1]);
  return static_cast<double>(kib);
}

enum class Subject { True, Deliver, Poll, PollBacklog, PollLargeBodies };

// The largest peak of a few runs, as the counter "peak_kib".
void BM_PeakRss(benchmark::State& state, Subject subject) {
  guarded(state, [&] {
    const vesk::Perch perch = set_up_perch("memory");
    double peak = 0;
    // 300 MiB to write for each run of the largest: once will do.
    const int runs = subject == Subject::PollLargeBodies ? 1 : 3;
    for (auto _ : state) {
      for (int run = 0; run < runs; ++run) {
        switch (subject) {
          case Subject::True:
            peak = std::max(peak, peak_kib({kTrue, "bench"}, kBody));
            break;
          case Subject::Deliver:
            peak = std::max(peak, peak_kib({kVesk, "deliver", "memory", "bench"}, kBody));
            empty_inbox(perch);
            break;
          case Subject::Poll:
            run_with_input({kVesk, "deliver", "memory", "bench"}, kBody);
            peak = std::max(peak, peak_kib({kVesk, "poll", "memory"}, ""));
            break;
          case Subject::PollBacklog:
            seed(perch, 10000);
            peak = std::max(peak, peak_kib({kVesk, "poll", "memory"}, ""));
            break;
          case Subject::PollLargeBodies:
            seed(perch.inbox_dir(), Backlog{300, false, vesk::kMaxBodyBytes});
            peak = std::max(peak, peak_kib({kVesk, "poll", "memory"}, ""));
            break;
        }
      }
    }
    state.counters["peak_kib"] = peak;
  });
}
BENCHMARK_CAPTURE(BM_PeakRss, true, Subject::True)->Iterations(1)->Repetitions(1);
BENCHMARK_CAPTURE(BM_PeakRss, deliver, Subject::Deliver)->Iterations(1)->Repetitions(1);
BENCHMARK_CAPTURE(BM_PeakRss, poll, Subject::Poll)->Iterations(1)->Repetitions(1);
BENCHMARK_CAPTURE(BM_PeakRss, poll_10000, Subject::PollBacklog)->Iterations(1)->Repetitions(1);
BENCHMARK_CAPTURE(BM_PeakRss, poll_300_mib, Subject::PollLargeBodies)
    ->Iterations(1)
    ->Repetitions(1);

}  // namespace

BENCHMARK_MAIN();
