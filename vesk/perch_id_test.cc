#include "perch_id.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "user_error.h"

namespace vesk {
namespace {

TEST(PerchId, AcceptsWordsOfTheIdAlphabet) {
  for (const std::string& id :
       std::vector<std::string>{"a", "Z", "7", "recvr", "testbird-w1", "a.b_c-d", "9lives",
                                std::string(kMaxPerchIdLength, 'x')}) {
    EXPECT_TRUE(is_valid_perch_id(id)) << id;
    EXPECT_NO_THROW(require_valid_perch_id(id)) << id;
  }
}

TEST(PerchId, RejectsAnythingThatCouldEscapeOrConfuse) {
  const struct {
    std::string id;
    std::string problem_part;
  } cases[] = {
      {"", "empty"},
      {std::string(kMaxPerchIdLength + 1, 'x'), "longer than 64"},
      {"../x", "start with a letter or digit"},
      {"a/b", "only letters"},
      {"-x", "start with a letter or digit"},
      {".", "start with a letter or digit"},
      {"..", "start with a letter or digit"},
      {"_x", "start with a letter or digit"},
      {"a b", "only letters"},
      {" ", "start with a letter or digit"},
      {"caf\xc3\xa9", "only letters"},
      {std::string("a\0b", 3), "only letters"},
      {"a\nb", "only letters"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(is_valid_perch_id(c.id)) << quoted_for_display(c.id);
    EXPECT_NE(perch_id_problem(c.id).find(c.problem_part), std::string::npos)
        << quoted_for_display(c.id) << ": " << perch_id_problem(c.id);
  }
}

TEST(PerchId, ErrorIsOneLineNamingTheId) {
  try {
    require_valid_perch_id("a\nb");
    FAIL() << "expected a UserError";
  } catch (const UserError& error) {
    std::string line = error.what();
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_NE(line.find("'a\\x0ab'"), std::string::npos) << line;
    EXPECT_EQ(error.exit_code(), kExitFailure);
  }
}

}  // namespace
}  // namespace vesk
