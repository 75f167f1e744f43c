// The checker against hand-made histories: each row breaks one guarantee, or
// does something allowed, or stands at the edge of an allowance, and must be
// judged exactly so.

#include "faults/checker.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <map>

#include "faults/report.h"

namespace faults {
namespace {

// Feeds hand-built fault histories to the checker and compares its judgement with the one each row
// expects. A scene appends runs and messages to one history on a simulated clock, so the order of
// calls is the order of events unless a row rewrites the times afterwards. Messages must be sent
// before a poll prints them, because the printed text is digested at once against the messages
// known by then. One parameterized test runs the table of rows through the checker with its
// default bounds. Two further tests take the same kind of history on to the rendered report and
// the overall outcome.
constexpr std::size_t kLargest = 1024 * 1024;

// Builds a history one run at a time, with times that follow the calls.
class Scene {
 public:
  // A delivery of sender's message `sequence` to `perch`; its exit status.
  std::size_t send(std::size_t sender, std::size_t sequence, const std::string& perch,
                   proc::ExitStatus status = {0, 0}, std::vector<SignalSent> signals = {},
                   RunKind kind = RunKind::Deliver) {
    Message message;
    message.sender = sender;
    message.sequence = sequence;
    message.perch = perch;
    message.from = "s" + std::to_string(sender);
    // The kind of run decides the flag, so a message is deferred exactly when it was sent as
    // SendDeferred. The frame header and the checks on waking depend on it.
    message.deferred = kind == RunKind::SendDeferred;
    message.tag = tag_text(sender, sequence);
    // The body surrounds its tag with awkward bytes: a CR LF before it and a NUL after it. The
    // explicit length 3 is needed because a plain C string would stop at the NUL. Each body built
    // here ends in a line feed.
    const std::string body = "x\r\n" + message.tag + std::string("\0y\n", 3);
    // Three bytes, x, CR and LF, come before the tag. This must change together with the body's
    // prefix.
    message.tag_offset = 3;
    describe_body(message, body);
    // Taken before the run is added, so it is the index the delivery's run is about to get. Adding
    // a run between this line and add_run would tie the message to the wrong delivery.
    message.run = history.runs.size();
    bodies.push_back(body);
    history.messages.push_back(message);
    Run& run = add_run(kind, perch, status);
    run.arguments = {"deliver", perch, message.from};
    run.message = history.messages.size() - 1;
    run.signals = std::move(signals);
    // Only a successful delivery gets its token. With exit 1 or a signal the text stays empty, so
    // the message counts as unacknowledged. Rows that need another token overwrite this field
    // afterwards.
    run.standard_error = status.success() ? "SENT:" + perch + "\n" : "";
    return history.messages.size() - 1;
  }

  // The frame a reader expects for a message.
  std::string frame(std::size_t index) const {
    const Message& message = history.messages[index];
    const std::string& body = bodies[index];
    // LENGTH counts the body's own bytes only. A body that lacks a final line feed gets one added
    // outside that count. Bodies made by send already end in one, so for them the frame ends where
    // the body does.
    return "__FROM__:" + message.from + " " + std::to_string(body.size()) +
           (message.deferred ? " deferred\n" : "\n") + body +
           (body.empty() || body.back() != '\n' ? "\n" : "");
  }

  // A poll of `perch` printing `messages` in frames, in that order.
  Run& poll(const std::string& perch, std::vector<std::size_t> messages,
            proc::ExitStatus status = {0, 0}, std::vector<SignalSent> signals = {}) {
    std::string output;
    for (std::size_t index : messages) {
      output += frame(index);
    }
    return poll_printing(perch, output, status, std::move(signals));
  }

  Run& poll_printing(const std::string& perch, const std::string& output,
                     proc::ExitStatus status = {0, 0}, std::vector<SignalSent> signals = {}) {
    Run& run = add_run(RunKind::Poll, perch, status);
    run.arguments = {"poll", perch};
    // The lookup is made from the history as it stands now, so a message sent after this call
    // cannot be recognized in this output.
    run.output = digest_text(output, lookup_in(history), kLargest);
    if (run.output.bytes > 0) {
      // The output is placed 1 ms before the exit, which keeps the window far below the 50 ms
      // bound. A row that moves end_ms later widens the gap, since these times stay put. A poll
      // that printed nothing keeps its output times unset.
      run.output.first_ms = run.output.last_ms = run.end_ms - 1;
    }
    run.signals = std::move(signals);
    return run;
  }

