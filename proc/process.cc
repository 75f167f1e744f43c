/*
 * Builds commands through chained setters, works out a child's environment from a parent's, and
 * puts an exit status into words. Each setter changes the object it is called on and returns it,
 * so environment changes pile up in call order. apply_environment replays such a list over a copy
 * of the parent's entries, and a later change sees what earlier ones did. The setters for standard
 * input share one selector, so the last one called decides.
 */
#include "proc/process.h"

#include <string.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace proc {

Command& Command::arg(std::string argument) {
  arguments.push_back(std::move(argument));
  return *this;
}

Command& Command::set_env(std::string name, std::string value) {
  environment.push_back({EnvironmentChange::Kind::Set, std::move(name), std::move(value)});
  return *this;
}

Command& Command::unset_env(std::string name) {
  environment.push_back({EnvironmentChange::Kind::Remove, std::move(name), {}});
  return *this;
}

Command& Command::replace_environment(std::vector<std::string> entries) {
  base_environment = std::move(entries);
  return *this;
}

Command& Command::stdin_from_memory(std::string bytes) {
  input = Input::Memory;
  input_bytes = std::move(bytes);
  return *this;
}

Command& Command::in_directory(std::string path) {
  working_directory = std::move(path);
  return *this;
}

Command& Command::in_own_process_group() {
  own_process_group = true;
  return *this;
}

Command& Command::in_new_session() {
  new_session = true;
  return *this;
}

Command& Command::limit_descriptors(unsigned long limit) {
  descriptor_limit = limit;
  return *this;
}

Command& Command::feed_stdin(std::string bytes) {
  input = Input::Bytes;
  input_bytes = std::move(bytes);
  return *this;
}

// Bytes stored by an earlier feed_stdin stay in input_bytes; only the selector changes.
Command& Command::inherit_stdin() {
  input = Input::Inherit;
  return *this;
}

namespace {

// An entry without '=' is taken as all name, so it can still be removed.
std::string_view name_of(std::string_view entry) {
  // Without '=' find gives npos, which substr cuts to the entry's length. "A=x=y" yields "A".
  return entry.substr(0, entry.find('='));
}

}  // namespace

std::vector<std::string> apply_environment(const std::vector<std::string>& parent,
                                           const std::vector<EnvironmentChange>& changes) {
  std::vector<std::string> result = parent;
  for (const EnvironmentChange& change : changes) {
    // Such a name could never match an entry, so a set would leave the old one beside it.
    if (change.name.empty() || change.name.find('=') != std::string::npos) {
      throw Error("invalid environment variable name '" + change.name + "'");
    }
    auto has_name = [&](const std::string& entry) { return name_of(entry) == change.name; };
    auto first = std::find_if(result.begin(), result.end(), has_name);
    if (change.kind == EnvironmentChange::Kind::Set && first != result.end()) {
      // Keep the variable where it was; only later duplicates go.
      *first = change.name + "=" + change.value;
      // Starting after first spares the entry just written, which has_name matches as well.
      result.erase(std::remove_if(first + 1, result.end(), has_name), result.end());
      continue;
    }
    // A set gets here only when nothing matched, so this erases nothing and the new entry goes
    // last.
    result.erase(std::remove_if(first, result.end(), has_name), result.end());
    if (change.kind == EnvironmentChange::Kind::Set) {
      result.push_back(change.name + "=" + change.value);
    }
  }
  return result;
}

std::string ExitStatus::describe() const {
  // The signal is tested first because code holds no exit code after a death by signal.
  if (signal != 0) {
    const char* description = strsignal(signal);
    return "killed by signal " + std::to_string(signal) + " (" +
           (description != nullptr ? description : "unknown signal") + ")";
  }
  return "exit code " + std::to_string(code);
}

}  // namespace proc
