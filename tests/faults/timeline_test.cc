// The timeline of hand-made histories: every actor gets its lane, every
// violation's mark and entry point at each other, the counts agree with the
// verdict, the tool's text cannot break out of the page, and the page stays
// offline and bounded in size.

#include "faults/timeline.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace faults {
namespace {

// Builds histories in memory, passes them through check and render_timeline, and looks for exact
// pieces of markup in the returned HTML, so a change to the renderer's markup has to be matched
// here. Scene makes the runs on a clock of its own and keeps each message's body, from which poll
// composes the output that the digest reads. The fixture's tests work on one small history holding
// hostile text; the size test builds 20000 runs itself.
constexpr std::size_t kLargest = 1024 * 1024;
// Holds a tag, quotes, an ampersand and the byte FF, which is never valid in UTF-8, so one string
// tries both the escaping and the repair of bad bytes.
const std::string kHostile = "<script>alert(\"x\")</script> & \xFF";

// Builds a history run by run, each starting 10 ms after the one before.
class Scene {
 public:
  // The returned reference is for use at once, since a later add may move the runs. Runs last 6 ms
  // of their 10: the first goes from 0 to 6, the second from 10 to 16.
  Run& add(const std::string& actor, RunKind kind, std::vector<std::string> arguments,
           proc::ExitStatus status = {0, 0}) {
    Run& run = history.runs.emplace_back();
    run.number = history.runs.size();
    run.actor = actor;
    run.kind = kind;
    run.arguments = std::move(arguments);
    // Read from the run, because the parameter was moved from on the line above.
    run.perch = run.arguments.size() > 1 ? run.arguments[1] : "";
    run.status = status;
    run.start_ms = clock_ms_;
    run.end_ms = clock_ms_ + 6;
    clock_ms_ += 10;
    return run;
  }

  // An acknowledged delivery of a tracked body from `sender` to `perch`.
  std::size_t deliver(std::size_t sender, const std::string& perch) {
    Message message;
    message.sender = sender;
    // Sequences count from 1 for each sender, as the map starts a new sender at 0.
    message.sequence = ++sequences_[sender];
    message.perch = perch;
    message.from = "s" + std::to_string(sender);
    message.tag = tag_text(sender, message.sequence);
    // The tag follows the two bytes of "b " in the body built below; the offset must change with
    // that prefix.
    message.tag_offset = 2;
    const std::string body = "b " + message.tag + "\n";
    describe_body(message, body);
    // The 0-based index of the run that add appends further down, so it must be taken before that
    // call.
    message.run = history.runs.size();
    history.messages.push_back(message);
    // Kept in step with history.messages: poll uses one index for both, so messages have to come
    // from deliver.
    bodies_.push_back(body);
    Run& run =
        add("sender " + std::to_string(sender), RunKind::Deliver, {"deliver", perch, message.from});
    run.message = history.messages.size() - 1;
    run.standard_error = "SENT:" + perch + "\n";
    return history.messages.size() - 1;
  }

  // Takes indices returned by deliver and writes each message as a header line with sender and
  // body size, then the body. The digest gets the whole output; an empty list gives an empty
  // output, and its first and last times are then not set here.
  Run& poll(const std::string& perch, const std::vector<std::size_t>& messages,
            proc::ExitStatus status = {0, 0}) {
    std::string output;
    for (std::size_t index : messages) {
      const Message& message = history.messages[index];
      output += "__FROM__:" + message.from + " " + std::to_string(bodies_[index].size()) + "\n" +
                bodies_[index];
    }
    Run& run = add("consumer " + perch, RunKind::Poll, {"poll", perch}, status);
    run.output = digest_text(output, lookup_of(messages), kLargest);
    if (run.output.bytes > 0) {
      run.output.first_ms = run.output.last_ms = run.end_ms - 1;
    }
    return run;
  }

  // What the digest needs of the messages a poll prints; a lookup in the
  // whole history per poll would make long histories slow to build.
  OutputDigest::Lookup lookup_of(const std::vector<std::size_t>& messages) const {
    std::map<std::string, ExpectedBody, std::less<>> by_tag;
    for (std::size_t index : messages) {
      const Message& message = history.messages[index];
      by_tag[message.tag] = {index, message.tag_offset, message.body_size, message.body_hash};
    }
    // The map is captured by copy, because the lookup is used after this function has returned.
    return [by_tag](std::string_view tag) -> std::optional<ExpectedBody> {
      const auto found = by_tag.find(tag);
      return found == by_tag.end() ? std::nullopt : std::optional(found->second);
    };
  }

