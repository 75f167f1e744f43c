// The command line as users and scripts meet it: exit codes, status tokens,
// usage texts, and what each command leaves on disk.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_test_util.h"
#include "files.h"
#include "perch_record.h"
#include "state_test_util.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Tries each of the 11 bad ids in 8 forms, covering both the target and the sender position, so 88
// child runs. The home is new for each run, so if state_root() exists afterwards, that one form
// created it.
TEST(Cli, InvalidIdsFailWithOneLineAndCreateNothing) {
  // An id is refused for its content or its length: 65 letters are too many. "-x" looks like an
  // option and still has to be reported as a bad id with exit 1, not as wrong usage with exit 2.
  // "x\ny" would spread the error over two lines if it were echoed raw, which the line count below
  // catches.
  const std::string bad_ids[] = {"../x", "a/b",      "",    "-x",  ".", "..", std::string(65, 'a'),
                                 " ",    "\xc3\xa9", "a b", "x\ny"};
  for (const std::string& id : bad_ids) {
    // "ok" is a well-formed id that no setup has created. With a bad second id the error must
    // still be about the id, so ids are checked before the perch is looked up.
    const std::vector<std::vector<std::string>> forms = {
        {"setup", id},         {"stop", id},          {"poll", id, "--setup"},
        {"deliver", id, "me"}, {"deliver", "ok", id}, {"send", "ok", id, "--deferred"},
        {"reply", id, "me"},   {"reply", "ok", id},
    };
    for (const auto& form : forms) {
      VeskHome home;
      proc::Output out = home.run(form, "body\n");
      // The trace gives only the length, because ids such as "" or "x\ny" would be hard to read in
      // a failure message. The two-byte "\xc3\xa9" shows as 2 and the run of letters as 65.
      SCOPED_TRACE(form[0] + " with id of " + std::to_string(id.size()) + " bytes");
      EXPECT_EQ(out.status.code, 1) << out.standard_error;
      // line_count counts line feeds, so an error without its final line feed gives 0 and fails
      // just as a two-line error does.
      EXPECT_EQ(line_count(out.standard_error), 1u) << out.standard_error;
      EXPECT_TRUE(contains(out.standard_error, "invalid perch id")) << out.standard_error;
      EXPECT_FALSE(contains(out.standard_error, "Usage:")) << out.standard_error;
      EXPECT_FALSE(fs::exists(home.state_root())) << "something was created";
    }
  }
}

// Exit 2 is for a command line of the wrong shape, exit 1 for a well-formed one that cannot be
// carried out. Some forms here fail only by combination: --deferred goes with send but not with
// deliver, and stop takes an id or --all but not both.
TEST(Cli, WrongFormsPrintUsageAndExitTwo) {
  const std::vector<std::vector<std::string>> forms = {
      {},
      {"frob"},
      {"setup"},
      {"setup", "a", "b"},
      {"setup", "a", "--bogus"},
      {"list", "extra"},
      {"stop"},
      {"stop", "a", "--all"},
      {"deliver"},
      {"send", "a", "b", "c"},
      {"deliver", "a", "b", "--deferred"},
      {"reply"},
      {"poll"},
      {"poll", "a", "b"},
  };
  for (const auto& form : forms) {
    VeskHome home;
    proc::Output out = home.run(form);
    SCOPED_TRACE(form.empty() ? "(no arguments)" : form[0]);
    EXPECT_EQ(out.status.code, 2) << out.standard_error;
    // rfind with position 0 can match only at the very start, which makes this a prefix test:
    // usage must be the first thing on stderr, and text printed before it gives npos.
    EXPECT_EQ(out.standard_error.rfind("Usage: vesk", 0), 0u) << out.standard_error;
    EXPECT_TRUE(out.standard_output.empty());
    EXPECT_FALSE(fs::exists(home.state_root()));
  }
}

// The top-level help must show each command in use, and each command's own help must have an
// "Example: " line that really calls that command. A new command has to be added to this list by
// hand to be covered.
TEST(Cli, HelpDescribesEveryCommandWithAnExample) {
  VeskHome home;
  proc::Output top = home.run({"--help"});
  EXPECT_EQ(top.status.code, 0);
  for (const char* command : {"list", "setup", "stop", "deliver", "send", "reply", "poll"}) {
    EXPECT_TRUE(contains(top.standard_output, std::string("vesk ") + command))
        << command << " has no example in:\n"
        << top.standard_output;
    proc::Output one = home.run({command, "--help"});
    EXPECT_EQ(one.status.code, 0) << command;
    std::size_t example = one.standard_output.find("Example: ");
    // This has to stop the test, since substr below throws when its start is npos. If the example
    // is the last line and has no line feed, the computed length is merely too large and substr
    // takes the rest.
    ASSERT_NE(example, std::string::npos) << one.standard_output;
    std::string example_line =
        one.standard_output.substr(example, one.standard_output.find('\n', example) - example);
    EXPECT_TRUE(contains(example_line, std::string("vesk ") + command)) << example_line;
  }
  EXPECT_TRUE(contains(home.run({"poll", "--help"}).standard_output, "waits its turn"));
}

// The notice goes to stderr so that a script reading stdout sees zero perches as zero lines.
TEST(Cli, ListIsSilentOnStdoutWithoutPerches) {
  VeskHome home;
  proc::Output out = home.run({"list"});
  EXPECT_EQ(out.status.code, 0);
  EXPECT_EQ(out.standard_output, "");
  EXPECT_TRUE(contains(out.standard_error, "No vesks."));
}

