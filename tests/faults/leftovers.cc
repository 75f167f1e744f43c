#include "faults/leftovers.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace faults {
namespace {

struct ProcessStat {
  char state = '?';
  long parent = 0;
};

// A file of /proc/PID; empty when the process went meanwhile, whose files
// then fail to read (ESRCH), which the stream reports by throwing.
std::string read_process_file(const std::filesystem::path& path) {
  try {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// Fields of /proc/PID/stat after the command name, which may hold spaces.
bool read_stat(const std::filesystem::path& directory, ProcessStat& stat) {
  const std::string text = read_process_file(directory / "stat");
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return false;
  }
  std::istringstream fields(text.substr(close + 1));
  return static_cast<bool>(fields >> stat.state >> stat.parent);
}

std::string command_of(const std::filesystem::path& directory) {
  std::string text = read_process_file(directory / "cmdline");
  for (char& c : text) {
    if (c == '\0') {
      c = ' ';
    }
  }
  while (!text.empty() && text.back() == ' ') {
    text.pop_back();
  }
  return text;
}

}  // namespace

void end_children(std::vector<std::string>& found);

std::vector<std::string> end_leftovers() {
  std::vector<std::string> found;
  // A leftover's own children come to us once it is killed: look again.
  for (int round = 0; round < 3; ++round) {
    const std::size_t before = found.size();
    end_children(found);
    if (found.size() == before) {
      break;
    }
  }
  return found;
}

void end_children(std::vector<std::string>& found) {
  const long self = static_cast<long>(::getpid());
  std::error_code error;
  // Stepped with an error code: a range-for would throw if a step failed
  // while processes come and go, and lose the whole run's verdict.
  for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    ProcessStat stat;
    if (!read_stat(entry->path(), stat) || stat.parent != self) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    if (stat.state != 'Z') {
      found.push_back("pid " + name + ": " + command_of(entry->path()));
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace faults
