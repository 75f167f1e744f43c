#include "identity.h"

#include <fstream>

#include <gtest/gtest.h>

#include "perch.h"
#include "temp_dir_test_util.h"
#include "user_error.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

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

TEST(Identity, NeverGuesses) {
  TempDir home;
  fs::path root = home.path() / ".nbx";
  add_perch(root, "only", "s1");
  add_perch(root, "twin-a", "s2");
  add_perch(root, "twin-b", "s2");
  add_perch(root, "worker", "s3", kWorkerState);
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
  fs::remove(Perch(root, "half").ready_file());
  add_perch(root, "broken", "s1");
  std::ofstream(Perch(root, "broken").info_file()) << "{not json";
  add_perch(root, "good", "s1");
  EXPECT_EQ(resolve_own_perch(root, "s1", "hint"), "good");
}

}  // namespace
}  // namespace vesk
