// session-resume, cleanup-session, reboot and the live commands, run as the
// built vesk in private homes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_test_util.h"
#include "files.h"
#include "perch_record.h"
#include "state_test_util.h"

namespace vesk {
namespace {

// Built by appending: GCC 12 at -O2 warns falsely (-Wrestrict) about
// "literal" + std::to_string(...).
std::string numbered(const char* prefix, int number) {
  std::string text = prefix;
  text += std::to_string(number);
  return text;
}

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A run with VESK_SESSION_ID set to `session`.
proc::Output run_in_session(const VeskHome& home, const std::string& session,
                            const std::vector<std::string>& arguments,
                            const std::string& input = "") {
  // The session id is set on this one command, not on the test process, so a single test can play
  // several sessions against the same home, at once or in turn.
  proc::Command command = home.command(arguments);
  command.set_env("VESK_SESSION_ID", session).feed_stdin(input);
  return VeskHome::run_bounded(command);
}

fs::path live_file(const VeskHome& home) {
  return home.path() / ".claude" / "LIVE_AGENT_IDS.json";
}

// A fresh home lacks the directory, so it is made first. The text goes in exactly as given:
// several tests compare the whole file afterwards, member order and spacing included.
void write_live_file(const VeskHome& home, const std::string& text) {
  fs::create_directories(live_file(home).parent_path());
  write_file_atomically(live_file(home), text);
}

// A perch directory as another tool might leave it: empty ready and inbox.
void lay_out_perch(const VeskHome& home, const std::string& id,
                   const std::optional<std::string>& info) {
  // `info` tells two kinds of damage apart: an empty string leaves an empty info.json, nullopt
  // leaves none. The inbox is made before `ready`, the file without which session-resume does not
  // yet count the directory as a perch.
  fs::path dir = home.perch_dir(id);
  fs::create_directories(dir / "inbox");
  write_file_atomically(dir / "ready", "");
  if (info) {
    write_file_atomically(dir / "info.json", *info);
  }
}

// Nothing is escaped, so `id` and `state` must be plain words without quotes or backslashes. The
// pid goes in unquoted, as a JSON number: ("alive", 12, "listener") gives
// "vesk_id":"alive","pid":12 and "state":"listener".
std::string record_text(const std::string& id, long long pid, const std::string& state) {
  return R"({"vesk_id":")" + id + R"(","pid":)" + std::to_string(pid) +
         R"(,"mode":"listen","started":"2026-01-01T00:00:00Z","session_id":"old","state":")" +
         state + R"("})";
}

// Reads the whole record, lets `change` alter it and writes all of it back, so fields the callback
// leaves alone keep their values. It takes no lock of its own: call it while no command is at work
// on the perch. To rewrite a record under its old inode, use a truncating stream instead, as the
// in-place test below does.
void edit_record(const VeskHome& home, const std::string& id,
                 const std::function<void(PerchRecord&)>& change) {
  fs::path info = home.perch_dir(id) / "info.json";
  PerchRecord record = parse_perch_record(read_file(info));
  change(record);
  write_file_atomically(info, to_json_text(record));
}

// A final newline adds no empty line: "a\nb\n" gives two entries and an empty text gives none. The
// size can therefore be compared directly with a number of expected messages.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Moves the perch's oldest inbox message into claim/, as a poll that died
// after claiming would leave it.
void strand_oldest_message(const VeskHome& home, const std::string& id) {
  fs::path dir = home.perch_dir(id);
  // The first entry listed is taken as the oldest. The file keeps its name in claim/, and with it
  // its sequence number, so its place among the pending messages does not change.
  std::vector<PendingEntry> inbox = list_messages(dir / "inbox");
  // In a helper this ends only the helper; the calling test goes on and fails at its own checks.
  ASSERT_FALSE(inbox.empty());
  fs::create_directories(dir / "claim");
  fs::rename(dir / "inbox" / inbox.front().file_name, dir / "claim" / inbox.front().file_name);
}