// The third column counts all pending messages and the fifth only the deferred ones among them.
// Alpha gets one plain and one deferred message, so it shows 2 and 1.
TEST(Cli, ListShowsStatePendingCountAndSession) {
  VeskHome home;
  proc::Command setup = home.command({"setup", "alpha"});
  // This must come after command(), which removes VESK_SESSION_ID from the child's environment.
  // Beta is set up without it and therefore lists "-" as its session.
  setup.set_env("VESK_SESSION_ID", "sess-1");
  VeskHome::run_bounded(setup);
  home.run({"setup", "beta"});
  home.run({"deliver", "alpha", "x"}, "one");
  home.run({"send", "alpha", "x", "--deferred"}, "two");
  proc::Output out = home.run({"list"});
  EXPECT_EQ(out.status.code, 0);
  // The first four columns as they always were; deferred ones and a waiting
  // poll follow.
  EXPECT_EQ(out.standard_output, "alpha\tlistener\t2\tsess-1\t1\t-\nbeta\tlistener\t0\t-\t0\t-\n");
}

TEST(Cli, SetupWritesACompleteRecordForTheCallingProcess) {
  VeskHome home;
  proc::Command setup = home.command({"setup", "testid"});
  setup.set_env("VESK_SESSION_ID", "s-42");
  proc::Output out = VeskHome::run_bounded(setup);
  EXPECT_EQ(out.status.code, 0);
  EXPECT_TRUE(contains(out.standard_error, "READY:testid"));
  fs::path dir = home.perch_dir("testid");
  EXPECT_TRUE(fs::is_regular_file(dir / "ready"));
  EXPECT_TRUE(fs::is_directory(dir / "inbox"));
  PerchRecord record = parse_perch_record(read_file(dir / "info.json"));
  EXPECT_EQ(record.vesk_id, "testid");
  // The test starts vesk directly, with no shell between them, so the pid to record is the test's
  // own and not that of the short-lived setup process.
  EXPECT_EQ(record.pid, ::getpid());  // the process that ran setup
  EXPECT_EQ(record.mode, "listen");
  EXPECT_EQ(record.session_id, "s-42");
  EXPECT_EQ(record.state, "listener");
  EXPECT_EQ(record.started.size(), 20u);
}

// A second setup on an existing perch must build on the record it finds. The test edits the record
// between the two setups, so a setup that wrote a new one would bring back "listener" and drop the
// note.
TEST(Cli, SetupAgainKeepsStateAndUnknownMembers) {
  VeskHome home;
  home.run({"setup", "w"});
  fs::path info = home.perch_dir("w") / "info.json";
  PerchRecord record = parse_perch_record(read_file(info));
  record.state = "working";
  // extra carries members that the record type has no field for. They have to survive both the
  // parsing and the writing done by the second setup.
  record.extra["note"] = "kept";
  write_file_atomically(info, to_json_text(record));
  EXPECT_EQ(home.run({"setup", "w"}).status.code, 0);
  PerchRecord again = parse_perch_record(read_file(info));
  EXPECT_EQ(again.state, "working");
  // value() falls back to "" when the member is gone, so a lost note shows up as a plain mismatch
  // instead of an exception.
  EXPECT_EQ(again.extra.value("note", ""), "kept");
}

// The ids "a" and "a2" share a prefix on purpose: a stop that matched by prefix would take both
// perches, and the check on the ready file of a2 would fail.
TEST(Cli, StopRemovesOnlyThePerchAndCountsDiscardedMessages) {
  VeskHome home;
  home.run({"setup", "a"});
  home.run({"setup", "a2"});
  home.run({"deliver", "a", "x"}, "1");
  home.run({"deliver", "a", "x"}, "2");
  proc::Output out = home.run({"stop", "a"});
  EXPECT_EQ(out.status.code, 0);
  EXPECT_TRUE(contains(out.standard_error, "Discarded 2 pending messages of a"));
  EXPECT_TRUE(contains(out.standard_error, "STOPPED:a"));
  EXPECT_FALSE(fs::exists(home.perch_dir("a")));
  EXPECT_TRUE(fs::exists(home.perch_dir("a2") / "ready"));

  // Stopping a perch that does not exist is a success with the same status token, so a script may
  // stop an id without checking for it first.
  proc::Output never = home.run({"stop", "nosuchid"});
  EXPECT_EQ(never.status.code, 0);
  EXPECT_TRUE(contains(never.standard_error, "STOPPED:nosuchid"));

  proc::Output all = home.run({"stop", "--all"});
  EXPECT_EQ(all.status.code, 0);
  EXPECT_TRUE(contains(all.standard_error, "STOPPED:a2"));
  EXPECT_TRUE(contains(all.standard_error, "STOPPED:all"));
  // stop --all empties the veskery directory but leaves it in place. is_empty throws on a path
  // that does not exist, so removing the directory as well would fail here.
  EXPECT_TRUE(fs::is_empty(home.state_root() / "veskery"));
}

// Nothing has been set up, so there is no state directory to walk through. That counts as nothing
// to stop, not as an error.
TEST(Cli, StopAllInAnEmptyHome) {
  VeskHome home;
  proc::Output out = home.run({"stop", "--all"});
  EXPECT_EQ(out.status.code, 0);
  EXPECT_TRUE(contains(out.standard_error, "STOPPED:all"));
}

// A delivery must not create the perch it is addressed to. Even the state root has to stay absent,
// so looking for the perch may not create directories on the way.
TEST(Cli, DeliveryToAMissingPerchWritesNothing) {
  VeskHome home;
  proc::Output out = home.run({"deliver", "nosuchid", "fromid"}, "msg\n");
  EXPECT_EQ(out.status.code, 1);
  EXPECT_TRUE(contains(out.standard_error, "NO_PERCH:nosuchid"));
  EXPECT_FALSE(fs::exists(home.state_root()));
}

