// The stand-ins that break a rule of the poll: each runs the real poll
// (standin_held_poll.h) and changes what it prints, when, or what becomes of
// its commit; one polls itself instead (standin_deleting_poll.h).
#pragma once

#include <string_view>

#include "faults/standin_invocation.h"

namespace standin {

bool is_poll_rule(std::string_view rule);
// Runs the poll `call` breaking `rule`, one of is_poll_rule's.
[[noreturn]] void run_poll_rule(std::string_view rule, const Invocation& call);

}  // namespace standin
