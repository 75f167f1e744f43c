// One message: its file format, its file name in a mailbox directory, and
// the frame a poll prints it in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// Largest body accepted; more is refused before anything is stored.
constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
// Largest message file a delivery can write: the body and a header of a few
// short lines, with room to spare. A bigger file is no message and is not
// read, so a planted or sparse giant costs no memory.
constexpr std::size_t kMaxMessageFileBytes = kMaxBodyBytes + 4096;

// Sequence numbers are zero-padded to this many digits, so that name order is
// number order.
constexpr int kSequenceDigits = 20;

// Reads a body from `fd` to its end, byte for byte. Throws UserError when it
// holds more than kMaxBodyBytes; reading stops there, so a huge input costs
// no more memory than the limit. A closed descriptor reads as empty.
std::string read_message_body(int fd);

struct Message {
  std::string sender;
  std::string time;  // UTC, as in perch records
  bool deferred = false;
  std::string body;  // any bytes
};

// What a message file's name, <sequence>.<n|d>.<sender>, tells without
// opening it.
struct MessageName {
  std::uint64_t sequence = 0;
  bool deferred = false;
  std::string sender;
};

std::string format_message_name(const MessageName& name);
// Empty for names that are not messages (foreign or temporary files).
std::optional<MessageName> parse_message_name(std::string_view file_name);
// The sequence number zero-padded to kSequenceDigits.
std::string padded_sequence(std::uint64_t number);
// The number of a zero-padded field of exactly kSequenceDigits digits.
std::optional<std::uint64_t> parse_padded_sequence(std::string_view digits);

// The file format: a short text header, a blank line, then the body bytes.
std::string encode_message(const Message& message);
// Throws std::runtime_error when `bytes` is not a complete message.
Message decode_message(std::string_view bytes);

// How a poll prints one message: a header line, then the body bytes exactly,
// then a line feed only if the body does not already end with one:
//   __FROM__:<sender> <length>[ deferred]       arrived while the poll waited
//   __REPLY_TO__:<sender> <length>[ deferred]   already held when it started
// <length> counts body bytes, so a reader can take the body back byte for
// byte: after the header read <length> bytes, then drop one line feed when
// the body is empty or does not end in one. In pieces, so a large body can be
// written as it is: the header line, then the body, then a line feed when
// this says so.
std::string frame_header(const Message& message, bool held_at_start);
bool frame_ends_with_line_feed_of_its_own(const Message& message);

}  // namespace vesk
