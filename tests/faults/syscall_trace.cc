/*
 * Turns strace text into TraceCall records in two stages. parse_trace feeds each line to a
 * TraceReader, which strips the pid, joins the halves of interrupted calls and gives whole calls
 * to parse_call; that cuts them into a name, argument tokens and a result, all still as printed.
 * The tokens are decoded only when a caller passes one to the readers further down. An unreadable
 * line throws, whereas a token of an unexpected shape is reported through the return value, so
 * callers can probe tokens freely.
 */
#include "faults/syscall_trace.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "faults/text.h"

namespace faults {
namespace {

// Both marks include their leading space. Cutting the first off the end of a line leaves just the
// opening half, to which the text after the second is appended.
constexpr std::string_view unfinished_mark = " <unfinished ...>";
constexpr std::string_view resumed_mark = " resumed>";

// The result is a view into the caller's buffer and lives no longer than that. The casts are
// needed because isspace is undefined for negative char values.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

[[noreturn]] void fail_at(std::size_t line, std::string_view what, std::string_view text) {
  throw std::runtime_error("trace line " + std::to_string(line) + ": " + std::string(what) + ": " +
                           lossy_excerpt(text, 200));
}

// Returns -1 for anything else, which read_escape relies on to tell a complete hex escape from a
// stray x.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// read_escape handles octal and complete hex escapes first, so digits 0 to 7 do not get here.
char simple_escape(char c) {
  switch (c) {
    case 'n':
      return '\n';
    case 't':
      return '\t';
    case 'r':
      return '\r';
    case 'v':
      return '\v';
    case 'f':
      return '\f';
    case 'a':
      return '\a';
    case 'b':
      return '\b';
    default:
      return c;  // \\, \" and \' stand for themselves
  }
}

// Reads one C escape after the backslash at `at`; returns the byte and moves
// `at` past it.
char read_escape(std::string_view text, std::size_t& at) {
  ++at;  // the backslash
  // A backslash that ends the text stands for itself; `at` is then the size, which ends the
  // caller's loop.
  if (at >= text.size()) {
    return '\\';
  }
  // Both hex digits must be there, else the x falls through and stands for itself. For \x2f the
  // byte is 2 * 16 + 15 = 47, a slash, and `at` moves over the x and two digits.
  if (text[at] == 'x' && at + 2 < text.size() && hex_digit(text[at + 1]) >= 0 &&
      hex_digit(text[at + 2]) >= 0) {
    const char byte = static_cast<char>(hex_digit(text[at + 1]) * 16 + hex_digit(text[at + 2]));
    at += 3;
    return byte;
  }
  if (text[at] >= '0' && text[at] <= '7') {
    int value = 0;
    // Takes at most three octal digits, so \1014 reads 101 as 64 + 1 = 65, the letter A, and
    // leaves the 4 as plain text.
    for (int digits = 0; digits < 3 && at < text.size() && text[at] >= '0' && text[at] <= '7';
         ++digits, ++at) {
      value = value * 8 + (text[at] - '0');
    }
    return static_cast<char>(value);
  }
  return simple_escape(text[at++]);
}

// The result can hold any byte, NUL included, so use its size and not a terminator.
std::string decode_escapes(std::string_view text) {
  std::string bytes;
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == '\\') {
      bytes += read_escape(text, at);
    } else {
      bytes += text[at++];
    }
  }
  return bytes;
}

