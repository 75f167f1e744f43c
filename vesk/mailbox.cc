#include "mailbox.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "files.h"
#include "perch_id.h"

namespace vesk {

namespace {

constexpr int kSequenceDigits = 20;

}  // namespace

std::string format_message_name(const MessageName& name) {
  std::string digits = std::to_string(name.sequence);
  std::string padded(kSequenceDigits - std::min<std::size_t>(digits.size(), kSequenceDigits), '0');
  return padded + digits + (name.deferred ? ".d." : ".n.") + name.sender;
}

std::optional<MessageName> parse_message_name(std::string_view file_name) {
  if (file_name.size() < kSequenceDigits + 4 || file_name[kSequenceDigits] != '.' ||
      file_name[kSequenceDigits + 2] != '.') {
    return std::nullopt;
  }
  MessageName name;
  const char* first = file_name.data();
  const char* last = first + kSequenceDigits;
  auto [end, error] = std::from_chars(first, last, name.sequence);
  if (error != std::errc() || end != last) {
    return std::nullopt;
  }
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

std::vector<PendingEntry> list_messages(const std::filesystem::path& dir) {
  std::vector<PendingEntry> entries;
  std::error_code error;
  std::filesystem::directory_iterator iterator(dir, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) {
      return entries;
    }
    throw std::system_error(error, "cannot read " + dir.string());
  }
  for (const auto& entry : iterator) {
    std::string file_name = entry.path().filename().string();
    if (auto name = parse_message_name(file_name)) {
      entries.push_back({std::move(file_name), std::move(*name)});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const PendingEntry& a, const PendingEntry& b) { return a.file_name < b.file_name; });
  return entries;
}

std::size_t count_pending(const Perch& perch) {
  return list_messages(perch.inbox_dir()).size() + list_messages(perch.claim_dir()).size();
}

}  // namespace vesk
