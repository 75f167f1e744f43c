#include "faults/text.h"

#include <algorithm>
#include <cstdio>

#include "faults/history.h"
#include "suite_text.h"

namespace faults {

std::string lossy_excerpt(std::string_view bytes, std::size_t limit) {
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
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string offset_text(double milliseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "+%.3f s", milliseconds / 1000);
  return text;
}

}  // namespace faults