  // A poll that waits, a message acknowledged to its perch, and the poll
  // showing that message `delay_ms` after the acknowledgement.
  void poll_waiting_for_a_message(const std::string& perch, double delay_ms) {
    // Keeps an index and not a reference, because send adds another run and that may move the runs
    // already stored.
    const std::size_t index = history.runs.size();
    add_run(RunKind::Poll, perch);
    const auto message = send(0, 1, perch);
    Run& waiting = history.runs[index];
    // The poll runs from 0 and the delivery ends at 15, so a delay of 3000 ends the poll at 3015
    // with its output at 3014. That is 2999 ms after the acknowledgement and over the 1000 ms
    // bound. A delay of 30 gives 29 ms.
    waiting.end_ms = history.runs.back().end_ms + delay_ms;
    waiting.output = digest_text(frame(message), lookup_in(history), kLargest);
    waiting.output.first_ms = waiting.output.last_ms = waiting.end_ms - 1;
  }

  // Runs do not overlap by default: the first takes 0 to 5, the second 10 to 15, the third 20 to
  // 25. Treat the returned reference as good only until the next run is added; rows that need an
  // earlier run after that keep its index or a copy.
  Run& add_run(RunKind kind, const std::string& perch, proc::ExitStatus status = {0, 0}) {
    Run& run = history.runs.emplace_back();
    // Numbers start at 1 while indices start at 0, so the third run is the [3] that the report
    // test looks for.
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

  // Exits 0 whatever text it is given, so the row's text alone says whether it stopped and how
  // much it discarded. A failed stop needs its status changed as well.
  Run& stop(const std::string& perch, std::string said) {
    Run& run = add_run(RunKind::Stop, perch);
    run.standard_error = std::move(said);
    return run;
  }

  // Moves only the runs added later; those already in the history keep their times.
  void wait(double milliseconds) { clock_ms_ += milliseconds; }

  History history;
  std::vector<std::string> bodies;

 private:
  double clock_ms_ = 0;
};

// A poll of the final drain that waits `milliseconds`, prints nothing and is
// ended by the drain's SIGTERM.
void drain_poll_waiting(Scene& s, double milliseconds) {
  // The status is death by SIGTERM, and the matching signal is recorded below, so the checker does
  // not take this ending for a crash.
  Run& run = s.add_run(RunKind::Poll, "p0", {-1, SIGTERM});
  run.drain = true;
  run.end_ms = run.start_ms + milliseconds;
  run.signals = {{SIGTERM, run.end_ms - 1, false}};
  // add_run moved the clock on by only 10, so without this the next run would start while the
  // drain poll is still waiting.
  s.wait(milliseconds);
}

// A status is an exit code and a signal. A run ended by a signal has code -1, so it can never pass
// for exit 0 or 3.
const proc::ExitStatus kExit1{1, 0};
const proc::ExitStatus kKilled{-1, SIGKILL};
const proc::ExitStatus kTerminated{-1, SIGTERM};

struct Row {
  std::string name;
  std::function<void(Scene&)> build;
  std::map<Violation, std::size_t> violations;  // every other class must be 0
  // Looks at what the violation counts cannot show, such as which allowance absorbed a message.
  // Most rows with an allowance need it, because no violation alone does not say why.
  std::function<void(const Verdict&)> also = {};
};

// GoogleTest finds this by its name and the row's namespace, and prints the sentence where it
// would otherwise dump the bytes of the struct.
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

class CheckerTest : public testing::TestWithParam<Row> {};

TEST_P(CheckerTest, JudgesTheHistory) {
  const Row& row = GetParam();
  Scene scene;
  row.build(scene);
  const Verdict verdict = check(scene.history);
  // Goes through all the classes and not just those the row names, so a fault counted twice under
  // different classes fails the test too.
  for (std::size_t kind = 0; kind < kViolationKinds; ++kind) {
    const auto violation = static_cast<Violation>(kind);
    const auto expected = row.violations.find(violation);
    EXPECT_EQ(verdict.count(violation), expected == row.violations.end() ? 0 : expected->second)
        << violation_name(violation);
  }
  // The overall verdict must agree with the counts: it holds exactly when the row expects no
  // violation.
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
       // Sender 1's message is printed between sender 0's two. Order is judged per sender, so only
       // 1 before 2 of sender 0 matters.
       s.poll("p0", {other, second});
     },
     {},
     [](const Verdict& v) {
       EXPECT_EQ(v.handed_over, 3u);
       EXPECT_EQ(v.acknowledged, 3u);
     }},
    {"acknowledged and never handed over is lost",
     [](Scene& s) { s.send(0, 1, "p0"); },
     {{Violation::Lost, 1}}},