// With no sender argument and no VESK_SESSION_ID, the sender cannot be known. Only one perch
// exists in the home, the target itself, and it must not be taken as the sender just because it is
// the only candidate.
TEST(Cli, OwnPerchIsNeverGuessed) {
  const struct {
    std::vector<std::string> form;
    const char* hint;
  } cases[] = {
      {{"deliver", "targetid"}, "vesk send"},
      {{"send", "targetid"}, "vesk send"},
      {{"send", "targetid", "--deferred"}, "vesk send"},
      {{"reply", "targetid"}, "vesk reply"},
  };
  for (const auto& c : cases) {
    VeskHome home;
    home.run({"setup", "targetid"});
    proc::Output out = home.run(c.form, "body\n");
    SCOPED_TRACE(c.form[0]);
    EXPECT_EQ(out.status.code, 1);
    EXPECT_TRUE(contains(out.standard_error, "Could not determine your perch"))
        << out.standard_error;
    EXPECT_TRUE(contains(out.standard_error, c.hint)) << out.standard_error;
    // Leaving out the first letter makes this match both "Usage:" and "usage:". The form is valid,
    // so the user gets the hint and exit 1 instead of a usage text.
    EXPECT_FALSE(contains(out.standard_error, "sage:")) << out.standard_error;
    EXPECT_TRUE(fs::is_empty(home.perch_dir("targetid") / "inbox"));
  }
}

// Setup stores the session in the record of "me", and a later command with the same session is
// matched to that perch. "you" is set up without a session, so "me" is the only match for "s1".
TEST(Cli, SessionNamesTheSenderWhenFromIsLeftOut) {
  VeskHome home;
  proc::Command setup = home.command({"setup", "me"});
  setup.set_env("VESK_SESSION_ID", "s1");
  VeskHome::run_bounded(setup);
  home.run({"setup", "you"});
  proc::Command send = home.command({"deliver", "you"});
  send.set_env("VESK_SESSION_ID", "s1").feed_stdin("hi\n");
  proc::Output sent = VeskHome::run_bounded(send);
  EXPECT_EQ(sent.status.code, 0) << sent.standard_error;
  EXPECT_TRUE(contains(sent.standard_error, "SENT:you"));
  std::vector<Frame> frames = parse_frames(home.run({"poll", "you"}).standard_output);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].sender, "me");
  EXPECT_EQ(frames[0].body, "hi\n");
}

// A reply is allowed only once the target has written to the replier. The steps cover the three
// stages in order: no message yet, a message still pending, and a message already handed over by a
// poll.
TEST(Cli, ReplyNeedsAMessageFromTheTargetAndLeavesPendingOnesAlone) {
  VeskHome home;
  home.run({"setup", "replier"});
  home.run({"setup", "target"});
  proc::Output early = home.run({"reply", "target", "replier"}, "too soon\n");
  EXPECT_EQ(early.status.code, 1);
  EXPECT_TRUE(contains(early.standard_error, "NO_MESSAGES:target"));

  home.run({"deliver", "replier", "target"}, "original message\n");
  proc::Output reply = home.run({"reply", "target", "replier"}, "reply body\n");
  EXPECT_EQ(reply.status.code, 0) << reply.standard_error;
  EXPECT_TRUE(contains(reply.standard_error, "REPLIED:target"));

  // The reply above was sent while the original message was still in the inbox. Finding that
  // message here shows that replying used it as permission without consuming it.
  std::vector<Frame> to_replier = parse_frames(home.run({"poll", "replier"}).standard_output);
  ASSERT_EQ(to_replier.size(), 1u);
  EXPECT_EQ(to_replier[0].body, "original message\n");
  std::vector<Frame> to_target = parse_frames(home.run({"poll", "target"}).standard_output);
  ASSERT_EQ(to_target.size(), 1u);
  EXPECT_EQ(to_target[0].sender, "replier");
  EXPECT_EQ(to_target[0].body, "reply body\n");

  // Handed over and gone from the inbox, the message still allows a reply.
  EXPECT_EQ(home.run({"reply", "target", "replier"}, "again\n").status.code, 0);
  // The replier does hold a message, but it came from "target". "stranger" has written nothing and
  // has no perch either, so this reply is refused.
  EXPECT_EQ(home.run({"reply", "stranger", "replier"}, "who?\n").status.code, 1);
}

// Both messages are there before the poll starts, so they come out as held frames, in the order
// they were sent. The plain message makes the poll return, and the deferred one goes out with it,
// ahead of it because it is older.
TEST(Cli, PollPrintsHeldMessagesInOrderAndDeferredOnesWithThem) {
  VeskHome home;
  home.run({"setup", "p"});
  home.run({"send", "p", "a", "--deferred"}, "first");
  home.run({"deliver", "p", "b"}, "second\n");
  proc::Output out = home.run({"poll", "p"});
  EXPECT_EQ(out.status.code, 0);
  std::vector<Frame> frames = parse_frames(out.standard_output);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].held && frames[0].deferred);
  EXPECT_EQ(frames[0].sender, "a");
  // This body has no final line feed and the other one does, which covers both ways of closing a
  // frame. For "first" the length is 5 and a separate line feed follows; for "second\n" the length
  // is 7 and nothing is added. parse_frames tells them apart by the last byte of the body.
  EXPECT_EQ(frames[0].body, "first");
  EXPECT_TRUE(frames[1].held && !frames[1].deferred);
  EXPECT_EQ(frames[1].body, "second\n");
  // Messages that were handed over no longer count as pending, so both counters are back to 0.
  EXPECT_EQ(home.run({"list"}).standard_output, "p\tlistener\t0\t-\t0\t-\n");
}

