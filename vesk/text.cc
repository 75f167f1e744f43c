/*
 * Checks, escapes and encodes byte strings without keeping any state. One function decides what
 * counts as a UTF-8 sequence; the validator and the field escaper both step through text by the
 * length it returns and take 0 as a bad byte. Quoting for display goes byte by byte instead, so it
 * escapes even valid non-ASCII text.
 */
#include "text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace vesk {

namespace {

bool is_continuation(unsigned char byte) {
  return (byte & 0xc0) == 0x80;
}

std::string hex_escape(unsigned char c) {
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
  return escaped;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  // The second byte's range is where overlong forms, surrogates and code
  // points above U+10FFFF are ruled out.
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xbf;
  // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) {
      second_min = 0xa0;
    } else if (lead == 0xed) {
      second_max = 0x9f;
    }
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) {
      second_min = 0x90;
    } else if (lead == 0xf4) {
      second_max = 0x8f;
    }
  } else {
    return 0;
  }
  // The size test comes first, so neither byte(1) nor the loop below reads past the end.
  if (text.size() < length || byte(1) < second_min || byte(1) > second_max) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (!is_continuation(byte(i))) {
      return 0;
    }
  }
  return length;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    std::size_t length = utf8_sequence_length(text);
    if (length == 0) {
      return false;
    }
    text.remove_prefix(length);
  }
  return true;
}

std::string quoted_for_display(std::string_view text) {
  std::string quoted;
  for (unsigned char c : text) {
    std::string shown =
        c < 0x20 || c >= 0x7f || c == '\\' || c == '\'' ? hex_escape(c) : std::string(1, c);
    // The limit counts escaped characters without the quotes: 20 control bytes fill it at four
    // each, and a 21st cuts the text. An escape is never split.
    if (quoted.size() + shown.size() > kMaxQuotedLength) {
      return "'" + quoted + "\u2026' (" + std::to_string(text.size()) + " bytes)";
    }
    quoted += shown;
  }
  return "'" + quoted + "'";
}

std::string escaped_for_field(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    unsigned char c = static_cast<unsigned char>(text.front());
    std::size_t length = utf8_sequence_length(text);
    if (length == 0 || c < 0x20 || c == 0x7f || c == '\\') {
      // Only one byte is escaped and skipped, so decoding resumes at the next: e2 82 41 becomes
      // \xe2\x82A.
      out += hex_escape(c);
      length = 1;
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    std::size_t left = std::min<std::size_t>(3, bytes.size() - at);
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      group = (group << 8) | (i < left ? static_cast<unsigned char>(bytes[at + i]) : 0u);
    }
    for (std::size_t i = 0; i < 4; ++i) {
      // n input bytes give n + 1 digits and the rest is padding: "M" makes group 0x4d0000, digits
      // 19 and 16, so "TQ==".
      out += i <= left ? kDigits[(group >> (18 - 6 * i)) & 0x3f] : '=';
    }
  }
  return out;
}

}  // namespace vesk
