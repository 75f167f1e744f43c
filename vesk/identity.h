// Which perch is the caller's own, for commands that leave it out
// (deliver/send without FROM, reply without MY_ID, reboot without ID, the live
// commands without --as). Resolution never guesses: the only perch of a home
// is not thereby the caller's.
//
// Worker perches (state "working") never count. A worker belongs to a helper
// that the session started and that inherits its VESK_SESSION_ID, so the
// variable cannot tell the helper from the session; the helper names its
// perch explicitly. A session whose only match is a worker is unresolved.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vesk {

// The id of the one non-worker perch whose record carries `session_id`
// (normally VESK_SESSION_ID; null or empty when unset). Otherwise throws
// UserError "Could not determine your perch: <why>; <explicit_form_hint>".
std::string resolve_own_perch(const std::filesystem::path& root, const char* session_id,
                              std::string_view explicit_form_hint);

// resolve_own_perch() with this process's VESK_SESSION_ID.
std::string resolve_own_perch(const std::filesystem::path& root,
                              std::string_view explicit_form_hint);

// `explicit_id` (already validated) when not empty, else resolve_own_perch()
// with this process's VESK_SESSION_ID.
std::string own_perch(const std::filesystem::path& root, const std::string& explicit_id,
                      std::string_view explicit_form_hint);

}  // namespace vesk
