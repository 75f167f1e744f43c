// The checker against hand-made histories: each row breaks one guarantee, or
// does something allowed, and must be judged exactly so.

#include "faults/checker.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <map>

#include "faults/report.h"

namespace faults {
namespace {

// Builds a history one run at a time, with times that follow the calls.
class Scene {
 public:
  // A delivery of sender's message `sequence` to `perch`; its exit status.
  std::size_t send(std::size_t sender, std::size_t sequence, const std::string& perch,
                   proc::ExitStatus status = {0, 0}, std::vector<SignalSent> signals = {}) {
    Message message;
    message.sender = sender;
    message.sequence = sequence;
    message.perch = perch;
    message.tag = tag_text(sender, sequence);
    message.body = "x\r\n" + message.tag + std::string("\0y\n", 3);
    message.tag_offset = 3;
    message.run = history.runs.size();
    history.messages.push_back(message);
    Run& run = add_run(RunKind::Deliver, perch, status);
    run.arguments = {"deliver", perch, "s" + std::to_string(sender)};
    run.message = history.messages.size() - 1;
    run.signals = std::move(signals);
    run.standard_error = status.success() ? "SENT:" + perch + "\n" : "";
    return history.messages.size() - 1;
  }

  // A poll of `perch` printing `messages` in that order, each after a header.
  Run& poll(const std::string& perch, std::vector<std::size_t> messages,
            proc::ExitStatus status = {0, 0}, std::vector<SignalSent> signals = {}) {
    Run& run = add_run(RunKind::Poll, perch, status);
    run.arguments = {"poll", perch};
    for (std::size_t index : messages) {
      run.standard_output += "__FROM__:s 9\n" + history.messages[index].body;
    }
    run.signals = std::move(signals);
    return run;
  }

  Run& add_run(RunKind kind, const std::string& perch, proc::ExitStatus status = {0, 0}) {
    Run& run = history.runs.emplace_back();
    run.number = history.runs.size();
    run.kind = kind;
    run.perch = perch;
    run.status = status;
    run.start_ms = clock_ms_;
    run.end_ms = clock_ms_ + 5;
    clock_ms_ += 10;
    run.actor = "test";
    return run;
  }

  History history;