// With a standard stream closed, a file opened by vesk could take its
// descriptor and receive status text or messages.
TEST(Cli, ClosedStandardStreamsCorruptAndLoseNothing) {
  VeskHome home;
  home.run({"setup", "c"});
  // Runs vesk through a shell, which can close descriptors with redirections. For {"deliver", "c",
  // "s"} the script is exec "$0" "$1" "$2" "$3" followed by the redirections. After -c the shell
  // takes the next argument as $0, here the path of vesk. Passing words as parameters avoids
  // quoting them, and exec makes the exit status that of vesk itself.
  auto through_shell = [&](const std::string& redirections, const std::vector<std::string>& args) {
    proc::Command cmd{"/bin/sh"};
    std::string script = "exec \"$0\"";
    for (std::size_t i = 0; i < args.size(); ++i) {
      script += " \"$" + std::to_string(i + 1) + "\"";
    }
    cmd.arg("-c").arg(script + " " + redirections).arg(VESK_PATH);
    for (const std::string& each : args) {
      cmd.arg(each);
    }
    // cmd was made directly and not by VeskHome, so without this line vesk would work in the real
    // home. An empty command() serves only as the source of the private environment.
    cmd.environment = home.command({}).environment;
    return VeskHome::run_bounded(cmd);
  };
  EXPECT_EQ(through_shell("</dev/null 2>&-", {"deliver", "c", "s"}).status.code, 0);
  // A closed stdin is treated like an empty one: the delivery succeeds with an empty body, the
  // same as with /dev/null above.
  EXPECT_EQ(through_shell("<&- 2>&-", {"deliver", "c", "s"}).status.code, 0);
  // A poll that cannot print must refuse before it takes messages. The next poll still finds both
  // deliveries, which shows that this one consumed nothing.
  proc::Output blind = through_shell(">&-", {"poll", "c"});
  EXPECT_EQ(blind.status.code, 1);
  EXPECT_TRUE(contains(blind.standard_error, "standard output is closed"));
  std::vector<Frame> frames = parse_frames(home.run({"poll", "c"}).standard_output);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].body, "");
  EXPECT_EQ(frames[1].body, "");
}

// One bad file must not block the messages behind it or make the poll fail. It is moved to
// damaged/ under its own name with its bytes unchanged, so its content can still be looked at.
TEST(Cli, UnreadableMessageFileIsSetAsideNotLost) {
  VeskHome home;
  home.run({"setup", "d"});
  fs::path bad = home.perch_dir("d") / "inbox" / "00000000000000000001.n.someone";
  // The stream is a temporary that closes at the end of this statement, so the text is in the file
  // before the next command runs.
  std::ofstream(bad) << "not a message";
  home.run({"deliver", "d", "s"}, "good\n");
  proc::Output out = home.run({"poll", "d"});
  EXPECT_EQ(out.status.code, 0);
  std::vector<Frame> frames = parse_frames(out.standard_output);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].body, "good\n");
  EXPECT_TRUE(contains(out.standard_error, "set aside")) << out.standard_error;
  EXPECT_EQ(read_file(home.perch_dir("d") / "damaged" / bad.filename()), "not a message");
}

// There is neither --setup nor a time limit here. A poll that waited for the perch to appear would
// run into the hang deadline, and run_bounded would throw.
TEST(Cli, PollOnAMissingPerchFailsAtOnce) {
  VeskHome home;
  proc::Output out = home.run({"poll", "ghost"});
  EXPECT_EQ(out.status.code, 1);
  EXPECT_TRUE(contains(out.standard_error, "NO_PERCH:ghost"));
}

// A waiting poll must end by itself when what it waits on goes away.
TEST(Cli, WaitingPollEndsWhenItsPerchOrHomeDisappears) {
  for (bool remove_home : {false, true}) {
    SCOPED_TRACE(remove_home ? "home removed" : "perch stopped");
    auto home = std::make_unique<VeskHome>();
    home->run({"setup", "w"});
    proc::Child poll = proc::Child::spawn(home->command({"poll", "w"}));
    // The perch may be removed only once the poll holds its lock. Removed earlier, the poll might
    // start on a perch that is already gone and report NO_PERCH instead of STOPPED.
    ASSERT_TRUE(eventually([&] { return poll_lock_is_held(home->perch_dir("w")); }));
    if (remove_home) {
      fs::remove_all(home->state_root());
    } else {
      EXPECT_EQ(home->run({"stop", "w"}).status.code, 0);
    }
    proc::Output out = poll.wait_with_output(hang_deadline());
    ASSERT_FALSE(out.timed_out) << "poll kept waiting";
    EXPECT_EQ(out.status.code, 0);
    EXPECT_TRUE(contains(out.standard_error, "STOPPED:w")) << out.standard_error;
    EXPECT_EQ(out.standard_output, "");
  }
}

// An interrupted poll reports INTERRUPTED and exits 1 by itself instead of dying from the signal,
// and it hands nothing over. The deferred message sent while it waits must still be there for the
// next poll.
TEST(Cli, WaitingPollEndsCleanlyOnTerminationSignals) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    VeskHome home;
    proc::Child poll = proc::Child::spawn(home.command({"poll", "s", "--setup"}));
    ASSERT_TRUE(eventually([&] { return poll_lock_is_held(home.perch_dir("s")); }));
    // A single check is enough, because vesk installs its handlers before it tries the lock, and
    // the lock is already held. If that order were reversed, this check could fail at times and a
    // signal sent early could kill the poll.
    ASSERT_TRUE(catches_signal(poll.pid(), signal_number));
    // A deferred message does not wake a waiting poll, so the signal below still finds it waiting
    // and the message stays in the inbox.
    home.run({"send", "s", "x", "--deferred"}, "kept\n");
    ASSERT_EQ(::kill(poll.pid(), signal_number), 0);
    proc::Output out = poll.wait_with_output(hang_deadline());
    ASSERT_FALSE(out.timed_out);
    EXPECT_EQ(out.status.code, 1);
    EXPECT_TRUE(contains(out.standard_error, "INTERRUPTED:s")) << out.standard_error;
    EXPECT_EQ(out.standard_output, "");
    // The kept message is deferred and would not end an unbounded poll by itself. This plain one
    // does, and the poll then returns both, the older first.
    home.run({"deliver", "s", "x"}, "wake\n");
    std::vector<Frame> frames = parse_frames(home.run({"poll", "s"}).standard_output);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].body, "kept\n");
  }
}

