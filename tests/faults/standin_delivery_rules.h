// The stand-ins that break a rule of delivery (deliver, send, reply): they
// acknowledge what they never stored, store what they were not asked to,
// refuse, crash, hang, or misreport, each in some of their runs.
#pragma once

#include <string_view>

#include "faults/standin_invocation.h"

namespace standin {

bool is_delivery_rule(std::string_view rule);
// Runs the delivery `call` breaking `rule`, one of is_delivery_rule's.
[[noreturn]] void run_delivery_rule(std::string_view rule, const Invocation& call);

}  // namespace standin
