// A failure the user caused or must act on. main() prints its one-line text on
// stderr and exits with its code, so handlers deep in the call tree stay free
// of printing and exit logic.
#pragma once

#include <stdexcept>
#include <string>

namespace vesk {

// Exit codes of the command line.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// Done, but the change could not be synced to disk: it stands, and a power
// cut may still undo it. Retrying would do it twice.
constexpr int kExitUnsynced = 3;
// A bounded poll ended with nothing handed over (TIMEOUT:ID).
constexpr int kExitTimeout = 4;

class UserError : public std::runtime_error {
 public:
  explicit UserError(const std::string& line, int exit_code = kExitFailure)
      : std::runtime_error(line), exit_code_(exit_code) {}
  int exit_code() const { return exit_code_; }

 private:
  int exit_code_;
};

// A wrong command-line form; main() answers it with the command's usage text.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vesk