  void wait(double milliseconds) { clock_ms_ += milliseconds; }

  History history;

 private:
  double clock_ms_ = 0;
  std::map<std::size_t, std::size_t> sequences_;
  std::vector<std::string> bodies_;
};

// One of each actor, one lost message, one crash, signals and a full disk,
// and text from the tool that tries to break out of the page.
History hand_made_history() {
  Scene scene;
  scene.add("start", RunKind::Setup, {"setup", "p0"});
  const std::size_t handed = scene.deliver(0, "p0");
  scene.deliver(0, "p0");  // acknowledged and never handed over: lost
  const std::size_t other = scene.deliver(1, "p0");
  scene.poll("p0", {handed, other});
  scene.poll("p0", {}, {-1, SIGTERM}).signals = {{SIGTERM, 50, false}};
  scene.poll("p0", {}, {-1, SIGKILL}).signals = {{SIGINT, 58, false}, {SIGKILL, 62, false}};
  scene.add("admin", RunKind::List, {"list"}, {-1, SIGSEGV});  // crashed
  Run& hostile = scene.add("admin", RunKind::List, {"list", kHostile}, {2, 0});
  hostile.standard_error = kHostile;
  scene.add("stopper", RunKind::Stop, {"stop", "p1"}).standard_error = "STOPPED:p1\n";
  // Ten runs have brought the clock to 100. The wait puts the drain at 300, and the full disk from
  // 100 to 180 falls in the gap, overlapping no run.
  scene.wait(200);
  scene.add("drain", RunKind::Setup, {"setup", "p0"});
  scene.history.events.push_back({100, "the home's disk filled up " + kHostile});
  scene.history.disk_full.push_back({100, 180});
  return scene.history;
}

TimelineContext hostile_context() {
  return {.tool = "/bin/vesk " + kHostile, .seed = 7, .verdict = "VIOLATED"};
}

std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

// The list entry of finding `number` (1-based), from its opening tag to its end.
std::string entry_of(const std::string& page, std::size_t number) {
  // The quote after the number keeps finding 1 from matching finding 10.
  const std::size_t start = page.find("<li id=\"finding-" + std::to_string(number) + "\"");
  if (start == std::string::npos) {
    return {};
  }
  const std::size_t next = page.find("<li id=\"finding-", start + 1);
  const std::size_t end = next == std::string::npos ? page.find("</ol>", start) : next;
  return page.substr(start, end - start);
}

class TimelineTest : public testing::Test {
 protected:
  // Members are initialised in the order declared: the verdict needs the history and the page
  // needs both, so this order must stay.
  History history = hand_made_history();
  Verdict verdict = check(history);
  std::string page = render_timeline(history, verdict, hostile_context());
};

TEST_F(TimelineTest, GivesEveryActorALaneInOrderAndDrawsEveryRun) {
  std::size_t previous = 0;
  for (const char* actor :
       {"sender 0", "sender 1", "consumer p0", "admin", "stopper", "drain", "start", "faults"}) {
    // The bracket and the closing tag make the whole label match, so a longer name cannot stand
    // in.
    const std::size_t at = page.find(">" + std::string(actor) + "</text>");
    ASSERT_NE(at, std::string::npos) << actor;
    EXPECT_GT(at, previous) << actor << " is out of order";
    previous = at;
  }
  EXPECT_EQ(occurrences(page, "><title>#"), history.runs.size());
  EXPECT_NE(page.find("<rect class=df "), std::string::npos) << "the full disk is not shaded";
}

TEST_F(TimelineTest, LinksEachViolationMarkAndItsEntryBothWays) {
  ASSERT_EQ(verdict.count(Violation::Lost), 1u);
  ASSERT_EQ(verdict.count(Violation::Crashed), 1u);
  for (std::size_t index = 0; index < verdict.findings.size(); ++index) {
    // The page numbers findings from 1, in the verdict's order.
    const std::size_t number = index + 1;
    const std::string entry = entry_of(page, number);
    ASSERT_FALSE(entry.empty()) << "no entry for finding " << number;
    EXPECT_NE(entry.find(std::string(violation_name(verdict.findings[index].kind))),
              std::string::npos);
    ASSERT_FALSE(verdict.findings[index].runs.empty());
    for (std::size_t run : verdict.findings[index].runs) {
      const std::string mark = "f" + std::to_string(number) + "-r" + std::to_string(run);
      EXPECT_NE(page.find("<a href=\"#finding-" + std::to_string(number) +
                          "\"><rect class=v id=" + mark + " "),
                std::string::npos)
          << "no mark of finding " << number << " on run " << run;
      EXPECT_NE(entry.find("href=\"#" + mark + "\""), std::string::npos)
          << "finding " << number << " does not link back to run " << run;
    }
  }
  const std::size_t lost = static_cast<std::size_t>(
      std::find_if(verdict.findings.begin(), verdict.findings.end(),
                   [](const Finding& finding) { return finding.kind == Violation::Lost; }) -
      verdict.findings.begin());
  // Sender 0 delivered twice and the poll got the first message, so the lost one has sequence 2.
  EXPECT_NE(entry_of(page, lost + 1).find("<code>" + tag_text(0, 2) + "</code>"), std::string::npos)
      << "the lost message's tag is not named";
}

TEST_F(TimelineTest, CountsEachClassAsTheVerdictDoes) {
  for (std::size_t kind = 0; kind < kViolationKinds; ++kind) {
    const auto violation = static_cast<Violation>(kind);
    // Classes without findings are checked too, with a count of 0; the closing tag keeps 1 from
    // matching 10.
    EXPECT_EQ(occurrences(page, "<td>" + std::string(violation_name(violation)) + "</td><td>" +
                                    std::to_string(verdict.count(violation)) + "</td>"),
              1u)
        << violation_name(violation);
  }
  EXPECT_NE(page.find("<td>lost</td><td>1</td>"), std::string::npos);
  EXPECT_NE(page.find("<td>doubled</td><td>0</td>"), std::string::npos);
}

TEST_F(TimelineTest, EscapesTheToolsText) {
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find('\xFF'), std::string::npos);
  EXPECT_EQ(page.find("alert(\""), std::string::npos);
  // EF BF BD is U+FFFD, the replacement character, expected in place of the FF byte.
  EXPECT_NE(page.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; \xEF\xBF\xBD"),
            std::string::npos);
  // Every ampersand starts an entity.
  for (std::size_t at = page.find('&'); at != std::string::npos; at = page.find('&', at + 1)) {
    // A bare ampersand would reach to some later semicolon and give a name outside the list.
    const std::size_t end = page.find(';', at);
    ASSERT_NE(end, std::string::npos);
    const std::string name = page.substr(at + 1, end - at - 1);
    EXPECT_TRUE(name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "#39")
        << name.substr(0, 20);
  }
}