// Everything here tempts a command to guess: one perch exists, and the live list names it as last
// used. Each form must still fail with code 1, since neither says who the caller is. Code 1 also
// tells this failure from a usage error, which is 2 in the signoff test below.
TEST(SessionCli, FormsThatActForTheCallerResolveItInsteadOfShowingUsage) {
  const struct {
    std::vector<std::string> form;
    std::string input;
  } cases[] = {
      {{"reboot"}, ""},
      {{"live", "psyche-download"}, ""},
      {{"live", "signoff", "true"}, ""},
      {{"live", "signoff", "false"}, ""},
      {{"live", "signoff"}, ""},
      {{"live", "commune", "hello"}, "world"},
      {{"live", "commune", "communer"}, "my commune message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form.back());
    VeskHome home;
    home.run({"setup", "communer"});
    write_live_file(home, R"({"ids":["communer"],"last_used":"communer"})");
    proc::Output out = home.run(c.form, c.input);  // VESK_SESSION_ID removed
    EXPECT_EQ(out.status.code, 1) << out.standard_error;
    EXPECT_TRUE(contains(out.standard_error, "Could not determine your perch"))
        << out.standard_error;
    // The tail of both "usage:" and "Usage:", so either spelling is caught.
    EXPECT_FALSE(contains(out.standard_error, "sage:")) << out.standard_error;
    EXPECT_EQ(out.standard_output, "");
    // Nothing happened on the caller's behalf.
    EXPECT_TRUE(fs::is_empty(home.perch_dir("communer") / "inbox"));
    EXPECT_TRUE(fs::exists(home.perch_dir("communer") / "ready"));
    // Compared as text, so even a rewrite that kept the content but changed the layout would fail.
    EXPECT_EQ(read_file(live_file(home)), R"({"ids":["communer"],"last_used":"communer"})");
  }
}

// "hello" is a well-formed id without a perch, while the other two are refused as ids, so the
// errors differ. The caller has a perch of its own in each case, which leaves the target as the
// only reason to fail.
TEST(SessionCli, CommuneToAWordThatNamesNoPerchIsAClearError) {
  const struct {
    const char* target;
    const char* error;
  } cases[] = {
      {"hello", "NO_PERCH:hello"},
      {"a b", "invalid perch id 'a b'"},
      {"-x", "invalid perch id '-x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    VeskHome home;
    run_in_session(home, "s1", {"setup", "me"});
    proc::Output out = run_in_session(home, "s1", {"live", "commune", c.target}, "world");
    EXPECT_EQ(out.status.code, 1) << out.standard_error;
    EXPECT_TRUE(contains(out.standard_error, c.error)) << out.standard_error;
    EXPECT_FALSE(contains(out.standard_error, "sage:")) << out.standard_error;
    // The list did not exist before, so its absence shows that the caller does not join until the
    // target has been accepted.
    EXPECT_FALSE(fs::exists(live_file(home))) << "joined the live list for nothing";
  }
}

TEST(SessionCli, CommuneDeliversAndJoinsTheLiveList) {
  VeskHome home;
  run_in_session(home, "s1", {"setup", "me"});
  home.run({"setup", "peer"});
  write_live_file(home, R"({"ids":["peer"],"last_used":"peer","host":1})");
  proc::Output out = run_in_session(home, "s1", {"live", "commune", "peer"}, "hi\n");
  EXPECT_EQ(out.status.code, 0) << out.standard_error;
  EXPECT_TRUE(contains(out.standard_error, "COMMUNED:peer"));
  // The caller is appended after the entries already there and becomes last_used, while "host",
  // which commune has no use for, keeps its value and its place.
  EXPECT_EQ(read_file(live_file(home)), R"({"ids":["peer","me"],"last_used":"me","host":1})");
  std::vector<Frame> frames = parse_frames(home.run({"poll", "peer"}).standard_output);
  ASSERT_EQ(frames.size(), 1u);
  // The sender is the caller's perch id, found through session s1; the command line names only the
  // peer.
  EXPECT_EQ(frames[0].sender, "me");
  EXPECT_EQ(frames[0].body, "hi\n");
}

TEST(SessionCli, SessionResumeNamesResumablePerchesAndSkipsWorkersAndDamagedRecords) {
  VeskHome home;
  proc::Output empty = home.run({"session-resume"});
  EXPECT_EQ(empty.status.code, 0);
  EXPECT_EQ(empty.standard_output, "");
  // Looking for perches must not create the state directory as a side effect.
  EXPECT_FALSE(fs::exists(home.state_root()));

  // Whether the recorded process runs does not decide the listing: "testbird" and "alive" carry
  // different pids and both are expected. The state does: "working" marks a worker, which is left
  // out, while "sparse" has no state at all and still counts as resumable.
  lay_out_perch(home, "testbird", record_text("testbird", 999999, "listener"));
  lay_out_perch(home, "testbird-w1", record_text("testbird-w1", 999999, "working"));
  lay_out_perch(home, "alive", record_text("alive", ::getpid(), "listener"));
  lay_out_perch(home, "sparse", R"({"vesk_id":"sparse"})");
  // Each entry fails in its own way: not JSON, cut short, empty, JSON of the wrong type, a field
  // of the wrong type, raw bytes, no file. The binary one passes its length of 5 because the text
  // holds a NUL, at which a plain C string would end.
  const struct {
    const char* id;
    std::optional<std::string> info;
  } damaged[] = {
      {"garbage", "{not json"},
      {"truncated", R"({"vesk_id":"truncated","pid":99)"},
      {"empty", ""},
      {"array", "[1,2]"},
      {"badpid", R"({"vesk_id":"badpid","pid":"x"})"},
      {"badstate", R"({"vesk_id":"badstate","state":7})"},
      {"binary", std::string("\xff\xfe{\0}", 5)},
      {"noinfo", std::nullopt},
  };
  for (const auto& d : damaged) {
    lay_out_perch(home, d.id, d.info);
  }
  fs::create_directories(home.perch_dir("unfinished") / "inbox");  // no ready: not a perch yet

  proc::Output out = home.run({"session-resume"});
  EXPECT_EQ(out.status.code, 0) << out.standard_error;
  // Sorted by id, although "testbird" was laid out first. Each line is the id, a tab and the
  // command that takes the perch up again.
  EXPECT_EQ(lines_of(out.standard_output),
            (std::vector<std::string>{"alive\tvesk reboot alive && vesk poll alive",
                                      "sparse\tvesk reboot sparse && vesk poll sparse",
                                      "testbird\tvesk reboot testbird && vesk poll testbird"}));
  for (const auto& d : damaged) {
    EXPECT_TRUE(contains(out.standard_error, std::string("skipped ") + d.id)) << d.id;
  }
  // One line for each damaged record and no more, so the worker and the unfinished directory are
  // passed over in silence.
  EXPECT_EQ(lines_of(out.standard_error).size(), std::size(damaged)) << out.standard_error;
}

TEST(SessionCli, CleanupSessionInAFreshHomeCreatesNothing) {
  VeskHome home;
  proc::Output out = run_in_session(home, "s1", {"cleanup-session"});
  EXPECT_EQ(out.status.code, 0) << out.standard_error;
  EXPECT_EQ(out.standard_error, "Nothing to clean up.\n");
  // Even a lock file or an empty state directory left in the home would fail this.
  EXPECT_TRUE(fs::is_empty(home.path()));
}

// Without a session id nothing can be the session's: it says so, and never
// that there was nothing to do.
TEST(SessionCli, CleanupSessionWithoutASessionIdSaysWhatItLeft) {
  VeskHome home;
  proc::Output empty = home.run({"cleanup-session"});
  EXPECT_EQ(empty.status.code, 0) << empty.standard_error;
  // With no perch at all the wording is conditional, "would have been removed"; once perches exist
  // it gives their number instead. Both texts are compared whole, and both runs exit with 0.
  EXPECT_EQ(empty.standard_error,
            "vesk cleanup-session: VESK_SESSION_ID is not set, so no perch would have been "
            "removed; set it to the ending session's id to remove that session's perches\n");
  run_in_session(home, "s1", {"setup", "a"});
  run_in_session(home, "s1", {"setup", "b"});
  proc::Output out = home.run({"cleanup-session"});
  EXPECT_EQ(out.status.code, 0) << out.standard_error;
  EXPECT_EQ(out.standard_error,
            "vesk cleanup-session: VESK_SESSION_ID is not set, so none of the 2 perches was "
            "looked at for removal; set it to the ending session's id to remove that session's "
            "perches\n");
  EXPECT_TRUE(fs::exists(home.perch_dir("a")));
  EXPECT_TRUE(fs::exists(home.perch_dir("b")));
}

// Each perch stands for one outcome. Of session s1, "idle" and the worker "helper" go, "full"
// stays for its message and "busy" for its poll. "other" belongs to s2: it is not removed, but its
// stranded message goes back to the inbox and its stale temp file is deleted.
TEST(SessionCli, CleanupSessionRemovesOnlyWhatTheSessionLeftBehind) {
  VeskHome home;
  for (const char* id : {"idle", "helper", "full", "busy"}) {
    run_in_session(home, "s1", {"setup", id});
  }
  edit_record(home, "helper", [](PerchRecord& r) { r.state = "working"; });
  run_in_session(home, "s2", {"setup", "other"});
  home.run({"deliver", "full", "x"}, "keep me\n");
  home.run({"deliver", "other", "x"}, "stranded\n");
  strand_oldest_message(home, "other");
  fs::create_directories(home.perch_dir("other") / "tmp");
  write_file_atomically(home.perch_dir("other") / "tmp" / "dead.tmp", "half a mess");
  write_live_file(home, R"({"ids":["idle","other","helper"],"last_used":"idle"})");
  proc::Child poll = proc::Child::spawn(home.command({"poll", "busy"}));
  // Cleanup must not start before the poll holds its lock, or it could find "busy" idle and remove
  // it.
  ASSERT_TRUE(eventually([&] { return poll_lock_is_held(home.perch_dir("busy")); }));

  proc::Output out = run_in_session(home, "s1", {"cleanup-session"});
  EXPECT_EQ(out.status.code, 0) << out.standard_error;
  const std::string& report = out.standard_error;
  EXPECT_TRUE(contains(report, "REMOVED:idle")) << report;
  EXPECT_TRUE(contains(report, "REMOVED:helper")) << report;
  EXPECT_TRUE(contains(report, "KEPT:full (1 pending message;")) << report;
  EXPECT_TRUE(contains(report, "KEPT:busy (a poll is waiting on it)")) << report;
  EXPECT_TRUE(contains(report, "RESTORED:other (1 claimed message")) << report;
  EXPECT_TRUE(contains(report, "Removed 1 stale temp file of other")) << report;
  EXPECT_FALSE(fs::exists(home.perch_dir("idle")));
  EXPECT_FALSE(fs::exists(home.perch_dir("helper")));
  EXPECT_EQ(messages_in(home.perch_dir("full") / "inbox"), 1u);
  EXPECT_TRUE(poll_lock_is_held(home.perch_dir("busy")));
  EXPECT_EQ(messages_in(home.perch_dir("other") / "inbox"), 1u);
  EXPECT_EQ(files_in(home.perch_dir("other") / "claim"), 0u);
  EXPECT_EQ(files_in(home.perch_dir("other") / "tmp"), 0u);
  // Both removed perches leave the list. last_used named "idle", one of them, so it is emptied
  // rather than passed on to the entry that remains.
  EXPECT_EQ(read_file(live_file(home)), R"({"ids":["other"],"last_used":""})");

  // Once its poll has ended, the busy perch goes too; the full one stays.
  home.run({"deliver", "busy", "x"}, "wake\n");
  // The wait does two things: the poll gives up its lock, and it takes the message that woke it.
  // Without either, the second cleanup would still have a reason to keep "busy".
  ASSERT_FALSE(poll.wait_with_output(hang_deadline()).timed_out);
  proc::Output again = run_in_session(home, "s1", {"cleanup-session"});
  EXPECT_TRUE(contains(again.standard_error, "REMOVED:busy")) << again.standard_error;
  EXPECT_TRUE(contains(again.standard_error, "KEPT:full")) << again.standard_error;
  // Polled only now, after both cleanups, so the message is shown to have outlived each of them.
  std::vector<Frame> kept = parse_frames(home.run({"poll", "full"}).standard_output);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].body, "keep me\n");
  std::vector<Frame> restored = parse_frames(home.run({"poll", "other"}).standard_output);
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].body, "stranded\n");
}