    // A stop may discard what was pending, within bounds.
    {"a stop after the delivery began may discard it",
     [](Scene& s) {
       s.send(0, 1, "p0");
       s.stop("p0", "Discarded 1 pending message of p0\nSTOPPED:p0\n");
     },
     {},
     [](const Verdict& v) { EXPECT_EQ(v.allowed.discarded_by_stop, 1u); }},
    {"a stop that ended before the delivery began excuses nothing",
     [](Scene& s) {
       // The stop runs from 0 to 5 and the delivery from 10 to 15, so nothing of this message
       // existed for the stop to discard.
       s.stop("p0", "STOPPED:p0\n");
       s.send(0, 1, "p0");
     },
     {{Violation::Lost, 1}}},
    {"a stop of another perch excuses nothing",
     [](Scene& s) {
       s.send(0, 1, "p0");
       s.stop("p1", "STOPPED:p1\n");
     },
     {{Violation::Lost, 1}}},
    {"a stop after a poll that exited 0 without the message excuses nothing",
     [](Scene& s) {
       s.send(0, 1, "p0");
       // The poll begins at 10, after the acknowledgement at 5, and exits 0 with nothing. The
       // message was due there, so the stop at 5020 cannot excuse it even though it claims one
       // discarded.
       s.poll("p0", {});
       s.wait(5000);
       s.stop("p0", "Discarded 1 pending message of p0\nSTOPPED:p0\n");
     },
     {{Violation::Lost, 1}}},
    {"a stop that began while such a poll ran may still have discarded it",
     [](Scene& s) {
       s.send(0, 1, "p0");
       // A copy, because adding the poll may move the stored runs and its times are needed
       // afterwards.
       const Run stop = s.stop("p0", "STOPPED:p0\n");
       Run& poll = s.poll("p0", {});
       // The poll now spans 9 to 16 around the stop's 10 to 15. Its empty exit 0 no longer proves
       // that the message was gone before the stop began. This stop gives no discard count, and
       // the one message is still excused.
       poll.end_ms = stop.end_ms + 1;  // a poll ended by the stop, exiting 0 with nothing
       poll.start_ms = stop.start_ms - 1;
     },
     {},
     [](const Verdict& v) { EXPECT_EQ(v.allowed.discarded_by_stop, 1u); }},
    {"a stop excuses no more than it said it discarded",
     [](Scene& s) {
       s.send(0, 1, "p0");
       s.send(0, 2, "p0");
       s.send(1, 1, "p0");
       // Three messages are gone and the stop admits to two, so two are excused and the third is
       // lost.
       s.stop("p0", "Discarded 2 pending messages of p0\nSTOPPED:p0\n");
     },
     {{Violation::Lost, 1}},
     [](const Verdict& v) { EXPECT_EQ(v.allowed.discarded_by_stop, 2u); }},
    {"a message the one-step window explains leaves the stop's count to the others",
     [](Scene& s) {
       const auto printed = s.send(0, 1, "p0");
       s.poll("p0", {printed}, kKilled, {{SIGKILL, 13, true}});
       s.send(1, 1, "p0");
       // Two messages are gone but the stop claims one. The killed poll accounts for the first,
       // which leaves the claim for the second. Spending the claim on the printed message would
       // wrongly report the other as lost.
       s.stop("p0", "Discarded 1 pending message of p0\nSTOPPED:p0\n");
     },
     {},
     [](const Verdict& v) {
       EXPECT_EQ(v.allowed.printed_then_killed, 1u);
       EXPECT_EQ(v.allowed.discarded_by_stop, 1u);
     }},
    {"a stop that did not say STOPPED excuses nothing",
     [](Scene& s) {
       s.send(0, 1, "p0");
       Run& stop = s.stop("p0", "vesk stop: cannot remove p0\n");
       // Without both a good status and the STOPPED token there is no proof that the perch was
       // emptied, so the message still has to turn up.
       stop.status = kExit1;
     },
     {{Violation::Lost, 1}}},