 private:
  double clock_ms_ = 0;
};

const proc::ExitStatus kExit1{1, 0};
const proc::ExitStatus kKilled{-1, SIGKILL};
const proc::ExitStatus kTerminated{-1, SIGTERM};

struct Row {
  std::string name;
  std::function<void(Scene&)> build;
  std::map<Violation, std::size_t> violations;  // every other class must be 0
  std::function<void(const Verdict&)> also = {};
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class CheckerTest : public testing::TestWithParam<Row> {};

TEST_P(CheckerTest, JudgesTheHistory) {
  const Row& row = GetParam();
  Scene scene;
  row.build(scene);
  const Verdict verdict = check(scene.history);
  for (std::size_t kind = 0; kind < kViolationKinds; ++kind) {
    const auto violation = static_cast<Violation>(kind);
    const auto expected = row.violations.find(violation);
    EXPECT_EQ(verdict.count(violation), expected == row.violations.end() ? 0 : expected->second)
        << violation_name(violation);
  }
  EXPECT_EQ(verdict.holds(), row.violations.empty());
  if (row.also) {
    row.also(verdict);
  }
}

const Row kRows[] = {
    {"each acknowledged message handed over once, in order",
     [](Scene& s) {
       const auto first = s.send(0, 1, "p0");
       const auto second = s.send(0, 2, "p0");
       const auto other = s.send(1, 1, "p0");
       s.poll("p0", {first});
       s.poll("p0", {other, second});
     },
     {},
     [](const Verdict& v) { EXPECT_EQ(v.handed_over, 3u); }},
    {"acknowledged and never handed over is lost",
     [](Scene& s) { s.send(0, 1, "p0"); },
     {{Violation::Lost, 1}}},
    {"a stop after the delivery began may discard it",
     [](Scene& s) {
       s.send(0, 1, "p0");
       s.add_run(RunKind::Stop, "p0");
     },
     {},
     [](const Verdict& v) { EXPECT_EQ(v.allowed.discarded_by_stop, 1u); }},
    {"a stop that ended before the delivery began excuses nothing",
     [](Scene& s) {
       s.add_run(RunKind::Stop, "p0");
       s.send(0, 1, "p0");
     },
     {{Violation::Lost, 1}}},
    {"a stop of another perch excuses nothing",
     [](Scene& s) {
       s.send(0, 1, "p0");
       s.add_run(RunKind::Stop, "p1");
     },
     {{Violation::Lost, 1}}},
    {"printed right before a SIGKILL and gone: the one-step window",
     [](Scene& s) {
       const auto message = s.send(0, 1, "p0");
       s.poll("p0", {message}, kKilled, {{SIGKILL, 3, true}});
     },
     {},
     [](const Verdict& v) { EXPECT_EQ(v.allowed.printed_then_killed, 1u); }},
    {"printed by a poll ended by SIGTERM, then gone, is lost",
     [](Scene& s) {
       const auto message = s.send(0, 1, "p0");
       s.poll("p0", {message}, kExit1, {{SIGTERM, 3, true}});
     },
     {{Violation::Lost, 1}},
     [](const Verdict& v) { EXPECT_EQ(v.allowed.printed_by_failed_polls, 1u); }},
    {"printed by a failed poll and handed over later is fine",
     [](Scene& s) {
       const auto message = s.send(0, 1, "p0");
       s.poll("p0", {message}, kExit1);
       s.poll("p0", {message});
     },
     {}},
    {"handed over by two polls is doubled",
     [](Scene& s) {
       const auto message = s.send(0, 1, "p0");
       s.poll("p0", {message});
       s.poll("p0", {message});
     },
     {{Violation::Doubled, 1}}},
    {"printed twice by one poll is doubled",
     [](Scene& s) {
       const auto message = s.send(0, 1, "p0");
       s.poll("p0", {message, message});
     },
     {{Violation::Doubled, 1}}},
    {"one sender's messages handed over out of order are reordered",
     [](Scene& s) {
       const auto first = s.send(0, 1, "p0");
       const auto second = s.send(0, 2, "p0");
       s.poll("p0", {second, first});
     },
     {{Violation::Reordered, 1}}},
    {"a later message in an earlier poll is reordered too",
     [](Scene& s) {
       const auto first = s.send(0, 1, "p0");
       const auto second = s.send(0, 2, "p0");
       s.poll("p0", {second});
       s.poll("p0", {first});
     },
     {{Violation::Reordered, 1}}},
    {"different senders may interleave",
     [](Scene& s) {
       const auto first = s.send(0, 1, "p0");
       const auto second = s.send(1, 1, "p0");
       s.poll("p0", {second, first});
     },
     {}},
    {"a tag that was never sent is invented",
     [](Scene& s) {
       Run& poll = s.poll("p0", {});
       poll.standard_output = "__FROM__:s 9\n" + tag_text(5, 5) + "\n";
     },
     {{Violation::Invented, 1}}},
    {"a message printed on a perch it was not sent to is invented",
     [](Scene& s) {
       const auto message = s.send(0, 1, "p0");
       s.poll("p0", {message});
       s.poll("p1", {message});
     },
     {{Violation::Invented, 1}}},
    {"a delivery that reported failure yet arrived is invented",
     [](Scene& s) {
       const auto message = s.send(0, 1, "p0", kExit1);
       s.poll("p0", {message});
     },
     {{Violation::Invented, 1}}},
    {"an unacknowledged delivery that arrives once is allowed",
     [](Scene& s) {
       const auto message = s.send(0, 1, "p0", kKilled, {{SIGKILL, 1, false}});
       s.poll("p0", {message});
     },
     {},
     [](const Verdict& v) { EXPECT_EQ(v.allowed.unacknowledged_arrived, 1u); }},
    {"an unacknowledged delivery that arrives twice is doubled",
     [](Scene& s) {
       const auto message = s.send(0, 1, "p0", kKilled, {{SIGKILL, 1, false}});
       s.poll("p0", {message});
       s.poll("p0", {message});
     },
     {{Violation::Doubled, 1}}},
    {"exit 0 without the token is no acknowledgement",
     [](Scene& s) {
       const auto message = s.send(0, 1, "p0");
       s.history.runs[s.history.messages[message].run].standard_error = "SENT:p1\n";
     },
     {}},
    {"a changed byte is corrupted",
     [](Scene& s) {
       const auto message = s.send(0, 1, "p0");
       Run& poll = s.poll("p0", {message});
       poll.standard_output.back() = 'Z';
     },
     {{Violation::Corrupted, 1}}},
    {"a cut body is corrupted",
     [](Scene& s) {
       const auto message = s.send(0, 1, "p0");
       Run& poll = s.poll("p0", {message});
       poll.standard_output.pop_back();
     },
     {{Violation::Corrupted, 1}}},
    {"death by a signal nobody sent is a crash",
     [](Scene& s) { s.add_run(RunKind::List, "", {-1, SIGSEGV}); },
     {{Violation::Crashed, 1}}},
    {"death by the signal that was sent is no crash",
     [](Scene& s) {
       Run& run = s.add_run(RunKind::List, "", kTerminated);
       run.signals = {{SIGTERM, 1, false}};
     },
     {}},
    {"a run killed for overrunning its bound hung",
     [](Scene& s) {
       Run& run = s.add_run(RunKind::List, "", kKilled);
       run.signals = {{SIGKILL, 30000, false}};
       run.hung = true;
     },
     {{Violation::Hung, 1}}},
    {"a process alive at the end was left running",
     [](Scene& s) { s.history.left_running = {"pid 12: vesk poll p0"}; },
     {{Violation::LeftRunning, 1}}},
};

INSTANTIATE_TEST_SUITE_P(Rows, CheckerTest, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) {
                           return "row" + std::to_string(info.index);
                         });

TEST(ReportTest, WitnessShowsTheDeliveryThePollsAndTheFaultsNearby) {
  Scene scene;
  const auto message = scene.send(0, 1, "p0");
  scene.poll("p0", {message}, kExit1, {{SIGTERM, 21, true}});
  faults::Run& other = scene.add_run(RunKind::Deliver, "p1");
  other.signals = {{SIGHUP, 30, false}};
  const Verdict verdict = check(scene.history);
  ASSERT_EQ(verdict.count(Violation::Lost), 1u);
  ReportContext context;
  context.tool = "/bin/vesk";
  context.seed = 42;
  const std::string report = render_report(scene.history, verdict, context);
  EXPECT_NE(report.find("seed 42"), std::string::npos);
  EXPECT_NE(report.find("lost: 1"), std::string::npos);
  EXPECT_NE(report.find("$ vesk deliver p0 s0"), std::string::npos) << report;
  EXPECT_NE(report.find("$ vesk poll p0"), std::string::npos) << report;
  EXPECT_NE(report.find("sent SIGTERM as its first output arrived"), std::string::npos) << report;
  EXPECT_NE(report.find("SIGHUP to [3] vesk deliver p1"), std::string::npos) << report;
  EXPECT_NE(report.find("verdict: VIOLATED"), std::string::npos);
  EXPECT_NE(report.find("--seed 42"), std::string::npos);
}

}  // namespace
}  // namespace faults
