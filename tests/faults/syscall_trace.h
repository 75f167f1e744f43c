// The system calls of `strace -f -y -xx` text: one call per entry, with the
// halves of a call that other processes interrupted joined again, and the
// pieces of an argument read on demand.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace faults {

struct TraceCall {
  std::size_t line = 0;  // the trace line the call began on, from 1
  long pid = 0;          // 0 where the line named none
  std::string name;
  std::vector<std::string> arguments;  // as printed, split at the top-level commas
  std::string result;                  // the text after " = "
  std::string text;                    // the whole call as printed, without the pid
};

// Throws std::runtime_error naming the line of anything it cannot read,
// such as a resumed call that never began.
std::vector<TraceCall> parse_trace(std::string_view trace);

// A descriptor as -y prints it: "3</a/b>", "AT_FDCWD</a>", "4</a/#12>(deleted)".
struct FdArgument {
  static constexpr long at_cwd = -100;
  long number = 0;                  // at_cwd for AT_FDCWD
  std::optional<std::string> path;  // decoded; none where -y showed nothing
  bool deleted = false;
};
std::optional<FdArgument> fd_argument(std::string_view token);

// A quoted string, decoded. `truncated` is set when strace cut it short.
struct StringArgument {
  std::string bytes;
  bool truncated = false;
};
std::optional<StringArgument> string_argument(std::string_view token);

// A plain integer in any base strace prints (0600, 0x1f, -1).
std::optional<long long> number_argument(std::string_view token);

// Whether a flag set like "O_RDWR|O_CREAT" holds `flag`.
bool has_flag(std::string_view token, std::string_view flag);

// The value of `field=` in a printed struct like "{flags=O_RDONLY, mode=0}".
std::optional<std::string> struct_field(std::string_view token, std::string_view field);

// The buffers of an iovec array, in order, and whether strace cut any short.
StringArgument iovec_bytes(std::string_view token);

// What a call returned: the number (a descriptor's with its path), or none
// for "?". A failed call returns -1.
struct CallResult {
  std::optional<long long> value;
  std::optional<FdArgument> fd;
  bool succeeded() const { return value && *value >= 0; }
};
CallResult call_result(const TraceCall& call);

// The call for a report: strings decoded and cut short, paths under `root`
// shown relative to it, the whole kept to about `limit` bytes.
std::string readable_call(const TraceCall& call, std::string_view root, std::size_t limit);

}  // namespace faults