// As stop --all: what could not be done fails the command, once the rest
// has been done and reported.
TEST(SessionCli, CleanupSessionThatLeftSomethingUndoneFails) {
  // In both cases perch "a" can be removed and something else cannot be dealt with: in the first,
  // "b" is writable by everyone; in the second, the live list is an array where an object belongs.
  // The work on "a" must be done either way.
  const struct {
    const char* name;
    std::function<void(const VeskHome&)> spoil;
    const char* reported;
  } cases[] = {
      {"a perch others may write to",
       [](const VeskHome& home) { ASSERT_EQ(::chmod(home.perch_dir("b").c_str(), 0777), 0); },
       "skipped b: refusing"},
      {"a damaged live list", [](const VeskHome& home) { write_live_file(home, R"(["a","b"])"); },
       "live list left as it was"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VeskHome home;
    run_in_session(home, "s1", {"setup", "a"});
    run_in_session(home, "s1", {"setup", "b"});
    c.spoil(home);

    proc::Output out = run_in_session(home, "s1", {"cleanup-session"});
    EXPECT_EQ(out.status.code, 1) << out.standard_error;
    EXPECT_TRUE(contains(out.standard_error, "REMOVED:a")) << out.standard_error;
    EXPECT_TRUE(contains(out.standard_error, c.reported)) << out.standard_error;
    EXPECT_FALSE(contains(out.standard_error, "CLEANED")) << out.standard_error;
    // The summary has to come last and say both things, that the cleanup is incomplete and what
    // was removed, so that a caller who reads only the final line is not misled.
    std::vector<std::string> lines = lines_of(out.standard_error);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(contains(lines.back(), "incomplete")) << lines.back();
    EXPECT_TRUE(contains(lines.back(), "removed")) << lines.back();
    EXPECT_FALSE(fs::exists(home.perch_dir("a")));
  }
}

// The record is compared by content, not by inode alone: a record rewritten
// in place (or a new one that got the freed inode) keeps its inode number,
// yet it may now name another session.
TEST(SessionCli, CleanupKeepsAPerchWhoseRecordWasRewrittenInPlace) {
  VeskHome home;
  run_in_session(home, "s1", {"setup", "a"});
  // The failpoint holds cleanup just before it retires the perch, when it has already picked "a"
  // as belonging to s1. The rewrite below falls into that gap, so only a second look at the record
  // can save the perch.
  proc::Command cleanup = home.command_with_failpoint("cleanup-before-retire", {"cleanup-session"});
  cleanup.set_env("VESK_SESSION_ID", "s1");
  HeldChild held(cleanup);

  fs::path info = home.perch_dir("a") / "info.json";
  PerchRecord record = parse_perch_record(read_file(info));
  record.session_id = "s2";
  // The inode is compared before and after the rewrite, since a record with a new inode would be
  // noticed by number alone and the test would prove nothing about content.
  struct stat before {};
  ASSERT_EQ(::stat(info.c_str(), &before), 0);
  {
    // The block closes the stream, which puts the text into the file before the second stat and
    // before the child is released.
    std::ofstream rewrite(info, std::ios::trunc);
    rewrite << to_json_text(record);
  }
  struct stat after {};
  ASSERT_EQ(::stat(info.c_str(), &after), 0);
  ASSERT_EQ(before.st_ino, after.st_ino) << "the rewrite must keep the inode";

  proc::Output out = held.release();
  // A perch that has changed owner is nothing left undone, so unlike the failures above it does
  // not make the command fail.
  EXPECT_EQ(out.status.code, 0) << out.standard_error;
  EXPECT_TRUE(contains(out.standard_error, "KEPT:a (it was set up again meanwhile)"))
      << out.standard_error;
  EXPECT_FALSE(contains(out.standard_error, "REMOVED:a")) << out.standard_error;
  EXPECT_EQ(parse_perch_record(read_file(info)).session_id, "s2");
}

TEST(SessionCli, RebootRefreshesTheRecordAndKeepsTheInbox) {
  VeskHome home;
  run_in_session(home, "s1", {"setup", "alpha"});
  home.run({"deliver", "alpha", "x"}, "still here\n");
  // Every field that reboot should renew gets a value it could not write itself, and `extra` gets
  // a member the record type does not know. The session id stays s1, which is how the reboot
  // without an id below finds the perch.
  edit_record(home, "alpha", [](PerchRecord& r) {
    r.pid = 1;
    r.started = "2000-01-01T00:00:00Z";
    r.state = "gone";
    r.extra["note"] = "kept";
  });

  proc::Output out = run_in_session(home, "s1", {"reboot"});
  EXPECT_EQ(out.status.code, 0) << out.standard_error;
  EXPECT_TRUE(contains(out.standard_error, "REBOOTED:alpha"));
  PerchRecord record = parse_perch_record(read_file(home.perch_dir("alpha") / "info.json"));
  // The pid recorded is that of the command's parent, here this test, and not that of the vesk
  // process, which is gone as soon as it has answered.
  EXPECT_EQ(record.pid, ::getpid());  // the process that ran reboot
  EXPECT_NE(record.started, "2000-01-01T00:00:00Z");
  EXPECT_EQ(record.state, "listener");
  EXPECT_EQ(record.session_id, "s1");
  // Members unknown to the record survive its being read and written again.
  EXPECT_EQ(record.extra.value("note", ""), "kept");

  // Named from a new session, the perch moves over to it.
  EXPECT_EQ(run_in_session(home, "s9", {"reboot", "alpha"}).status.code, 0);
  record = parse_perch_record(read_file(home.perch_dir("alpha") / "info.json"));
  EXPECT_EQ(record.session_id, "s9");

  // A damaged record is replaced, the inbox kept.
  write_file_atomically(home.perch_dir("alpha") / "info.json", "{\"pid\":");
  proc::Output damaged = home.run({"reboot", "alpha"});
  EXPECT_EQ(damaged.status.code, 0) << damaged.standard_error;
  record = parse_perch_record(read_file(home.perch_dir("alpha") / "info.json"));
  EXPECT_EQ(record.vesk_id, "alpha");
  std::vector<Frame> frames = parse_frames(home.run({"poll", "alpha"}).standard_output);
  // One frame after three reboots, the last of them over a damaged record: the message was neither
  // lost nor doubled.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].body, "still here\n");
}

TEST(SessionCli, RebootKeepsAWorkerAWorkerAndRefusesMissingPerches) {
  VeskHome home;
  run_in_session(home, "s1", {"setup", "w"});
  edit_record(home, "w", [](PerchRecord& r) { r.state = "working"; });
  // No --force is needed, although the recorded process is running: setup recorded this test,
  // which also runs the reboot, so no other process holds the perch.
  EXPECT_EQ(home.run({"reboot", "w"}).status.code, 0);
  PerchRecord record = parse_perch_record(read_file(home.perch_dir("w") / "info.json"));
  // "working" is kept, whereas the unknown state "gone" in the test above was turned into
  // "listener".
  EXPECT_EQ(record.state, "working");
  EXPECT_EQ(record.session_id, "s1");  // no session of the caller's to take over

  proc::Output ghost = run_in_session(home, "s1", {"reboot", "ghost"});
  EXPECT_EQ(ghost.status.code, 1);
  EXPECT_TRUE(contains(ghost.standard_error, "NO_PERCH:ghost")) << ghost.standard_error;
  // A refused reboot must not create the perch it was asked for.
  EXPECT_FALSE(fs::exists(home.perch_dir("ghost")));
}

// A process of another session that is still running.
class OtherSessionProcess {
 public:
  // Sleeps far longer than the test needs, so the process counts as running throughout; the
  // destructor ends it. Copying is deleted because two objects would own one child.
  OtherSessionProcess() : child_(proc::Child::spawn(proc::Command{"/bin/sleep"}.arg("600"))) {}
  OtherSessionProcess(const OtherSessionProcess&) = delete;
  OtherSessionProcess& operator=(const OtherSessionProcess&) = delete;
  ~OtherSessionProcess() { child_.kill(); }
  pid_t pid() const { return child_.pid(); }

 private:
  proc::Child child_;
};

// A pid no process has any more: a child already reaped.
pid_t ended_process() {
  proc::Child child = proc::Child::spawn(proc::Command{"/bin/true"});
  // The pid is read before the wait. Once the child is reaped the system may give the number to a
  // new process, so callers should use it at once.
  pid_t pid = child.pid();
  child.wait(hang_deadline());
  return pid;
}

// A child that has exited and is not reaped until the object goes.
class ZombieProcess {
 public:
  ZombieProcess() : child_(proc::Child::spawn(proc::Command{"/bin/true"})) {
    // In /proc/<pid>/stat the state letter follows the command name in parentheses, as in "123
    // (true) Z 1 ...". Searching for it together with the bracket and spaces keeps a Z elsewhere
    // in the line from matching.
    const std::string stat = "/proc/" + std::to_string(pid()) + "/stat";
    if (!eventually([&] { return read_file(stat).find(") Z ") != std::string::npos; })) {
      // A constructor cannot use the ASSERT macros, which return from the function they stand in,
      // so the failure is recorded and construction goes on.
      ADD_FAILURE() << "the child did not become a zombie: " << read_file(stat);
    }
  }
  pid_t pid() const { return child_.pid(); }

 private:
  proc::Child child_;
};

// Setup of a perch that exists guards it as reboot does.
TEST(SessionCli, RebootAndSetupTakeNoPerchFromAnotherRunningSessionUnlessForced) {
  // Both processes start before any record is written. That order is what makes `other` a
  // believable holder: it is older than the "started" time setup writes. The reused case turns it
  // round by dating the record back.
  OtherSessionProcess other;
  ZombieProcess zombie;
  // The values index `holder_names` below, so the two must keep the same order.
  enum class Holder {
    Running,
    Gone,
    Zombie,  // exited, not yet reaped
    Reused,  // a running process that began after the record was written
  };
  const struct {
    std::string caller_session;
    Holder holder;
    std::vector<std::string> extra;
    int expected_code;
  } cases[] = {
      {"s2", Holder::Running, {}, 1},
      {"", Holder::Running, {}, 1},
      {"s2", Holder::Running, {"--force"}, 0},
      {"s1", Holder::Running, {}, 0},  // its own session
      {"s2", Holder::Gone, {}, 0},
      {"s2", Holder::Zombie, {}, 0},
      {"s2", Holder::Reused, {}, 0},
  };
  for (const std::string command : {"reboot", "setup"}) {
    const std::string done = (command == "reboot" ? "REBOOTED:" : "READY:") + std::string("alpha");
    for (const auto& c : cases) {
      const char* holder_names[] = {"running", "gone", "a zombie", "a reused pid"};
      SCOPED_TRACE(command + ", caller session '" + c.caller_session + "', holder " +
                   holder_names[static_cast<int>(c.holder)] + (c.extra.empty() ? "" : ", --force"));
      VeskHome home;
      run_in_session(home, "s1", {"setup", "alpha"});
      // An ended process is made afresh for each case, which keeps its pid recent; the zombie and
      // the sleeper are shared by all cases.
      pid_t holder = c.holder == Holder::Gone     ? ended_process()
                     : c.holder == Holder::Zombie ? zombie.pid()
                                                  : other.pid();
      // Setup recorded this test's own pid, which is also the parent of the command about to run
      // and would not pass for another session's process. The chosen holder takes its place.
      edit_record(home, "alpha", [&](PerchRecord& r) {
        r.pid = holder;
        if (c.holder == Holder::Reused) {
          r.started = "2020-01-01T00:00:00Z";  // long before `other` began
        }
      });
      // Taken after the edit, so that a refusal can be shown to leave the record as it was, byte
      // for byte.
      std::string before = read_file(home.perch_dir("alpha") / "info.json");
      std::vector<std::string> form = {command, "alpha"};
      form.insert(form.end(), c.extra.begin(), c.extra.end());
      proc::Output out =
          c.caller_session.empty() ? home.run(form) : run_in_session(home, c.caller_session, form);
      EXPECT_EQ(out.status.code, c.expected_code) << out.standard_error;
      std::string holder_named = "session s1 (pid " + std::to_string(holder) + ")";
      // A refusal is a single line that names the holder's session and pid and the option that
      // overrides it.
      if (c.expected_code == 1) {
        EXPECT_EQ(line_count(out.standard_error), 1u) << out.standard_error;
        EXPECT_TRUE(contains(out.standard_error, holder_named)) << out.standard_error;
        EXPECT_TRUE(contains(out.standard_error, "--force")) << out.standard_error;
        EXPECT_EQ(read_file(home.perch_dir("alpha") / "info.json"), before);
        continue;
      }
      EXPECT_TRUE(contains(out.standard_error, done)) << out.standard_error;
      bool forced = !c.extra.empty();
      // The warning appears exactly when --force was given. Taking over from a process that is
      // gone, a zombie or a reused pid is ordinary and passes without one.
      EXPECT_EQ(contains(out.standard_error, "warning"), forced) << out.standard_error;
      if (forced) {
        EXPECT_TRUE(contains(out.standard_error, holder_named)) << out.standard_error;
      }
      PerchRecord record = parse_perch_record(read_file(home.perch_dir("alpha") / "info.json"));
      // The case without a session id never gets here, as it is refused above; the ids compared
      // are s1 and s2.
      EXPECT_EQ(record.session_id, c.caller_session);
      EXPECT_EQ(record.pid, ::getpid());
    }
  }
}

TEST(SessionCli, RebootTakesNoPerchAPollWaitsOnUnlessForced) {
  VeskHome home;
  run_in_session(home, "s1", {"setup", "alpha"});
  proc::Command poll_command = home.command({"poll", "alpha"});
  poll_command.set_env("VESK_SESSION_ID", "s1");
  proc::Child poll = proc::Child::spawn(poll_command);
  // Until the poll holds its lock there is nothing to refuse, and the reboot below would succeed.
  ASSERT_TRUE(eventually([&] { return poll_lock_is_held(home.perch_dir("alpha")); }));

  // The caller is session s1 itself, which may otherwise reboot its own perch freely. A waiting
  // poll stops even its owner.
  proc::Output refused = run_in_session(home, "s1", {"reboot", "alpha"});
  EXPECT_EQ(refused.status.code, 1) << refused.standard_error;
  EXPECT_EQ(line_count(refused.standard_error), 1u) << refused.standard_error;
  EXPECT_TRUE(contains(refused.standard_error, "poll is waiting")) << refused.standard_error;
  EXPECT_TRUE(contains(refused.standard_error, "session s1")) << refused.standard_error;

  proc::Output forced = run_in_session(home, "s2", {"reboot", "alpha", "--force"});
  EXPECT_EQ(forced.status.code, 0) << forced.standard_error;
  EXPECT_TRUE(contains(forced.standard_error, "warning")) << forced.standard_error;
  EXPECT_TRUE(contains(forced.standard_error, "session s1")) << forced.standard_error;
  EXPECT_TRUE(contains(forced.standard_error, "REBOOTED:alpha")) << forced.standard_error;

  // The poll waited on through both and still gets what comes.
  home.run({"deliver", "alpha", "x"}, "after\n");
  proc::Output polled = poll.wait_with_output(hang_deadline());
  ASSERT_FALSE(polled.timed_out);
  EXPECT_EQ(polled.status.code, 0) << polled.standard_error;
  std::vector<Frame> frames = parse_frames(polled.standard_output);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].body, "after\n");
  EXPECT_TRUE(contains(home.run({"reboot", "--help"}).standard_output, "--force"));
}

