// A poll the stand-in makes itself: it hands each pending message over by
// printing its frame and removing its file at once, one message at a time,
// and exits 0 after the last. It has no commit, so a poll that ends between
// its first removal and its exit has removed messages it never handed over.
// Everything else is the reference poll's own code or output.
#pragma once

#include "faults/standin_invocation.h"

namespace standin {

// Hands over what is pending on the perch `call` polls and exits. Returns,
// having printed and removed nothing, whenever the tool is to run instead: a
// wrong form, no such perch, another poll's turn, nothing to hand over yet
// (the tool then waits as a poll waits).
void poll_deleting_as_printed(const Invocation& call);

}  // namespace standin
