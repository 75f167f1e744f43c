/*
 * Checks how a session is mapped to the perch that speaks for it: resolve_own_perch takes the
 * session as an argument, own_perch an explicit id or else VESK_SESSION_ID. The tests fill a fresh
 * temporary root through add_perch, then look at the resolved id or at the UserError.
 * SessionVariable changes the environment of the whole process, so its objects live in inner
 * blocks that put the old value back before the next one begins.
 */
#include "identity.h"

#include <stdlib.h>

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "perch.h"
#include "temp_dir_test_util.h"
#include "user_error.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Sets up a listener unless another state is passed. Session and state go into the record before
// create_perch gets it, since the resolver chooses by both.
void add_perch(const fs::path& root, const std::string& id, const std::string& session,
               std::string_view state = kListenerState) {
  PerchRecord record = new_perch_record(id, 999999);
  record.session_id = session;
  record.state = std::string(state);
  create_perch(Perch(root, id), record);
}

TEST(Identity, FindsTheOneListenerOfTheSessionAndSkipsWorkers) {
  TempDir home;
  fs::path root = home.path() / ".nbx";
  add_perch(root, "testbird", "s1");
  add_perch(root, "testbird-w1", "s1", kWorkerState);
  add_perch(root, "other", "s2");
  EXPECT_EQ(resolve_own_perch(root, "s1", "hint"), "testbird");
  EXPECT_EQ(resolve_own_perch(root, "s2", "hint"), "other");
}

// Perch "only" belongs to s1, so a resolver that fell back to another session's listener would
// return a value and reach ADD_FAILURE.
TEST(Identity, NeverGuesses) {
  TempDir home;
  fs::path root = home.path() / ".nbx";
  add_perch(root, "only", "s1");
  add_perch(root, "twin-a", "s2");
  add_perch(root, "twin-b", "s2");
  add_perch(root, "worker", "s3", kWorkerState);
  // `why` is a fragment of the message. Null and empty sessions count alike as unset, and s3,
  // which has just a worker, reads like a session with no perch.
  const struct {
    const char* session;
    const char* why;
  } cases[] = {
      {nullptr, "VESK_SESSION_ID is not set"},
      {"", "VESK_SESSION_ID is not set"},
      {"unknown", "no perch is set up for session 'unknown'"},
      {"s2", "several perches (twin-a, twin-b)"},
      {"s3", "no perch is set up for session 's3'"},
  };
  for (const auto& c : cases) {
    try {
      resolve_own_perch(root, c.session, "vesk send TARGET FROM");
      ADD_FAILURE() << "resolved for " << (c.session ? c.session : "(unset)");
    } catch (const UserError& error) {
      std::string line = error.what();
      // rfind with position 0 tries the start of the line alone: 0 means it begins with the
      // prefix, npos that it does not.
      EXPECT_EQ(line.rfind("Could not determine your perch: ", 0), 0u) << line;
      EXPECT_NE(line.find(c.why), std::string::npos) << line;
      EXPECT_NE(line.find("vesk send TARGET FROM"), std::string::npos) << line;
      EXPECT_EQ(error.exit_code(), kExitFailure);
    }
  }
}

TEST(Identity, IgnoresPerchesThatAreNotCompleteOrHaveABrokenRecord) {
  TempDir home;
  fs::path root = home.path() / ".nbx";
  add_perch(root, "half", "s1");
  // Just the ready file goes; the record naming s1 stays, so its absence alone must rule the perch
  // out.
  fs::remove(Perch(root, "half").ready_file());
  add_perch(root, "broken", "s1");
  // Opening the stream truncates the record, and the temporary closes at the end of the statement,
  // so the text is on file before the resolver reads it.
  std::ofstream(Perch(root, "broken").info_file()) << "{not json";
  add_perch(root, "good", "s1");
  EXPECT_EQ(resolve_own_perch(root, "s1", "hint"), "good");
}

