// Races held open on purpose: the failpoint build of vesk stops itself at a
// named point (failpoint.h), the test does what races it, then lets it go
// on. Each case runs the same way every time; none depends on timing.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "child_test_util.h"
#include "files.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// True while process `pid` waits inside a write(2) to its standard output.
bool is_blocked_writing_stdout(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  std::string first_argument;
  return file >> number >> first_argument && number == SYS_write && first_argument == "0x1";
}

// Messages not yet handed over, as `list` would count them.
std::size_t pending_files(const VeskHome& home, const std::string& id) {
  return messages_in(home.perch_dir(id) / "inbox") + files_in(home.perch_dir(id) / "claim");
}

std::string signal_name(int signal_number) {
  const char* name = ::sigabbrev_np(signal_number);
  return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signal_number);
}

// Signals that end a process unless it catches them, sent as a user would.
const int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGSEGV, 0};

// A signal blocked during the hand-over decides the end by where it comes:
// before the output is complete every message goes back (exit 1); after,
// the poll finishes and exits 0 instead of dying once it unblocks.
TEST(RaceWindow, TerminationSignalDuringAHandOverLosesNothing) {
  struct Case {
    const char* point;
    bool handed_over;
  };
  for (Case each : {Case{"poll-claimed", false}, Case{"poll-written", true}}) {
    for (int signal_number : kEndingSignals) {
      if (signal_number == 0) {
        signal_number = SIGRTMIN;  // not a constant expression
      }
      SCOPED_TRACE(std::string(each.point) + " " + signal_name(signal_number));
      VeskHome home;
      home.run({"setup", "a"});
      home.run({"deliver", "a", "x"}, "important\n");
      home.run({"send", "a", "x", "--deferred"}, "later\n");
      HeldChild poll(home.command_with_failpoint(each.point, {"poll", "a"}));
      ASSERT_EQ(::kill(poll.pid(), signal_number), 0);
      proc::Output out = poll.release();
      ASSERT_EQ(out.status.signal, 0) << "the poll died of its signal";
      if (each.handed_over) {
        EXPECT_EQ(out.status.code, 0) << out.standard_error;
        EXPECT_EQ(parse_frames(out.standard_output).size(), 2u);
        EXPECT_EQ(pending_files(home, "a"), 0u);
      } else {
        EXPECT_EQ(out.status.code, 1) << out.standard_error;
        EXPECT_TRUE(contains(out.standard_error, "INTERRUPTED:a")) << out.standard_error;
        EXPECT_EQ(pending_files(home, "a"), 2u);
        EXPECT_FALSE(fs::exists(home.perch_dir("a") / "handed-over"));
        std::vector<Frame> again = parse_frames(home.run({"poll", "a"}).standard_output);
        ASSERT_EQ(again.size(), 2u);
        EXPECT_EQ(again[0].body, "important\n");
      }
    }
  }
}

// A stop that overtakes a hand-over discards what it finds; the poll ends
// with the documented token, never a path error, and never hands over what
// the stop said it discarded.
TEST(RaceWindow, StopDuringAHandOverEndsThePollCleanly) {
  struct Case {
    const char* point;
    bool printed;
  };
  for (Case each : {Case{"poll-claimed", false}, Case{"poll-written", true}}) {
    SCOPED_TRACE(each.point);
    VeskHome home;
    home.run({"setup", "a"});
    home.run({"deliver", "a", "x"}, "hi\n");
    HeldChild poll(home.command_with_failpoint(each.point, {"poll", "a"}));
    proc::Output stop = home.run({"stop", "a"});
    EXPECT_EQ(stop.status.code, 0) << stop.standard_error;
    EXPECT_TRUE(contains(stop.standard_error, "Discarded 1 pending message"))
        << stop.standard_error;
    proc::Output out = poll.release();
    EXPECT_FALSE(contains(out.standard_error, "cannot")) << out.standard_error;
    if (each.printed) {
      // Printed, but the stop counted it as discarded first: no hand-over.
      EXPECT_EQ(out.status.code, 1) << out.standard_error;
      EXPECT_EQ(parse_frames(out.standard_output).size(), 1u);
      EXPECT_TRUE(contains(out.standard_error, "nothing was handed over")) << out.standard_error;
      EXPECT_EQ(line_count(out.standard_error), 1u) << out.standard_error;
    } else {
      EXPECT_EQ(out.status.code, 0) << out.standard_error;
      EXPECT_TRUE(contains(out.standard_error, "STOPPED:a")) << out.standard_error;
      EXPECT_EQ(out.standard_output, "");
    }
    EXPECT_FALSE(fs::exists(home.perch_dir("a")));
  }
}

