/*
 * Finds the perch that belongs to the calling session, so that a command may leave its own id out.
 * An explicit id is returned at once; otherwise the session id from the environment is compared
 * with the record of each perch under the root. Matches are sorted into listeners and workers, and
 * just one listener gives an answer. No listener, or several, ends in a UserError that tells the
 * user how to name the perch.
 */
#include "identity.h"

#include <optional>
#include <vector>

#include "perch.h"
#include "perch_id.h"
#include "session_id.h"
#include "text.h"
#include "user_error.h"

namespace vesk {

namespace {

[[noreturn]] void fail(const std::string& why, std::string_view hint) {
  throw UserError("Could not determine your perch: " + why +
                  "; name it explicitly: " + std::string(hint));
}

struct SessionPerches {
  std::vector<std::string> listeners;
  std::vector<std::string> workers;
};

SessionPerches perches_of_session(const std::filesystem::path& root,
                                  const std::string& session_id) {
  SessionPerches matches;
  for (const std::string& id : perch_ids(root)) {
    // The try block sits inside the loop, so a perch that cannot be read is skipped and the scan
    // goes on to the rest.
    try {
      std::optional<PerchDir> dir = PerchDir::open(Perch(root, id));
      if (!dir || !dir->is_set_up()) {
        continue;
      }
      PerchRecord record = read_record(*dir);
      if (record.session_id == session_id) {
        (record.is_worker() ? matches.workers : matches.listeners).push_back(id);
      }
    } catch (const std::exception&) {
      // An unreadable record, or a perch directory that is not safe to
      // read, names no session.
    }
  }
  return matches;
}

}  // namespace

std::string resolve_own_perch(const std::filesystem::path& root, const char* session_id,
                              std::string_view explicit_form_hint) {
  // Null has to be ruled out before the first character is read. An empty id must stop here too,
  // as it would match any record whose session id is empty.
  if (session_id == nullptr || session_id[0] == '\0') {
    fail("VESK_SESSION_ID is not set", explicit_form_hint);
  }
  SessionPerches found = perches_of_session(root, session_id);
  const std::vector<std::string>& matches = found.listeners;
  if (matches.empty()) {
    std::string why = "no perch is set up for session " + quoted_for_display(session_id);
    // Workers never change the result, only the wording: one of them is named to explain why it
    // was not chosen.
    if (!found.workers.empty()) {
      why += " (worker perches such as " + found.workers.front() +
             " stand for a helper, not for the session)";
    }
    fail(why, explicit_form_hint);
  }
  if (matches.size() > 1) {
    std::string names;
    for (const std::string& id : matches) {
      names += (names.empty() ? "" : ", ") + id;
    }
    fail("several perches (" + names + ") belong to session " + quoted_for_display(session_id),
         explicit_form_hint);
  }
  return matches.front();
}

std::string resolve_own_perch(const std::filesystem::path& root,
                              std::string_view explicit_form_hint) {
  std::string session = session_id_from_environment();
  return resolve_own_perch(root, session.c_str(), explicit_form_hint);
}

std::string own_perch(const std::filesystem::path& root, const std::string& explicit_id,
                      std::string_view explicit_form_hint) {
  // An explicit id is returned without looking at the disk, so the perch it names may not exist.
  return explicit_id.empty() ? resolve_own_perch(root, explicit_form_hint) : explicit_id;
}

}  // namespace vesk
