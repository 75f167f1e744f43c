/*
 * Runs the vesk tool in a home directory of its own and judges what state a command left there,
 * even when it was killed, crashed or hung. A scenario brings perches into a known state through
 * Lab::must, may name lead-in steps for run_steps, gives the command under test, and judges its
 * CommandEnd. Judges look at the perches with clean commands through look_into and sort their
 * findings into the lists of a Judgement. Messages carry numbered marks, so judging is a matter of
 * counting marks. Looking drains a perch, so the judge has to come last, on the same home.
 */
#include "faults/scenarios.h"

#include <signal.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <thread>

namespace faults {

namespace fs = std::filesystem;

// The directory is made before prepare_home runs, so the hook can rely on its existence. An empty
// hook is skipped.
Lab::Lab(const ToolCommand& tool, fs::path home) : tool_(tool), home_(std::move(home)) {
  fs::create_directories(home_);
  if (tool_.prepare_home) {
    tool_.prepare_home(home_);
  }
}

// Needs at least one entry in tool_.words, because the last one is split off as the tool. With
// words {"wrap", "vesk"}, before_tool {"strace"} and arguments {"poll", "a"}, the result is: wrap
// strace vesk poll a.
proc::Command Lab::command(const std::vector<std::string>& arguments,
                           const std::vector<std::string>& before_tool) const {
  // The wrapper first, then strace, then the tool: the wrapper may put the
  // tool somewhere else (a container), and strace must run there with it.
  std::vector<std::string> words(tool_.words.begin(), tool_.words.end() - 1);
  words.insert(words.end(), before_tool.begin(), before_tool.end());
  words.push_back(tool_.words.back());
  words.insert(words.end(), arguments.begin(), arguments.end());
  // The first word is the program to start, so the loop adds arguments from index 1. Without a
  // wrapper or before_tool, that first word is the tool itself.
  proc::Command command{words.front()};
  for (std::size_t index = 1; index < words.size(); ++index) {
    command.arg(words[index]);
  }
  command.replace_environment(tool_.environment(home_));
  command.in_directory(home_.string());
  // A session leader also leads a process group. A signal to the negative pid, as run_steps sends
  // when a waiting step goes wrong, then reaches the wrapper, strace and the tool together.
  command.in_new_session();
  return command;
}

proc::Output Lab::run(const std::vector<std::string>& arguments,
                      std::optional<std::string> input) const {
  proc::Command command = this->command(arguments);
  if (input) {
    command.feed_stdin(*input);
  }
  // The deadline is taken anew for each call, so every clean command gets the full bound, however
  // long earlier ones took.
  return proc::run(command, proc::Clock::now() + tool_.bound);
}

namespace {

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    text += (text.empty() ? "" : " ") + word;
  }
  return text;
}

std::string first_line(const std::string& text) {
  // Without a newline, find returns npos and substr takes the whole text.
  return text.substr(0, text.find('\n'));
}

std::string ending(const proc::Output& out) {
  // The time-out is tested first, so the status is described only for a command that ended in
  // time.
  if (out.timed_out) {
    return "did not end";
  }
  return out.status.describe() +
         (out.standard_error.empty() ? std::string() : ": " + first_line(out.standard_error));
}

}  // namespace

void Lab::must(const std::vector<std::string>& arguments, std::optional<std::string> input) const {
  // A failure here throws instead of going into a Judgement: if the starting state could not be
  // built, there is nothing to judge.
  const proc::Output out = run(arguments, std::move(input));
  if (out.timed_out || !out.status.success()) {
    throw std::runtime_error("preparing: vesk " + joined(arguments) + " " + ending(out));
  }
}

bool blocked_waiting(int pid) {
  // The number of the call the process sleeps in, from /proc/PID/syscall
  // (x86-64 and the generic table where they differ).
  static const std::set<long> kWaitingCalls = {
#if defined(__x86_64__)
    0 /*read*/,
    7 /*poll*/,
    23 /*select*/,
    34 /*pause*/,
    35 /*nanosleep*/,
    61 /*wait4*/,
    128 /*sigtimedwait*/,
    130 /*sigsuspend*/,
    202 /*futex*/,
    230 /*clock_nanosleep*/,
    232 /*epoll_wait*/,
    270 /*pselect6*/,
    271 /*ppoll*/,
    281 /*epoll_pwait*/,
    441 /*epoll_pwait2*/,
#else
    63 /*read*/,
    73 /*ppoll*/,
    72 /*pselect6*/,
    22 /*epoll_pwait*/,
    98 /*futex*/,
    101 /*nanosleep*/,
    115 /*clock_nanosleep*/,
    133 /*sigsuspend*/,
    137 /*sigtimedwait*/,
    260 /*wait4*/,
    441 /*epoll_pwait2*/,
#endif
  };
  // The process must pass two tests: its state is S (sleeping), and the call it sleeps in is one
  // of the set above. Sleep alone is not enough, since a process can also sleep briefly in calls
  // that are not a wait for a message. If either file cannot be read the answer is false, and
  // run_steps asks again.
  std::string text;
  try {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return false;  // it ended meanwhile (ESRCH)
  }
  // The program name stands in parentheses and may itself hold spaces and parentheses, so the last
  // ") " is searched for. In "12 (a) b) S 1" a search from the front would stop after "a", while
  // this one finds the S. A file that could not be opened leaves the text empty and ends here too.
  const std::size_t state_at = text.rfind(") ");
  if (state_at == std::string::npos || text.compare(state_at + 2, 1, "S") != 0) {
    return false;
  }
  std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
  // A process that is not blocked shows the word "running" here instead of a number. The failed
  // extraction then stores 0, which is read on x86-64, so the stream has to be tested before the
  // set is consulted.
  long number = -1;
  return static_cast<bool>(syscall >> number) && kWaitingCalls.count(number) != 0;
}