// Pending means both places: "one" lies in claim/ and "two", a deferred message, in the inbox. The
// report lists them in the order they were sent, whichever directory holds them.
TEST(SessionCli, PsycheDownloadShowsPendingMessagesWithoutConsumingThem) {
  VeskHome home;
  run_in_session(home, "s1", {"setup", "me"});
  home.run({"deliver", "me", "x"}, "one\n");
  strand_oldest_message(home, "me");  // claimed by a poll that died: still pending
  home.run({"send", "me", "y", "--deferred"}, "two");
  write_live_file(home, R"({"ids":["me"],"last_used":"me"})");

  proc::Output first = run_in_session(home, "s1", {"live", "psyche-download"});
  ASSERT_EQ(first.status.code, 0) << first.standard_error;
  Json report = Json::parse(first.standard_output);
  EXPECT_EQ(report["vesk_id"], "me");
  EXPECT_EQ(report["state"], "listener");
  EXPECT_EQ(report["session_id"], "s1");
  EXPECT_EQ(report["live"], true);
  EXPECT_EQ(report["pending_count"], 2);
  ASSERT_EQ(report["pending"].size(), 2u);
  EXPECT_EQ(report["pending"][0]["from"], "x");
  EXPECT_EQ(report["pending"][0]["body"], "one\n");
  EXPECT_EQ(report["pending"][0]["deferred"], false);
  EXPECT_EQ(report["pending"][1]["from"], "y");
  EXPECT_EQ(report["pending"][1]["body"], "two");
  EXPECT_EQ(report["pending"][1]["deferred"], true);

  proc::Output second = run_in_session(home, "s1", {"live", "psyche-download"});
  // Equal text means the first call neither consumed nor reordered anything. The poll after it
  // confirms this with three frames: the two reported and the one delivered since.
  EXPECT_EQ(second.standard_output, first.standard_output);
  home.run({"deliver", "me", "z"}, "wake\n");
  EXPECT_EQ(parse_frames(home.run({"poll", "me"}).standard_output).size(), 3u);
}