// The index just past the string that opens at `at` (on its quote).
std::size_t past_string(std::string_view text, std::size_t at) {
  for (++at; at < text.size(); ++at) {
    // Skipping the escaped character keeps \" from closing the string. If a backslash is the last
    // character, `at` runs beyond the text, which is why the fallback returns the size and not
    // `at`.
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return text.size();
}

// A '<' right after a descriptor number or AT_FDCWD opens -y's path.
bool opens_annotation(std::string_view text, std::size_t at) {
  // The test for a letter or digit covers both 3 and the final D of AT_FDCWD, and leaves out marks
  // that follow a space. The check of `at` must come before the look at the previous character.
  return text[at] == '<' && at > 0 && std::isalnum(static_cast<unsigned char>(text[at - 1]));
}

std::size_t past_annotation(std::string_view text, std::size_t at) {
  // An annotation that never closes takes the rest of the text, so callers always move forward.
  const std::size_t close = text.find('>', at);
  return close == std::string_view::npos ? text.size() : close + 1;
}

// Splits `text` at its top-level commas up to the first unmatched closer;
// `end` is set to that closer's index (or the size).
std::vector<std::string_view> split_top_level(std::string_view text, std::size_t& end) {
  // The parts are views into `text`. For 3</a,b>, "x,y", {a=1, b=2}) = 0 there are three parts,
  // and `end` is the index of the closing parenthesis.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  int depth = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    // Strings, annotations and comments are jumped over whole, so commas and brackets inside them
    // neither split nor nest.
    if (c == '"') {
      at = past_string(text, at);
      continue;
    }
    if (opens_annotation(text, at)) {
      at = past_annotation(text, at);
      continue;
    }
    if (text.substr(at, 2) == "/*") {
      const std::size_t close = text.find("*/", at + 2);
      at = close == std::string_view::npos ? text.size() : close + 2;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      // Only the depth is tracked, not which kind of bracket closes which.
      if (depth == 0) {
        break;
      }
      --depth;
    } else if (c == ',' && depth == 0) {
      parts.push_back(trimmed(text.substr(start, at - start)));
      start = at + 1;
    }
    ++at;
  }
  end = at;
  const std::string_view last = trimmed(text.substr(start, at - start));
  // An empty list such as () gives no parts, but after a comma an empty last part is kept, so
  // positions still match the commas.
  if (!last.empty() || !parts.empty()) {
    parts.push_back(last);
  }
  return parts;
}

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Works on a whole call only; the reader has to join the halves first. `line` is where the call
// began and is also the line named in errors.
TraceCall parse_call(std::size_t line, long pid, std::string_view text) {
  TraceCall call;
  call.line = line;
  call.pid = pid;
  call.text = std::string(text);
  const std::size_t open = text.find('(');
  if (open == std::string_view::npos || open == 0) {
    fail_at(line, "not a system call", text);
  }
  call.name = std::string(text.substr(0, open));
  // Refuses other text that merely has a parenthesis somewhere later on.
  for (const char c : call.name) {
    if (!is_name_char(c)) {
      fail_at(line, "not a system call", text);
    }
  }
  std::size_t close = 0;
  const std::string_view inside = text.substr(open + 1);
  for (const std::string_view part : split_top_level(inside, close)) {
    call.arguments.emplace_back(part);
  }
  // `close` counts from the start of `inside`, not of `text`. Reaching the size means that the
  // split ran off the end without meeting the closer.
  if (close >= inside.size()) {
    fail_at(line, "the arguments never end", text);
  }
  std::string_view rest = trimmed(inside.substr(close + 1));
  if (rest.empty() || rest.front() != '=') {
    fail_at(line, "no result", text);
  }
  // Keeps everything after the equals sign, such as an error name and its explanation; call_result
  // looks only at the first word.
  call.result = std::string(trimmed(rest.substr(1)));
  return call;
}

// "1234 rest", "[pid 1234] rest" or just "rest".
long split_pid(std::string_view& line) {
  // `line` is assigned only once a pid has been recognised, so on a return of 0 the caller still
  // has the line untouched.
  long pid = 0;
  std::string_view rest = line;
  if (rest.substr(0, 5) == "[pid ") {
    rest.remove_prefix(5);
  }
  std::size_t digits = 0;
  while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) {
    pid = pid * 10 + (rest[digits] - '0');
    ++digits;
  }
  // Digits count as a pid only when a space, tab or bracket follows, so a line that merely starts
  // with a number keeps it.
  if (digits == 0 || digits == rest.size() ||
      !(rest[digits] == ' ' || rest[digits] == ']' || rest[digits] == '\t')) {
    return 0;
  }
  rest.remove_prefix(digits);
  if (!rest.empty() && rest.front() == ']') {
    rest.remove_prefix(1);
  }
  line = trimmed(rest);
  return pid;
}

// The first half of an interrupted call; `line` is kept so that the joined call reports where it
// began.
struct PendingCall {
  std::size_t line = 0;
  std::string text;
};

