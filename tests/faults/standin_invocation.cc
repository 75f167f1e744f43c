/*
 * Picks the command word and the operands out of the arguments, and works out the state root from
 * the environment.
 */
#include "faults/standin_invocation.h"

#include <cstdlib>

namespace standin {

Invocation::Invocation(int argc, char** argv) : arguments_(argv + 1, argv + argc) {}

std::string Invocation::command() const {
  return arguments_.empty() ? std::string() : arguments_.front();
}

// Counts index down over the words that are not options: in "poll --timeout 5 p1" both --timeout
// and 5 are skipped, so operand(0) is p1.
std::string Invocation::operand(std::size_t index) const {
  for (std::size_t position = 1; position < arguments_.size(); ++position) {
    const std::string& word = arguments_[position];
    if (word.starts_with("-")) {
      // The one option of these commands that takes a separate value.
      position += word == "--timeout" ? 1 : 0;
      continue;
    }
    if (index-- == 0) {
      return word;
    }
  }
  return {};
}

bool Invocation::is_delivery() const {
  const std::string word = command();
  return word == "deliver" || word == "send" || word == "reply";
}

std::string Invocation::token_word() const {
  return command() == "reply" ? "REPLIED" : "SENT";
}

std::filesystem::path state_root() {
  const char* nbx_home = std::getenv("NBX_HOME");
  // An empty NBX_HOME counts as unset; the choice then falls to HOME, or to the current directory
  // when HOME is unset.
  if (nbx_home != nullptr && *nbx_home != '\0') {
    return std::filesystem::absolute(nbx_home);
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::absolute(home != nullptr ? home : ".") / ".nbx";
}

}  // namespace standin