// A stop that comes while a poll commits waits for the commit, and so does
// not count what the poll hands over as discarded.
TEST(RaceWindow, StopDuringTheCommitWaitsAndDiscardsNothingHandedOver) {
  VeskHome home;
  home.run({"setup", "a"});
  home.run({"deliver", "a", "x"}, "hi\n");
  HeldChild poll(home.command_with_failpoint("poll-commit-locked", {"poll", "a"}));
  proc::Child stop = proc::Child::spawn(home.command({"stop", "a"}));
  // The stop waits for mailbox.lock, which the held poll holds shared.
  ASSERT_TRUE(eventually([&] {
    return contains(read_file("/proc/locks"),
                    "-> FLOCK  ADVISORY  WRITE " + std::to_string(stop.pid()) + " ");
  })) << read_file("/proc/locks");
  proc::Output out = poll.release();
  EXPECT_EQ(out.status.code, 0) << out.standard_error;
  EXPECT_EQ(parse_frames(out.standard_output).size(), 1u);
  proc::Output stopped = stop.wait_with_output(hang_deadline());
  EXPECT_EQ(stopped.status.code, 0) << stopped.standard_error;
  EXPECT_TRUE(contains(stopped.standard_error, "STOPPED:a")) << stopped.standard_error;
  EXPECT_FALSE(contains(stopped.standard_error, "Discarded")) << stopped.standard_error;
}

// Every command that delivers, overtaken by a stop before it publishes,
// tells its caller the perch is gone, as for one never set up.
TEST(RaceWindow, StopBeforeADeliveryPublishesIsNoPerch) {
  const std::vector<std::vector<std::string>> commands = {
      {"deliver", "a", "x"},
      {"send", "a", "x"},
      {"send", "a", "x", "--deferred"},
      {"reply", "a", "x"},
      {"live", "commune", "a", "--as", "x"},
  };
  // The last: where a file system has no unnamed files, a named temp file.
  for (const char* point : {"deliver-before-temp", "deliver-before-publish",
                            "deliver-unnamed:fail,deliver-before-publish"}) {
    for (const auto& command : commands) {
      SCOPED_TRACE(std::string(point) + " " + command[0] + " " + command[1]);
      VeskHome home;
      home.run({"setup", "a"});
      home.run({"setup", "x"});
      home.run({"deliver", "x", "a"}, "so that x may reply\n");
      HeldChild sender(home.command_with_failpoint(point, command));
      EXPECT_EQ(home.run({"stop", "a"}).status.code, 0);
      proc::Output out = sender.release();
      EXPECT_EQ(out.status.code, 1) << out.standard_error;
      EXPECT_EQ(out.standard_error.rfind("NO_PERCH:a", 0), 0u) << out.standard_error;
      EXPECT_FALSE(fs::exists(home.perch_dir("a"))) << "the stopped perch came back";
    }
  }
}

// cleanup-session decides again under the lock: a perch set up again or
// given a message after its first look is kept, with everything in it.
TEST(RaceWindow, CleanupKeepsAPerchSetUpAgainOrGivenAMessage) {
  for (bool deliver_too : {false, true}) {
    SCOPED_TRACE(deliver_too ? "set up again and given a message" : "set up again");
    VeskHome home;
    auto in_session = [&](proc::Command command) {
      command.set_env("VESK_SESSION_ID", "s1");
      return command;
    };
    VeskHome::run_bounded(in_session(home.command({"setup", "a"})));
    HeldChild cleanup(
        in_session(home.command_with_failpoint("cleanup-before-retire", {"cleanup-session"})));
    proc::Output setup = VeskHome::run_bounded(in_session(home.command({"setup", "a"})));
    ASSERT_TRUE(contains(setup.standard_error, "READY:a")) << setup.standard_error;
    if (deliver_too) {
      ASSERT_EQ(home.run({"deliver", "a", "x"}, "keep me\n").status.code, 0);
    }
    proc::Output out = cleanup.release();
    EXPECT_EQ(out.status.code, 0) << out.standard_error;
    EXPECT_TRUE(contains(out.standard_error, "KEPT:a")) << out.standard_error;
    EXPECT_FALSE(contains(out.standard_error, "REMOVED:a")) << out.standard_error;
    EXPECT_TRUE(contains(home.run({"list"}).standard_output, "a\t")) << "the perch was removed";
    EXPECT_EQ(pending_files(home, "a"), deliver_too ? 1u : 0u);
  }
}

