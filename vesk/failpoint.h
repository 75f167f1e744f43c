// Hooks that let a test hold a race window open instead of hoping to hit it.
// Only the test build of vesk (the vesk-failpoints executable, never
// installed) acts on them; in the shipped build they do nothing.
//
// There, VESK_FAILPOINT=NAME makes the process stop itself (SIGSTOP) when it
// reaches the point NAME, so a test can act while it is held and then send
// SIGCONT; VESK_FAILPOINT=NAME:fail makes failpoint_fails(NAME) true, for
// injecting an error at that point. Several settings go comma-separated:
// VESK_FAILPOINT=poll-inotify:fail,poll-watching.
//
// VESK_SABOTAGE=RULE makes that build break one of its own guarantees on
// purpose, so that a checker of those guarantees can be shown to catch it:
//   lose-on-signal  a poll signalled during its hand-over commits it anyway
//                   and reports the interruption, so what it printed is gone
//   keep-printed    a poll exits 0 but keeps what it printed
//   print-twice     a poll prints the first message of its batch twice
//   swap            a poll waits (up to a second) for two messages of one
//                   sender and prints them swapped
//   invent          a delivery also puts its message into another perch
//   flip-byte       a poll flips the last byte of the first body it prints
//   ack-then-fail   some deliveries report success before storing, then the
//                   store never happens
//   die-of-signal   some deliveries die of SIGABRT
//   hang            some deliveries never end
//   leave-running   some deliveries leave a process running
#pragma once

namespace vesk {

void failpoint(const char* name);
bool failpoint_fails(const char* name);
bool sabotaged(const char* rule);

}  // namespace vesk
