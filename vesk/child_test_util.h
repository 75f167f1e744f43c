// Helpers for tests that run the built vesk as child processes, each test in
// a private home. Every wait has a deadline so a hang fails instead of
// blocking the run; no deadline is a timing assertion.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mailbox.h"
#include "proc/process.h"
#include "state_test_util.h"
#include "temp_dir_test_util.h"

namespace vesk {

// Generous: only a hung child should ever reach it.
constexpr std::chrono::seconds kHangDeadline{60};

inline proc::Deadline hang_deadline() {
  return proc::Clock::now() + kHangDeadline;
}

// A private home with HOME, USERPROFILE and NBX_HOME pointing into it.
class VeskHome {
 public:
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path state_root() const { return dir_.path() / ".nbx"; }
  std::filesystem::path perch_dir(const std::string& id) const {
    return state_root() / "veskery" / id;
  }

  // VESK_SESSION_ID is removed unless the test sets it, so the host's
  // environment cannot change what a test sees.
  proc::Command command(const std::vector<std::string>& arguments) const {
    return command_of(VESK_PATH, arguments);
  }

  // The failpoint build of vesk with VESK_FAILPOINT=`setting` (failpoint.h):
  // "NAME" stops it at that point, "NAME:fail" injects an error there.
  proc::Command command_with_failpoint(const std::string& setting,
                                       const std::vector<std::string>& arguments) const {
    proc::Command command = command_of(VESK_FAILPOINTS_PATH, arguments);
    command.set_env("VESK_FAILPOINT", setting);
    return command;
  }

  proc::Command command_of(const std::string& program,
                           const std::vector<std::string>& arguments) const {
    proc::Command command{program};
    for (const std::string& argument : arguments) {
      command.arg(argument);
    }
    command.set_env("HOME", path().string())
        .set_env("USERPROFILE", path().string())
        .set_env("NBX_HOME", state_root().string())
        .unset_env("VESK_SESSION_ID");
    return command;
  }

  proc::Output run(const std::vector<std::string>& arguments,
                   std::optional<std::string> input = std::nullopt) const {
    proc::Command cmd = command(arguments);
    if (input) {
      cmd.feed_stdin(*input);
    }
    return run_bounded(cmd);
  }

  static proc::Output run_bounded(const proc::Command& cmd) {
    proc::Output output = proc::run(cmd, hang_deadline());
    if (output.timed_out) {
      throw std::runtime_error("vesk did not finish in time; stderr: " + output.standard_error);
    }
    return output;
  }

 private:
  TempDir dir_;
};

// One message as a poll prints it (see frame_for_output).
struct Frame {
  bool held = false;  // __REPLY_TO__ rather than __FROM__
  std::string sender;
  bool deferred = false;
  std::string body;
};

// Parses a poll's stdout; throws on anything that is not whole frames, so a
// truncated or garbled message cannot pass unnoticed.
inline std::vector<Frame> parse_frames(const std::string& output) {
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t line_end = output.find('\n', at);
    if (line_end == std::string::npos) {
      throw std::runtime_error("unterminated header at byte " + std::to_string(at));
    }
    std::string header = output.substr(at, line_end - at);
    Frame frame;
    std::string rest;
    if (header.rfind("__FROM__:", 0) == 0) {
      rest = header.substr(9);
    } else if (header.rfind("__REPLY_TO__:", 0) == 0) {
      frame.held = true;
      rest = header.substr(13);
    } else {
      throw std::runtime_error("bad header: " + header);
    }
    std::istringstream words(rest);
    std::uint64_t length = 0;
    std::string flag;
    if (!(words >> frame.sender >> length)) {
      throw std::runtime_error("bad header: " + header);
    }
    if (words >> flag) {
      if (flag != "deferred") {
        throw std::runtime_error("bad header flag: " + header);
      }
      frame.deferred = true;
    }
    at = line_end + 1;
    if (output.size() - at < length) {
      throw std::runtime_error("body shorter than its header says: " + header);
    }
    frame.body = output.substr(at, length);
    at += length;
    if (frame.body.empty() || frame.body.back() != '\n') {
      if (at >= output.size() || output[at] != '\n') {
        throw std::runtime_error("missing line feed after body: " + header);
      }
      ++at;
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

// True while some process holds the perch's poll lock.
inline bool poll_lock_is_held(const std::filesystem::path& perch_dir) {
  int fd = ::open((perch_dir / "poll.lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// True once process `pid` has a handler for `signal_number`: from then on a
// signal is handled, not fatal.
inline bool catches_signal(pid_t pid, int signal_number) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      std::uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (signal_number - 1)) & 1;
    }
  }
  return false;
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

inline std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// True once process `pid` is stopped (by SIGSTOP: a failpoint holding it).
inline bool is_stopped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::size_t after_name = line.rfind(')');
  return after_name != std::string::npos && after_name + 2 < line.size() &&
         (line[after_name + 2] == 'T' || line[after_name + 2] == 't');
}

// Polls `condition` every few milliseconds until it holds; false at the hang
// deadline.
template <typename Condition>
bool eventually(Condition condition) {
  auto deadline = proc::Clock::now() + kHangDeadline;
  while (proc::Clock::now() < deadline) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

// A vesk started in the background that has stopped itself at its failpoint:
// the race window is open until release() lets it go on.
class HeldChild {
 public:
  explicit HeldChild(const proc::Command& command) : child_(proc::Child::spawn(command)) {
    bool held = eventually([&] { return is_stopped(child_.pid()) || child_.try_wait(); });
    if (!held || !is_stopped(child_.pid())) {
      proc::Output out = child_.wait_with_output(hang_deadline());
      throw std::runtime_error("vesk never reached its failpoint; it ended with " +
                               out.status.describe() + ", stderr: " + out.standard_error);
    }
  }

  HeldChild(const HeldChild&) = delete;
  HeldChild& operator=(const HeldChild&) = delete;
  // A test that failed before releasing it must not leave it stopped forever.
  ~HeldChild() {
    if (!released_) {
      child_.kill();
    }
  }

  pid_t pid() const { return child_.pid(); }

  // Lets it go on and waits for its end.
  proc::Output release() {
    released_ = true;
    ::kill(child_.pid(), SIGCONT);
    proc::Output out = child_.wait_with_output(hang_deadline());
    if (out.timed_out) {
      throw std::runtime_error("vesk did not finish after its failpoint; stderr: " +
                               out.standard_error);
    }
    return out;
  }

 private:
  proc::Child child_;
  bool released_ = false;
};

// Message files in an inbox or claim/, leaving out the tool's bookkeeping.
inline std::size_t messages_in(const std::filesystem::path& dir) {
  return list_messages(dir).size();
}

inline std::size_t files_in(const std::filesystem::path& dir) {
  std::error_code error;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator(dir, error);
       !error && it != std::filesystem::directory_iterator(); ++it) {
    ++count;
  }
  return count;
}

}  // namespace vesk