// Without the race the same cleanup removes the perch: the cases above are
// kept for what happened in the window, not for something else.
TEST(RaceWindow, CleanupHeldWithoutARaceStillRemovesThePerch) {
  VeskHome home;
  proc::Command setup = home.command({"setup", "a"});
  setup.set_env("VESK_SESSION_ID", "s1");
  VeskHome::run_bounded(setup);
  proc::Command cleanup = home.command_with_failpoint("cleanup-before-retire", {"cleanup-session"});
  cleanup.set_env("VESK_SESSION_ID", "s1");
  HeldChild held(cleanup);
  proc::Output out = held.release();
  EXPECT_EQ(out.status.code, 0) << out.standard_error;
  EXPECT_TRUE(contains(out.standard_error, "REMOVED:a")) << out.standard_error;
  EXPECT_FALSE(fs::exists(home.perch_dir("a")));
}

// A stop that cannot take the perch away changes nothing: no message is
// deleted before the one step that removes the perch.
TEST(RaceWindow, FailedStopLeavesThePerchAndItsMessages) {
  VeskHome home;
  home.run({"setup", "a"});
  home.run({"deliver", "a", "x"}, "one\n");
  home.run({"deliver", "a", "x"}, "two\n");
  proc::Output stop =
      VeskHome::run_bounded(home.command_with_failpoint("retire-rename:fail", {"stop", "a"}));
  EXPECT_EQ(stop.status.code, 1);
  EXPECT_EQ(std::count(stop.standard_error.begin(), stop.standard_error.end(), '\n'), 1)
      << stop.standard_error;
  EXPECT_TRUE(contains(stop.standard_error, "as they were")) << stop.standard_error;
  EXPECT_FALSE(contains(stop.standard_error, "STOPPED")) << stop.standard_error;
  EXPECT_TRUE(contains(home.run({"list"}).standard_output, "a\tlistener\t2\t"));
  std::vector<Frame> frames = parse_frames(home.run({"poll", "a"}).standard_output);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].body, "two\n");
}

// A poll watching an inbox that is then removed, and made again by the next
// delivery, must notice that it watches what no delivery reaches: with
// inotify and with the rescan it falls back to.
TEST(RaceWindow, APollNoticesItsInboxRemovedAndMadeAgain) {
  for (const char* setting : {"poll-watching", "poll-inotify:fail,poll-watching"}) {
    SCOPED_TRACE(setting);
    VeskHome home;
    home.run({"setup", "a"});
    HeldChild poll(home.command_with_failpoint(setting, {"poll", "a"}));
    fs::remove_all(home.perch_dir("a") / "inbox");
    proc::Output sent = home.run({"deliver", "a", "x"}, "new\n");
    ASSERT_EQ(sent.status.code, 0) << sent.standard_error;
    proc::Output out = poll.release();
    EXPECT_EQ(out.status.code, 0) << out.standard_error;
    std::vector<Frame> frames = parse_frames(out.standard_output);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].body, "new\n");
  }
}

// Where a file system has no unnamed files, a delivery writes a named temp
// file instead; it arrives the same, and leaves no temp file behind.
TEST(RaceWindow, ADeliveryWithoutUnnamedFilesUsesANamedTempFile) {
  VeskHome home;
  home.run({"setup", "a"});
  proc::Command deliver =
      home.command_with_failpoint("deliver-unnamed:fail", {"deliver", "a", "x"});
  deliver.feed_stdin("named\n");
  proc::Output out = VeskHome::run_bounded(deliver);
  EXPECT_EQ(out.status.code, 0) << out.standard_error;
  EXPECT_TRUE(fs::exists(home.perch_dir("a") / "tmp")) << "the named path was not taken";
  EXPECT_EQ(files_in(home.perch_dir("a") / "tmp"), 0u);
  std::vector<Frame> frames = parse_frames(home.run({"poll", "a"}).standard_output);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].body, "named\n");
}

// A delivery whose message is published but whose inbox cannot be synced
// must not say "not sent": a sender that retried would make a duplicate.
TEST(RaceWindow, ADeliveryThatCannotSyncSaysItWasDeliveredUnsynced) {
  VeskHome home;
  home.run({"setup", "a"});
  proc::Command deliver = home.command_with_failpoint("deliver-sync:fail", {"deliver", "a", "x"});
  deliver.feed_stdin("once\n");
  proc::Output out = VeskHome::run_bounded(deliver);
  EXPECT_EQ(out.status.code, 3) << out.standard_error;
  EXPECT_TRUE(contains(out.standard_error, "SENT_UNSYNCED:a")) << out.standard_error;
  std::vector<Frame> frames = parse_frames(home.run({"poll", "a"}).standard_output);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].body, "once\n");
}

