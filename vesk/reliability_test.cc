// The mailbox under stress and crashes, through the built vesk: concurrent
// senders, deliveries killed at random moments, deliveries racing a poll's
// start, polls killed after claiming, and body size limits. Every wait has a
// deadline; none is a timing assertion.
#include <signal.h>
#include <sys/mount.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "child_test_util.h"
#include "mailbox.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// A sanitized vesk takes about ten times as long to start, so sanitizer
// builds run fewer rounds of the process-heavy tests; the checks stay the same.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kRoundScale = 10;
#else
constexpr int kRoundScale = 1;
#endif

std::string sender_name(int sender) {
  return "sender" + std::to_string(sender);
}

TEST(Reliability, ConcurrentSendersWhilePollsDrain) {
  constexpr int kSenders = 8;
  constexpr int kMessagesEach = 250 / kRoundScale;
  VeskHome home;
  home.run({"setup", "sink"});

  std::atomic<int> failed_deliveries{0};
  std::vector<std::thread> senders;
  // Joined on every way out, an early ASSERT included.
  struct JoinAll {
    std::vector<std::thread>& threads;
    ~JoinAll() {
      for (std::thread& thread : threads) {
        if (thread.joinable()) {
          thread.join();
        }
      }
    }
  } join_all{senders};
  for (int sender = 0; sender < kSenders; ++sender) {
    senders.emplace_back([&, sender] {
      for (int n = 0; n < kMessagesEach; ++n) {
        try {
          proc::Output out =
              home.run({"deliver", "sink", sender_name(sender)}, std::to_string(n) + "\n");
          failed_deliveries += out.status.code != 0;
        } catch (const std::exception&) {
          ++failed_deliveries;
        }
      }
    });
  }

  // Polls run one after another, as a consumer would; each prints a batch.
  // A lost delivery leaves the last poll waiting until its deadline.
  std::vector<Frame> received;
  while (received.size() < kSenders * kMessagesEach) {
    proc::Output out = proc::run(home.command({"poll", "sink"}), hang_deadline());
    ASSERT_FALSE(out.timed_out) << "poll kept waiting with " << received.size() << " received, "
                                << failed_deliveries << " deliveries failed";
    ASSERT_EQ(out.status.code, 0) << out.standard_error;
    std::vector<Frame> batch = parse_frames(out.standard_output);
    received.insert(received.end(), batch.begin(), batch.end());
  }
  for (std::thread& thread : senders) {
    thread.join();
  }
  EXPECT_EQ(failed_deliveries, 0);

  std::map<std::string, int> next_expected;
  for (const Frame& frame : received) {
    int n = std::stoi(frame.body);
    EXPECT_EQ(frame.body, std::to_string(n) + "\n");
    EXPECT_EQ(n, next_expected[frame.sender]) << "from " << frame.sender;
    next_expected[frame.sender] = n + 1;
  }
  EXPECT_EQ(received.size(), std::size_t{kSenders * kMessagesEach});
  for (int sender = 0; sender < kSenders; ++sender) {
    EXPECT_EQ(next_expected[sender_name(sender)], kMessagesEach) << sender_name(sender);
  }
  EXPECT_EQ(messages_in(home.perch_dir("sink") / "inbox"), 0u);
}

// A deliver started through the shell so that its stdin is a file: a
// background child gets no input pipe. `exec` keeps the pid vesk's own.
proc::Command deliver_from_file(const VeskHome& home, const std::string& target,
                                const std::string& from, const fs::path& input) {
  proc::Command deliver{"/bin/sh"};
  deliver.arg("-c").arg("exec \"$0\" deliver \"$1\" \"$2\" < \"$3\"");
  deliver.arg(VESK_PATH).arg(target).arg(from).arg(input.string());
  deliver.environment = home.command({}).environment;
  return deliver;
}