// Two polls on one perch are served one after the other, and each must get exactly the message
// delivered during its own turn. The test controls the order through the lock and the signal
// handlers, not through sleeps.
TEST(Cli, SecondPollWaitsItsTurn) {
  VeskHome home;
  home.run({"setup", "q"});
  proc::Child first = proc::Child::spawn(home.command({"poll", "q"}));
  ASSERT_TRUE(eventually([&] { return poll_lock_is_held(home.perch_dir("q")); }));
  proc::Child second = proc::Child::spawn(home.command({"poll", "q"}));
  // Handlers are installed just before the lock is tried: from here on the
  // second poll is queued behind the first, which cannot end before the
  // delivery below.
  ASSERT_TRUE(eventually([&] { return catches_signal(second.pid(), SIGTERM); }));
  home.run({"deliver", "q", "x"}, "for the first\n");
  proc::Output first_out = first.wait_with_output(hang_deadline());
  ASSERT_FALSE(first_out.timed_out);
  // The lock passed on only after the first poll had finished: the message
  // cannot reach the second one.
  ASSERT_TRUE(eventually([&] { return poll_lock_is_held(home.perch_dir("q")); }));
  home.run({"deliver", "q", "x"}, "for the second\n");
  proc::Output second_out = second.wait_with_output(hang_deadline());
  ASSERT_FALSE(second_out.timed_out);

  std::vector<Frame> a = parse_frames(first_out.standard_output);
  std::vector<Frame> b = parse_frames(second_out.standard_output);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].body, "for the first\n");
  EXPECT_EQ(b[0].body, "for the second\n");
  EXPECT_EQ(second_out.status.code, 0) << second_out.standard_error;
}

// A deferred message does not satisfy a poll with --timeout, not even with a limit of 0: it ends
// with exit 4 and leaves the message in place. --no-wait differs from --timeout 0 in just this
// point, since it does hand over a deferred message.
TEST(Cli, BoundedPollEndsWithTimeoutAndKeepsEveryMessage) {
  VeskHome home;
  home.run({"setup", "b"});
  home.run({"send", "b", "x", "--deferred"}, "later\n");
  for (const std::vector<std::string>& form : std::vector<std::vector<std::string>>{
           {"poll", "b", "--timeout", "0.2"}, {"poll", "b", "--timeout", "0"}}) {
    proc::Output out = home.run(form);
    EXPECT_EQ(out.status.code, 4) << out.standard_error;
    EXPECT_EQ(out.standard_error.rfind("TIMEOUT:b", 0), 0u) << out.standard_error;
    EXPECT_EQ(out.standard_output, "");
  }
  EXPECT_EQ(messages_in(home.perch_dir("b") / "inbox"), 1u);

  // --no-wait hands over a deferred message alone, then finds nothing.
  proc::Output now = home.run({"poll", "b", "--no-wait"});
  EXPECT_EQ(now.status.code, 0) << now.standard_error;
  std::vector<Frame> frames = parse_frames(now.standard_output);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].deferred);
  EXPECT_EQ(frames[0].body, "later\n");
  // The message went out with the poll before, so the same command now ends like a timeout: exit 4
  // and empty stdout.
  proc::Output empty = home.run({"poll", "b", "--no-wait"});
  EXPECT_EQ(empty.status.code, 4);
  EXPECT_TRUE(contains(empty.standard_error, "TIMEOUT:b")) << empty.standard_error;
  EXPECT_EQ(empty.standard_output, "");
}

// The limit of 600 seconds is ten times the 60 of kHangDeadline. The poll therefore cannot end by
// its own limit within this test, and a message that failed to wake it would show up as a hang.
TEST(Cli, BoundedPollStillWakesForAMessage) {
  VeskHome home;
  home.run({"setup", "w"});
  proc::Child poll = proc::Child::spawn(home.command({"poll", "w", "--timeout", "600"}));
  ASSERT_TRUE(eventually([&] { return poll_lock_is_held(home.perch_dir("w")); }));
  home.run({"deliver", "w", "x"}, "now\n");
  proc::Output out = poll.wait_with_output(hang_deadline());
  ASSERT_FALSE(out.timed_out);
  EXPECT_EQ(out.status.code, 0) << out.standard_error;
  std::vector<Frame> frames = parse_frames(out.standard_output);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].body, "now\n");
}

// A time limit must not change how a waiting poll ends for other reasons: exit 1 on a signal, exit
// 0 when the perch is stopped. Exit 4 stays reserved for the limit itself.
TEST(Cli, BoundedPollEndsOnSignalsAndStopsAsAnyPoll) {
  VeskHome home;
  home.run({"setup", "s"});
  proc::Child poll = proc::Child::spawn(home.command({"poll", "s", "--timeout", "600"}));
  ASSERT_TRUE(eventually([&] { return poll_lock_is_held(home.perch_dir("s")); }));
  ASSERT_TRUE(catches_signal(poll.pid(), SIGTERM));
  ASSERT_EQ(::kill(poll.pid(), SIGTERM), 0);
  proc::Output out = poll.wait_with_output(hang_deadline());
  ASSERT_FALSE(out.timed_out);
  EXPECT_EQ(out.status.code, 1);
  EXPECT_TRUE(contains(out.standard_error, "INTERRUPTED:s")) << out.standard_error;

  // The first poll has ended and its lock went with it, so the same perch can be used again. The
  // lock seen next belongs to this new poll.
  proc::Child stopped = proc::Child::spawn(home.command({"poll", "s", "--timeout", "600"}));
  ASSERT_TRUE(eventually([&] { return poll_lock_is_held(home.perch_dir("s")); }));
  EXPECT_EQ(home.run({"stop", "s"}).status.code, 0);
  out = stopped.wait_with_output(hang_deadline());
  ASSERT_FALSE(out.timed_out);
  EXPECT_EQ(out.status.code, 0);
  EXPECT_TRUE(contains(out.standard_error, "STOPPED:s")) << out.standard_error;
}

