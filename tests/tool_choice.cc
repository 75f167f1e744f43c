#include "tool_choice.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>

namespace vesk_suite {

std::optional<ToolChoice> choose_tool(int& argc, char** argv, std::string_view built_in) {
  ToolChoice choice{std::string(built_in), {}, "built-in"};
  if (const char* variable = std::getenv("VESK_CLI_BIN"); variable != nullptr && *variable) {
    choice = {variable, {}, "VESK_CLI_BIN"};
  }
  int kept = 1;
  for (int index = 1; index < argc; ++index) {
    std::string_view word = argv[index];
    if (word.rfind("--vesk-bin=", 0) == 0) {
      choice = {std::string(word.substr(11)), {}, "--vesk-bin"};
    } else if (word == "--vesk-bin" && index + 1 < argc) {
      choice = {argv[++index], {}, "--vesk-bin"};
    } else {
      argv[kept++] = argv[index];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  if (choice.tool.empty() || choice.tool[0] != '/' || ::access(choice.tool.c_str(), X_OK) != 0) {
    std::cerr << "not an executable absolute path: " << choice.tool << "\n";
    return std::nullopt;
  }
  return choice;
}

}  // namespace vesk_suite