TEST(Reliability, KilledDeliveryNeverYieldsAPartialMessage) {
  constexpr int kRounds = 50;
  VeskHome home;
  home.run({"setup", "crash"});
  auto body_for = [](int round) {
    // Large enough that writing and syncing take a while to cut into.
    return "round" + std::to_string(round) + "\n" +
           std::string(256 * 1024, static_cast<char>('a' + round % 26));
  };
  fs::path input = home.path() / "input";

  // Kill times spread over about one and a half deliveries, measured here, so
  // that on any machine some rounds complete and others die at every stage.
  std::chrono::microseconds whole_delivery{0};
  for (int warmup = 0; warmup < 3; ++warmup) {
    std::ofstream(input, std::ios::binary | std::ios::trunc) << body_for(0);
    auto start = proc::Clock::now();
    proc::Output out = VeskHome::run_bounded(deliver_from_file(home, "crash", "warmup", input));
    ASSERT_EQ(out.status.code, 0) << out.standard_error;
    whole_delivery =
        std::max(whole_delivery,
                 std::chrono::duration_cast<std::chrono::microseconds>(proc::Clock::now() - start));
  }
  ASSERT_EQ(home.run({"poll", "crash"}).status.code, 0);
  std::mt19937 random(12345);
  std::uniform_int_distribution<long> delay_us(0, whole_delivery.count() * 3 / 2);

  std::map<std::string, std::string> body_of_round;
  std::set<std::string> confirmed;
  for (int round = 0; round < kRounds; ++round) {
    std::string tag = "round" + std::to_string(round);
    body_of_round[tag] = body_for(round);
    std::ofstream(input, std::ios::binary | std::ios::trunc) << body_of_round[tag];
    proc::Child child = proc::Child::spawn(deliver_from_file(home, "crash", tag, input));
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    child.kill();
    std::optional<proc::ExitStatus> status = child.wait(hang_deadline());
    ASSERT_TRUE(status) << "deliver did not end";
    if (status->success()) {
      confirmed.insert(tag);
    }
  }

  std::size_t orphans = files_in(home.perch_dir("crash") / "tmp");
  proc::Command send_last = home.command({"deliver", "crash", "closer"});
  send_last.feed_stdin("last\n");
  ASSERT_EQ(VeskHome::run_bounded(send_last).status.code, 0);
  proc::Output out = proc::run(home.command({"poll", "crash"}), hang_deadline());
  ASSERT_FALSE(out.timed_out);
  std::vector<Frame> frames = parse_frames(out.standard_output);

  std::set<std::string> seen;
  for (const Frame& frame : frames) {
    if (frame.sender == "closer") {
      continue;
    }
    auto expected = body_of_round.find(frame.sender);
    ASSERT_NE(expected, body_of_round.end()) << frame.sender;
    EXPECT_EQ(frame.body, expected->second) << "partial or altered body from " << frame.sender;
    EXPECT_TRUE(seen.insert(frame.sender).second) << "duplicate from " << frame.sender;
  }
  for (const std::string& tag : confirmed) {
    EXPECT_TRUE(seen.count(tag)) << tag << " exited 0 but was not received";
  }
  EXPECT_EQ(files_in(home.perch_dir("crash") / "tmp"), 0u) << "orphaned temp files left";
  std::cout << confirmed.size() << " of " << kRounds << " deliveries completed, " << seen.size()
            << " received, " << orphans << " orphaned temp files cleaned up\n";
}

TEST(Reliability, DeliveryRacingPollStartAlwaysWakesIt) {
  constexpr int kRounds = 200 / kRoundScale;
  VeskHome home;
  home.run({"setup", "race"});
  for (int round = 0; round < kRounds; ++round) {
    proc::Child poll = proc::Child::spawn(home.command({"poll", "race"}));
    std::string body = "race " + std::to_string(round) + "\n";
    ASSERT_EQ(home.run({"deliver", "race", "racer"}, body).status.code, 0);
    proc::Output out = poll.wait_with_output(hang_deadline());
    ASSERT_FALSE(out.timed_out) << "round " << round << ": poll kept waiting on a pending message";
    std::vector<Frame> frames = parse_frames(out.standard_output);
    ASSERT_EQ(frames.size(), 1u) << out.standard_output;
    EXPECT_EQ(frames[0].body, body);
  }
}

