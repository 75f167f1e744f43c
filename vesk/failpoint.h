// Hooks that let a test hold a race window open instead of hoping to hit it.
// Only the test build of vesk (the vesk-failpoints executable, never
// installed) acts on them; in the shipped build they do nothing.
//
// There, VESK_FAILPOINT=NAME makes the process stop itself (SIGSTOP) when it
// reaches the point NAME, so a test can act while it is held and then send
// SIGCONT; VESK_FAILPOINT=NAME:fail makes failpoint_fails(NAME) true, for
// injecting an error at that point. Several settings go comma-separated:
// VESK_FAILPOINT=poll-inotify:fail,poll-watching.
#pragma once

namespace vesk {

void failpoint(const char* name);
bool failpoint_fails(const char* name);

}  // namespace vesk
