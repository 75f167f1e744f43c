// How the stand-in was called: the tool's own words, and what they ask for.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace standin {

class Invocation {
 public:
  Invocation(int argc, char** argv);
  explicit Invocation(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

  const std::vector<std::string>& arguments() const { return arguments_; }
  // The command word; empty when there is none.
  std::string command() const;
  // The first operand after the command: a delivery's target, a poll's or
  // a stop's perch. Empty when there is none.
  std::string operand(std::size_t index = 0) const;
  std::string target() const { return operand(); }
  bool is_poll() const { return command() == "poll"; }
  bool is_delivery() const;
  // SENT or REPLIED: what the tool says when the delivery is stored.
  std::string token_word() const;

 private:
  std::vector<std::string> arguments_;  // argv[1..]
};

// Where the tool keeps its perches: the same choice as the tool's.
std::filesystem::path state_root();

}  // namespace standin