// The wait for its turn is part of the bound: a poll that never got the
// perch hands nothing over and takes nothing from the one waiting.
TEST(Cli, BoundedPollGivesUpWhileAnotherPollHasItsTurn) {
  VeskHome home;
  home.run({"setup", "q"});
  proc::Child first = proc::Child::spawn(home.command({"poll", "q"}));
  ASSERT_TRUE(eventually([&] { return poll_lock_is_held(home.perch_dir("q")); }));
  // Being deferred, this message does not wake the first poll, which keeps its turn. It also gives
  // --no-wait something it would hand over if it had the turn, so the empty output below is a real
  // check.
  home.run({"send", "q", "x", "--deferred"}, "held\n");
  for (const std::vector<std::string>& form : std::vector<std::vector<std::string>>{
           {"poll", "q", "--timeout", "0.3"}, {"poll", "q", "--no-wait"}}) {
    proc::Output out = home.run(form);
    EXPECT_EQ(out.status.code, 4) << out.standard_error;
    EXPECT_TRUE(contains(out.standard_error, "TIMEOUT:q")) << out.standard_error;
    EXPECT_EQ(out.standard_output, "");
  }
  home.run({"deliver", "q", "x"}, "wake\n");
  proc::Output first_out = first.wait_with_output(hang_deadline());
  ASSERT_FALSE(first_out.timed_out);
  // Two frames prove that the polls that gave up left the deferred message alone: the first poll
  // gets it together with the one that wakes it.
  EXPECT_EQ(parse_frames(first_out.standard_output).size(), 2u) << first_out.standard_error;
}

// The number has to be plain decimal. Common parsers such as strtod also take "1e3", "0x10",
// "nan", "inf" and a leading blank, so accepting whatever they accept would break these cases. The
// last two forms are a missing value and two limits at once.
TEST(Cli, PollBoundsMustBeNumbersOfSeconds) {
  const std::vector<std::vector<std::string>> forms = {
      {"--timeout", "-1"},  {"--timeout", "abc"}, {"--timeout", "1e3"},
      {"--timeout", ""},    {"--timeout", "."},   {"--timeout", "1.2.3"},
      {"--timeout", "nan"}, {"--timeout", "inf"}, {"--timeout", "0x10"},
      {"--timeout", " 1"},  {"--timeout"},        {"--timeout", "1", "--no-wait"},
  };
  for (const auto& options : forms) {
    VeskHome home;
    // The perch exists, so the options are the only thing left to complain about.
    home.run({"setup", "p"});
    std::vector<std::string> form = {"poll", "p"};
    form.insert(form.end(), options.begin(), options.end());
    // Labels a failure with the value under test, such as "1e3". The form that has only the option
    // name is labelled with that name.
    SCOPED_TRACE(options.size() > 1 ? options[1] : options[0]);
    proc::Output out = home.run(form);
    EXPECT_EQ(out.status.code, 2) << out.standard_error;
    EXPECT_EQ(out.standard_error.rfind("Usage: vesk poll", 0), 0u) << out.standard_error;
  }
}

TEST(Cli, HelpDocumentsBoundedPolls) {
  VeskHome home;
  proc::Output poll = home.run({"poll", "--help"});
  for (const char* part : {"--timeout", "--no-wait", "TIMEOUT:ID", "exit 4"}) {
    EXPECT_TRUE(contains(poll.standard_output, part)) << part << " missing in:\n"
                                                      << poll.standard_output;
  }
  EXPECT_TRUE(contains(home.run({"--help"}).standard_output, "4 when a poll"));
}

// Deferred messages are part of the pending count: a gets two deferred and one plain message and
// shows 3 and 2. The poll on b must hold its lock before list runs, or the last column could still
// be "-".
TEST(Cli, ListShowsDeferredMessagesAndAWaitingPoll) {
  VeskHome home;
  home.run({"setup", "a"});
  home.run({"setup", "b"});
  home.run({"send", "a", "x", "--deferred"}, "one\n");
  home.run({"send", "a", "x", "--deferred"}, "two\n");
  home.run({"deliver", "a", "x"}, "three\n");
  proc::Child poll = proc::Child::spawn(home.command({"poll", "b"}));
  ASSERT_TRUE(eventually([&] { return poll_lock_is_held(home.perch_dir("b")); }));

  proc::Output out = home.run({"list"});
  EXPECT_EQ(out.status.code, 0) << out.standard_error;
  EXPECT_EQ(out.standard_output, "a\tlistener\t3\t-\t2\t-\nb\tlistener\t0\t-\t0\twaiting\n");

  proc::Output json = home.run({"list", "--json"});
  EXPECT_EQ(json.status.code, 0) << json.standard_error;
  nlohmann::json perches = nlohmann::json::parse(json.standard_output);
  ASSERT_TRUE(perches.is_array());
  ASSERT_EQ(perches.size(), 2u);
  EXPECT_EQ(perches[0]["id"], "a");
  EXPECT_EQ(perches[0]["state"], "listener");
  EXPECT_EQ(perches[0]["pending"], 3);
  EXPECT_EQ(perches[0]["deferred"], 2);
  EXPECT_EQ(perches[0]["poll_waiting"], false);
  // An absent session is null in JSON but "-" in the text form, so a reader of the JSON cannot
  // mistake the placeholder for a session name.
  EXPECT_TRUE(perches[0]["session"].is_null());
  EXPECT_EQ(perches[1]["id"], "b");
  EXPECT_EQ(perches[1]["poll_waiting"], true);
  // Listing took nothing from the poll: it still gets what comes next.
  home.run({"deliver", "b", "x"}, "for b\n");
  proc::Output polled = poll.wait_with_output(hang_deadline());
  ASSERT_FALSE(polled.timed_out);
  EXPECT_EQ(polled.status.code, 0) << polled.standard_error;
  EXPECT_EQ(parse_frames(polled.standard_output).size(), 1u);
}