    // The one-step window after a poll's output.
    {"printed whole right before a SIGKILL and gone: the one-step window",
     [](Scene& s) {
       const auto message = s.send(0, 1, "p0");
       // The last field of the signal marks it as sent when the poll's first output arrived. The
       // signal must be recorded: the same death without it is a crash and excuses nothing.
       s.poll("p0", {message}, kKilled, {{SIGKILL, 3, true}});
     },
     {},
     [](const Verdict& v) {
       EXPECT_EQ(v.allowed.printed_then_killed, 1u);
       EXPECT_EQ(v.allowed.kills_after_output, 1u);
       EXPECT_EQ(v.allowed.polls_excused, 1u);
     }},
    {"a SIGKILLed poll whose other message came back: the gone one is lost",
     [](Scene& s) {
       const auto first = s.send(0, 1, "p0");
       const auto second = s.send(1, 1, "p0");
       s.poll("p0", {first, second}, kKilled, {{SIGKILL, 3, true}});
       // The second message coming back shows that the killed poll had not taken its messages. The
       // one-step window needs all of them gone, so the missing first one is a real loss.
       s.poll("p0", {second});
     },
     {{Violation::Lost, 1}}},
    {"a SIGKILLed poll cut inside a frame excuses nothing",
     [](Scene& s) {
       const auto message = s.send(0, 1, "p0");
       std::string output = s.frame(message);
       // Dropping the last byte leaves the frame one short of its LENGTH. The poll was still
       // printing when it died, so it had no reason yet to remove the message.
       output.pop_back();
       s.poll_printing("p0", output, kKilled, {{SIGKILL, 3, true}});
     },
     {{Violation::Lost, 1}}},
    {"a SIGKILLed poll whose whole frames are followed by bytes that are no frame is in the window",
     [](Scene& s) {
       const auto message = s.send(0, 1, "p0");
       s.poll_printing("p0", s.frame(message) + "{{vesk-faults s{{vesk-faults s", kKilled,
                       {{SIGKILL, 3, true}});
     },
     {},
     [](const Verdict& v) { EXPECT_EQ(v.allowed.printed_then_killed, 1u); }},
    {"a SIGKILLed poll whose changed body is followed by bytes that are no frame excuses nothing",
     [](Scene& s) {
       const auto message = s.send(0, 1, "p0");
       std::string output = s.frame(message);
       // The body ends in NUL, y and a line feed, so the second byte from the end is the y.
       // Changing it keeps the tag, the length and the frame intact and alters only the content.
       output[output.size() - 2] = 'Z';
       s.poll_printing("p0", output + "no frame\n", kKilled, {{SIGKILL, 3, true}});
     },
     {{Violation::Lost, 1}}},
    {"a poll that died of a SIGKILL nobody sent excuses nothing",
     [](Scene& s) {
       const auto message = s.send(0, 1, "p0");
       s.poll("p0", {message}, kKilled);
     },
     {{Violation::Lost, 1}, {Violation::Crashed, 1}}},
    {"printed by a poll ended by SIGTERM, then gone, is lost",
     [](Scene& s) {
       const auto message = s.send(0, 1, "p0");
       // A SIGTERM can be handled, unlike a SIGKILL, and this poll exited 1 by itself. What it
       // printed is therefore not handed over, and the message must still come from a later poll.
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
       // The order is followed across polls as well as inside one: message 2 leaves in the first
       // poll and message 1 in the next.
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
       const std::string body = tag_text(5, 5) + "\n";
       // The frame is well formed and its LENGTH right, so the unknown tag is the only fault and
       // nothing is counted as corrupted.
       s.poll_printing("p0", "__FROM__:s5 " + std::to_string(body.size()) + "\n" + body);
     },
     {{Violation::Invented, 1}}},
    {"a message handed over at another perch as well is invented",
     [](Scene& s) {
       const auto message = s.send(0, 1, "p0");
       s.poll("p0", {message});
       // The second hand-over is at a perch the message was not sent to, so it counts as invented
       // and not as doubled.
       s.poll("p1", {message});
     },
     {{Violation::Invented, 1}}},
    {"a message handed over at the wrong perch only is invented, not also lost",
     [](Scene& s) {
       const auto message = s.send(0, 1, "p0");
       s.poll("p1", {message});
     },
     {{Violation::Invented, 1}}},