TEST(Reliability, MessagesOfAPollEndedAfterClaimingGoToTheNextPoll) {
  for (int signal_number : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal_number == SIGKILL ? "SIGKILL" : "SIGTERM");
    VeskHome home;
    home.run({"setup", "held"});
    std::vector<std::string> bodies;
    for (char fill : {'x', 'y', 'z'}) {
      // Together far more than a pipe holds, so the poll blocks mid-output.
      bodies.push_back(std::string(300 * 1024, fill) + "\n");
      ASSERT_EQ(home.run({"deliver", "held", "s"}, bodies.back()).status.code, 0);
    }
    proc::Child poll = proc::Child::spawn(home.command({"poll", "held"}));
    std::optional<proc::ReadStream> output = poll.take_stdout();
    ASSERT_TRUE(output);
    char first_byte;
    // Output only starts once every message is claimed.
    ASSERT_EQ(output->read_some(&first_byte, 1), 1u);
    EXPECT_EQ(messages_in(home.perch_dir("held") / "inbox"), 0u);
    if (signal_number == SIGKILL) {
      poll.kill();
    } else {
      ASSERT_EQ(::kill(poll.pid(), SIGTERM), 0);
    }
    std::optional<proc::ExitStatus> status = poll.wait(hang_deadline());
    ASSERT_TRUE(status) << "poll did not end";
    output->close();

    proc::Output next = proc::run(home.command({"poll", "held"}), hang_deadline());
    ASSERT_FALSE(next.timed_out);
    std::vector<Frame> frames = parse_frames(next.standard_output);
    ASSERT_EQ(frames.size(), bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      EXPECT_EQ(frames[i].body, bodies[i]) << i;
      EXPECT_TRUE(frames[i].held);
    }
    EXPECT_EQ(files_in(home.perch_dir("held") / "claim"), 0u);
  }
}

TEST(Reliability, BodiesAreKeptByteForByteUpToTheLimit) {
  std::string binary;
  for (int i = 0; i < 512; ++i) {
    binary += static_cast<char>(i % 256);
  }
  std::string full(kMaxBodyBytes, '\0');
  std::mt19937 random(7);
  for (char& c : full) {
    c = static_cast<char>(random());
  }
  const std::string accepted[] = {"", std::string("\0\0\n\0", 4), binary, full};
  VeskHome home;
  home.run({"setup", "bytes"});
  for (const std::string& body : accepted) {
    proc::Output out = home.run({"deliver", "bytes", "s"}, body);
    EXPECT_EQ(out.status.code, 0) << body.size() << " bytes: " << out.standard_error;
  }
  proc::Output out = proc::run(home.command({"poll", "bytes"}), hang_deadline());
  ASSERT_FALSE(out.timed_out);
  std::vector<Frame> frames = parse_frames(out.standard_output);
  ASSERT_EQ(frames.size(), std::size(accepted));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE(frames[i].body == accepted[i])
        << "body " << i << " of " << accepted[i].size() << " bytes came back altered";
  }

  proc::Output refused = home.run({"deliver", "bytes", "s"}, full + "x");
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_NE(refused.standard_error.find("too large"), std::string::npos) << refused.standard_error;
  EXPECT_EQ(messages_in(home.perch_dir("bytes") / "inbox"), 0u);
  EXPECT_EQ(files_in(home.perch_dir("bytes") / "tmp"), 0u);
}

// Polls signalled at random moments, most of them in the middle of handing
// over a batch. A poll that exits 0 has handed its messages over; any other
// end must leave them for the next poll, so a consumer that keeps only the
// output of exit-0 polls receives every message once, in order.
TEST(Reliability, TerminationSignalsAtRandomPointsOfTheHandOverLoseNothing) {
  constexpr int kMessages = 400 / kRoundScale;
  auto body_of = [](int n) { return std::to_string(n) + std::string(32 * 1024, '.') + "\n"; };
  VeskHome home;
  home.run({"setup", "sink"});
  std::atomic<bool> sender_failed{false};
  std::thread sender([&] {
    for (int n = 0; n < kMessages; ++n) {
      // Bodies of some size make a batch take a while to hand over.
      proc::Output out = home.run({"deliver", "sink", "s"}, body_of(n));
      sender_failed = sender_failed || out.status.code != 0;
    }
  });
  struct Join {
    std::thread& thread;
    ~Join() { thread.join(); }
  } join{sender};

  std::mt19937 random(4242);
  std::uniform_int_distribution<int> delay_us(0, 5000);
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  std::vector<std::string> received;
  int polls = 0;
  int interrupted = 0;
  while (received.size() < static_cast<std::size_t>(kMessages) && !sender_failed) {
    proc::Child poll = proc::Child::spawn(home.command({"poll", "sink"}));
    // Signals are meant for the poll at work, not for a process still
    // starting (which would die of them with nothing claimed).
    ASSERT_TRUE(eventually([&] { return catches_signal(poll.pid(), SIGTERM); }));
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    // Only every other poll is signalled, so the drain always moves on.
    if (++polls % 2 == 0) {
      ::kill(poll.pid(), signals[random() % std::size(signals)]);
    }
    proc::Output out = poll.wait_with_output(hang_deadline());
    ASSERT_FALSE(out.timed_out) << received.size() << " received; a poll kept waiting";
    ASSERT_EQ(out.status.signal, 0) << "a poll died of its signal: " << out.standard_error;
    if (out.status.code != 0) {
      ASSERT_NE(out.standard_error.find("INTERRUPTED:sink"), std::string::npos)
          << out.standard_error;
      ++interrupted;
      continue;  // not a hand-over: its output is dropped
    }
    for (const Frame& frame : parse_frames(out.standard_output)) {
      received.push_back(frame.body);
    }
  }
  ASSERT_FALSE(sender_failed);
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kMessages));
  for (int n = 0; n < kMessages; ++n) {
    ASSERT_EQ(received[n], body_of(n)) << "lost, doubled or out of order at " << n;
  }
  std::cout << polls << " polls, " << interrupted << " interrupted\n";
}

