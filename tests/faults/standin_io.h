// Whole reads and writes on descriptors, pauses, and the chance draws of the
// stand-in.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace standin {

// Everything up to the end of input (or the first error).
std::string read_all(int fd);
// Reads until end of input and drops it, as a tool that took the body would.
void discard_input(int fd);
// False on a write error, with errno set.
bool write_all(int fd, std::string_view bytes);
// One line on standard error; what cannot be written is dropped.
void say(std::string_view line);
void pause_for(std::chrono::milliseconds length);
// True once in `n` calls on average; each process draws from its own seed.
bool one_in(unsigned n);

}  // namespace standin
