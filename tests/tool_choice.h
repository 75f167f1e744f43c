// Which vesk a program of the suite runs, and through what wrapper.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_suite {

struct ToolChoice {
  std::string tool;                  // absolute path of the vesk under test
  std::vector<std::string> wrapper;  // words run before the tool; empty: none
  std::string source;                // how the tool was chosen, for reports
};

// Takes --vesk-bin out of argv, falls back on VESK_CLI_BIN, then on
// `built_in`. On a refusal writes one line to stderr and returns nothing.
std::optional<ToolChoice> choose_tool(int& argc, char** argv, std::string_view built_in);

}  // namespace vesk_suite