// Turns both outcomes into text. The "resolved to " prefix keeps an unexpected success from
// passing as an error message and shows which id was found.
std::string resolution_error(const fs::path& root, const char* session) {
  try {
    return "resolved to " + resolve_own_perch(root, session, "vesk reboot ID");
  } catch (const UserError& error) {
    return error.what();
  }
}

// Restores VESK_SESSION_ID when the test ends.
class SessionVariable {
 public:
  explicit SessionVariable(const char* value) {
    // Copied into a string before the change, because setenv and unsetenv may invalidate the
    // pointer getenv returned.
    if (const char* old = ::getenv("VESK_SESSION_ID")) {
      old_ = old;
    }
    value ? ::setenv("VESK_SESSION_ID", value, 1) : ::unsetenv("VESK_SESSION_ID");
  }
  ~SessionVariable() {
    old_ ? ::setenv("VESK_SESSION_ID", old_->c_str(), 1) : ::unsetenv("VESK_SESSION_ID");
  }

 private:
  // No value means the variable was unset before, and the destructor unsets it again; an empty
  // string is a value and is set back as one.
  std::optional<std::string> old_;
};

TEST(OwnPerch, AWorkerAloneNeverStandsForItsSession) {
  TempDir home;
  fs::path root = home.path() / ".nbx";
  add_perch(root, "helper-w1", "s1", kWorkerState);
  add_perch(root, "helper-w2", "s1", kWorkerState);
  std::string line = resolution_error(root, "s1");
  EXPECT_EQ(line.rfind("Could not determine your perch: no perch is set up for session 's1'", 0),
            0u)
      << line;
  EXPECT_NE(line.find("worker perches such as helper-w1"), std::string::npos) << line;
  EXPECT_NE(line.find("vesk reboot ID"), std::string::npos) << line;

  // A listener beside the workers is the session's, whatever their number.
  add_perch(root, "main", "s1");
  EXPECT_EQ(resolve_own_perch(root, "s1", "hint"), "main");
}

TEST(OwnPerch, SessionsMatchExactly) {
  TempDir home;
  fs::path root = home.path() / ".nbx";
  add_perch(root, "p1", "s1");
  add_perch(root, "p10", "s10");
  add_perch(root, "pcase", "Sx");
  // The null rows would match under a looser comparison: "s" is a prefix of s1, "s100" extends
  // s10, "sx" differs from Sx in case and "s1 " in a trailing space.
  const struct {
    const char* session;
    const char* expected;  // null: unresolved
  } cases[] = {
      {"s1", "p1"},    {"s10", "p10"},  {"s", nullptr},   {"s100", nullptr},
      {"Sx", "pcase"}, {"sx", nullptr}, {"s1 ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    if (c.expected != nullptr) {
      EXPECT_EQ(resolve_own_perch(root, c.session, "hint"), c.expected);
    } else {
      EXPECT_EQ(resolution_error(root, c.session).rfind("Could not determine your perch", 0), 0u);
    }
  }
}

TEST(OwnPerch, AnExplicitIdWinsAndOtherwiseTheVariableDecides) {
  TempDir home;
  fs::path root = home.path() / ".nbx";
  add_perch(root, "mine", "s1");
  add_perch(root, "twin-a", "s2");
  add_perch(root, "twin-b", "s2");
  {
    SessionVariable unset(nullptr);
    // Not looked up at all: it need not even be set up.
    EXPECT_EQ(own_perch(root, "elsewhere", "hint"), "elsewhere");
    // An empty id means none was given, so the variable is asked, and it is unset here.
    EXPECT_THROW(own_perch(root, "", "hint"), UserError);
  }
  {
    SessionVariable s1("s1");
    EXPECT_EQ(own_perch(root, "", "hint"), "mine");
    // twin-a belongs to s2, yet it is accepted under s1: an explicit id is not compared with the
    // session.
    EXPECT_EQ(own_perch(root, "twin-a", "hint"), "twin-a");
  }
  {
    SessionVariable s2("s2");
    EXPECT_THROW(own_perch(root, "", "hint"), UserError);
  }
}

}  // namespace
}  // namespace vesk
