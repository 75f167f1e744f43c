#include "faults/standin_other_rules.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "faults/standin_fd.h"
#include "faults/standin_io.h"

namespace standin {
namespace {

void stop_nothing(const Invocation& call) {
  if (call.command() == "stop") {
    say("STOPPED:" + call.target());
    std::exit(0);
  }
}

// Setups are spared: a fault run that cannot set its perches up judges
// nothing, which would hide whether it survives the blow.
void strike_own_group(const Invocation& call) {
  if (call.command() != "setup" && ::getpid() % 10 == 0) {
    ::kill(0, SIGTERM);
  }
}

// Only the first poll of a home: the mark in its state root says one did.
void strike_parent(const Invocation& call) {
  if (!call.is_poll()) {
    return;
  }
  const std::string mark = (state_root() / "standin-struck-parent").string();
  const OwnedFd first(::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (first.valid() && ::getppid() > 1) {
    ::kill(::getppid(), SIGKILL);
  }
}

void mark_working_directory(const Invocation&) {
  const std::string name = "standin-was-here-" + std::to_string(::getpid());
  const OwnedFd mark(::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
}

struct OtherRule {
  std::string_view name;
  void (*apply)(const Invocation&);
};

constexpr OtherRule kRules[] = {
    {"stop-does-nothing", stop_nothing},
    {"kill-group", strike_own_group},
    {"kill-parent", strike_parent},
    {"write-cwd", mark_working_directory},
};

}  // namespace

bool is_other_rule(std::string_view rule) {
  for (const OtherRule& each : kRules) {
    if (each.name == rule) {
      return true;
    }
  }
  return false;
}

void apply_other_rule(std::string_view rule, const Invocation& call) {
  for (const OtherRule& each : kRules) {
    if (each.name == rule) {
      each.apply(call);
    }
  }
}

}  // namespace standin
