// What one complete run through proc::run costs (start /bin/true, feed it a
// few bytes, capture both outputs, reap it) against the least any caller can
// do to run the same program: posix_spawn and waitpid.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <benchmark/benchmark.h>

#include "proc/process.h"

extern char** environ;

namespace {

// A write to a child that is already gone must fail with EPIPE, not end us.
[[maybe_unused]] const bool kBrokenPipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

constexpr const char* kProgram = "/bin/true";
constexpr std::string_view kInput = "one line of input\n";

[[noreturn]] void fail(const char* what, int error) {
  throw std::system_error(error, std::generic_category(), what);
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      fail("waitpid", errno);
    }
  }
  return status;
}

void BM_ProcRun(benchmark::State& state) {
  proc::Command command{kProgram};
  command.feed_stdin(std::string(kInput));
  for (auto _ : state) {
    proc::Output output = proc::run(command);
    if (!output.status.success()) {
      state.SkipWithError("/bin/true failed");
      break;
    }
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(BM_ProcRun)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RawSpawn(benchmark::State& state) {
  char* argv[] = {const_cast<char*>(kProgram), nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (int error = posix_spawn(&pid, kProgram, nullptr, nullptr, argv, environ); error != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    benchmark::DoNotOptimize(wait_for(pid));
  }
}
BENCHMARK(BM_RawSpawn)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Shows how much of proc::run's margin over the raw spawn is the plumbing
// itself (three pipes, the write, reading both outputs to their ends) rather
// than the library around it.
void spawn_with_pipes(char** argv) {
  std::array<int, 6> ends{};
  for (int i = 0; i < 3; ++i) {
    if (pipe2(&ends[2 * i], O_CLOEXEC) != 0) {
      fail("pipe2", errno);
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, ends[3], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, ends[5], STDERR_FILENO);
  pid_t pid = -1;
  int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  for (int end : {ends[0], ends[3], ends[5]}) {
    close(end);
  }
  if (error != 0) {
    fail("posix_spawn", error);
  }
  // Fits in the pipe, so it never blocks; the child may be gone already.
  if (write(ends[1], kInput.data(), kInput.size()) < 0 && errno != EPIPE) {
    fail("write", errno);
  }
  close(ends[1]);
  char buffer[4096];
  std::array<pollfd, 2> outputs{{{ends[2], POLLIN, 0}, {ends[4], POLLIN, 0}}};
  int open_streams = 2;
  while (open_streams > 0) {
    if (poll(outputs.data(), outputs.size(), -1) < 0 && errno != EINTR) {
      fail("poll", errno);
    }
    for (pollfd& stream : outputs) {
      if (stream.fd >= 0 && stream.revents != 0 && read(stream.fd, buffer, sizeof buffer) <= 0) {
        close(stream.fd);
        stream.fd = -1;
        --open_streams;
      }
    }
  }
  benchmark::DoNotOptimize(wait_for(pid));
}

void BM_RawSpawnPipes(benchmark::State& state) {
  char* argv[] = {const_cast<char*>(kProgram), nullptr};
  for (auto _ : state) {
    spawn_with_pipes(argv);
  }
}
BENCHMARK(BM_RawSpawnPipes)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
