#include "faults/standin_delivery_rules.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "faults/standin_body.h"
#include "faults/standin_child.h"
#include "faults/standin_io.h"
#include "faults/standin_own_delivery.h"
#include "faults/standin_tokens.h"

namespace standin {
namespace {

constexpr std::size_t kLargeBody = 64 * 1024;
constexpr int kExitUnsynced = 3;

// Acknowledged, never stored.
[[noreturn]] void acknowledge_only(const Invocation& call) {
  discard_input(STDIN_FILENO);
  say(call.token_word() + ":" + call.target());
  std::exit(0);
}

[[noreturn]] void refuse() {
  say("vesk deliver: refused (stand-in)");
  std::exit(1);
}

// The tool run with the body already read: standard input rewound to it.
[[noreturn]] void become_tool_with(Body& body, const Invocation& call) {
  const int input = body.rewound();
  if (input < 0 || ::dup2(input, STDIN_FILENO) < 0) {
    say("vesk-standin: cannot hand the body on to the tool");
    std::exit(1);
  }
  become_tool(call.arguments());
}

// The tool's wait status, run with `start`; exits 1 when it cannot start.
int run_tool(const ChildStart& start) {
  std::optional<Child> child = start_child(start);
  if (!child) {
    say("vesk-standin: cannot start the tool");
    std::exit(1);
  }
  return wait_for_end(child->pid);
}

// A set-up perch other than `target`, if there is one.
std::optional<std::string> other_perch(const std::string& target) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(state_root() / "veskery", error)) {
    const std::string name = entry.path().filename().string();
    if (name != target && !name.starts_with(".") &&
        std::filesystem::exists(entry.path() / "ready", error)) {
      return name;
    }
  }
  return std::nullopt;
}

bool succeeded(int status) {
  return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == kExitUnsynced);
}

// The same delivery, deferred or not, from the same sender, to `other`. A
// reply goes as a delivery: `other` never wrote to the sender.
std::vector<std::string> same_delivery_to(const Invocation& call, const std::string& other) {
  std::vector<std::string> arguments = call.arguments();
  *std::find(arguments.begin() + 1, arguments.end(), call.target()) = other;
  if (call.command() == "reply") {
    arguments.front() = "deliver";
  }
  return arguments;
}

[[noreturn]] void deliver_also_elsewhere(const Invocation& call) {
  if (call.target().empty()) {
    become_tool(call.arguments());  // a wrong form: the tool's own answer
  }
  Body body = Body::read_from_standard_input();
  const int status = run_tool({.arguments = call.arguments(), .input = body.rewound()});
  const std::optional<std::string> other = other_perch(call.target());
  if (succeeded(status) && other) {
    run_tool(
        {.arguments = same_delivery_to(call, *other), .input = body.rewound(), .silent = true});
  }
  end_as(status);
}

// The tool run with its standard error rewritten by `rewrite`; a run that
// succeeded exits with `success_exit` when one is given.
[[noreturn]] void run_with_error_rewritten(const Invocation& call,
                                           std::string (*rewrite)(const std::string&),
                                           std::optional<int> success_exit) {
  std::optional<Child> child = start_child({.arguments = call.arguments(), .capture_error = true});
  if (!child) {
    become_tool(call.arguments());  // no descriptor to spare: the tool as it is
  }
  const std::string error_text = read_all(child->error.get());
  const int status = wait_for_end(child->pid);
  write_all(STDERR_FILENO, rewrite(error_text));
  if (success_exit && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    std::exit(*success_exit);
  }
  end_as(status);
}

[[noreturn]] void die_of_abort() {
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

[[noreturn]] void hang() {
  for (;;) {
    ::pause();
  }
}

// A process of its own, on none of the run's streams, alive long after it.
void leave_running() {
  if (::fork() != 0) {
    return;
  }
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) {
    ::dup2(null, fd);
  }
  ::sleep(600);
  ::_exit(0);
}

std::vector<std::string> without_deferred(const Invocation& call) {
  std::vector<std::string> arguments = call.arguments();
  std::erase(arguments, std::string("--deferred"));
  return arguments;
}

struct DeliveryRule {
  std::string_view name;
  void (*run)(const Invocation&);  // returns when the run is to go ahead as asked
};

const DeliveryRule kRules[] = {
    {"ack-then-fail",
     [](const Invocation& call) {
       if (::getpid() % 4 == 0) {
         acknowledge_only(call);
       }
     }},
    {"lose-rare",
     [](const Invocation& call) {
       if (one_in(50)) {
         acknowledge_only(call);
       }
     }},
    {"lose-large",
     [](const Invocation& call) {
       Body body = Body::read_from_standard_input();
       if (body.bytes().size() > kLargeBody) {
         say(call.token_word() + ":" + call.target());
         std::exit(0);
       }
       become_tool_with(body, call);
     }},
    {"invent", deliver_also_elsewhere},
    {"unconfirmed",
     [](const Invocation& call) {
       if (one_in(50)) {
         discard_input(STDIN_FILENO);
         std::exit(0);
       }
       run_with_error_rewritten(call, without_acknowledgements, std::nullopt);
     }},
    {"sent-unsynced",
     [](const Invocation& call) {
       run_with_error_rewritten(call, acknowledgements_unsynced, kExitUnsynced);
     }},
    {"die-of-signal",
     [](const Invocation&) {
       if (::getpid() % 8 == 0) {
         die_of_abort();
       }
     }},
    {"hang",
     [](const Invocation&) {
       if (::getpid() % 16 == 0) {
         hang();
       }
     }},
    {"leave-running",
     [](const Invocation&) {
       if (::getpid() % 8 == 0) {
         leave_running();
       }
     }},
    {"refuse-most",
     [](const Invocation&) {
       if (!one_in(20)) {
         refuse();
       }
     }},
    {"refuse-rare",
     [](const Invocation&) {
       if (one_in(50)) {
         refuse();
       }
     }},
    {"deferred-wakes",
     [](const Invocation& call) {
       if (call.command() == "send") {
         become_tool(without_deferred(call));
       }
     }},
    {"sent-before-sync",
     [](const Invocation& call) {
       deliver_itself(call, {.acknowledgement = Acknowledgement::BeforeDurable});
     }},
    {"no-inbox-sync", [](const Invocation& call) { deliver_itself(call, {.sync_inbox = false}); }},
    // deliver only: send stays sound, so a checker can prepare with it.
    {"fail-after-publish",
     [](const Invocation& call) {
       if (call.command() == "deliver") {
         deliver_itself(call, {.acknowledgement = Acknowledgement::AsFailure});
       }
     }},
};

const DeliveryRule* rule_named(std::string_view name) {
  for (const DeliveryRule& rule : kRules) {
    if (rule.name == name) {
      return &rule;
    }
  }
  return nullptr;
}

}  // namespace

bool is_delivery_rule(std::string_view rule) {
  return rule_named(rule) != nullptr;
}

void run_delivery_rule(std::string_view rule, const Invocation& call) {
  rule_named(rule)->run(call);
  become_tool(call.arguments());
}

}  // namespace standin
