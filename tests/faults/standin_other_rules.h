// The stand-ins that break a rule outside polls and deliveries: a stop that
// stops nothing, and runs that strike their caller or leave a mark where they
// were started. Those last go on to run the tool as asked.
#pragma once

#include <string_view>

#include "faults/standin_invocation.h"

namespace standin {

bool is_other_rule(std::string_view rule);
// Does what `rule`, one of is_other_rule's, asks of `call`; returns when the
// tool is to run as asked.
void apply_other_rule(std::string_view rule, const Invocation& call);

}  // namespace standin