// Any bytes a delivery accepts come back exactly: text as a string, the
// rest base64-encoded under its own member.
TEST(SessionCli, PsycheDownloadKeepsBodiesThatAreNotUtf8ByteForByte) {
  // The bodies of one, two and three bytes cover each length of base64 padding. 0xff is split into
  // 111111 and 11 filled up with zeros, that is 63 and 48, or "/w", and "==" completes the group.
  // A NUL is valid UTF-8, so the second body remains text; its length of 10 is given because a C
  // string would stop at the NUL.
  const struct {
    std::string body;
    std::string base64;  // empty: the body is text
  } cases[] = {
      {"h\xc3\xa9llo \xf0\x9f\x90\xa6\n", ""},
      {std::string("nul\0inside", 10), ""},
      {"\xff", "/w=="},
      {"\xff\xfe", "//4="},
      {"\xff\xfe\xfd", "//79"},
      {"ok\xc3", "b2vD"},                // cut off in the middle of a character
      {"\xc0\xaf", "wK8="},              // an overlong form
      {"\xed\xa0\x80", "7aCA"},          // a surrogate
      {"\xf4\x90\x80\x80", "9JCAgA=="},  // past U+10FFFF
  };
  VeskHome home;
  run_in_session(home, "s1", {"setup", "me"});
  for (const auto& c : cases) {
    ASSERT_EQ(home.run({"deliver", "me", "x"}, c.body).status.code, 0);
  }
  proc::Output out = run_in_session(home, "s1", {"live", "psyche-download"});
  ASSERT_EQ(out.status.code, 0) << out.standard_error;
  Json report = Json::parse(out.standard_output);
  // Checked first because the loop pairs message i with case i: it relies on none being missing
  // and on the report keeping the order of delivery.
  ASSERT_EQ(report["pending"].size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    const Json& item = report["pending"][i];
    // `value` gives the default for a member that is absent, so the check fails cleanly;
    // operator[] on a const object must not be used with a missing key.
    EXPECT_EQ(item.value("from", ""), "x");
    if (cases[i].base64.empty()) {
      EXPECT_EQ(item.value("body", ""), cases[i].body);
      EXPECT_FALSE(item.contains("body_base64"));
      EXPECT_FALSE(item.contains("body_encoding"));
    } else {
      // A body appears in one form only, so a reader can tell from the member's presence which
      // kind it has.
      EXPECT_FALSE(item.contains("body"));
      EXPECT_EQ(item.value("body_encoding", ""), "base64");
      EXPECT_EQ(item.value("body_base64", ""), cases[i].base64);
    }
  }
  proc::Output help = home.run({"live", "psyche-download", "--help"});
  EXPECT_TRUE(contains(help.standard_output, "body_base64")) << help.standard_output;
}

