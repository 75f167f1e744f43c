/*
 * Prepares arbitrary bytes for people and for JSON readers. lossy_excerpt cuts and escapes for
 * display, while json_bytes repairs ill-formed UTF-8 and leaves the quoting to json_string.
 */
#include "faults/text.h"

#include <algorithm>
#include <cstdio>

#include "faults/history.h"
#include "suite_text.h"

namespace faults {

std::string lossy_excerpt(std::string_view bytes, std::size_t limit) {
  // If the cut falls on a continuation byte, `end` steps back to the lead byte, at most three
  // steps since a sequence has up to four bytes. With a limit of 2, the bytes 61 C3 A9 keep only
  // 61.
  std::size_t end = std::min(limit, bytes.size());
  // Not in the middle of a UTF-8 sequence.
  for (int backed = 0; backed < 3 && end > 0 && end < bytes.size() && (bytes[end] & 0xC0) == 0x80;
       ++backed) {
    --end;
  }
  std::string text = vesk_suite::escaped(bytes.substr(0, end), vesk_suite::InvalidBytes::Replaced,
                                         false);
  if (end < bytes.size()) {
    text += "... (" + std::to_string(bytes.size()) + " bytes in all)";
  }
  return text;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      // Six characters and the terminator fit in the eight bytes.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `bytes`, or 0.
std::size_t utf8_sequence(std::string_view bytes) {
  // Reads the first byte unchecked, so `bytes` must not be empty; the loop in json_bytes ensures
  // that.
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  const unsigned char lead = byte(0);
  // C0, C1 and F5 upwards cannot start a well-formed sequence and get length 0.
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2
                                   : lead >= 0xE0 && lead <= 0xEF     ? 3
                                   : lead >= 0xF0 && lead <= 0xF4     ? 4
                                                                      : 0;
  if (length == 0 || length > bytes.size()) {
    return 0;
  }
  for (std::size_t at = 1; at < length; ++at) {
    if ((byte(at) & 0xC0) != 0x80) {
      return 0;
    }
  }
  // No overlong forms, surrogates or code points past U+10FFFF.
  if ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) > 0x9F) ||
      (lead == 0xF0 && byte(1) < 0x90) || (lead == 0xF4 && byte(1) > 0x8F)) {
    return 0;
  }
  return length;
}

}  // namespace

std::string json_bytes(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t length = utf8_sequence(bytes);
    if (length == 0) {
      // Only one byte is replaced before trying again, so valid text right after a bad byte
      // survives.
      text += "\xEF\xBF\xBD";
      bytes.remove_prefix(1);
      continue;
    }
    text.append(bytes.substr(0, length));
    bytes.remove_prefix(length);
  }
  return json_string(text);
}

std::string offset_text(double milliseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "+%.3f s", milliseconds / 1000);
  return text;
}

}  // namespace faults