// On a terminal, list names its columns first; in a pipe (above) it does not.
TEST(Cli, ListPrintsAHeaderOnlyOnATerminal) {
  VeskHome home;
  home.run({"setup", "a"});
  // The empty command supplies only the private environment; its program and arguments are
  // replaced next. script runs the command line on a pseudo-terminal, copies what appears there to
  // its own stdout, and with -e returns the exit status of the command. Its log goes to /dev/null.
  proc::Command on_terminal = home.command({});
  on_terminal.program = "/usr/bin/script";
  on_terminal.arguments = {"-qec", std::string(VESK_PATH) + " list", "/dev/null"};
  proc::Output out = VeskHome::run_bounded(on_terminal);
  ASSERT_EQ(out.status.code, 0) << out.standard_error;
  // The lines end in \r\n because the terminal turns each line feed into that pair on output. vesk
  // itself writes plain line feeds.
  EXPECT_EQ(out.standard_output,
            "ID\tSTATE\tPENDING\tSESSION\tDEFERRED\tPOLL\r\n"
            "a\tlistener\t0\t-\t0\t-\r\n");
}

TEST(Cli, ListJsonNamesSessionsAndDamagedRecords) {
  VeskHome home;
  // With no perches the JSON form still prints a valid document, an empty array, so a parser needs
  // no special case.
  EXPECT_EQ(home.run({"list", "--json"}).standard_output, "[]\n");
  proc::Command setup = home.command({"setup", "s"});
  setup.set_env("VESK_SESSION_ID", "sess-7");
  VeskHome::run_bounded(setup);
  home.run({"setup", "d"});
  // Cuts the record off in the middle of a member. The perch must still be listed, as "unreadable"
  // and with a null pid, and must not spoil the entry of the other one.
  write_file_atomically(home.perch_dir("d") / "info.json", "{\"pid\":");
  nlohmann::json perches = nlohmann::json::parse(home.run({"list", "--json"}).standard_output);
  ASSERT_EQ(perches.size(), 2u);
  // "s" was set up first, yet "d" comes first: the order follows the id, not the time of setup.
  EXPECT_EQ(perches[0]["id"], "d");
  EXPECT_EQ(perches[0]["state"], "unreadable");
  EXPECT_TRUE(perches[0]["pid"].is_null());
  EXPECT_EQ(perches[1]["session"], "sess-7");
  EXPECT_EQ(perches[1]["pid"], ::getpid());
}

TEST(Cli, ListHelpNamesItsColumns) {
  VeskHome home;
  proc::Output help = home.run({"list", "--help"});
  EXPECT_EQ(help.status.code, 0);
  for (const char* part : {"PENDING", "SESSION", "DEFERRED", "POLL", "--json", "poll_waiting"}) {
    EXPECT_TRUE(contains(help.standard_output, part)) << part << " missing in:\n"
                                                      << help.standard_output;
  }
}