    // What the exit code and token say.
    {"a delivery that reported failure yet arrived is misreported",
     [](Scene& s) {
       // The delivery fails with no fault near it, which alone would be refused. Because the
       // message arrived, it is counted once, as misreported.
       const auto message = s.send(0, 1, "p0", kExit1);
       s.poll("p0", {message});
     },
     {{Violation::Misreported, 1}}},
    {"exit 0 without the token is misreported, arrived or not",
     [](Scene& s) {
       const auto arrived = s.send(0, 1, "p0");
       // The token must name the delivery's own perch; one for p10 does not acknowledge a delivery
       // to p0.
       s.history.runs[s.history.messages[arrived].run].standard_error = "SENT:p10\n";
       const auto never = s.send(0, 2, "p0");
       // This message never arrives, yet it is not lost as well: without its token it was never
       // acknowledged.
       s.history.runs[s.history.messages[never].run].standard_error = "";
       s.poll("p0", {arrived});
     },
     {{Violation::Misreported, 2}}},
    {"exit 3 with its _UNSYNCED token is an acknowledgement",
     [](Scene& s) {
       const auto message = s.send(0, 1, "p0");
       Run& delivery = s.history.runs[s.history.messages[message].run];
       delivery.status = {3, 0};
       // The token is followed by an explanation on the same line, so it has to be recognized
       // without matching the whole line.
       delivery.standard_error = "SENT_UNSYNCED:p0 (delivered, but not synced)\n";
       s.poll("p0", {message});
     },
     {},
     [](const Verdict& v) { EXPECT_EQ(v.acknowledged, 1u); }},
    {"an unacknowledged delivery that arrives once is allowed",
     [](Scene& s) {
       const auto message = s.send(0, 1, "p0", kKilled, {{SIGKILL, 1, false}});
       s.poll("p0", {message});
       // The second delivery is killed too and its message never shows up. Either result is
       // allowed, and each is counted in its own field.
       s.send(0, 2, "p0", kKilled, {{SIGKILL, 21, false}});
     },
     {},
     [](const Verdict& v) {
       EXPECT_EQ(v.allowed.unacknowledged_arrived, 1u);
       EXPECT_EQ(v.allowed.unacknowledged_never_arrived, 1u);
     }},
    {"an unacknowledged delivery that arrives twice is doubled",
     [](Scene& s) {
       const auto message = s.send(0, 1, "p0", kKilled, {{SIGKILL, 1, false}});
       s.poll("p0", {message});
       s.poll("p0", {message});
     },
     {{Violation::Doubled, 1}}},
    {"a stop that said STOPPED yet let a probe in right after is misreported",
     [](Scene& s) {
       s.stop("p0", "STOPPED:p0\n");
       const auto probe = s.send(9, 1, "p0");
       // Marks the delivery as one made to test the stop. No setup of p0 comes in between, so its
       // arrival contradicts STOPPED.
       s.history.messages[probe].probe = true;
       s.poll("p0", {probe});
     },
     {{Violation::Misreported, 1}}},
    {"a probe acknowledged and never seen is lost, not misreported",
     [](Scene& s) {
       s.stop("p0", "STOPPED:p0\n");
       const auto probe = s.send(9, 1, "p0");
       // Nothing shows that the perch took the message, so the stop is not blamed, but the
       // acknowledgement still has to be honoured.
       s.history.messages[probe].probe = true;
     },
     {{Violation::Lost, 1}}},
    {"a SIGKILLed poll that printed a changed body whole is in the window",
     [](Scene& s) {
       const auto message = s.send(0, 1, "p0");
       std::string output = s.frame(message);
       // The window asks for a whole frame, not for an unchanged body. The row with the same
       // change followed by stray bytes is judged the other way, so the two rows together fix the
       // edge.
       output[output.size() - 2] = 'Z';
       s.poll_printing("p0", output, kKilled, {{SIGKILL, 3, true}});
     },
     {},
     [](const Verdict& v) { EXPECT_EQ(v.allowed.printed_then_killed, 1u); }},
    {"a probe acknowledged after a setup of its perch began is fine",
     [](Scene& s) {
       const Run stop = s.stop("p0", "STOPPED:p0\n");
       Run& setup = s.add_run(RunKind::Setup, "p0");
       // The setup starts at 6, just after the stop ends at 5 and before the probe at 10. The
       // perch may have been made again by then, so taking the probe is no fault.
       setup.start_ms = stop.end_ms + 1;
       const auto probe = s.send(9, 1, "p0");
       s.history.messages[probe].probe = true;
       s.poll("p0", {probe});
     },
     {}},

    // The bytes and the frames.
    {"a changed byte is corrupted",
     [](Scene& s) {
       const auto message = s.send(0, 1, "p0");
       std::string output = s.frame(message);
       output[output.size() - 2] = 'Z';
       s.poll_printing("p0", output);
     },
     {{Violation::Corrupted, 1}}},
    {"a body cut short is corrupted",
     [](Scene& s) {
       const auto message = s.send(0, 1, "p0");
       std::string output = s.frame(message);
       output.pop_back();
       s.poll_printing("p0", output);
     },
     {{Violation::Corrupted, 2}}},  // the body, and the frame left open
    {"a frame whose LENGTH leaves out the final line feed is corrupted",
     [](Scene& s) {
       const auto message = s.send(0, 1, "p0");
       const std::string& body = s.bodies[message];
       // The bytes still parse: a body one shorter, ending in y, is followed by the line feed a
       // reader expects after such a body. Only comparing LENGTH with the size that was sent shows
       // the fault.
       s.poll_printing("p0", "__FROM__:s0 " + std::to_string(body.size() - 1) + "\n" + body);
     },
     {{Violation::Corrupted, 1}}},
    {"a frame naming another sender is corrupted",
     [](Scene& s) {
       const auto message = s.send(0, 1, "p0");
       const std::string& body = s.bodies[message];
       s.poll_printing("p0", "__FROM__:s7 " + std::to_string(body.size()) + "\n" + body);
     },
     {{Violation::Corrupted, 1}}},
    {"bytes after the last frame of a hand-over are corrupted",
     [](Scene& s) {
       const auto message = s.send(0, 1, "p0");
       // The same stray bytes are accepted after a SIGKILLed poll's whole frames. This poll exited
       // 0, so its entire output must be frames.
       s.poll_printing("p0", s.frame(message) + "{{vesk-faults s{{vesk-faults s");
     },
     {{Violation::Corrupted, 1}}},
    {"a hand-over in a format of the tool's own is checked by its bodies",
     [](Scene& s) {
       const auto first = s.send(0, 1, "p0");
       const auto second = s.send(0, 2, "p0");
       // There is no frame header anywhere, so the bodies are found by their tags and their bytes
       // compared. The allowance counts bodies and not polls, hence 2.
       s.poll_printing("p0", "From s0:\n" + s.bodies[first] + "\nFrom s0:\n" + s.bodies[second]);
     },
     {},
     [](const Verdict& v) { EXPECT_EQ(v.allowed.unframed_hand_overs, 2u); }},
    {"a body changed in a format of the tool's own is corrupted",
     [](Scene& s) {
       const auto message = s.send(0, 1, "p0");
       std::string body = s.bodies[message];
       // Replaces the final line feed, the last byte that belongs to the body, to show that the
       // comparison reaches the very end without a LENGTH to guide it.
       body.back() = 'Z';
       s.poll_printing("p0", "From s0:\n" + body);
     },
     {{Violation::Corrupted, 1}}},

