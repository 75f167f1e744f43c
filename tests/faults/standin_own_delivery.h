// Deliveries the stand-in makes itself, in the reference tool's on-disk form,
// so that it can really leave out or reorder the calls that make a message
// durable: the tool has no way to be asked for that from outside, and the
// checks that trace system calls believe what they see.
#pragma once

#include "faults/standin_invocation.h"

namespace standin {

// When the sender hears how the delivery went.
enum class Acknowledgement {
  AfterDurable,   // SENT once the message is synced and linked in, as the reference says it
  BeforeDurable,  // SENT once the file is written, before its sync and its link
  AsFailure,      // an error line and exit 1 once the message is published and synced
};

struct DeliveryOrder {
  Acknowledgement acknowledgement = Acknowledgement::AfterDurable;
  bool sync_inbox = true;  // false: the new entry is never synced
};

// Delivers `call` as `order` says and exits. Returns without having read
// standard input for every form it leaves to the tool: no FROM given, a wrong
// form, a target that is not set up, a reply to someone never heard from.
void deliver_itself(const Invocation& call, const DeliveryOrder& order);

}  // namespace standin
