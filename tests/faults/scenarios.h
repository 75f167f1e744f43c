// The commands whose every crash point and power cut is judged: each a
// scenario that prepares a home with the tool, runs one command, and then
// judges what that command left with clean commands of the tool (a delivery
// of a closing message and a poll that must hand it over, and `list`).
// Everything relied on is what any vesk promises; commands beyond that
// (reboot, poll --no-wait) are skipped for a tool that refuses them.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "proc/process.h"

namespace faults {

// How every run of the tool is made: the wrapper's words and the tool's path,
// and the environment for a home.
struct ToolCommand {
  std::vector<std::string> words;
  std::function<std::vector<std::string>(const std::filesystem::path& home)> environment;
  std::function<void(const std::filesystem::path& home)> prepare_home;
  std::chrono::seconds bound{10};  // a judging run that takes longer is stuck
};

// One private home and the tool.
class Lab {
 public:
  Lab(const ToolCommand& tool, std::filesystem::path home);

  // The command that runs the tool here with `arguments`, with `before_tool`
  // put between the wrapper and the tool (strace and its options).
  proc::Command command(const std::vector<std::string>& arguments,
                        const std::vector<std::string>& before_tool = {}) const;
  proc::Output run(const std::vector<std::string>& arguments,
                   std::optional<std::string> input = std::nullopt) const;
  // A step of a preparation, which must succeed.
  void must(const std::vector<std::string>& arguments,
            std::optional<std::string> input = std::nullopt) const;

  const std::filesystem::path& home() const { return home_; }
  const ToolCommand& tool() const { return tool_; }

 private:
  const ToolCommand& tool_;
  std::filesystem::path home_;
};

// How the command under test ended.
struct CommandEnd {
  enum class How {
    Exited,
    Killed,   // by the fault injected, or cut off by a power cut
    Crashed,  // by a signal nobody sent
    Hung,     // overran its bound
  };
  How how = How::Exited;
  int code = 0;
  int signal = 0;  // Killed, Crashed: which
  std::string standard_output;
  std::string standard_error;
  bool sigkilled = false;           // Killed by SIGKILL: the one-step window may apply
  bool may_lose_own_token = false;  // an error was injected into a write: perhaps the token's
  // The end was a power cut (of the command or of what ran just before it),
  // and whether it came after the command had exited: what an exit-0 poll
  // handed over may come back whole, if its commit was never synced.
  bool power_cut = false;
  bool power_cut_after_exit = false;

  std::string describe() const;
};

// What one run left wrong, by class.
struct Judgement {
  std::vector<std::string> lost;
  std::vector<std::string> doubled;
  std::vector<std::string> invented;
  std::vector<std::string> misreported;
  std::vector<std::string> wedged;
  // Lost only in the one step between a poll's commit and its exit, under
  // SIGKILL: every message printed whole and all of them gone.
  std::vector<std::string> window;
  // A power cut after an exit-0 poll brought its whole hand-over back, once:
  // handed over again, never lost.
  std::vector<std::string> repeated;

  bool clean() const;
  std::string summary() const;  // "lost: ...; misreported: ..." for the report
};

// A command run with its input.
struct Step {
  std::vector<std::string> arguments;
  std::optional<std::string> input{};
  // Started in the background; the next step starts once this one is
  // blocked in a system call that waits (a poll waiting for a message), and
  // the command under test once it has ended.
  bool waits = false;
};

// Whether process `pid` is blocked in a system call that waits for
// something to happen (poll, select, epoll, read, futex, sleep, a signal).
bool blocked_waiting(int pid);

// Runs `steps` in `lab` as a lead-in describes; `start` makes each command
// (to run it traced). Throws std::runtime_error when one fails or hangs.
void run_steps(const Lab& lab, const std::vector<Step>& steps,
               const std::function<proc::Command(const Step&)>& start);

struct Scenario {
  std::string name;   // as --scenario takes it
  std::string title;  // for the report
  std::vector<std::string> arguments;
  std::optional<std::string> input;
  // Prepares a fresh home; throws std::runtime_error when the tool fails it.
  // What it leaves counts as synced.
  std::function<void(const Lab&)> prepare;
  // Run after `prepare` and right before the command, and, for a power cut,
  // traced with it: what these leave unsynced the cut may take.
  std::vector<Step> lead_in{};
  std::function<void(const Lab&, const CommandEnd&, Judgement&)> judge;
  bool beyond_the_contract = false;  // skipped when the tool answers it with exit 2
};

const std::vector<Scenario>& all_scenarios();

}  // namespace faults
