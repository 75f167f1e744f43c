/*
 * Pins down the text rules of the known-failure list: what part of a failure is kept, how paths
 * and dollars become a pattern, and how that pattern is escaped in the file and read back. The
 * plain tests call the free functions on literal strings, one of them on a real symbolic link.
 * Those on the ListFile fixture go through a real file, writing it by hand or with update_list and
 * then checking what load or a raw read returns.
 */
#include "known_failures.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vesk_suite {
namespace {

namespace fs = std::filesystem;

// The names load accepts here. "delta" is left out on purpose, since a refusal case below relies
// on it being unknown.
const std::vector<std::string> kNames = {"alpha", "beta", "gamma"};

// Gives each test a fresh directory. The list file itself does not exist until write or
// update_list makes it.
class ListFile : public testing::Test {
 protected:
  ListFile() {
    std::string pattern = (fs::temp_directory_path() / "known-failures-XXXXXX").string();
    // mkdtemp fills in the X's inside `pattern` itself, so it needs a writable string rather than
    // a literal.
    directory_ = mkdtemp(pattern.data());
    path_ = (directory_ / "list").string();
  }
  ~ListFile() override { fs::remove_all(directory_); }

  // The temporary stream closes at the end of the statement, so the text is on disk before load
  // opens it. Binary mode keeps "\r\n" and odd bytes as given.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string read() const {
    std::ifstream file(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }
  std::optional<KnownFailures> load(std::string& error) const {
    return KnownFailures::load(path_, kNames, error);
  }

  fs::path directory_;
  std::string path_;
};

TEST(FailureHead, KeepsTheExitCodeLines) {
  EXPECT_EQ(failure_head("one line"), "one line");
  EXPECT_EQ(failure_head("got: a\nb\n"), "got: a");
  EXPECT_EQ(failure_head("setup should exit 0\n  exit code: 1\n   expected: 0"),
            "setup should exit 0\n  exit code: 1\n   expected: 0");
  // A check made without a message yields a text that starts with the exit-code line, so that line
  // may also be the first.
  EXPECT_EQ(failure_head("  exit code: 1\n   expected: 0\n\nmore"),
            "  exit code: 1\n   expected: 0");
}

TEST(IsExpected, WholeLinesOnly) {
  const KnownFailure entry{"alpha", "setup should exit 0\n  exit code: 1", "", 1};
  EXPECT_TRUE(is_expected(entry, "setup should exit 0\n  exit code: 1\n   expected: 0"));
  EXPECT_TRUE(is_expected(entry, "setup should exit 0\n  exit code: 1"));
  // As bytes, "exit code: 1" is a prefix of "exit code: 12"; the match must end where a line ends.
  EXPECT_FALSE(is_expected(entry, "setup should exit 0\n  exit code: 12\n   expected: 0"));
  EXPECT_FALSE(is_expected(entry, "setup should exit 0\n  exit code: 2\n   expected: 0"));
  EXPECT_FALSE(is_expected(entry, "setup should exit 0"));
}

TEST(Placeholders, StandForTheTestsPathsWhereTheyStandWhole) {
  const std::vector<Placeholder> paths = {{"$NBX_HOME", "/t/vesk-home-Ab/.nbx"},
                                          {"$HOME", "/t/vesk-home-Ab"},
                                          {"$TMPDIR", "/t"},
                                          {"$TMPDIR", "/"}};
  // All of the listed paths match at the same slash here, and the longest has to win.
  EXPECT_EQ(with_placeholders("got: /t/vesk-home-Ab/.nbx/veskery/x", paths),
            "got: $NBX_HOME/veskery/x");
  EXPECT_EQ(with_placeholders("in /t/vesk-home-Ab, under /t: '/t/other'", paths),
            "in $HOME, under $TMPDIR: '$TMPDIR/other'");
  // Inside a longer name, or behind one, a path is no placeholder; the root never is.
  EXPECT_EQ(with_placeholders("/tmpfs /var/t /t/vesk-home-Abc /t-x", paths),
            "/tmpfs /var/t $TMPDIR/vesk-home-Abc /t-x");
  // A literal $ is doubled, so that it cannot pass for a placeholder.
  EXPECT_EQ(with_placeholders("costs $5 at $HOME", paths), "costs $$5 at $$HOME");
  // The pattern in between is "$$5", a tab, "at $HOME" and a newline. Only the doubled dollar is
  // written as \$, so the placeholder's single one stays bare.
  EXPECT_EQ(escaped_pattern(with_placeholders("$5\tat /t/vesk-home-Ab\n", paths)),
            "\\$5\\tat $HOME\\n");
}

TEST(Placeholders, AHomeBehindALinkIsKnownByBothPaths) {
  const fs::path root = fs::temp_directory_path() / ("placeholders-" + std::to_string(getpid()));
  fs::create_directories(root / "real" / "vesk-home-x");
  fs::create_directory_symlink(root / "real", root / "link");
  const std::vector<Placeholder> paths = home_placeholders((root / "link/vesk-home-x").string());
  // Resolved rather than built from `root`, because the temporary directory may itself lie behind
  // a link.
  const std::string canonical = fs::canonical(root / "real/vesk-home-x").string();
  EXPECT_EQ(with_placeholders("a " + canonical + "/.nbx b " + (root / "link").string(), paths),
            "a $NBX_HOME b $TMPDIR");
  fs::remove_all(root);
}

TEST_F(ListFile, PlaceholdersAndEscapedDollarsReadBack) {
  write(
      "alpha \"at $NBX_HOME/v, $HOME, $TMPDIR \\$5 \\x24x\" r\nnative_vesk.beta \"b\" full name\n");
  std::string error;
  const std::optional<KnownFailures> list = load(error);
  ASSERT_TRUE(list.has_value()) << error;
  EXPECT_EQ(list->find("alpha")->failure, "at $NBX_HOME/v, $HOME, $TMPDIR $$5 $$x");
  EXPECT_NE(list->find("beta"), nullptr);
  // The text need not come back byte for byte: \x24 is read as a literal dollar and written as \$.
  EXPECT_EQ(entry_line(*list->find("alpha")),
            "alpha \"at $NBX_HOME/v, $HOME, $TMPDIR \\$5 \\$x\" r");
  write("alpha \"a $HOMEWARD $PATH\" r\n");
  EXPECT_FALSE(load(error).has_value());
  EXPECT_NE(error.find("a $ that is no placeholder"), std::string::npos) << error;
}

TEST_F(ListFile, ReadsEntriesAndComments) {
  write(
      "# a comment\n\n  alpha \"got: \\\"x\\\"\\tdone\" the reason # not a comment\n"
      "beta\t\"two\\nlines\"\r\n");
  std::string error;
  const std::optional<KnownFailures> list = load(error);
  ASSERT_TRUE(list.has_value()) << error;
  ASSERT_NE(list->find("alpha"), nullptr);
  EXPECT_EQ(list->find("alpha")->failure, "got: \"x\"\tdone");
  EXPECT_EQ(list->find("alpha")->reason, "the reason # not a comment");
  EXPECT_EQ(list->find("alpha")->line, 3u);
  EXPECT_EQ(list->find("beta")->failure, "two\nlines");
  EXPECT_EQ(list->find("beta")->reason, "");
  EXPECT_EQ(list->find("gamma"), nullptr);
}

TEST_F(ListFile, RefusesWhatItCannotTrust) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"delta \"x\"\n", ":1: no test is named delta"},
      {"alpha \"x\"\n# c\nalpha \"y\"\n", ":3: alpha is listed already, on line 1"},
      {"alpha x\n", ":1: expected NAME \"FAILURE\" REASON"},
      {"alpha \"x\n", ":1: the failure's closing double quote is missing"},
      {"alpha \"\"\n", ":1: the failure is empty"},
      {"alpha \"\\q\"\n", ":1: the failure holds an escape"},
  };
  for (const Case& each : cases) {
    write(each.text);
    std::string error;
    EXPECT_FALSE(load(error).has_value()) << each.text;
    // Position 0 means the message must begin with PATH:LINE; more text may follow the expected
    // part.
    EXPECT_EQ(error.find(path_ + each.error), 0u) << error;
  }
}