// stop and cleanup-session racing setup and delivery: every message whose
// delivery was acknowledged is either received at the end or counted by the
// stop that discarded it. cleanup-session never discards one.
TEST(Reliability, StopAndCleanupRacingSetupAndDeliveryLoseNoAcknowledgedMessage) {
  constexpr int kRounds = 150 / kRoundScale;
  VeskHome home;
  auto in_session = [&](const std::vector<std::string>& arguments, const std::string& input = "") {
    proc::Command command = home.command(arguments);
    command.set_env("VESK_SESSION_ID", "racing").feed_stdin(input);
    return VeskHome::run_bounded(command);
  };
  std::atomic<int> acknowledged{0};
  std::atomic<bool> done{false};
  std::string unexpected_failure;  // read once the producer is joined
  std::thread producer([&] {
    for (int round = 0; round < kRounds; ++round) {
      in_session({"setup", "p"});
      for (int n = 0; n < 3; ++n) {
        proc::Output out = in_session({"deliver", "p", "s"}, "m\n");
        acknowledged += out.status.code == 0;
        if (out.status.code != 0 && out.standard_error.rfind("NO_PERCH:p", 0) != 0) {
          unexpected_failure = out.standard_error;
        }
      }
    }
    done = true;
  });
  struct Join {
    std::thread& thread;
    ~Join() {
      if (thread.joinable()) {
        thread.join();
      }
    }
  } join{producer};

  int discarded = 0;
  std::mt19937 random(99);
  std::uniform_int_distribution<int> pause_us(0, 10000);
  while (!done) {
    // Pauses let some deliveries through; the races happen all the same.
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    bool stop = random() % 2 == 0;
    proc::Output out = stop ? in_session({"stop", "p"}) : in_session({"cleanup-session"});
    ASSERT_EQ(out.status.code, 0) << out.standard_error;
    ASSERT_EQ(out.standard_error.find("cannot"), std::string::npos) << out.standard_error;
    std::size_t at = out.standard_error.find("Discarded ");
    if (at != std::string::npos) {
      ASSERT_TRUE(stop) << "cleanup-session discarded messages: " << out.standard_error;
      discarded += std::stoi(out.standard_error.substr(at + 10));
    }
  }
  producer.join();
  EXPECT_EQ(unexpected_failure, "") << "a delivery failed with more than NO_PERCH";
  int received = 0;
  if (home.run({"list"}).standard_output.find("p\t") != std::string::npos &&
      messages_in(home.perch_dir("p") / "inbox") > 0) {
    received = static_cast<int>(parse_frames(home.run({"poll", "p"}).standard_output).size());
  }
  EXPECT_EQ(received + discarded, acknowledged.load())
      << received << " received, " << discarded << " discarded by stops";
  std::cout << acknowledged << " acknowledged, " << discarded << " discarded by stops, " << received
            << " received\n";
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Lays `count` messages of `body_bytes` each straight into the inbox, as
// deliveries would have left them, without a process each.
void seed_inbox(const VeskHome& home, const std::string& id, int count, std::size_t body_bytes) {
  fs::path inbox = home.perch_dir(id) / "inbox";
  for (int n = 1; n <= count; ++n) {
    Message message{"s", "2026-01-01T00:00:00Z", false,
                    std::to_string(n) + std::string(body_bytes, '.')};
    std::ofstream(inbox / format_message_name({static_cast<std::uint64_t>(n), false, "s"}),
                  std::ios::binary)
        << encode_message(message);
  }
}

// A poll hands messages over one batch at a time, so its memory does not
// grow with the backlog: 100 MiB pending drain under a 64 MiB address space.
TEST(Reliability, PollDrainsABacklogFarLargerThanItsAddressSpace) {
  constexpr int kMessages = 100;
  constexpr std::size_t kBodyBytes = 1024 * 1024 - 8;
  VeskHome home;
  home.run({"setup", "big"});
  seed_inbox(home, "big", kMessages, kBodyBytes);
  proc::Command limited{"/bin/sh"};
  limited.arg("-c").arg("ulimit -v 65536 && exec \"$0\" poll big").arg(VESK_PATH);
  limited.environment = home.command({}).environment;
  proc::Output out = VeskHome::run_bounded(limited);
  ASSERT_EQ(out.status.code, 0) << out.standard_error;
  std::vector<Frame> frames = parse_frames(out.standard_output);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kMessages));
  for (int n = 1; n <= kMessages; ++n) {
    EXPECT_EQ(frames[n - 1].body, std::to_string(n) + std::string(kBodyBytes, '.'));
  }
  EXPECT_EQ(
      messages_in(home.perch_dir("big") / "inbox") + files_in(home.perch_dir("big") / "claim"), 0u);
}
#endif

