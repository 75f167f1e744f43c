// A state directory that came with a container image: on overlayfs, a
// directory of the lower layer cannot be renamed (EXDEV), yet every perch
// must still hand its messages over and stop. Runs on a real overlay mount,
// in a mount namespace of the test's own; skipped where it cannot mount.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_test_util.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// A home whose state directory was made in `lower`, seen through an overlay
// mounted at `merged`.
class OverlayHome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "mounting an overlay needs root";
    }
    for (const char* name : {"lower", "upper", "work", "merged"}) {
      fs::create_directory(scratch_.path() / name);
    }
  }

  // Mounts the overlay once the image (the lower layer) is made.
  void mount_overlay() {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no mount namespace of our own here: " << std::strerror(errno);
    }
    std::string options = "lowerdir=" + (scratch_.path() / "lower").string() +
                          ",upperdir=" + (scratch_.path() / "upper").string() +
                          ",workdir=" + (scratch_.path() / "work").string();
    if (::mount("overlay", merged().c_str(), "overlay", 0, options.c_str()) != 0) {
      GTEST_SKIP() << "cannot mount an overlay here: " << std::strerror(errno);
    }
    mounted_ = true;
  }

  void TearDown() override {
    if (mounted_) {
      ::umount2(merged().c_str(), MNT_DETACH);
    }
  }

  fs::path lower() const { return scratch_.path() / "lower"; }
  fs::path merged() const { return scratch_.path() / "merged"; }

  static proc::Command command_in(const fs::path& home, const std::string& program,
                                  const std::vector<std::string>& arguments) {
    proc::Command command{program};
    for (const std::string& argument : arguments) {
      command.arg(argument);
    }
    command.set_env("HOME", home.string())
        .set_env("USERPROFILE", home.string())
        .set_env("NBX_HOME", (home / ".nbx").string())
        .unset_env("VESK_SESSION_ID");
    return command;
  }

  static proc::Output run_in(const fs::path& home, const std::vector<std::string>& arguments,
                             const std::string& input = "") {
    proc::Command command = command_in(home, VESK_PATH, arguments);
    command.feed_stdin(input);
    return VeskHome::run_bounded(command);
  }

  static std::vector<std::string> bodies_polled(const fs::path& home) {
    proc::Output out = run_in(home, {"poll", "a", "--no-wait"});
    EXPECT_EQ(out.status.code, 0) << out.standard_error;
    std::vector<std::string> bodies;
    for (const Frame& frame : parse_frames(out.standard_output)) {
      bodies.push_back(frame.body);
    }
    return bodies;
  }

  static void expect_sent(const fs::path& home, const std::string& body) {
    proc::Output out = run_in(home, {"deliver", "a", "x"}, body);
    EXPECT_EQ(out.status.code, 0) << out.standard_error;
    EXPECT_TRUE(contains(out.standard_error, "SENT:a")) << out.standard_error;
  }

 private:
  TempDir scratch_;
  bool mounted_ = false;
};

// The image holds a perch as setup left it, or as a poll left it (with its
// hand-over in handed-over/). Through the overlay, each message is handed
// over once, by the poll after its delivery, and the perch stops.
class OverlayImage : public OverlayHome, public ::testing::WithParamInterface<bool> {};

TEST_P(OverlayImage, APerchFromTheImageHandsOverEachMessageOnceAndStops) {
  const bool polled_in_image = GetParam();
  ASSERT_EQ(run_in(lower(), {"setup", "a"}).status.code, 0);
  expect_sent(lower(), "m0\n");
  if (polled_in_image) {
    EXPECT_EQ(bodies_polled(lower()), std::vector<std::string>{"m0\n"});
    expect_sent(lower(), "m1\n");
  }
  mount_overlay();
  if (IsSkipped()) {
    return;
  }
  expect_sent(merged(), "m2\n");
  EXPECT_EQ(bodies_polled(merged()),
            (std::vector<std::string>{polled_in_image ? "m1\n" : "m0\n", "m2\n"}));
  expect_sent(merged(), "m3\n");
  EXPECT_EQ(bodies_polled(merged()), std::vector<std::string>{"m3\n"});
  EXPECT_EQ(run_in(merged(), {"poll", "a", "--no-wait"}).status.code, 4);

  expect_sent(merged(), "m4\n");
  proc::Output stop = run_in(merged(), {"stop", "a"});
  EXPECT_EQ(stop.status.code, 0) << stop.standard_error;
  EXPECT_TRUE(contains(stop.standard_error, "Discarded 1 pending message")) << stop.standard_error;
  EXPECT_TRUE(contains(stop.standard_error, "STOPPED:a")) << stop.standard_error;
  EXPECT_FALSE(fs::exists(merged() / ".nbx" / "veskery" / "a"));
  EXPECT_EQ(run_in(merged(), {"deliver", "a", "x"}, "late\n").status.code, 1);

  // Set up anew, it works as any perch, with nothing of the old one.
  ASSERT_EQ(run_in(merged(), {"setup", "a"}).status.code, 0);
  expect_sent(merged(), "m5\n");
  EXPECT_EQ(bodies_polled(merged()), std::vector<std::string>{"m5\n"});
}

INSTANTIATE_TEST_SUITE_P(Images, OverlayImage, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AfterAPoll" : "AfterSetup";
                         });

// A stop of an image's perch marks it stopped where it stands before it
// removes it: held just after the mark, the perch already takes no message,
// and a stop cut short there is finished by the next setup, stop or
// cleanup-session.
class CutShortStop : public OverlayHome, public ::testing::WithParamInterface<std::string> {};

TEST_P(CutShortStop, LeavesThePerchStoppedAndIsFinishedLater) {
  const std::string finisher = GetParam();
  ASSERT_EQ(run_in(lower(), {"setup", "a"}).status.code, 0);
  expect_sent(lower(), "old\n");
  mount_overlay();
  if (IsSkipped()) {
    return;
  }
  HeldChild stop(command_in(merged(), VESK_FAILPOINTS_PATH, {"stop", "a"})
                     .set_env("VESK_FAILPOINT", "retire-in-place-marked"));
  proc::Output late = run_in(merged(), {"deliver", "a", "x"}, "late\n");
  EXPECT_EQ(late.status.code, 1) << late.standard_error;
  EXPECT_TRUE(contains(late.standard_error, "NO_PERCH:a")) << late.standard_error;
  proc::Output listed = run_in(merged(), {"list"});
  EXPECT_FALSE(contains(listed.standard_output, "a\t")) << listed.standard_output;
  ::kill(stop.pid(), SIGKILL);
  static_cast<void>(stop.release());

  proc::Output finished = finisher == "cleanup-session" ? run_in(merged(), {finisher})
                                                        : run_in(merged(), {finisher, "a"});
  EXPECT_EQ(finished.status.code, 0) << finished.standard_error;
  if (finisher != "setup") {
    EXPECT_FALSE(fs::exists(merged() / ".nbx" / "veskery" / "a"));
    return;
  }
  expect_sent(merged(), "new\n");
  EXPECT_EQ(bodies_polled(merged()), std::vector<std::string>{"new\n"});
}

INSTANTIATE_TEST_SUITE_P(Finishers, CutShortStop,
                         ::testing::Values("setup", "stop", "cleanup-session"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

}  // namespace
}  // namespace vesk
