#include "faults/standin_poll_rules.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "faults/standin_deleting_poll.h"
#include "faults/standin_frames.h"
#include "faults/standin_held_poll.h"
#include "faults/standin_io.h"

namespace standin {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

enum class AfterOutput {
  Commit,        // let the tool commit, as the reference does
  Discard,       // kill it before its commit: the printed messages stay
  WriteForever,  // never stop writing
};

// How one stand-in poll differs from the real one; the defaults are the
// real one's.
struct PollPlan {
  std::string_view rule;
  bool hold = true;  // false: the tool commits and exits before anything is written
  WhileOutputIncomplete requests = WhileOutputIncomplete::PassOn;
  milliseconds before_start{0};
  milliseconds before_write{0};
  milliseconds between_halves{0};  // not zero: the output goes in two writes
  milliseconds after_end{0};
  std::string (*alter)(const std::string&) = nullptr;
  bool open_tags_after = false;  // trailing bytes that are no frame
  AfterOutput after_output = AfterOutput::Commit;
  bool report_kept_request = false;  // INTERRUPTED, whatever became of the commit
};

const PollPlan kPlans[] = {
    // The pause parts the output: a signal sent at its first byte lands in it.
    {.rule = "lose-on-signal",
     .requests = WhileOutputIncomplete::KeepOnceOutputCame,
     .between_halves = 100ms,
     .report_kept_request = true},
    {.rule = "keep-printed", .after_output = AfterOutput::Discard},
    {.rule = "print-twice", .alter = print_first_frame_twice},
    // The pause lets a backlog build, so that a batch holds two of one sender.
    {.rule = "swap", .before_start = 300ms, .alter = swap_first_two_of_one_sender},
    {.rule = "flip-byte", .alter = flip_last_byte_of_first_body},
    {.rule = "strip-final-line-feed", .alter = strip_final_line_feeds},
    {.rule = "slow-commit", .after_end = 200ms},
    {.rule = "commit-before-print", .hold = false, .between_halves = 30ms},
    {.rule = "slow-wake", .before_write = 3000ms},
    {.rule = "print-endlessly", .after_output = AfterOutput::WriteForever},
    {.rule = "unclosed-tags", .open_tags_after = true},
};

// Not a change to the real poll but a poll of the stand-in's own
// (standin_deleting_poll.h): the tool cannot be made to delete as it prints.
constexpr std::string_view kDeletesAsPrinted = "poll-deletes-as-printed";

const PollPlan* plan_for(std::string_view rule) {
  for (const PollPlan& plan : kPlans) {
    if (plan.rule == rule) {
      return &plan;
    }
  }
  return nullptr;
}

// 2 MiB of a tag's opening, never closed.
std::string open_tags() {
  constexpr std::string_view kOpening = "{{vesk-faults s";
  constexpr std::size_t kSize = 2 << 20;
  std::string text;
  text.reserve(kSize + kOpening.size());
  while (text.size() < kSize) {
    text += kOpening;
  }
  return text;
}

bool write_output(const PollPlan& plan, const std::string& output) {
  if (plan.between_halves == 0ms) {
    return write_all(STDOUT_FILENO, output);
  }
  const std::string_view whole = output;
  if (!write_all(STDOUT_FILENO, whole.substr(0, whole.size() / 2))) {
    return false;
  }
  pause_for(plan.between_halves);
  return write_all(STDOUT_FILENO, whole.substr(whole.size() / 2));
}

[[noreturn]] void write_forever() {
  const std::string block(1 << 16, 'x');
  while (write_all(STDOUT_FILENO, block)) {
  }
  std::exit(1);
}

// As the tool answers a reader that went away: nothing is handed over.
[[noreturn]] void fail_to_write(HeldPoll& poll) {
  const int error = errno;
  poll.discard();
  say(std::string("vesk poll: cannot write messages to standard output: ") + std::strerror(error) +
      "; every message stays for the next poll");
  std::exit(1);
}

// The tool ended without stopping before a commit (nothing to hand over, a
// request to end, an error), or, unheld, after its commit.
[[noreturn]] void pass_on_end(const PollPlan& plan, const HeldPoll& poll) {
  const bool handed_over = !plan.hold && poll.end_status() == 0;
  if (!(handed_over ? write_output(plan, poll.output())
                    : write_all(STDOUT_FILENO, poll.output()))) {
    std::exit(1);
  }
  end_as(poll.end_status());
}

[[noreturn]] void finish_held(const PollPlan& plan, HeldPoll& poll, const Invocation& call) {
  pause_for(plan.before_write);
  const std::string output = plan.alter ? plan.alter(poll.output()) : poll.output();
  if (!write_output(plan, output) ||
      (plan.open_tags_after && !write_all(STDOUT_FILENO, open_tags()))) {
    fail_to_write(poll);
  }
  if (plan.after_output == AfterOutput::WriteForever) {
    write_forever();
  }
  if (plan.after_output == AfterOutput::Discard) {
    poll.discard();
    std::exit(0);
  }
  poll.keep_requests_since();
  const int status = poll.commit();
  pause_for(plan.after_end);
  if (plan.report_kept_request && poll.kept_request() != 0) {
    say("INTERRUPTED:" + call.operand() + " (signal " + std::to_string(poll.kept_request()) +
        "; pending messages stay for the next poll)");
    std::exit(1);
  }
  end_as(status);
}

}  // namespace

bool is_poll_rule(std::string_view rule) {
  return plan_for(rule) != nullptr || rule == kDeletesAsPrinted;
}

void run_poll_rule(std::string_view rule, const Invocation& call) {
  if (rule == kDeletesAsPrinted) {
    poll_deleting_as_printed(call);
    become_tool(call.arguments());  // nothing to hand over yet, or not its form
  }
  const PollPlan& plan = *plan_for(rule);
  {
    WatchedSignals signals;
    if (signals.ready()) {
      pause_for(plan.before_start);
      HeldPoll poll(signals);
      if (poll.start(call.arguments(), plan.hold)) {
        if (poll.collect(plan.requests)) {
          finish_held(plan, poll, call);
        }
        pass_on_end(plan, poll);
      }
    }
  }
  // No descriptor or process to spare (a low limit): the tool as it is.
  become_tool(call.arguments());
}

}  // namespace standin