// Past the file size limit a write fails with EFBIG instead of ending the
// process by SIGXFSZ: each command that writes a file says so in one line,
// exit 1, and a delivery that failed left nothing pending.
TEST(Reliability, AFileSizeLimitFailsEachCommandInOneLine) {
  const std::vector<std::vector<std::string>> forms = {
      {"setup", "c"},
      {"deliver", "a", "x"},
      {"live", "commune", "a", "--as", "a"},
  };
  for (const std::vector<std::string>& form : forms) {
    SCOPED_TRACE(form[0] + " " + form[1]);
    VeskHome home;
    ASSERT_EQ(home.run({"setup", "a"}).status.code, 0);
    proc::Command limited{"/bin/sh"};
    limited.arg("-c").arg("ulimit -f 0 && exec \"$0\" \"$@\"").arg(VESK_PATH);
    for (const std::string& word : form) {
      limited.arg(word);
    }
    limited.environment = home.command({}).environment;
    limited.feed_stdin("a message\n");
    proc::Output out = VeskHome::run_bounded(limited);
    EXPECT_EQ(out.status.signal, 0) << out.status.describe();
    EXPECT_EQ(out.status.code, 1) << out.standard_error;
    EXPECT_EQ(line_count(out.standard_error), 1u) << out.standard_error;
    EXPECT_NE(out.standard_error.find("File too large"), std::string::npos) << out.standard_error;
    EXPECT_EQ(home.run({"poll", "a", "--no-wait"}).status.code, 4) << "a failed delivery arrived";
  }
}

// Without inotify (its limits reached; forced here by a failpoint, so no
// other process of this user is starved) the poll says so, falls back to
// rescanning, and still receives.
TEST(Reliability, PollWithoutInotifyStillReceives) {
  VeskHome home;
  home.run({"setup", "blind"});
  HeldChild poll(home.command_with_failpoint("poll-inotify:fail,poll-watching", {"poll", "blind"}));
  ASSERT_EQ(home.run({"deliver", "blind", "x"}, "seen anyway\n").status.code, 0);
  proc::Output out = poll.release();
  EXPECT_EQ(out.status.code, 0) << out.standard_error;
  EXPECT_NE(out.standard_error.find("cannot watch"), std::string::npos) << out.standard_error;
  std::vector<Frame> frames = parse_frames(out.standard_output);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].body, "seen anyway\n");

  // Looking every quarter second still lets an idle poll remove what the
  // hand-overs left.
  for (int n = 0; n < 40; ++n) {
    home.run({"deliver", "blind", "x"}, "more\n");
  }
  ASSERT_EQ(home.run({"poll", "blind"}).status.code, 0);
  ASSERT_TRUE(fs::exists(home.perch_dir("blind") / "handed-over"));
  proc::Output idle = VeskHome::run_bounded(
      home.command_with_failpoint("poll-inotify:fail", {"poll", "blind", "--timeout", "1"}));
  EXPECT_EQ(idle.status.code, 4) << idle.standard_error;
  EXPECT_FALSE(fs::exists(home.perch_dir("blind") / "handed-over"));
  EXPECT_FALSE(fs::exists(home.perch_dir("blind") / "spent"));
}