    // Waking.
    {"a waiting poll that shows nothing for 3 s after an acknowledgement is slow to wake",
     [](Scene& s) { s.poll_waiting_for_a_message("p0", 3000); },
     {{Violation::SlowToWake, 1}}},
    {"a waiting poll that shows the message at once is not",
     [](Scene& s) { s.poll_waiting_for_a_message("p0", 30); },
     {},
     [](const Verdict& v) { EXPECT_EQ(v.wake.samples, 1u); }},
    {"a message an earlier poll printed makes a later poll no slower",
     [](Scene& s) {
       const auto message = s.send(0, 1, "p0");
       Run& first = s.poll("p0", {message});
       // The two polls now start at 1 and 2, so both are waiting when the message is acknowledged
       // at 5. The first prints it at 14. The second shows nothing for nearly 20 s, but has
       // nothing left to show.
       first.start_ms = 1;
       Run& next = s.add_run(RunKind::Poll, "p0");
       next.start_ms = 2;
       next.end_ms = 20000;
       next.signals = {{SIGKILL, 19999, false}};
       next.status = kKilled;
     },
     {}},
    {"a poll that hands over deferred messages only was woken by them",
     [](Scene& s) {
       const auto deferred = s.send(0, 1, "p0", {0, 0}, {}, RunKind::SendDeferred);
       s.poll("p0", {deferred});
     },
     {{Violation::WokenByDeferred, 1}}},
    {"deferred messages handed over alone while a stop raced the poll were no wake",
     [](Scene& s) {
       const auto deferred = s.send(0, 1, "p0", {0, 0}, {}, RunKind::SendDeferred);
       Run& poll = s.poll("p0", {deferred});
       // Read before the stop is added, since that may move the poll's run.
       const double poll_end = poll.end_ms;
       Run& stop = s.stop("p0", "Discarded 1 pending message of p0\nSTOPPED:p0\n");
       // The stop now begins at 14, inside the poll's last millisecond. The poll may have ended
       // because of the stop, so its deferred messages do not prove that they woke it.
       stop.start_ms = poll_end - 1;
     },
     {}},
    {"a delivery that failed before a setup that itself failed is not refused",
     [](Scene& s) {
       s.stop("p0", "STOPPED:p0\n");
       // A setup that failed does not show that the perch is back, so the delivery after it still
       // counts as made to a stopped perch.
       s.add_run(RunKind::Setup, "p0", kExit1);
       s.send(0, 1, "p0", kExit1);
       s.add_run(RunKind::Setup, "p0");
     },
     {}},
    {"deferred messages may come along with a normal one",
     [](Scene& s) {
       const auto deferred = s.send(0, 1, "p0", {0, 0}, {}, RunKind::SendDeferred);
       const auto normal = s.send(1, 1, "p0");
       s.poll("p0", {deferred, normal});
     },
     {}},
    {"hand-overs whose exit comes 200 ms after their output have a wide window",
     [](Scene& s) {
       for (std::size_t sequence = 1; sequence <= 3; ++sequence) {
         const auto message = s.send(0, sequence, "p0");
         Run& poll = s.poll("p0", {message});
         // The output stays 1 ms before the old exit, so each gap becomes 201 ms. The bound is on
         // the median, so three such polls make one violation and not three.
         poll.end_ms += 200;
       }
     },
     {{Violation::WideWindow, 1}},
     [](const Verdict& v) { EXPECT_GE(v.window.p50, 200.0); }},

