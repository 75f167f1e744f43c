/*
 * Converts messages between memory, mailbox files and poll output. A body read from a descriptor
 * goes into a Message, which encode_message turns into file bytes; decode_message reverses that
 * and accepts the result only if the header agrees with the body. File names take a separate route
 * through the padded sequence helpers, and their parser returns nothing for a bad name where
 * decode_message throws. No state is kept between calls.
 */
#include "message.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <system_error>

#include "files.h"
#include "perch_id.h"
#include "user_error.h"

namespace vesk {

namespace {

constexpr std::string_view kMagicLine = "vesk-message 1\n";

}  // namespace

std::string padded_sequence(std::uint64_t number) {
  std::string digits = std::to_string(number);
  // The largest 64-bit value has 20 digits, so the subtraction cannot wrap; 42 becomes eighteen
  // zeros and then 42.
  return std::string(kSequenceDigits - digits.size(), '0') + digits;
}

std::optional<std::uint64_t> parse_padded_sequence(std::string_view digits) {
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Twenty digits can still exceed 64 bits, which from_chars reports as an error, and it stops
  // early at a stray character, which the end check catches.
  if (digits.size() != kSequenceDigits || error != std::errc() ||
      end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return number;
}

std::string format_message_name(const MessageName& name) {
  return padded_sequence(name.sequence) + (name.deferred ? ".d." : ".n.") + name.sender;
}

std::optional<MessageName> parse_message_name(std::string_view file_name) {
  // The minimum of 24 is 20 digits, a dot, the kind, a dot and one sender character; testing it
  // first keeps the indexing below in bounds.
  if (file_name.size() < kSequenceDigits + 4 || file_name[kSequenceDigits] != '.' ||
      file_name[kSequenceDigits + 2] != '.') {
    return std::nullopt;
  }
  std::optional<std::uint64_t> sequence =
      parse_padded_sequence(file_name.substr(0, kSequenceDigits));
  if (!sequence) {
    return std::nullopt;
  }
  MessageName name;
  name.sequence = *sequence;
  char kind = file_name[kSequenceDigits + 1];
  if (kind != 'n' && kind != 'd') {
    return std::nullopt;
  }
  name.deferred = kind == 'd';
  name.sender = std::string(file_name.substr(kSequenceDigits + 3));
  if (!is_valid_perch_id(name.sender)) {
    return std::nullopt;
  }
  return name;
}

std::string read_message_body(int fd) {
  std::string body;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EBADF) {
        return body;
      }
      throw_errno("read", "standard input", errno);
    }
    if (got == 0) {
      return body;
    }
    body.append(buffer, static_cast<std::size_t>(got));
    // Checked after appending, so the body may briefly exceed the limit by up to one buffer;
    // exactly kMaxBodyBytes is still accepted.
    if (body.size() > kMaxBodyBytes) {
      throw UserError("message too large: more than " + std::to_string(kMaxBodyBytes) +
                      " bytes; nothing was sent");
    }
  }
}

std::string encode_message(const Message& message) {
  std::string text(kMagicLine);
  // Values are written unescaped, so sender and time must not contain a line feed.
  text += "from: " + message.sender + "\n";
  text += "time: " + message.time + "\n";
  text += std::string("deferred: ") + (message.deferred ? "yes" : "no") + "\n";
  text += "length: " + std::to_string(message.body.size()) + "\n\n";
  return text + message.body;
}

Message decode_message(std::string_view bytes) {
  if (bytes.substr(0, kMagicLine.size()) != kMagicLine) {
    throw std::runtime_error("not a vesk message");
  }
  // The first blank line ends the header, so blank lines in the body do no harm.
  std::size_t header_end = bytes.find("\n\n");
  if (header_end == std::string_view::npos) {
    throw std::runtime_error("message header is not terminated");
  }
  Message message;
  std::optional<std::uint64_t> length;
  bool has_deferred = false;
  // The + 1 keeps the last line's own line feed, so the find in the loop always succeeds. With
  // nothing after the magic line, header_end is 14 and the header is 14 + 1 - 15 = 0 bytes long.
  std::string_view header = bytes.substr(kMagicLine.size(), header_end + 1 - kMagicLine.size());
  while (!header.empty()) {
    std::size_t line_end = header.find('\n');
    std::string_view line = header.substr(0, line_end);
    header.remove_prefix(line_end + 1);
    std::size_t separator = line.find(": ");
    if (separator == std::string_view::npos) {
      throw std::runtime_error("malformed message header line");
    }
    std::string_view key = line.substr(0, separator);
    std::string_view value = line.substr(separator + 2);
    if (key == "from") {
      message.sender = std::string(value);
    } else if (key == "time") {
      message.time = std::string(value);
    } else if (key == "deferred") {
      message.deferred = value == "yes";
      // Any other value leaves the field unset, and the final check then refuses the message.
      // Unknown keys are ignored.
      has_deferred = value == "yes" || value == "no";
    } else if (key == "length") {
      std::uint64_t parsed = 0;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
      if (error == std::errc() && end == value.data() + value.size() && !value.empty()) {
        length = parsed;
      }
    }
  }
  std::string_view body = bytes.substr(header_end + 2);
  // The length comparison catches both a truncated body and extra trailing bytes. A missing time
  // is tolerated.
  if (!is_valid_perch_id(message.sender) || !has_deferred || !length || *length != body.size()) {
    throw std::runtime_error("incomplete or inconsistent message");
  }
  message.body = std::string(body);
  return message;
}

std::string frame_header(const Message& message, bool held_at_start) {
  std::string text = held_at_start ? "__REPLY_TO__:" : "__FROM__:";
  text += message.sender + " " + std::to_string(message.body.size());
  text += message.deferred ? " deferred\n" : "\n";
  return text;
}

bool frame_ends_with_line_feed_of_its_own(const Message& message) {
  // The empty test must come first, since back() on an empty string is undefined.
  return message.body.empty() || message.body.back() != '\n';
}

}  // namespace vesk