// A file system out of inodes: deliveries fail once none is left, and a poll
// must still drain what was acknowledged, creating nothing it can do without,
// so that the space comes back. Needs the right to mount a tmpfs.
TEST(Reliability, APollDrainsAPerchWhoseFileSystemHasNoInodeLeft) {
  TempDir mount_point;
  if (::mount("tmpfs", mount_point.path().c_str(), "tmpfs", 0, "size=4m,nr_inodes=40,mode=0700") !=
      0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mount_point.path().string()};
  VeskHome home;
  auto on_tmpfs = [&](std::vector<std::string> arguments) {
    proc::Command command = home.command(arguments);
    command.set_env("NBX_HOME", (mount_point.path() / "nbx").string());
    return command;
  };
  ASSERT_EQ(VeskHome::run_bounded(on_tmpfs({"setup", "full"})).status.code, 0);
  std::vector<std::string> acknowledged;
  for (int n = 0; n < 100; ++n) {
    std::string body = "message " + std::to_string(n) + "\n";
    proc::Command deliver = on_tmpfs({"deliver", "full", "sender" + std::to_string(n % 3)});
    deliver.feed_stdin(body);
    proc::Output out = VeskHome::run_bounded(deliver);
    if (out.status.code != 0) {
      EXPECT_EQ(out.status.code, 1) << out.standard_error;
      break;
    }
    acknowledged.push_back(body);
  }
  ASSERT_LT(acknowledged.size(), 100u) << "the inodes never ran out";
  ASSERT_FALSE(acknowledged.empty());
  proc::Output poll = VeskHome::run_bounded(on_tmpfs({"poll", "full"}));
  ASSERT_EQ(poll.status.code, 0) << poll.standard_error;
  std::vector<std::string> bodies;
  for (const Frame& frame : parse_frames(poll.standard_output)) {
    bodies.push_back(frame.body);
  }
  EXPECT_EQ(bodies, acknowledged);

  // The next poll frees what this one handed over before it waits, so
  // deliveries work again.
  proc::Command next = on_tmpfs({"poll", "full"});
  next.program = VESK_FAILPOINTS_PATH;
  next.set_env("VESK_FAILPOINT", "poll-watching");
  HeldChild waiting(next);
  proc::Command deliver = on_tmpfs({"deliver", "full", "late"});
  deliver.feed_stdin("space again\n");
  proc::Output delivered = VeskHome::run_bounded(deliver);
  EXPECT_EQ(delivered.status.code, 0) << delivered.standard_error;
  proc::Output out = waiting.release();
  EXPECT_EQ(out.status.code, 0) << out.standard_error;
  std::vector<Frame> frames = parse_frames(out.standard_output);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].body, "space again\n");
}

// Deliveries into a large backlog stay in order, none lost or doubled, and
// a deferred backlog does not wake an idle poll.
TEST(Reliability, LargeBacklogKeepsOrderAndDeferredOnesWakeNoPoll) {
  constexpr int kBacklog = 20000 / kRoundScale;
  VeskHome home;
  home.run({"setup", "deep"});
  fs::path inbox = home.perch_dir("deep") / "inbox";
  for (int n = 1; n <= kBacklog; ++n) {
    Message message{"old", "2026-01-01T00:00:00Z", true, std::to_string(n)};
    std::ofstream(inbox / format_message_name({static_cast<std::uint64_t>(n), true, "old"}),
                  std::ios::binary)
        << encode_message(message);
  }
  proc::Child poll = proc::Child::spawn(home.command({"poll", "deep"}));
  ASSERT_TRUE(eventually([&] { return poll_lock_is_held(home.perch_dir("deep")); }));
  for (int n = 0; n < 5; ++n) {
    ASSERT_EQ(home.run({"send", "deep", "new", "--deferred"}, "d" + std::to_string(n)).status.code,
              0);
  }
  EXPECT_FALSE(poll.try_wait()) << "a deferred message woke the poll";
  ASSERT_EQ(home.run({"deliver", "deep", "new"}, "wake").status.code, 0);
  proc::Output out = poll.wait_with_output(hang_deadline());
  ASSERT_FALSE(out.timed_out);
  ASSERT_EQ(out.status.code, 0) << out.standard_error;
  std::vector<Frame> frames = parse_frames(out.standard_output);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kBacklog + 6));
  for (int n = 1; n <= kBacklog; ++n) {
    ASSERT_EQ(frames[n - 1].body, std::to_string(n));
  }
  for (int n = 0; n < 5; ++n) {
    EXPECT_EQ(frames[kBacklog + n].body, "d" + std::to_string(n));
  }
  EXPECT_EQ(frames.back().body, "wake");
}

}  // namespace
}  // namespace vesk