    // Availability.
    {"a fault-free delivery to a set-up perch that failed is refused",
     [](Scene& s) { s.send(0, 1, "p0", kExit1); },
     {{Violation::Refused, 1}}},
    {"a delivery that failed while its perch was stopped is not",
     [](Scene& s) {
       s.stop("p0", "STOPPED:p0\n");
       s.send(0, 1, "p0", kExit1);
       s.add_run(RunKind::Setup, "p0");
     },
     {},
     [](const Verdict& v) { EXPECT_EQ(v.allowed.failed_under_faults, 1u); }},
    {"a delivery that failed after a cleanup removed its perch, before a setup begun after, is not",
     [](Scene& s) {
       Run& overlapping = s.add_run(RunKind::Setup, "p0");
       overlapping.end_ms = 17;  // ended after the cleanup: it may have run before the removal
       // A cleanup has no perch of its own. The perches it took away have to be read from its
       // REMOVED lines, and KEPT ones are still there.
       Run& cleanup = s.add_run(RunKind::CleanupSession, "");
       cleanup.standard_error = "REMOVED:p0\nKEPT:p1 (a poll is waiting on it)\n";
       s.send(0, 1, "p0", kExit1);
       s.add_run(RunKind::Setup, "p0");
     },
     {}},
    {"a delivery that failed with a low descriptor limit is not",
     [](Scene& s) {
       const auto message = s.send(0, 1, "p0", kExit1);
       // A run's own descriptor limit counts as a fault near it, though no signal was sent and no
       // other run touched the perch.
       s.history.runs[s.history.messages[message].run].descriptor_limit = 4;
     },
     {}},
    {"a delivery that failed while the disk was full is not",
     [](Scene& s) {
       s.send(0, 1, "p0", kExit1);
       // The disk is full from 2 to 3, inside the delivery's 0 to 5. An overlap is enough; the
       // whole delivery need not be covered.
       s.history.disk_full.push_back({2, 3});
     },
     {}},

    // The end of the run.
    {"acknowledged to a perch whose drain never completed is undetermined, and the drain hung",
     [](Scene& s) {
       s.send(0, 1, "p0");
       const auto marker = s.send(5, 1, "p0");
       s.history.runs[s.history.messages[marker].run].drain = true;
       // Without a drain poll that waited long enough, nobody can tell whether the perch still
       // holds its messages. Both the message and the marker are undetermined, and the drain
       // itself is the one violation.
       s.history.undrained = {"p0"};
     },
     {{Violation::Hung, 1}},
     [](const Verdict& v) { EXPECT_EQ(v.allowed.undetermined, 2u); }},
    {"what a fresh drain poll waited out without printing is lost, and the drain did not hang",
     [](Scene& s) {
       s.send(0, 1, "p0");
       const auto marker = s.send(5, 1, "p0");
       s.history.runs[s.history.messages[marker].run].drain = true;
       // This poll starts after both deliveries were acknowledged and waits out the full patience
       // in silence. That is evidence of loss, so both messages are lost and the drain is not
       // blamed.
       drain_poll_waiting(s, kDrainPatienceMs);
       s.history.undrained = {"p0"};
     },
     {{Violation::Lost, 2}},
     [](const Verdict& v) { EXPECT_EQ(v.allowed.undetermined, 0u); }},
    {"a deferred message a fresh drain poll waited out may rightly wait on",
     [](Scene& s) {
       s.send(0, 1, "p0", {0, 0}, {}, RunKind::SendDeferred);
       // The same silent wait proves nothing here, because a deferred message does not wake a
       // poll. It stays undetermined.
       drain_poll_waiting(s, kDrainPatienceMs);
       s.history.undrained = {"p0"};
     },
     {},
     [](const Verdict& v) { EXPECT_EQ(v.allowed.undetermined, 1u); }},
    {"a drain poll that waited less than the patience shows nothing",
     [](Scene& s) {
       const auto marker = s.send(5, 1, "p0");
       s.history.runs[s.history.messages[marker].run].drain = true;
       // One millisecond short of the patience, which fixes the edge: the full patience is enough
       // and anything less is not.
       drain_poll_waiting(s, kDrainPatienceMs - 1);
       s.history.undrained = {"p0"};
     },
     {{Violation::Hung, 1}}},
    {"a drain poll begun before the marker was acknowledged shows nothing",
     [](Scene& s) {
       const std::size_t waiting = s.history.runs.size();
       drain_poll_waiting(s, 3 * kDrainPatienceMs);
       const auto marker = s.send(5, 1, "p0");
       s.history.runs[s.history.messages[marker].run].drain = true;
       s.history.undrained = {"p0"};
       // The poll is stretched to a full patience beyond the marker's acknowledgement, so only its
       // early start disqualifies it. A poll that missed the wake-up would stay silent while the
       // message is still there, so only a fresh one counts.
       s.history.runs[waiting].end_ms = s.history.runs.back().end_ms + kDrainPatienceMs;
     },
     {{Violation::Hung, 1}}},
    {"a drain whose markers were all refused did not hang: the refusal is counted",
     [](Scene& s) {
       // The marker was never acknowledged, so there was nothing for the drain to wait for. The
       // failure is counted once, as refused.
       const auto marker = s.send(5, 1, "p0", kExit1);
       s.history.runs[s.history.messages[marker].run].drain = true;
       s.history.undrained = {"p0"};
     },
     {{Violation::Refused, 1}}},
    {"death by a signal nobody sent is a crash",
     [](Scene& s) {
       s.add_run(RunKind::List, "", {-1, SIGSEGV});
     },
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
       // The recorded SIGKILL keeps this from being a crash; the flag is what tells an overrun
       // from a kill that was part of the faults.
       run.hung = true;
     },
     {{Violation::Hung, 1}}},
    {"a run ended for printing too much is an overflow, not a crash",
     [](Scene& s) {
       Run& run = s.add_run(RunKind::Poll, "p0", kKilled);
       run.signals = {{SIGKILL, 3, false}};
       // The overflow text being set is what marks the run. The SIGKILL is recorded as sent, so
       // the death is not counted a second time.
       run.output.overflow = "printed 9000000 bytes";
     },
     {{Violation::Overflow, 1}}},
    {"a process alive at the end was left running",
     [](Scene& s) { s.history.left_running = {"pid 12: vesk poll p0"}; },
     {{Violation::LeftRunning, 1}}},
};