TEST(SessionCli, SignoffLeavesTheListAndWithTrueAlsoStopsThePerch) {
  VeskHome home;
  run_in_session(home, "s1", {"setup", "me"});
  write_live_file(home, R"({"ids":["me","other"],"last_used":"me","host":"x"})");

  proc::Output off = run_in_session(home, "s1", {"live", "signoff"});
  EXPECT_EQ(off.status.code, 0) << off.standard_error;
  EXPECT_TRUE(contains(off.standard_error, "SIGNED_OFF:me"));
  // The caller's id goes and last_used, which named it, is emptied; "other" and the unrelated
  // "host" stay.
  EXPECT_EQ(read_file(live_file(home)), R"({"ids":["other"],"last_used":"","host":"x"})");
  EXPECT_TRUE(fs::exists(home.perch_dir("me") / "ready"));

  proc::Output usage = run_in_session(home, "s1", {"live", "signoff", "maybe"});
  // A word other than true or false is a usage error, with code 2, and must not be taken for a
  // request to stop the perch.
  EXPECT_EQ(usage.status.code, 2);
  EXPECT_TRUE(fs::exists(home.perch_dir("me") / "ready"));

  proc::Output stop = run_in_session(home, "s1", {"live", "signoff", "true"});
  EXPECT_EQ(stop.status.code, 0) << stop.standard_error;
  // The first signoff already took the id off the list. That is reported but is no failure, and
  // the perch is stopped all the same.
  EXPECT_TRUE(contains(stop.standard_error, "not on the live list"));
  EXPECT_TRUE(contains(stop.standard_error, "STOPPED:me"));
  EXPECT_FALSE(fs::exists(home.perch_dir("me")));
}