class TraceReader {
 public:
  void read_line(std::size_t line_number, std::string_view line) {
    const long pid = split_pid(line);
    if (line.empty() || line.substr(0, 3) == "---" || line.substr(0, 3) == "+++") {
      return;  // signals and exits: no call
    }
    // Overwritten by resume with the line of the first half.
    std::size_t began = line_number;
    std::string text;
    if (line.substr(0, 5) == "<... ") {
      text = resume(line_number, pid, line, began);
    } else {
      text = std::string(line);
    }
    // Tested after joining, so a resumed call that is interrupted again goes back to pending with
    // its first line number. resume has erased the old entry by then, so the check for a second
    // unfinished call does not trip.
    if (text.size() >= unfinished_mark.size() &&
        std::string_view(text).substr(text.size() - unfinished_mark.size()) == unfinished_mark) {
      if (pending_.count(pid) != 0) {
        fail_at(line_number, "a second unfinished call of one process", line);
      }
      text.resize(text.size() - unfinished_mark.size());
      pending_[pid] = {began, std::move(text)};
      return;
    }
    calls_.push_back(parse_call(began, pid, text));
  }

  // Calls a process was killed in never finish: they are left out, as calls
  // whose outcome nobody saw.
  std::vector<TraceCall> take() { return std::move(calls_); }

 private:
  std::string resume(std::size_t line_number, long pid, std::string_view line, std::size_t& began) {
    const std::size_t mark = line.find(resumed_mark);
    const auto found = pending_.find(pid);
    if (mark == std::string_view::npos || found == pending_.end()) {
      fail_at(line_number, "a resumed call that never began", line);
    }
    // The name starts after the five characters of the opening mark.
    const std::string_view name = line.substr(5, mark - 5);
    const std::string& begun = found->second.text;
    // Requiring the parenthesis right after the name keeps a resumed read from matching a pending
    // readv.
    if (begun.substr(0, name.size()) != name || begun.size() <= name.size() ||
        begun[name.size()] != '(') {
      fail_at(line_number, "resumes a different call than began", line);
    }
    began = found->second.line;
    // `begun` refers into the map entry, so the joined text must be built before the erase.
    std::string text = begun + std::string(line.substr(mark + resumed_mark.size()));
    pending_.erase(found);
    return text;
  }

  // At most one open call for each pid; lines without a pid share the key 0.
  std::map<long, PendingCall> pending_;
  std::vector<TraceCall> calls_;
};

}  // namespace

