#include "session_process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vesk {

namespace {

// A record's time is written to the second and the process it names began
// before it; clocks read a little apart (the boot time is whole seconds), so
// a start this much later still counts as before.
constexpr long long kStartSlackSeconds = 2;

// Seconds since the epoch of "YYYY-MM-DDTHH:MM:SSZ"; nothing for anything else.
std::optional<long long> parse_utc(const std::string& text) {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  char zone = 0;
  if (text.size() != 20 ||
      std::sscanf(text.c_str(), "%4d-%2u-%2uT%2d:%2d:%2d%c", &year, &month, &day, &hours, &minutes,
                  &seconds, &zone) != 7 ||
      zone != 'Z') {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year}, std::chrono::month{month},
                            std::chrono::day{day}};
  if (!date.ok() || hours > 23 || minutes > 59 || seconds > 60) {
    return std::nullopt;
  }
  const sys_seconds when = sys_days{date} + std::chrono::hours{hours} +
                           std::chrono::minutes{minutes} + std::chrono::seconds{seconds};
  return when.time_since_epoch().count();
}

// The fields of /proc/PID/stat after the command name, which may hold
// spaces and parentheses of its own; empty when it cannot be read.
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) {
    return fields;
  }
  std::istringstream words(text.substr(close + 1));
  for (std::string word; words >> word;) {
    fields.push_back(word);
  }
  return fields;
}

std::optional<long long> boot_time() {
  std::ifstream file("/proc/stat");
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("btime ", 0) == 0) {
      try {
        return std::stoll(line.substr(6));
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

bool recorded_process_is_running(std::int64_t pid, const std::string& recorded_started) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) {
    return false;
  }
  const auto process = static_cast<pid_t>(pid);
  if (::kill(process, 0) != 0 && errno != EPERM) {
    return false;
  }
  // Fields from the state on: state is the first, starttime the twentieth.
  const std::vector<std::string> fields = stat_fields(process);
  if (fields.size() < 20) {
    return true;  // cannot tell: the pid exists
  }
  if (fields[0] == "Z" || fields[0] == "X") {
    return false;
  }
  const std::optional<long long> recorded = parse_utc(recorded_started);
  const std::optional<long long> booted = boot_time();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!recorded || !booted || ticks <= 0) {
    return true;
  }
  try {
    const long long started = *booted + std::stoll(fields[19]) / ticks;
    return started <= *recorded + kStartSlackSeconds;
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace vesk