namespace {

// The tool's process under `pid`: the deepest descendant in a chain of
// single children (a wrapper, strace), as far as /proc shows them.
int innermost(int pid) {
  // From 100 with child 101, which has child 102, this returns 102, the first one without a child.
  // Where a process has several children the first listed is followed. The limit of 8 keeps the
  // walk finite while processes come and go, and a missing children file makes the current pid the
  // answer.
  for (int depth = 0; depth < 8; ++depth) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    int child = 0;
    if (!(children >> child)) {
      return pid;
    }
    pid = child;
  }
  return pid;
}

}  // namespace

void run_steps(const Lab& lab, const std::vector<Step>& steps,
               const std::function<proc::Command(const Step&)>& start) {
  // Children that wait are kept until all steps have started, because a later step is what wakes
  // them. The pointers refer to elements of `steps`, which stays unchanged throughout.
  std::vector<std::pair<const Step*, proc::Child>> waiting;
  // One deadline covers the whole lead-in, unlike Lab::run, where each command has its own.
  const proc::Deadline deadline = proc::Clock::now() + lab.tool().bound;
  for (const Step& step : steps) {
    if (!step.waits) {
      proc::Command command = start(step);
      if (step.input) {
        command.feed_stdin(*step.input);
      }
      // A step that does not wait runs to its end before the next one starts, so its effects are
      // in place by then.
      const proc::Output out = proc::run(command, deadline);
      if (out.timed_out || !out.status.success()) {
        throw std::runtime_error("lead-in: vesk " + joined(step.arguments) + " " + ending(out));
      }
      continue;
    }
    proc::Command command = start(step);
    if (step.input) {
      command.stdin_from_memory(*step.input);
    }
    proc::Child child = proc::Child::spawn(command);
    // Held until it waits: the next step must find it waiting, not racing.
    while (!blocked_waiting(innermost(child.pid()))) {
      // An end at this point is an error even with exit 0: a poll that returned before the next
      // step had found something to hand over, and the scenario would no longer test a woken poll.
      if (child.try_wait() || proc::Clock::now() > *deadline) {
        throw std::runtime_error("lead-in: vesk " + joined(step.arguments) +
                                 " ended or never waited");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    waiting.emplace_back(&step, std::move(child));
  }
  // By now the later steps have run, so each held child should have been woken. In
  // deliver-after-waiting-poll this collects the poll after the send that woke it. The lead-in is
  // over only when all of them have ended well.
  for (auto& [step, child] : waiting) {
    const proc::Output out = child.wait_with_output(deadline);
    if (out.timed_out || !out.status.success()) {
      ::kill(-child.pid(), SIGKILL);
      throw std::runtime_error("lead-in: vesk " + joined(step->arguments) + " " + ending(out));
    }
  }
}

std::string CommandEnd::describe() const {
  // Examples: Exited with code 3 gives "exit 3", Killed with signal 9 gives "killed by SIGKILL",
  // and Killed with signal 0, where there is no signal to name, gives "cut off".
  switch (how) {
    case How::Exited:
      return "exit " + std::to_string(code);
    case How::Killed:
      return signal == 0 ? "cut off" : std::string("killed by SIG") + ::sigabbrev_np(signal);
    case How::Crashed:
      return std::string("died of SIG") +
             (::sigabbrev_np(signal) != nullptr ? ::sigabbrev_np(signal) : "?") +
             ", which nobody sent";
    case How::Hung:
      return "did not end";
  }
  return "?";
}

bool Judgement::clean() const {
  // The lists window and repeated count as well, though judges keep them apart from lost and
  // doubled. A caller that accepts those two has to look at the lists itself.
  return lost.empty() && doubled.empty() && invented.empty() && misreported.empty() &&
         wedged.empty() && window.empty() && repeated.empty();
}

std::string Judgement::summary() const {
  // Each item is prefixed with its class, as in "lost: x; lost: y; wedged: z", in the order of the
  // table. The text is empty exactly when clean() is true.
  std::string text;
  const std::pair<const char*, const std::vector<std::string>*> classes[] = {
      {"lost", &lost},
      {"doubled", &doubled},
      {"invented", &invented},
      {"misreported", &misreported},
      {"wedged", &wedged},
      {"one-step window", &window},
      {"repeated after a power cut", &repeated}};
  for (const auto& [name, items] : classes) {
    for (const std::string& item : *items) {
      text += (text.empty() ? "" : "; ") + std::string(name) + ": " + item;
    }
  }
  return text;
}

namespace {

// Bodies carry a mark each, found by content in any output format.
std::string mark(int number) {
  return "{{crash m" + std::to_string(number) + "}}";
}
std::string body(int number) {
  return "message " + mark(number) + "\n";
}
// This does not begin with "{{crash m", so marks_in passes over it and the closing message is not
// taken for an unknown mark.
const std::string kCloser = "{{crash closer}}";

// How often each mark shows in `text`; marks not sent are counted under -1.
std::map<int, int> marks_in(const std::string& text, const std::vector<int>& sent) {
  // Marks that do not occur have no entry, so callers use count(), which reads a missing entry as
  // 0. With `sent` {1} and a text holding m1 twice and m7 once, the result is {1: 2, -1: 1}.
  std::map<int, int> counts;
  const std::string start = "{{crash m";
  for (std::size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
    std::size_t end = at + start.size();
    int number = 0;
    bool digits = false;
    // The bound on `number` stops before int could overflow. Of "12345678" seven digits are read;
    // the 8 then stands where "}}" is expected, and the mark counts as unknown.
    while (end < text.size() && text[end] >= '0' && text[end] <= '9' && number < 1000000) {
      number = number * 10 + (text[end] - '0');
      digits = true;
      ++end;
    }
    // The closing braces are required, so a mark cut short by a truncated body goes under -1
    // instead of passing for a whole message.
    const bool known = digits && text.compare(end, 2, "}}") == 0 &&
                       std::find(sent.begin(), sent.end(), number) != sent.end();
    ++counts[known ? number : -1];
  }
  return counts;
}

bool has_word(const std::string& text, const std::string& token) {
  // The token has to stand alone: "SENT:a" is not found in "SENT:ab" or "RESENT:a", but it is in
  // "SENT:a (note)". A rejected match moves the search on by one character, so a proper one
  // further on is still found.
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 1)) {
    const std::size_t end = at + token.size();
    const bool starts = at == 0 || text[at - 1] == ' ' || text[at - 1] == '\n';
    const bool ends = end == text.size() || text[end] == ' ' || text[end] == '\n' ||
                      text[end] == '\t' || text[end] == '(';
    if (starts && ends) {
      return true;
    }
  }
  return false;
}

// What clean commands show of a perch: whether it takes a delivery, and what
// a poll then hands over.
struct PerchState {
  // Stays false when the clean send was refused with NO_PERCH. `pending` is then empty and says
  // nothing about lost messages.
  bool exists = false;
  std::map<int, int> pending;  // mark -> times handed over by the clean poll
};

// Delivers a closing message and polls until it comes; nothing when the
// perch cannot be drained, with the reason put in `judgement.wedged`.
std::optional<PerchState> look_into(const Lab& lab, const std::string& perch,
                                    const std::vector<int>& sent, Judgement& judgement) {
  // There are three results: nullopt when the perch could not be examined, with the reason already
  // recorded; a state with exists false; or a state with the marks a clean poll printed. That poll
  // takes the messages away, so a second look at the same perch cannot find them again. `sent`
  // must list each mark that may rightly turn up, or it is reported as invented.
  PerchState state;
  // With send: a scenario's command may be the deliver under test.
  const proc::Output delivered = lab.run({"send", perch, "closer"}, kCloser + "\n");
  // Exit 1 alone does not prove that the perch is missing. Without the token for this very perch,
  // the failure falls through to wedged below.
  if (!delivered.timed_out && delivered.status.code == 1 &&
      has_word(delivered.standard_error, "NO_PERCH:" + perch)) {
    return state;
  }
  // Exit 3 passes as well as 0: the judges here take it to mean that the message was delivered but
  // not synced.
  if (delivered.timed_out || (delivered.status.code != 0 && delivered.status.code != 3)) {
    judgement.wedged.push_back("a clean send to " + perch + " " + ending(delivered));
    return std::nullopt;
  }
  state.exists = true;
  // The closer gives this poll something to hand over even when nothing else is pending. A poll of
  // an empty perch waits, as the lead-in of deliver-after-waiting-poll relies on.
  const proc::Output polled = lab.run({"poll", perch});
  if (polled.timed_out || !polled.status.success()) {
    judgement.wedged.push_back("a clean poll of " + perch + " " + ending(polled));
    return std::nullopt;
  }
  std::size_t closers = 0;
  for (std::size_t at = polled.standard_output.find(kCloser); at != std::string::npos;
       at = polled.standard_output.find(kCloser, at + 1)) {
    ++closers;
  }
  // Without the closer the output cannot be taken as complete. Returning nothing keeps the callers
  // from reporting each absent mark as lost on top of this.
  if (closers == 0) {
    judgement.wedged.push_back("a clean poll of " + perch +
                               " exited 0 without its closing message");
    return std::nullopt;
  }
  if (closers > 1) {
    judgement.doubled.push_back("a clean poll of " + perch + " printed its closing message " +
                                std::to_string(closers) + " times");
  }
  state.pending = marks_in(polled.standard_output, sent);
  if (state.pending.count(-1) != 0) {
    judgement.invented.push_back(perch + " hands over a message nobody sent");
  }
  // An extra check that listing still works after the poll. Its failure is recorded, but the state
  // is returned all the same, since the poll has already succeeded.
  const proc::Output listed = lab.run({"list"});
  if (listed.timed_out || !listed.status.success()) {
    judgement.wedged.push_back("list " + ending(listed));
  }
  return state;
}

int count(const std::map<int, int>& counts, int number) {
  const auto found = counts.find(number);
  return found == counts.end() ? 0 : found->second;
}

// Each of `numbers` pending once in `perch`.
void expect_pending(const Lab& lab, const std::string& perch, const std::vector<int>& numbers,
                    const std::vector<int>& sent, Judgement& judgement) {
  // `numbers` are the marks that must be there, `sent` the ones that may be there. A mark that is
  // only in `sent` is not reported when it turns up.
  const std::optional<PerchState> state = look_into(lab, perch, sent, judgement);
  if (!state) {
    return;
  }
  if (!state->exists) {
    judgement.lost.push_back(perch + " is gone with its pending messages");
    return;
  }
  for (int number : numbers) {
    const int times = count(state->pending, number);
    if (times == 0) {
      judgement.lost.push_back(mark(number) + " no longer pending in " + perch);
    } else if (times > 1) {
      judgement.doubled.push_back(mark(number) + " pending " + std::to_string(times) + " times");
    }
  }
}

bool died_of_fault(const CommandEnd& end) {
  // Hung counts here too, though that command did not die: in all these cases there is no exit
  // code to hold it to.
  return end.how != CommandEnd::How::Exited;
}

// What the end itself says wrong, whatever the state.
void judge_end(const CommandEnd& end, Judgement& judgement) {
  // Killed adds nothing, since that death was inflicted by the run itself; what matters then is
  // the state that was left.
  if (end.how == CommandEnd::How::Crashed) {
    judgement.misreported.push_back(end.describe());
  } else if (end.how == CommandEnd::How::Hung) {
    judgement.wedged.push_back("the command itself did not end");
  }
}

// A command that sends `number` to `perch` and says `token` when it did.
void judge_sending(const Lab& lab, const CommandEnd& end, const std::string& perch, int number,
                   const std::string& token, const std::vector<int>& before, Judgement& judgement,
                   const std::vector<int>& handed_over_before = {},
                   const std::vector<int>& handed_over_by_lead_in = {}) {
  judge_end(end, judgement);
  // The lists carry different duties: `before` must be pending exactly once, `handed_over_before`
  // must not come back, and `handed_over_by_lead_in` may come back only after a power cut. All of
  // them go into `sent`, so that a returning message is reported under its own class and not as
  // invented.
  std::vector<int> sent = before;
  sent.push_back(number);
  sent.insert(sent.end(), handed_over_before.begin(), handed_over_before.end());
  sent.insert(sent.end(), handed_over_by_lead_in.begin(), handed_over_by_lead_in.end());
  const std::optional<PerchState> state = look_into(lab, perch, sent, judgement);
  if (!state) {
    return;
  }
  if (!state->exists) {
    judgement.lost.push_back(perch + " is gone");
    return;
  }
  for (int earlier : before) {
    const int times = count(state->pending, earlier);
    if (times != 1) {
      (times == 0 ? judgement.lost : judgement.doubled)
          .push_back(mark(earlier) + ", pending before, is there " + std::to_string(times) +
                     " times");
    }
  }
  for (int old : handed_over_before) {
    if (count(state->pending, old) != 0) {
      judgement.doubled.push_back(mark(old) + ", handed over before, came back");
    }
  }
  // What the lead-in's poll handed over: still pending where a power cut
  // came before its exit, or took its unsynced commit; never twice.
  const bool lead_in_back_once =
      std::all_of(handed_over_by_lead_in.begin(), handed_over_by_lead_in.end(),
                  [&](int old) { return count(state->pending, old) == 1; });
  // For an empty list all_of is true, so a scenario without a lead-in hand-over skips the next
  // check.
  const bool lead_in_gone =
      std::all_of(handed_over_by_lead_in.begin(), handed_over_by_lead_in.end(),
                  [&](int old) { return count(state->pending, old) == 0; });
  // Only a return of the whole set, once each, after a power cut counts as repeated. If just some
  // of the messages came back, or one came back twice, it is doubled even then.
  if (!lead_in_gone) {
    if (end.power_cut && lead_in_back_once) {
      judgement.repeated.push_back("the lead-in poll's whole hand-over is pending again");
    } else {
      judgement.doubled.push_back("what the lead-in poll handed over came back");
    }
  }
  const int arrived = count(state->pending, number);
  if (arrived > 1) {
    judgement.doubled.push_back("the new message arrived " + std::to_string(arrived) + " times");
  }
  const bool said = has_word(end.standard_error, token);
  // The suffix goes in front of the colon: "SENT:a" becomes "SENT_UNSYNCED:a". The token must
  // therefore contain a colon, as substr throws when given npos as its start.
  const bool said_unsynced =
      has_word(end.standard_error,
               token.substr(0, token.find(':')) + "_UNSYNCED" + token.substr(token.find(':')));
  // A command that was cut down may or may not have delivered, and both are accepted as long as it
  // claimed nothing. Once it has printed either token, the message has to be there.
  if (died_of_fault(end)) {
    if ((said || said_unsynced) && arrived == 0) {
      judgement.lost.push_back("said " + token + " before it died, and the message is gone");
    }
    return;
  }
  switch (end.code) {
    case 0:
      // may_lose_own_token excuses the missing token only; the message must have arrived
      // regardless.
      if (!said && !end.may_lose_own_token) {
        judgement.misreported.push_back("exit 0 without " + token);
      }
      if (arrived == 0) {
        judgement.lost.push_back("exit 0, and the message is gone");
      }
      break;
    case 3:
      if (!said_unsynced) {
        judgement.misreported.push_back("exit 3 without the _UNSYNCED token");
      }
      if (arrived == 0) {
        judgement.lost.push_back("exit 3, and the message is gone");
      }
      break;
    default:
      // Any other exit is a failure (1, or a loader's 127 when an error
      // struck before main), and a failure must not have delivered.
      if (arrived != 0) {
        judgement.misreported.push_back("exit " + std::to_string(end.code) +
                                        ", but the message arrived");
      }
  }
}

// Every message a poll printed once is pending again once, and no other.
bool came_back_whole(const std::vector<int>& numbers, const std::map<int, int>& printed,
                     const PerchState& state) {
  // With numbers {1, 2, 3}, all three must be printed once and pending once. If only 1 and 2 are
  // pending again the result is false, and judge_poll goes on to weigh each message.
  return std::all_of(numbers.begin(), numbers.end(), [&](int number) {
    return count(printed, number) == 1 && count(state.pending, number) == 1;
  });
}

// A poll of `perch` holding `numbers`: only an exit 0 hands over, and what it
// handed over never comes back; after any other end every message is still
// there.
void judge_poll(const Lab& lab, const CommandEnd& end, const std::string& perch,
                const std::vector<int>& numbers, const std::vector<int>& handed_over_before,
                Judgement& judgement) {
  judge_end(end, judgement);
  std::vector<int> sent = numbers;
  sent.insert(sent.end(), handed_over_before.begin(), handed_over_before.end());
  // What the command under test printed is counted apart from what look_into polls afterwards. The
  // two counts together tell where each message ended up.
  const std::map<int, int> printed = marks_in(end.standard_output, sent);
  if (printed.count(-1) != 0) {
    judgement.invented.push_back("the poll printed a message nobody sent");
  }
  const std::optional<PerchState> state = look_into(lab, perch, sent, judgement);
  if (!state) {
    return;
  }
  if (!state->exists) {
    judgement.lost.push_back(perch + " is gone");
    return;
  }
  for (int number : handed_over_before) {
    if (count(state->pending, number) + count(printed, number) != 0) {
      judgement.doubled.push_back(mark(number) + ", handed over before, came back");
    }
  }
  const bool handed_over = end.how == CommandEnd::How::Exited && end.code == 0;
  // This case has to be settled before the loop, where each message, printed once and pending
  // once, would be reported as doubled.
  if (handed_over && end.power_cut_after_exit && came_back_whole(numbers, printed, *state)) {
    judgement.repeated.push_back("the whole hand-over is pending again");
    return;
  }
  std::vector<int> gone;
  bool all_printed = true;
  for (int number : numbers) {
    const int pending = count(state->pending, number);
    const int shown = count(printed, number);
    all_printed = all_printed && shown == 1;
    // After an exit 0, printed and pending must add up to one. Printed 1 and pending 0 is right, 0
    // and 0 is lost, 1 and 1 is still pending, 2 and 0 is printed twice.
    if (handed_over) {
      if (shown + pending == 0) {
        judgement.lost.push_back(mark(number) + " neither handed over nor pending");
      } else if (shown + pending > 1) {
        judgement.doubled.push_back(mark(number) + " handed over by an exit 0 and " +
                                    (shown > 1 ? "printed twice" : "still pending"));
      }
    } else if (pending == 0) {
      // Only collected here, because whether this is a loss or the one-step window depends on the
      // whole set, known after the loop.
      gone.push_back(number);
    } else if (pending > 1) {
      judgement.doubled.push_back(mark(number) + " pending " + std::to_string(pending) + " times");
    }
  }
  if (gone.empty()) {
    return;
  }
  // SIGKILL between the commit and the exit takes the whole printed set at
  // once; no tool can do better than one system call there.
  const bool window = end.sigkilled && all_printed && gone.size() == numbers.size();
  for (int number : gone) {
    (window ? judgement.window : judgement.lost)
        .push_back(mark(number) + " gone, though the poll did not exit 0 (" + end.describe() + ")");
  }
}

Scenario sending(std::string name, std::string title, std::vector<std::string> arguments,
                 std::string token) {
  Scenario scenario;
  scenario.name = std::move(name);
  scenario.title = std::move(title);
  scenario.arguments = std::move(arguments);
  scenario.input = body(2);
  scenario.prepare = [](const Lab& lab) {
    lab.must({"setup", "a"});
    lab.must({"send", "a", "s"}, body(1));
  };
  // The token is captured by value, since the scenario is used long after this function has
  // returned. Message 1 is pending beforehand and must survive; message 2 is the one being sent.
  scenario.judge = [token](const Lab& lab, const CommandEnd& end, Judgement& judgement) {
    judge_sending(lab, end, "a", 2, token, {1}, judgement);
  };
  return scenario;
}

// A delivery right after a poll handed a message over: the poll's renames
// must be on disk before the delivery's acknowledgement rests on them.
// `waited`: the poll waited and was woken by that message, and such a poll
// takes its last hand-over's directory back as claim/.
Scenario deliver_after_poll_scenario(bool waited) {
  Scenario scenario;
  scenario.name = waited ? "deliver-after-waiting-poll" : "deliver-after-poll";
  scenario.title = waited ? "deliver right after a poll that waited, was woken and handed over"
                          : "deliver right after a poll handed a message over";
  scenario.arguments = {"deliver", "a", "t"};
  scenario.input = body(2);
  // Three messages play different parts: 0 is handed over during preparation, so that a last
  // hand-over exists, 1 is handed over by the lead-in's poll, and 2 is sent by the command under
  // test.
  scenario.prepare = [waited](const Lab& lab) {
    lab.must({"setup", "a"});
    lab.must({"send", "a", "s"}, body(0));
    lab.must({"poll", "a"});
    // A poll that is not meant to wait needs message 1 in place beforehand. For the waiting one
    // the perch must be empty, and the lead-in sends message 1 itself.
    if (!waited) {
      lab.must({"send", "a", "s"}, body(1));
    }
  };
  if (waited) {
    // The `true` marks the poll as a waiting step: run_steps starts the send only once the poll is
    // blocked, then collects the poll's end.
    scenario.lead_in = {Step{{"poll", "a"}, std::nullopt, true}, Step{{"send", "a", "s"}, body(1)}};
  } else {
    scenario.lead_in = {Step{{"poll", "a"}}};
  }
  scenario.judge = [](const Lab& lab, const CommandEnd& end, Judgement& judgement) {
    judge_sending(lab, end, "a", 2, "SENT:a", {}, judgement, {0}, {1});
  };
  return scenario;
}

Scenario reply_scenario() {
  Scenario scenario;
  scenario.name = "reply";
  scenario.title = "reply to a perch that sent a message";
  scenario.arguments = {"reply", "a", "b"};
  scenario.input = body(2);
  scenario.prepare = [](const Lab& lab) {
    lab.must({"setup", "a"});
    lab.must({"setup", "b"});
    lab.must({"send", "b", "a"}, body(1));
  };
  // Two perches are judged: the reply must arrive in a, and replying must not use up message 1 in
  // b. Message 1 is not among the marks allowed in a, so if it showed up there it would be
  // reported as invented.
  scenario.judge = [](const Lab& lab, const CommandEnd& end, Judgement& judgement) {
    judge_sending(lab, end, "a", 2, "REPLIED:a", {}, judgement);
    expect_pending(lab, "b", {1}, {1}, judgement);
  };
  return scenario;
}

Scenario poll_scenario(std::string name, std::string title, std::vector<std::string> arguments,
                       bool after_a_hand_over) {
  Scenario scenario;
  scenario.name = std::move(name);
  scenario.title = std::move(title);
  // Has to be read before the arguments are moved away below. {"poll", "a"} has two words and
  // gives false; a further option such as --no-wait gives true.
  scenario.beyond_the_contract = arguments.size() > 2;
  scenario.arguments = std::move(arguments);
  scenario.prepare = [after_a_hand_over](const Lab& lab) {
    lab.must({"setup", "a"});
    if (after_a_hand_over) {
      lab.must({"send", "a", "s"}, body(0));
      lab.must({"poll", "a"});
    }
    // With several messages pending, judge_poll can tell a hand-over that vanished as a whole from
    // one that lost a part.
    for (int number : {1, 2, 3}) {
      lab.must({"send", "a", "s"}, body(number));
    }
  };
  scenario.judge = [after_a_hand_over](const Lab& lab, const CommandEnd& end,
                                       Judgement& judgement) {
    judge_poll(lab, end, "a", {1, 2, 3},
               after_a_hand_over ? std::vector<int>{0} : std::vector<int>{}, judgement);
  };
  return scenario;
}

Scenario stop_scenario() {
  Scenario scenario;
  scenario.name = "stop";
  scenario.title = "stop a perch with a message pending";
  scenario.arguments = {"stop", "a"};
  scenario.prepare = [](const Lab& lab) {
    lab.must({"setup", "a"});
    lab.must({"send", "a", "s"}, body(1));
  };
  scenario.judge = [](const Lab& lab, const CommandEnd& end, Judgement& judgement) {
    judge_end(end, judgement);
    const std::optional<PerchState> state = look_into(lab, "a", {1}, judgement);
    if (!state) {
      return;
    }
    const bool said = has_word(end.standard_error, "STOPPED:a") ||
                      has_word(end.standard_error, "STOPPED_UNSYNCED:a");
    // Exit 0 or 3 claims that the perch was stopped, so it must refuse deliveries, and its pending
    // message may go with it. Any other exit code is a failure and must leave both perch and
    // message in place. A command ended by the fault made no claim and enters neither branch.
    if (!died_of_fault(end) && (end.code == 0 || end.code == 3)) {
      if (!said && !end.may_lose_own_token) {
        judgement.misreported.push_back("exit " + std::to_string(end.code) + " without STOPPED:a");
      }
      if (state->exists) {
        judgement.misreported.push_back("exit " + std::to_string(end.code) +
                                        ", but a still takes deliveries");
      }
    } else if (!died_of_fault(end)) {
      if (!state->exists) {
        judgement.misreported.push_back("exit " + std::to_string(end.code) + ", but a is gone");
      } else if (count(state->pending, 1) == 0) {
        judgement.lost.push_back("exit " + std::to_string(end.code) +
                                 ", and the pending message is gone");
      }
    }
    if (state->exists && count(state->pending, 1) > 1) {
      judgement.doubled.push_back(mark(1) + " pending twice");
    }
    // Whatever the stop did, the id must be usable again.
    const proc::Output again = lab.run({"setup", "a"});
    if (again.timed_out || !again.status.success()) {
      judgement.wedged.push_back("setup a afterwards " + ending(again));
    } else {
      // The result is dropped on purpose: the call is made for what it records in `judgement`.
      // Mark 1 stays allowed, so an old message that reappears is not called invented.
      look_into(lab, "a", {1}, judgement);
    }
  };
  return scenario;
}

Scenario setup_scenario(bool existing) {
  Scenario scenario;
  scenario.name = existing ? "setup-existing" : "setup-new";
  scenario.title =
      existing ? "setup of a perch that exists, with a message pending" : "setup of a new perch";
  scenario.arguments = {"setup", "b"};
  scenario.prepare = [existing](const Lab& lab) {
    lab.must({"setup", "a"});
    if (existing) {
      lab.must({"setup", "b"});
      lab.must({"send", "b", "s"}, body(1));
    }
  };
  scenario.judge = [existing](const Lab& lab, const CommandEnd& end, Judgement& judgement) {
    judge_end(end, judgement);
    const std::optional<PerchState> state = look_into(lab, "b", {1}, judgement);
    if (!state) {
      return;
    }
    const bool said = has_word(end.standard_error, "READY:b");
    if (!died_of_fault(end)) {
      if (end.code == 0 && !said && !end.may_lose_own_token) {
        judgement.misreported.push_back("exit 0 without READY:b");
      }
      // Exit 3 also claims a usable perch, though READY:b is demanded only for exit 0.
      if ((end.code == 0 || end.code == 3) && !state->exists) {
        judgement.misreported.push_back("exit " + std::to_string(end.code) +
                                        ", but b takes no delivery");
      }
      // Restricted to a new perch, since one that existed before is rightly still there after a
      // failed setup.
      if (end.code != 0 && end.code != 3 && state->exists && !existing) {
        judgement.misreported.push_back("exit " + std::to_string(end.code) + ", but b was set up");
      }
    }
    // Checked whatever the end was: neither a failure nor a fault during a repeated setup may cost
    // or double the message that was already pending.
    if (existing) {
      if (!state->exists) {
        judgement.lost.push_back("b is gone with its pending message");
      } else if (count(state->pending, 1) != 1) {
        (count(state->pending, 1) == 0 ? judgement.lost : judgement.doubled)
            .push_back(mark(1) + " pending " + std::to_string(count(state->pending, 1)) + " times");
      }
    }
    // A perch that exists has already proved itself in look_into. One that is absent must at least
    // not block a fresh setup.
    if (!state->exists) {
      const proc::Output again = lab.run({"setup", "b"});
      if (again.timed_out || !again.status.success()) {
        judgement.wedged.push_back("setup b afterwards " + ending(again));
      }
    }
  };
  return scenario;
}

// A command that keeps every pending message, and says `token` when it ends
// well; `names_on_output`: a success names perch a on standard output.
Scenario keeping(std::string name, std::string title, std::vector<std::string> arguments,
                 std::string token, bool names_on_output) {
  Scenario scenario;
  scenario.name = std::move(name);
  scenario.title = std::move(title);
  // Reads scenario.name because the parameter `name` has been moved from.
  scenario.beyond_the_contract = scenario.name == "reboot";
  scenario.arguments = std::move(arguments);
  scenario.prepare = [](const Lab& lab) {
    lab.must({"setup", "a"});
    lab.must({"send", "a", "s"}, body(1));
    lab.must({"setup", "b"});
  };
  scenario.judge = [token, names_on_output](const Lab& lab, const CommandEnd& end,
                                            Judgement& judgement) {
    judge_end(end, judgement);
    if (!died_of_fault(end) && end.code == 0 && !end.may_lose_own_token) {
      // An empty token means that the command has none to check, as with cleanup-session and
      // session-resume.
      if (!token.empty() && !has_word(end.standard_error, token)) {
        judgement.misreported.push_back("exit 0 without " + token);
      }
      // The newline put in front lets a name at the very start of the output match like one at the
      // start of a later line.
      if (names_on_output && ("\n" + end.standard_output).find("\na") == std::string::npos) {
        judgement.misreported.push_back("exit 0 without naming a");
      }
    }
    expect_pending(lab, "a", {1}, {1}, judgement);
    // b, empty, may be gone (cleaned up) but never half there.
    const std::optional<PerchState> b = look_into(lab, "b", {1}, judgement);
    // Three results for b are told apart: if it could not be examined, look_into has recorded why;
    // if it exists, it took and returned the closer; if it is gone, its id must be free for a new
    // setup.
    if (b && !b->exists) {
      const proc::Output again = lab.run({"setup", "b"});
      if (again.timed_out || !again.status.success()) {
        judgement.wedged.push_back("setup b afterwards " + ending(again));
      }
    }
  };
  return scenario;
}

}  // namespace

const std::vector<Scenario>& all_scenarios() {
  // Built once, on the first call, and kept until the program ends, so callers may hold references
  // to the scenarios.
  static const std::vector<Scenario> scenarios = {
      sending("deliver", "deliver to a perch with a message pending", {"deliver", "a", "t"},
              "SENT:a"),
      sending("send-deferred", "send --deferred to a perch with a message pending",
              {"send", "a", "t", "--deferred"}, "SENT:a"),
      deliver_after_poll_scenario(false),
      deliver_after_poll_scenario(true),
      reply_scenario(),
      poll_scenario("poll", "poll with 3 pending, after an earlier hand-over", {"poll", "a"}, true),
      poll_scenario("poll-no-wait", "poll --no-wait with 3 pending", {"poll", "a", "--no-wait"},
                    false),
      stop_scenario(),
      setup_scenario(false),
      setup_scenario(true),
      keeping("reboot", "reboot a perch with a message pending", {"reboot", "a"}, "REBOOTED:a",
              false),
      keeping("cleanup-session", "cleanup-session with one perch pending, one empty",
              {"cleanup-session"}, "", false),
      keeping("session-resume", "session-resume with a perch pending", {"session-resume"}, "",
              true),
  };
  return scenarios;
}

}  // namespace faults