INSTANTIATE_TEST_SUITE_P(Rows, CheckerTest, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names and wants them unique. Each stretch of other characters becomes
                           // one underscore, so "once, in order" gives once_in_order. Rows that
                           // differ only in punctuation would collide.
                           std::string name;
                           for (const char c : info.param.name) {
                             // The cast matters because isalnum is undefined for negative values,
                             // which a plain char may hold.
                             const bool word = std::isalnum(static_cast<unsigned char>(c)) != 0;
                             if (word) {
                               name += c;
                             } else if (!name.empty() && name.back() != '_') {
                               name += '_';
                             }
                           }
                           return name;
                         });

TEST(ReportTest, WitnessShowsTheDeliveryThePollsAndTheFaultsNearby) {
  Scene scene;
  const auto message = scene.send(0, 1, "p0");
  scene.poll("p0", {message}, kExit1, {{SIGTERM, 21, true}});
  // Qualified because the test body is a member of a class derived from testing::Test, whose own
  // Run would hide the type.
  faults::Run& other = scene.add_run(RunKind::Deliver, "p1");
  // This signal goes to a run on another perch. The report must still list it, since it was sent
  // close to the lost message's runs.
  other.signals = {{SIGHUP, 30, false}};
  const Verdict verdict = check(scene.history);
  ASSERT_EQ(verdict.count(Violation::Lost), 1u);
  ReportContext context;
  context.tool = "/bin/vesk";
  context.seed = 42;
  context.replay = "native_vesk_faults --seed 42 --seconds 10";
  const std::string report = render_report(scene.history, verdict, context);
  EXPECT_NE(report.find("seed 42"), std::string::npos);
  EXPECT_NE(report.find("lost: 1"), std::string::npos);
  EXPECT_NE(report.find("$ vesk deliver p0 s0"), std::string::npos) << report;
  EXPECT_NE(report.find("$ vesk poll p0"), std::string::npos) << report;
  EXPECT_NE(report.find("in the frame __FROM__:s0 "), std::string::npos) << report;
  EXPECT_NE(report.find("sent SIGTERM as its first output arrived"), std::string::npos) << report;
  EXPECT_NE(report.find("SIGHUP to [3] vesk deliver p1"), std::string::npos) << report;
  EXPECT_NE(report.find("verdict: VIOLATED"), std::string::npos);
  EXPECT_NE(report.find("replay: native_vesk_faults --seed 42 --seconds 10"), std::string::npos);
}

TEST(ReportTest, VerdictAndExitCodeAgree) {
  Scene scene;
  Verdict verdict = check(scene.history);
  // The empty history breaks no guarantee, but 0 acknowledged is under the minimum of 1, so it
  // must not pass as a success.
  EXPECT_EQ(outcome_of(verdict, 1), Outcome::TooWeak);  // nothing acknowledged
  const auto message = scene.send(0, 1, "p0");
  scene.poll("p0", {message});
  verdict = check(scene.history);
  EXPECT_EQ(outcome_of(verdict, 1), Outcome::Holds);
  EXPECT_EQ(outcome_of(verdict, 2), Outcome::TooWeak);
  ReportContext context;
  context.min_acknowledged = 2;
  const std::string report = render_report(scene.history, verdict, context);
  EXPECT_NE(report.find("verdict: TOO WEAK (1 acknowledged, fewer than the 2"), std::string::npos)
      << report;
  // With 1 acknowledged and none lost the bound is 3 / 1, or 300 %, which fits the rule of three:
  // about 3 / n when n trials show no failure. Such a run rules out nothing.
  EXPECT_NE(report.find("power: 1 acknowledged and none lost: a loss rate above 300.000 %"),
            std::string::npos)
      << report;
  // Sent after the only poll and never handed over, so it is lost and the earlier good verdict
  // turns.
  scene.send(0, 2, "p0");
  verdict = check(scene.history);
  EXPECT_EQ(outcome_of(verdict, 100), Outcome::Violated);  // a violation outweighs weakness
  // The numbers are pinned because the outcome doubles as the exit code, so renumbering the enum
  // would change what callers see.
  EXPECT_EQ(static_cast<int>(Outcome::Violated), 1);
  EXPECT_EQ(static_cast<int>(Outcome::TooWeak), 3);
}

}  // namespace
}  // namespace faults
