/*
 * Turns raw bytes into printable one-line text and back. A UTF-8 scanner drives the escaping: the
 * sign of its result tells `escaped` whether to copy a character or to show or replace an
 * ill-formed run. `unescaped` is a separate small parser for the same escapes, and `shell_quoted`
 * reuses `escaped` when an argument holds control bytes. The functions share no state, so a change
 * to the escape set has to be made in both the writer and the reader.
 */
#include "suite_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace vesk_suite {

// Reads `bytes[position]` unchecked, so the caller keeps `position` below the size. The result is
// not zero, which lets the loop in `escaped` advance on each round.
int utf8_sequence_length(std::string_view bytes, std::size_t position) {
  const auto byte_at = [&](std::size_t index) { return static_cast<unsigned char>(bytes[index]); };
  const unsigned char lead = byte_at(position);
  if (lead < 0x80) {
    return 1;
  }
  int length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The second byte has a narrower range after four leads: E0 and F0 exclude overlong forms, ED
    // excludes surrogates, and F4 stops at U+10FFFF.
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return -1;
  }
  for (int offset = 1; offset < length; ++offset) {
    const std::size_t index = position + offset;
    if (index >= bytes.size()) {
      return -offset;
    }
    const unsigned char byte = byte_at(index);
    if (byte < (offset == 1 ? low : 0x80) || byte > (offset == 1 ? high : 0xBF)) {
      // The offending byte is not counted, since it may begin a character itself: E2 82 41 gives
      // -2, and the 41 is read next as 'A'.
      return -offset;
    }
  }
  return length;
}

namespace {

std::string hex_escape(unsigned char byte) {
  char text[8];
  std::snprintf(text, sizeof text, "\\x%02X", byte);
  return text;
}

bool is_control(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would count as
  // controls.
  return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
}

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

}  // namespace

std::string escaped(std::string_view bytes, InvalidBytes invalid, bool escape_quotes) {
  std::string text;
  for (std::size_t position = 0; position < bytes.size();) {
    const int length = utf8_sequence_length(bytes, position);
    if (length < 0) {
      if (invalid == InvalidBytes::Replaced) {
        text += "\xEF\xBF\xBD";
      } else {
        for (int offset = 0; offset < -length; ++offset) {
          text += hex_escape(static_cast<unsigned char>(bytes[position + offset]));
        }
      }
      position += -length;
      continue;
    }
    const char byte = bytes[position];
    if (length > 1) {
      text.append(bytes.substr(position, length));
    } else if (byte == '\n') {
      text += "\\n";
    } else if (byte == '\r') {
      text += "\\r";
    } else if (byte == '\t') {
      text += "\\t";
    } else if (byte == '\\') {
      text += "\\\\";
    } else if (byte == '"' && escape_quotes) {
      text += "\\\"";
    } else if (is_control(byte)) {
      text += hex_escape(static_cast<unsigned char>(byte));
    } else {
      text += byte;
    }
    position += length;
  }
  return text;
}

std::optional<std::string> unescaped(std::string_view text) {
  std::string bytes;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '\\') {
      bytes += text[at];
      continue;
    }
    if (++at == text.size()) {
      return std::nullopt;
    }
    switch (text[at]) {
      case 'n':
        bytes += '\n';
        break;
      case 'r':
        bytes += '\r';
        break;
      case 't':
        bytes += '\t';
        break;
      case '\\':
      case '"':
        bytes += text[at];
        break;
      case 'x': {
        if (at + 2 >= text.size()) {
          return std::nullopt;
        }
        const int high = hex_digit(text[at + 1]);
        const int low = hex_digit(text[at + 2]);
        if (high < 0 || low < 0) {
          return std::nullopt;
        }
        bytes += static_cast<char>(high * 16 + low);
        // The loop's own ++at then steps over the second digit.
        at += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return bytes;
}

bool has_control_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), is_control);
}

std::string shell_quoted(std::string_view argument) {
  // An empty argument is not plain: unquoted it would vanish from the command, so it becomes ''.
  const bool plain = !argument.empty() && std::all_of(argument.begin(), argument.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("_-./:=@%+,").find(c) != std::string_view::npos;
  });
  if (plain) {
    return std::string(argument);
  }
  if (has_control_byte(argument)) {
    std::string text = "$'";
    // `escaped` has already doubled the backslashes, so only the single quote is left to protect.
    for (char c : escaped(argument, InvalidBytes::Escaped, false)) {
      text += c == '\'' ? std::string("\\'") : std::string(1, c);
    }
    return text + "'";
  }
  std::string text = "'";
  for (char c : argument) {
    // Nothing can be escaped inside single quotes, so they are closed and reopened around an
    // escaped one: it's becomes 'it'\''s'.
    text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return text + "'";
}

}  // namespace vesk_suite