std::vector<TraceCall> parse_trace(std::string_view trace) {
  TraceReader reader;
  std::size_t line_number = 0;
  while (!trace.empty()) {
    // Blank lines are counted too, so the numbers match the trace as an editor shows it.
    ++line_number;
    const std::size_t newline = trace.find('\n');
    std::string_view line = trace.substr(0, newline);
    // The newline goes with its line; a last line without one is still read.
    trace.remove_prefix(newline == std::string_view::npos ? trace.size() : newline + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    reader.read_line(line_number, line);
  }
  return reader.take();
}

// The token must be used up completely, or the answer is nullopt. For 4</a/#12>(deleted) the
// number is 4, the path /a/#12, and the remainder sets `deleted`.
std::optional<FdArgument> fd_argument(std::string_view token) {
  token = trimmed(token);
  FdArgument fd;
  if (token.substr(0, 8) == "AT_FDCWD") {
    fd.number = FdArgument::at_cwd;
    token.remove_prefix(8);
  } else {
    // A leading minus is allowed, but a minus without digits is refused below.
    std::size_t digits = token.substr(0, 1) == "-" ? 1 : 0;
    while (digits < token.size() && std::isdigit(static_cast<unsigned char>(token[digits]))) {
      ++digits;
    }
    if (digits == 0 || (digits == 1 && token[0] == '-')) {
      return std::nullopt;
    }
    fd.number = std::strtol(std::string(token.substr(0, digits)).c_str(), nullptr, 10);
    token.remove_prefix(digits);
  }
  if (!token.empty() && token.front() == '<') {
    const std::size_t close = token.find('>');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    fd.path = decode_escapes(token.substr(1, close - 1));
    token.remove_prefix(close + 1);
  }
  token = trimmed(token);
  if (token == "(deleted)") {
    fd.deleted = true;
  } else if (!token.empty()) {
    return std::nullopt;
  }
  return fd;
}

std::optional<StringArgument> string_argument(std::string_view token) {
  token = trimmed(token);
  if (token.empty() || token.front() != '"') {
    return std::nullopt;
  }
  // For "ab"... `end` is 4: the two characters between the quotes are decoded, and the three dots
  // from index 4 set `truncated`.
  const std::size_t end = past_string(token, 0);
  StringArgument argument;
  argument.bytes = decode_escapes(token.substr(1, end - 2));
  argument.truncated = token.substr(end, 3) == "...";
  return argument;
}

std::optional<long long> number_argument(std::string_view token) {
  const std::string text(trimmed(token));
  if (text.empty()) {
    return std::nullopt;
  }
  char* end = nullptr;
  // Base 0 lets the prefix decide: 0600 gives 384 and 0x1f gives 31. The whole text must be
  // consumed, so 3</a> is no plain number.
  const long long value = std::strtoll(text.c_str(), &end, 0);
  if (end != text.c_str() + text.size()) {
    return std::nullopt;
  }
  return value;
}

bool has_flag(std::string_view token, std::string_view flag) {
  token = trimmed(token);
  while (!token.empty()) {
    const std::size_t bar = token.find('|');
    // Whole names between bars are compared, so O_RD is not found in O_RDWR.
    if (trimmed(token.substr(0, bar)) == flag) {
      return true;
    }
    token.remove_prefix(bar == std::string_view::npos ? token.size() : bar + 1);
  }
  return false;
}

std::optional<std::string> struct_field(std::string_view token, std::string_view field) {
  token = trimmed(token);
  if (token.empty() || token.front() != '{') {
    return std::nullopt;
  }
  std::size_t end = 0;
  // Dropping the opening brace makes its partner the unmatched closer that ends the split. Fields
  // of nested structs stay inside their part and are not found. The value comes back as printed,
  // quotes included.
  for (const std::string_view part : split_top_level(token.substr(1), end)) {
    if (part.size() > field.size() && part.substr(0, field.size()) == field &&
        part[field.size()] == '=') {
      return std::string(part.substr(field.size() + 1));
    }
  }
  return std::nullopt;
}

StringArgument iovec_bytes(std::string_view token) {
  StringArgument all;
  token = trimmed(token);
  if (token.empty() || token.front() != '[') {
    // Without a printed array the contents are unknown, which is reported as empty and cut short.
    all.truncated = true;
    return all;
  }
  std::size_t end = 0;
  for (const std::string_view element : split_top_level(token.substr(1), end)) {
    const std::optional<std::string> base = struct_field(element, "iov_base");
    const std::optional<StringArgument> bytes = base ? string_argument(*base) : std::nullopt;
    if (!bytes) {
      all.truncated = true;  // "..." for elements strace did not print
      continue;
    }
    // Elements "ab" and "cd"... give abcd with `truncated` set; once set, it stays set.
    all.bytes += bytes->bytes;
    all.truncated = all.truncated || bytes->truncated;
  }
  return all;
}

// A result of -1 ENOENT gives the value -1. A question mark is not a number, so it leaves both
// members empty.
CallResult call_result(const TraceCall& call) {
  CallResult result;
  const std::string_view text = call.result;
  const std::string_view first = text.substr(0, text.find(' '));
  if (first.find('<') != std::string_view::npos) {
    result.fd = fd_argument(first);
    if (result.fd) {
      result.value = result.fd->number;
    }
    return result;
  }
  result.value = number_argument(first);
  return result;
}

namespace {

std::string shown_path(const std::string& path, std::string_view root) {
  if (path == root) {
    return ".";
  }
  // The slash after the root matters: with root /tmp/h, /tmp/h/x becomes x, but /tmp/h2/x stays
  // whole.
  if (!root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
      path[root.size()] == '/') {
    return path.substr(root.size() + 1);
  }
  return path;
}

}  // namespace

std::string readable_call(const TraceCall& call, std::string_view root, std::size_t limit) {
  const std::string_view text = call.text;
  std::string shown;
  std::size_t at = 0;
  // The limit is tested between pieces, so the last string or path may overshoot it. The quotes or
  // angle brackets are dropped before decoding and put back around the shortened text.
  while (at < text.size() && shown.size() < limit) {
    if (text[at] == '"') {
      const std::size_t end = past_string(text, at);
      const std::string bytes = decode_escapes(text.substr(at + 1, end - at - 2));
      shown += '"' + lossy_excerpt(shown_path(bytes, root), 40) + '"';
      at = end;
    } else if (opens_annotation(text, at)) {
      const std::size_t end = past_annotation(text, at);
      const std::string path = decode_escapes(text.substr(at + 1, end - at - 2));
      shown += '<' + lossy_excerpt(shown_path(path, root), 60) + '>';
      at = end;
    } else if (text[at] == ' ' && !shown.empty() && shown.back() == ' ') {
      ++at;  // strace pads results into a column
    } else {
      shown += text[at++];
    }
  }
  if (at < text.size()) {
    shown += " ...";
  }
  return shown;
}

}  // namespace faults
