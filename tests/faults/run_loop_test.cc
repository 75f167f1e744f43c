// The fault run's event loop: many children on one thread, each drained,
// signalled and reaped through proc. Registered twice (see CMakeLists.txt),
// once with PROC_WITHOUT_PIDFD=1, so the loop's polling path runs too.

#include "faults/run_loop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace faults {
namespace {

using namespace std::chrono_literals;

// Far enough away that only a hang reaches it; never a measure of speed.
constexpr auto kHangGuard = 60s;

// Keeps what it is given; refuses more than `limit` bytes.
class CollectingSink final : public OutputSink {
 public:
  explicit CollectingSink(std::size_t limit = 1 << 20) : limit_(limit) {}
  bool append(std::string_view bytes, Clock::time_point) override {
    text.append(bytes);
    return text.size() <= limit_;
  }
  void finish() override { ++finishes; }

  std::string text;
  int finishes = 0;

 private:
  std::size_t limit_;
};

RunRequest shell(const std::string& script, std::shared_ptr<CollectingSink> sink) {
  RunRequest request;
  request.argv = {"/bin/sh", "-c", script};
  request.environment = {"PATH=/usr/bin:/bin"};
  request.output = std::move(sink);
  return request;
}

struct Ended {
  int calls = 0;
  RunResult result;
};

std::function<void(const RunResult&)> record_into(Ended& ended) {
  return [&ended](const RunResult& result) {
    ++ended.calls;
    ended.result = result;
  };
}

TEST(RunLoopTest, TwoRunsAtOnceOneSignalledEachEndsWithItsOwnStatusAndOutput) {
  RunLoop loop;
  auto signalled_output = std::make_shared<CollectingSink>();
  auto exiting_output = std::make_shared<CollectingSink>();
  Ended signalled;
  Ended exiting;
  int first_outputs = 0;
  bool signal_sent = false;

  // Standard error first: once "early" is seen, both are written.
  const RunHandle signalled_run =
      loop.start(shell("printf complaint >&2; printf early; exec sleep 30", signalled_output),
                 record_into(signalled));
  RunRequest exiting_request = shell("cat; echo \"$ONLY\" >&2; exit 3", exiting_output);
  exiting_request.input = "from memory";
  exiting_request.environment = {"ONLY=this"};
  loop.start(std::move(exiting_request), record_into(exiting), [&] { ++first_outputs; });
  // Signalled once its first output shows it is running.
  loop.run_until([&] { return !signalled_output->text.empty(); }, Clock::now() + kHangGuard);
  ASSERT_TRUE(loop.running(signalled_run));
  signal_sent = loop.signal(signalled_run, SIGTERM);
  loop.run_until([&] { return loop.running_count() == 0; }, Clock::now() + kHangGuard);

  EXPECT_TRUE(signal_sent);
  EXPECT_FALSE(loop.running(signalled_run));
  EXPECT_FALSE(loop.signal(signalled_run, SIGTERM));
  ASSERT_EQ(signalled.calls, 1);
  EXPECT_EQ(signalled.result.status.signal, SIGTERM);
  EXPECT_EQ(signalled_output->text, "early");
  EXPECT_EQ(signalled.result.standard_error, "complaint");
  EXPECT_TRUE(signalled.result.first_output.has_value());
  EXPECT_FALSE(signalled.result.streams_held_open);
  EXPECT_FALSE(signalled.result.failed_to_start);

  ASSERT_EQ(exiting.calls, 1);
  EXPECT_EQ(exiting.result.status.code, 3);
  EXPECT_EQ(exiting.result.status.signal, 0);
  EXPECT_EQ(exiting_output->text, "from memory");
  EXPECT_EQ(exiting.result.standard_error, "this\n");
  EXPECT_EQ(first_outputs, 1);
  EXPECT_EQ(exiting_output->finishes, 1);
}

TEST(RunLoopTest, RunsInTheirOwnSessionDirectoryAndDescriptorLimit) {
  auto output = std::make_shared<CollectingSink>();
  Ended ended;
  // Field 6 of /proc/PID/stat is the session id.
  RunRequest request = shell("echo $$; cut -d' ' -f6 /proc/$$/stat; pwd; ulimit -n", output);
  request.working_directory = "/";
  request.descriptor_limit = 16;
  RunLoop loop;
  loop.start(std::move(request), record_into(ended));
  loop.run_until([&] { return ended.calls == 1; }, Clock::now() + kHangGuard);
  ASSERT_EQ(ended.calls, 1);
  EXPECT_TRUE(ended.result.status.success()) << ended.result.standard_error;
  std::string lines = output->text;
  // The shell leads its own session: its pid is its session id.
  const std::string shell_pid = lines.substr(0, lines.find('\n'));
  lines.erase(0, lines.find('\n') + 1);
  const std::string session = lines.substr(0, lines.find('\n'));
  lines.erase(0, lines.find('\n') + 1);
  EXPECT_EQ(session, shell_pid);
  EXPECT_NE(session, std::to_string(getsid(0)));
  EXPECT_EQ(lines, "/\n16\n");
}

TEST(RunLoopTest, ProgramThatCannotStartReportsWhyThroughTheCallback) {
  RunLoop loop;
  Ended ended;
  RunRequest request;
  request.argv = {"/no/such/program"};
  loop.start(std::move(request), record_into(ended));
  loop.run_until([&] { return ended.calls == 1; }, Clock::now() + kHangGuard);
  ASSERT_EQ(ended.calls, 1);
  EXPECT_TRUE(ended.result.failed_to_start);
  EXPECT_EQ(ended.result.standard_error,
            std::string("cannot start /no/such/program: ") + strerror(ENOENT));
}

TEST(RunLoopTest, OverflowingEitherStreamKillsTheRunAndKeepsOnlyTheLimit) {
  RunLoop loop;
  Ended error_ended;
  RunRequest noisy = shell("printf 0123456789ABCDEF >&2; exec sleep 30", nullptr);
  noisy.error_limit = 10;
  loop.start(std::move(noisy), record_into(error_ended));
  Ended output_ended;
  auto small = std::make_shared<CollectingSink>(4);
  loop.start(shell("printf 0123456789; exec sleep 30", small), record_into(output_ended));
  loop.run_until([&] { return loop.running_count() == 0; }, Clock::now() + kHangGuard);

  ASSERT_EQ(error_ended.calls, 1);
  EXPECT_TRUE(error_ended.result.error_overflow);
  EXPECT_EQ(error_ended.result.standard_error, "0123456789");
  EXPECT_EQ(error_ended.result.status.signal, SIGKILL);
  ASSERT_EQ(output_ended.calls, 1);
  EXPECT_TRUE(output_ended.result.output_overflow);
  EXPECT_EQ(output_ended.result.status.signal, SIGKILL);
}

// What a run leaves behind may hold its streams: the run still ends, with
// its own status, once the close wait after its exit is over.
TEST(RunLoopTest, StreamsHeldAfterTheExitEndTheRunAfterTheCloseWait) {
  RunLoop loop;
  Ended ended;
  auto output = std::make_shared<CollectingSink>();
  loop.start(shell("echo $$; sleep 30 & exit 4", output), record_into(ended));
  loop.run_until([&] { return ended.calls == 1; }, Clock::now() + kHangGuard);
  ASSERT_EQ(ended.calls, 1);
  // The leftover sleep is in the run's own process group, led by the shell.
  const pid_t group = std::stoi(output->text);
  ::kill(-group, SIGKILL);
  EXPECT_TRUE(ended.result.streams_held_open);
  EXPECT_EQ(ended.result.status.code, 4);
}

TEST(RunLoopTest, KillAllEndsEveryRun) {
  RunLoop loop;
  Ended first;
  Ended second;
  loop.start(shell("exec sleep 30", nullptr), record_into(first));
  loop.start(shell("exec sleep 30", nullptr), record_into(second));
  EXPECT_EQ(loop.running_count(), 2u);
  loop.kill_all();
  EXPECT_EQ(loop.running_count(), 0u);
  ASSERT_EQ(first.calls, 1);
  ASSERT_EQ(second.calls, 1);
  EXPECT_EQ(first.result.status.signal, SIGKILL);
  EXPECT_EQ(second.result.status.signal, SIGKILL);
}

}  // namespace
}  // namespace faults