TEST_F(TimelineTest, ReferencesNothingOutsideTheFile) {
  EXPECT_EQ(page.find("http://"), std::string::npos);
  EXPECT_EQ(page.find("https://"), std::string::npos);
  EXPECT_EQ(page.find("src="), std::string::npos);
  EXPECT_EQ(page.find("url("), std::string::npos);
  EXPECT_EQ(page.find("@import"), std::string::npos);
}

// A long run where the tool loses every other message: tens of thousands of
// runs and thousands of findings still make a file of bounded size.
TEST(TimelineSizeTest, StaysBoundedForALongRunWithManyViolations) {
  Scene scene;
  constexpr std::size_t kRounds = 5000;
  for (std::size_t round = 0; round < kRounds; ++round) {
    // Each round makes four runs: two deliveries, a poll that hands over the first one, and a
    // list. The second message is never polled, so every round loses one.
    const std::size_t kept = scene.deliver(round % 3, "p" + std::to_string(round % 2));
    scene.deliver(round % 3, "p" + std::to_string(round % 2));
    scene.poll("p" + std::to_string(round % 2), {kept});
    scene.add("admin", RunKind::List, {"list"}).signals = {{SIGTERM, 0, false}};
  }
  const Verdict verdict = check(scene.history);
  ASSERT_EQ(verdict.count(Violation::Lost), kRounds);
  ASSERT_EQ(verdict.findings.size(), kRounds);
  const std::string page = render_timeline(scene.history, verdict, {});
  EXPECT_EQ(occurrences(page, "<li id=\"finding-"), kTimelineFindingsPerClass);
  // 5000 - 500 = 4500 findings are left to this summary text.
  EXPECT_NE(page.find(std::to_string(kRounds - kTimelineFindingsPerClass) + " more violations"),
            std::string::npos);
  // 100 bytes for each of 20000 runs sets the limit at 2000000 bytes.
  EXPECT_LT(page.size(), 100 * scene.history.runs.size());
}

}  // namespace
}  // namespace faults