TEST_F(ListFile, UpdateKeepsWhatDidNotRunAndReasonsThatStillHold) {
  write("# mine\nalpha \"old\" flaky disk\nbeta \"same\\nline\" known gap\ngamma \"g\" kept\n");
  std::string error;
  ASSERT_TRUE(update_list(
      path_,
      {{"alpha", std::nullopt}, {"beta", "same\nline\nmore output"}, {"delta", "new one\nnext"}},
      error))
      << error;
  // alpha passed and loses its line, gamma did not run and stays. beta's new output still begins
  // with its two pinned lines, so its reason survives. delta is appended with its first line only.
  EXPECT_EQ(read(),
            "# mine\nbeta \"same\\nline\" known gap\ngamma \"g\" kept\n"
            "delta \"new one\" (give the reason)\n");
  ASSERT_TRUE(update_list(path_, {{"beta", "changed"}}, error)) << error;
  EXPECT_NE(read().find("beta \"changed\" (give the reason)\n"), std::string::npos) << read();
}

TEST_F(ListFile, AWrittenListReadsBack) {
  fs::remove(path_);
  std::string error;
  // A control byte, a byte that is not valid UTF-8, quotes and a backslash each have to survive
  // the escaping.
  const std::string failure = std::string("got: \x01\xFF \"q\"\\\n  exit code: 3");
  ASSERT_TRUE(update_list(path_, {{"gamma", failure + "\n   expected: 0\n\nrest"}}, error));
  const std::optional<KnownFailures> list = load(error);
  ASSERT_TRUE(list.has_value()) << error << "\n" << read();
  EXPECT_EQ(list->find("gamma")->failure, failure + "\n   expected: 0");
  EXPECT_EQ(read().rfind("#", 0), 0u) << "a new list starts with its header";
}

}  // namespace
}  // namespace vesk_suite
