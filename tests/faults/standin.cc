// vesk-standin: called as vesk is, it runs the real tool (the failpoint
// build) faithfully but for the one rule VESK_SABOTAGE names, which it breaks
// on purpose, so that the fault run can be shown to catch each broken rule.
// Never installed.
#include <cstdlib>
#include <string_view>

#include "faults/standin_child.h"
#include "faults/standin_delivery_rules.h"
#include "faults/standin_invocation.h"
#include "faults/standin_io.h"
#include "faults/standin_other_rules.h"
#include "faults/standin_poll_rules.h"

namespace {

constexpr int kUsageExit = 2;

bool is_known_rule(std::string_view rule) {
  return standin::is_poll_rule(rule) || standin::is_delivery_rule(rule) ||
         standin::is_other_rule(rule);
}

}  // namespace

int main(int argc, char** argv) {
  const standin::Invocation call(argc, argv);
  const char* setting = std::getenv("VESK_SABOTAGE");
  const std::string_view rule = setting != nullptr ? setting : "";
  if (rule.empty()) {
    standin::become_tool(call.arguments());
  }
  // A misspelt rule would otherwise pass for a sound tool.
  if (!is_known_rule(rule)) {
    standin::say("vesk-standin: no such rule in VESK_SABOTAGE: " + std::string(rule));
    return kUsageExit;
  }
  standin::apply_other_rule(rule, call);
  if (call.is_poll() && standin::is_poll_rule(rule)) {
    standin::run_poll_rule(rule, call);
  }
  if (call.is_delivery() && standin::is_delivery_rule(rule)) {
    standin::run_delivery_rule(rule, call);
  }
  standin::become_tool(call.arguments());
}