// Every commune rewrites the list; none may undo another's entry, and a
// reader may never find a partial file.
TEST(SessionCli, ConcurrentCommunesLoseNoLiveListUpdate) {
  constexpr int kAgents = 8;
  VeskHome home;
  home.run({"setup", "hub"});
  for (int i = 0; i < kAgents; ++i) {
    // Each agent has its own session, since commune finds the sender's perch through the session
    // id; a shared one would not tell the eight apart.
    run_in_session(home, numbered("s", i), {"setup", numbered("agent", i)});
  }
  // "host" is a mark no commune should touch: both the reader and the final check look for it. The
  // file must also exist before the reader starts.
  write_live_file(home, R"({"ids":[],"last_used":"","host":"kept"})");

  std::atomic<bool> done{false};
  std::atomic<int> broken{0};
  std::thread reader([&] {
    while (!done) {
      // With exceptions switched off, a partial text gives a discarded value, which is not an
      // object and is counted as broken. A parse error thrown out of the thread would end the
      // whole test program.
      Json seen = Json::parse(read_file(live_file(home)), nullptr, false);
      if (!seen.is_object() || seen["host"] != "kept") {
        ++broken;
      }
    }
  });
  std::vector<std::thread> agents;
  std::atomic<int> failed{0};
  for (int i = 0; i < kAgents; ++i) {
    agents.emplace_back([&, i] {
      proc::Output out = run_in_session(home, numbered("s", i), {"live", "commune", "hub"},
                                        "from " + std::to_string(i) + "\n");
      failed += out.status.code != 0;
    });
  }
  for (std::thread& agent : agents) {
    agent.join();
  }
  // Set only after all agents are joined, so the reader watches every update, and before the
  // reader is joined, since its loop ends on nothing else.
  done = true;
  reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(broken, 0);

  Json list = Json::parse(read_file(live_file(home)));
  std::set<std::string> ids;
  for (const Json& id : list["ids"]) {
    ids.insert(id.get<std::string>());
  }
  // The set drops duplicates, so ids listed twice would make it smaller than the array.
  EXPECT_EQ(ids.size(), list["ids"].size()) << "an id was added twice";
  // "hub" is not expected: it only receives, and being sent a message puts no perch on the list.
  std::set<std::string> expected;
  for (int i = 0; i < kAgents; ++i) {
    expected.insert(numbered("agent", i));
  }
  EXPECT_EQ(ids, expected);
  // Which commune finishes last is open, so any of the agents will do.
  EXPECT_TRUE(expected.count(list["last_used"].get<std::string>()));
  EXPECT_EQ(list["host"], "kept");
  // Eight deliveries at once must leave eight files; two that were given the same name would show
  // up here as a lower count.
  EXPECT_EQ(messages_in(home.perch_dir("hub") / "inbox"), static_cast<std::size_t>(kAgents));
}