// A commit that fails leaves every message for the next poll, and the poll
// says it handed nothing over (exit 1), so its output is dropped.
TEST(RaceWindow, AFailedCommitHandsNothingOver) {
  VeskHome home;
  home.run({"setup", "a"});
  home.run({"deliver", "a", "x"}, "one\n");
  home.run({"deliver", "a", "x"}, "two\n");
  proc::Output failed =
      VeskHome::run_bounded(home.command_with_failpoint("poll-commit:fail", {"poll", "a"}));
  EXPECT_EQ(failed.status.code, 1) << failed.standard_error;
  EXPECT_TRUE(contains(failed.standard_error, "nothing was handed over")) << failed.standard_error;
  EXPECT_EQ(pending_files(home, "a"), 2u);
  std::vector<Frame> frames = parse_frames(home.run({"poll", "a"}).standard_output);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].body, "two\n");
}

// Perch "a" with a committed hand-over of 20 messages and nothing pending.
void hand_over_twenty(VeskHome& home) {
  home.run({"setup", "a"});
  for (int n = 0; n < 20; ++n) {
    home.run({"deliver", "a", "x"}, "old " + std::to_string(n) + "\n");
  }
  ASSERT_EQ(parse_frames(home.run({"poll", "a"}).standard_output).size(), 20u);
}

// Messages pending when a poll starts are printed before anything the last
// hand-over left is removed: held before its first output byte, the poll has
// only moved the last hand-over aside, whole.
TEST(RaceWindow, APollThatCanHandOverPrintsBeforeItRemovesTheLastHandOver) {
  VeskHome home;
  ASSERT_NO_FATAL_FAILURE(hand_over_twenty(home));
  home.run({"deliver", "a", "x"}, "new\n");
  HeldChild poll(home.command_with_failpoint("poll-claimed", {"poll", "a"}));
  EXPECT_EQ(files_in(home.perch_dir("a") / "spent"), 20u);
  EXPECT_FALSE(fs::exists(home.perch_dir("a") / "handed-over"));
  proc::Output out = poll.release();
  EXPECT_EQ(out.status.code, 0) << out.standard_error;
  std::vector<Frame> frames = parse_frames(out.standard_output);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].body, "new\n");
}

// An idle poll removes what the last hand-overs left, and a message that
// arrives meanwhile is handed over at once, not after the removal.
TEST(RaceWindow, AMessageArrivingWhileAnIdlePollRemovesTheLastHandOverIsNotKeptWaiting) {
  VeskHome home;
  ASSERT_NO_FATAL_FAILURE(hand_over_twenty(home));
  HeldChild poll(home.command_with_failpoint("poll-tidying", {"poll", "a"}));
  ASSERT_EQ(home.run({"deliver", "a", "x"}, "urgent\n").status.code, 0);
  proc::Output out = poll.release();
  EXPECT_EQ(out.status.code, 0) << out.standard_error;
  std::vector<Frame> frames = parse_frames(out.standard_output);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].body, "urgent\n");
  EXPECT_EQ(files_in(home.perch_dir("a") / "spent"), 20u) << "the poll removed before it printed";

  // The next poll with nothing to hand over removes both hand-overs.
  EXPECT_EQ(home.run({"poll", "a", "--timeout", "0.5"}).status.code, 4);
  EXPECT_FALSE(fs::exists(home.perch_dir("a") / "spent"));
  EXPECT_FALSE(fs::exists(home.perch_dir("a") / "handed-over"));
  EXPECT_TRUE(fs::is_directory(home.perch_dir("a") / "claim"));
}

// Blocked writing to a reader that never reads, psyche-download must hold no
// lock: deliveries and stops go on.
TEST(RaceWindow, AStalledPsycheDownloadReaderDelaysNoDeliveryAndNoStop) {
  VeskHome home;
  home.run({"setup", "a"});
  std::string big(60 * 1024, 'x');
  for (int n = 0; n < 4; ++n) {
    ASSERT_EQ(home.run({"deliver", "a", "x"}, big).status.code, 0);
  }
  // A FIFO whose reader, this test, never reads.
  fs::path fifo = home.path() / "never-read";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Fd read_end(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(read_end.valid());
  proc::Command download = home.command({"live", "psyche-download", "--as", "a"});
  download.program = "/bin/sh";
  download.arguments.insert(download.arguments.begin(),
                            {"-c", "exec \"$0\" \"$@\" > \"$FIFO\"", VESK_PATH});
  download.set_env("FIFO", fifo.string());
  proc::Child reader = proc::Child::spawn(download);
  ASSERT_TRUE(eventually([&] { return is_blocked_writing_stdout(reader.pid()); }))
      << "psyche-download never filled its pipe";
  proc::Output sent = home.run({"deliver", "a", "y"}, "through\n");
  EXPECT_EQ(sent.status.code, 0) << sent.standard_error;
  proc::Output stopped = home.run({"stop", "a"});
  EXPECT_EQ(stopped.status.code, 0) << stopped.standard_error;
  EXPECT_FALSE(fs::exists(home.perch_dir("a")));
  reader.kill();
}

}  // namespace
}  // namespace vesk