// Covers mistakes at the top level, after help, below live and in options. A suggestion is given
// in the form the user has to type: "--lsit" leads to the command "list" without dashes,
// "--verison" to the option "--version" with them. A word close to nothing, such as "frobnicate",
// is named without a guess.
TEST(Cli, MistakenWordsAreNamedWithTheClosestCommand) {
  const struct {
    std::vector<std::string> form;
    std::string named;       // the word the error must name
    std::string suggestion;  // empty: no "did you mean"
  } cases[] = {
      {{"pol", "alpha"}, "unknown command 'pol'", "poll"},
      {{"lsit"}, "unknown command 'lsit'", "list"},
      {{"stpo", "a"}, "unknown command 'stpo'", "stop"},
      {{"help", "pol"}, "unknown command 'pol'", "poll"},
      {{"frobnicate"}, "unknown command 'frobnicate'", ""},
      {{"live", "bogus"}, "unknown live subcommand 'bogus'", ""},
      {{"live", "comune", "alpha"}, "unknown live subcommand 'comune'", "commune"},
      {{"live", "psyche"}, "unknown live subcommand 'psyche'", "psyche-download"},
      {{"help", "live", "bogus"}, "unknown live subcommand 'bogus'", ""},
      {{"help", "live", "comune"}, "unknown live subcommand 'comune'", "commune"},
      {{"-x"}, "unknown option '-x'", ""},
      {{"--lsit"}, "unknown option '--lsit'", "list"},
      {{"--verison"}, "unknown option '--verison'", "--version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.form));
    VeskHome home;
    proc::Output out = home.run(c.form);
    EXPECT_EQ(out.status.code, 2) << out.standard_error;
    EXPECT_EQ(out.standard_error.rfind("Usage: vesk", 0), 0u) << out.standard_error;
    EXPECT_TRUE(contains(out.standard_error, c.named)) << out.standard_error;
    // Compares both ways: a suggestion must appear where one is expected, and none may appear
    // where the field is empty.
    EXPECT_EQ(contains(out.standard_error, "did you mean"), !c.suggestion.empty())
        << out.standard_error;
    if (!c.suggestion.empty()) {
      // The quotes and the question mark are part of the match, so a longer or shorter word than
      // the expected one fails.
      EXPECT_TRUE(contains(out.standard_error, "did you mean \"" + c.suggestion + "\"?"))
          << out.standard_error;
    }
    // The error that names the word has to take the place of the general one, not be printed next
    // to it.
    EXPECT_FALSE(contains(out.standard_error, "A subcommand is required")) << out.standard_error;
    EXPECT_EQ(out.standard_output, "");
    EXPECT_FALSE(fs::exists(home.state_root()));
  }
}

// Runs `vesk deliver alpha beta` with stdin on a pseudo-terminal, typing a
// line and then Ctrl-D, and stderr on that terminal too or on a pipe.
// Returns what reached the terminal and the pipe, and the exit code.
struct TerminalRun {
  // What was read from the master side: the terminal's echo of the typed line, and stderr as well
  // if it is on the terminal.
  std::string terminal;
  std::string pipe;
  // Stays -1 if the child was ended by a signal or was still running at the deadline.
  int exit_code = -1;
};

TerminalRun deliver_from_terminal(const VeskHome& home, bool stderr_on_terminal) {
  TerminalRun run;
  // grantpt and unlockpt must come before the slave side is opened, which the child does after the
  // fork.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  EXPECT_EQ(::grantpt(master), 0);
  EXPECT_EQ(::unlockpt(master), 0);
  std::string slave_name = ::ptsname(master);
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  // These strings are built before the fork, so the child has only to open, redirect and exec.
  // They must be non-const, since execve wants pointers to mutable characters.
  std::string home_path = home.path().string();
  std::string nbx = "NBX_HOME=" + home.state_root().string();
  std::string home_variable = "HOME=" + home_path;
  pid_t child = ::fork();
  if (child == 0) {
    int slave = ::open(slave_name.c_str(), O_RDWR);
    ::dup2(slave, STDIN_FILENO);
    ::dup2(stderr_on_terminal ? slave : pipe_fds[1], STDERR_FILENO);
    // Stdout is thrown away so that the terminal shows nothing but the echo and, if asked for,
    // stderr.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(VESK_PATH), const_cast<char*>("deliver"),
                    const_cast<char*>("alpha"), const_cast<char*>("beta"), nullptr};
    // The child gets only these two variables, so no session reaches it; the sender is given as
    // "beta". execve returns only when it fails, and then _exit ends the child with 127 without
    // running the exit handlers or flushing the buffers it inherited from the test.
    char* envp[] = {home_variable.data(), nbx.data(), nullptr};
    ::execve(VESK_PATH, argv, envp);
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // A canonical terminal: the line, then end of input (Ctrl-D at a line's start).
  EXPECT_EQ(::write(master, "typed\n\x04", 7), 7);
  auto deadline = std::chrono::steady_clock::now() + kHangDeadline;
  int status = 0;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    // The 50 ms limit lets the loop get to waitpid even when neither side has output, so the end
    // of the child and the deadline are both noticed.
    pollfd fds[2] = {{master, POLLIN, 0}, {pipe_fds[0], POLLIN, 0}};
    ::poll(fds, 2, 50);
    if (fds[0].revents & POLLIN) {
      ssize_t n = ::read(master, buffer, sizeof buffer);
      // read gives -1 on an error, which must not be turned into a huge unsigned length; nothing
      // is appended then.
      run.terminal.append(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    if (fds[1].revents & POLLIN) {
      ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      run.pipe.append(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    if (::waitpid(child, &status, WNOHANG) == child) {
      run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
  }
  if (run.exit_code == -1) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ssize_t n;
  // Collects what was written to the pipe between the last read and the child's end. The loop can
  // finish only because the parent closed its own copy of the write end after the fork; otherwise
  // read would wait forever instead of returning 0.
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
    run.pipe.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  ::close(master);
  return run;
}

// The note is for a person at a terminal, so it depends on where stderr goes. Stdin is a terminal
// in both parts, and only the first may show the note.
TEST(Cli, DeliverAtATerminalSaysOnceHowToEndTheMessage) {
  const std::string note =
      "vesk deliver: reading the message from the terminal; end it with Ctrl-D";
  // Tried up front because the checks in deliver_from_terminal only record a failure and go on. A
  // system without pseudo-terminals should skip this test, not fail it.
  int probe = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (probe < 0) {
    GTEST_SKIP() << "no pseudo-terminal can be opened here";
  }
  ::close(probe);
  {
    VeskHome home;
    ASSERT_EQ(home.run({"setup", "alpha"}).status.code, 0);
    TerminalRun run = deliver_from_terminal(home, /*stderr_on_terminal=*/true);
    EXPECT_EQ(run.exit_code, 0) << run.terminal;
    std::size_t at = run.terminal.find(note);
    ASSERT_NE(at, std::string::npos) << run.terminal;
    // Searching on from one past the first match finds a repeated note anywhere later in the
    // output.
    EXPECT_EQ(run.terminal.find(note, at + 1), std::string::npos) << "said twice:\n"
                                                                  << run.terminal;
    EXPECT_TRUE(contains(run.terminal, "SENT:alpha")) << run.terminal;
    proc::Output poll = home.run({"poll", "alpha", "--no-wait"});
    // The body ends with the typed line feed: Ctrl-D ended the input and did not become part of
    // the message. at(0) throws if the poll returned no frame, which fails the test in an orderly
    // way.
    EXPECT_EQ(parse_frames(poll.standard_output).at(0).body, "typed\n");
  }
  {
    // Stderr in a file or pipe: a script's log gets no prompt.
    VeskHome home;
    ASSERT_EQ(home.run({"setup", "alpha"}).status.code, 0);
    TerminalRun run = deliver_from_terminal(home, /*stderr_on_terminal=*/false);
    EXPECT_EQ(run.exit_code, 0) << run.pipe;
    // An exact comparison, so the note or any other extra text in the pipe fails the test.
    EXPECT_EQ(run.pipe, "SENT:alpha\n");
  }
}

// Compares the two ways of asking for help byte by byte, down to a nested subcommand, so the texts
// cannot drift apart.
TEST(Cli, HelpCommandPrintsWhatHelpOptionPrints) {
  VeskHome home;
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> pairs = {
      {{"help"}, {"--help"}},
      {{"help", "poll"}, {"poll", "--help"}},
      {{"help", "list"}, {"list", "--help"}},
      {{"help", "live", "commune"}, {"live", "commune", "--help"}},
  };
  for (const auto& [asked, option] : pairs) {
    SCOPED_TRACE(option.front());
    proc::Output help = home.run(asked);
    proc::Output expected = home.run(option);
    EXPECT_EQ(help.status.code, 0) << help.standard_error;
    // Without this, two empty outputs would pass as equal.
    EXPECT_FALSE(help.standard_output.empty());
    EXPECT_EQ(help.standard_output, expected.standard_output);
  }
}

}  // namespace
}  // namespace vesk