TEST(SessionCli, HelpDescribesEachSessionAndLiveCommandWithAnExample) {
  VeskHome home;
  proc::Output top = home.run({"--help"});
  EXPECT_EQ(top.status.code, 0);
  const std::vector<std::vector<std::string>> commands = {
      {"session-resume"},  {"cleanup-session"},         {"reboot"},
      {"live", "commune"}, {"live", "psyche-download"}, {"live", "signoff"},
  };
  for (const auto& command : commands) {
    EXPECT_TRUE(contains(top.standard_output, command[0])) << top.standard_output;
    std::vector<std::string> help = command;
    help.push_back("--help");
    proc::Output one = home.run(help);
    EXPECT_EQ(one.status.code, 0) << command.back();
    std::size_t example = one.standard_output.find("Example: ");
    // Must stop the test here: substr throws when it starts at npos.
    ASSERT_NE(example, std::string::npos) << one.standard_output;
    std::string line =
        one.standard_output.substr(example, one.standard_output.find('\n', example) - example);
    // The example has to show the command it belongs to: for {"live", "signoff"} both words must
    // stand on that one line, not merely somewhere in the help.
    for (const std::string& word : command) {
      EXPECT_TRUE(contains(line, word)) << line;
    }
  }
  EXPECT_TRUE(contains(top.standard_output, "echo hi | vesk live commune"));
}

}  // namespace
}  // namespace vesk
