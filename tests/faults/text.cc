#include "faults/text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "faults/history.h"

namespace faults {
namespace {

// Length of the well-formed UTF-8 sequence at `position`, or 0 when the byte
// there starts none.
std::size_t utf8_length(std::string_view bytes, std::size_t position) {
  const auto lead = static_cast<unsigned char>(bytes[position]);
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (position + length > bytes.size()) {
    return 0;
  }
  for (std::size_t offset = 1; offset < length; ++offset) {
    const auto byte = static_cast<unsigned char>(bytes[position + offset]);
    if (byte < (offset == 1 ? low : 0x80) || byte > (offset == 1 ? high : 0xBF)) {
      return 0;
    }
  }
  return length;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<TagMatch> find_tags(std::string_view output) {
  std::vector<TagMatch> matches;
  for (std::size_t start = output.find(kTagStart); start != std::string_view::npos;
       start = output.find(kTagStart, start + 1)) {
    // "{{vesk-faults s<digits> m<digits>}}"
    const std::size_t end = output.find("}}", start);
    if (end == std::string_view::npos || end - start > kTagStart.size() + 48) {
      continue;
    }
    const std::string_view inner = output.substr(start + kTagStart.size(),
                                                 end - start - kTagStart.size());
    const std::size_t space = inner.find(" m");
    if (space == std::string_view::npos || !all_digits(inner.substr(0, space)) ||
        !all_digits(inner.substr(space + 2))) {
      continue;
    }
    matches.push_back({std::string(output.substr(start, end + 2 - start)), start});
  }
  return matches;
}

std::string lossy_excerpt(std::string_view bytes, std::size_t limit) {
  std::string text;
  std::size_t position = 0;
  while (position < bytes.size() && position < limit) {
    const std::size_t length = utf8_length(bytes, position);
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      ++position;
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
    } else if (static_cast<unsigned char>(byte) < 0x20 || byte == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(byte));
      text += escape;
    } else {
      text += byte;
    }
    position += length;
  }
  if (position < bytes.size()) {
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

std::string shell_quoted(std::string_view argument) {
  const bool plain = !argument.empty() && std::all_of(argument.begin(), argument.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("_-./:=@%+,").find(c) != std::string_view::npos;
  });
  if (plain) {
    return std::string(argument);
  }
  std::string text = "'";
  for (char c : argument) {
    text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return text + "'";
}

std::string offset_text(double milliseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "+%.3f s", milliseconds / 1000);
  return text;
}

}  // namespace faults
