// The process's standard streams: guarded at start, and the one way status
// lines reach stderr.
#pragma once

#include <string>

namespace vesk {

// Opens /dev/null on any of descriptors 0-2 that is closed, so that no file
// this process opens lands there and receives text meant for a stream.
// Called first thing in main().
void guard_standard_streams();

// True when stdout was closed at start (and now points at /dev/null):
// printing messages there would lose them.
bool standard_output_was_closed();

// Status tokens and notes go to stderr, one line each, so stdout carries only
// what the command produces (list lines, message bodies).
void print_status(const std::string& line);

}  // namespace vesk
