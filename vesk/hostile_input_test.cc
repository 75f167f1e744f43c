// Damaged records, forged fields and wrong command-line forms: each is refused
// or shown safely, never a crash.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "child_test_util.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Joins a command form into a label for failure traces. Each word is cut to 40 bytes, so an
// oversized argument cannot flood the report, and an empty form still gets a visible label.
std::string describe(const std::vector<std::string>& form) {
  std::string text;
  for (const std::string& word : form) {
    if (!text.empty()) {
      text += ' ';
    }
    text += word.substr(0, 40);
  }
  return text.empty() ? "(no arguments)" : text;
}

// Missing parent directories are made first, which lets a case write a file under .claude/ in a
// fresh home. An existing file is replaced, and binary mode keeps the bytes as given.
void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A perch laid out by hand, as another tool or a damaged disk might leave it.
void lay_perch(const VeskHome& home, const std::string& id, const std::string& info) {
  // The files are written directly instead of through the setup command, so the info text reaches
  // the disk unchecked and need not be a valid record.
  fs::path dir = home.perch_dir(id);
  fs::create_directories(dir / "inbox");
  write_text(dir / "ready", "");
  write_text(dir / "info.json", info);
}

// Far deeper than any recursive JSON code survives on a default stack.
std::string nested_arrays(const std::string& before, std::size_t depth, const std::string& after) {
  // A depth of 3 gives before[[[]]]after. Callers end the first part with an open member and close
  // the object in the last, so the record is well-formed JSON and only its depth is unusual.
  return before + std::string(depth, '[') + std::string(depth, ']') + after;
}

proc::Output run_in_session(const VeskHome& home, const std::vector<std::string>& form,
                            const std::string& session, const std::string& input = "") {
  proc::Command command = home.command(form);
  // An empty session adds no VESK_SESSION_ID here, rather than setting it to an empty value.
  if (!session.empty()) {
    command.set_env("VESK_SESSION_ID", session);
  }
  command.feed_stdin(input);
  return VeskHome::run_bounded(command);
}

TEST(HostileInput, DeeplyNestedRecordsNeverCrash) {
  constexpr std::size_t kDepth = 100'000;
  const struct {
    std::vector<std::string> form;
    std::string session;
    bool deep_live_list;
    std::string expected;  // in stdout or stderr; empty when any clean answer will do
  } cases[] = {
      {{"list"}, "", false, "healthy\tlistener\t0\ts1"},
      {{"session-resume"}, "", false, "vesk reboot healthy"},
      {{"cleanup-session"}, "s1", false, "REMOVED:healthy"},
      {{"setup", "healthy"}, "", false, "READY:healthy"},
      {{"setup", "deep"}, "", false, "READY:deep"},
      {{"reboot"}, "s1", false, "REBOOTED:healthy"},
      {{"deliver", "healthy"}, "s1", false, "SENT:healthy"},
      {{"live", "commune", "healthy"}, "s1", true, ""},
      {{"live", "psyche-download"}, "s1", true, ""},
      {{"live", "signoff"}, "s1", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.form));
    VeskHome home;
    ASSERT_EQ(run_in_session(home, {"setup", "healthy"}, "s1").status.code, 0);
    // This record names session s1, as the healthy perch does, so a command that looks up its
    // perch by session has to get past it and still answer for healthy.
    lay_perch(home, "deep",
              nested_arrays(R"({"vesk_id":"deep","session_id":"s1","x":)", kDepth, "}"));
    if (c.deep_live_list) {
      write_text(home.path() / ".claude" / "LIVE_AGENT_IDS.json",
                 nested_arrays(R"({"ids":["healthy"],"x":)", kDepth, "}"));
    }
    proc::Output out = run_in_session(home, c.form, c.session, "hello\n");
    // A process killed by a signal has no exit code worth checking, so the case is marked as
    // failed and the loop goes on to the next form.
    if (out.status.signal != 0) {
      ADD_FAILURE() << out.status.describe();
      continue;
    }
    // A refusal is as acceptable as success, but it has to fit on one line.
    EXPECT_TRUE(out.status.code == 0 || out.status.code == 1) << out.status.describe();
    if (out.status.code == 1) {
      EXPECT_EQ(line_count(out.standard_error), 1u) << out.standard_error;
    }
    // The brackets alone make 200,000 bytes on a single line, so quoting the record in a message
    // would break the 300-byte limit at once.
    std::istringstream lines(out.standard_error);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LT(line.size(), 300u) << "the record was echoed back";
    }
    EXPECT_TRUE(contains(out.standard_output + out.standard_error, c.expected))
        << out.standard_output << out.standard_error;
  }
}

TEST(HostileInput, ListShowsEachPerchOnOneLineWhateverItsRecordHolds) {
  VeskHome home;
  // The line feed and tabs in this session id try to end the row early and start a second, forged
  // one.
  ASSERT_EQ(run_in_session(home, {"setup", "a"}, "s\nforged\tlistener\t99\t-").status.code, 0);
  lay_perch(
      home, "b",
      R"({"vesk_id":"b","state":"listener\r\nc\tlistener\t5","session_id":"caf\u00e9\\x\u007f"})");
  proc::Output out = home.run({"list"});
  EXPECT_EQ(out.status.code, 0) << out.standard_error;
  // Control bytes come out as \x and two hex digits, so the forged tab and 99 read \x0999 and each
  // row keeps its five columns. The accented letter passes through as UTF-8, while a backslash
  // becomes \x5c, which keeps a real one distinct from an escape.
  EXPECT_EQ(out.standard_output,
            "a\tlistener\t0\ts\\x0aforged\\x09listener\\x0999\\x09-\t0\t-\n"
            "b\tlistener\\x0d\\x0ac\\x09listener\\x095\t0\tcaf\xc3\xa9\\x5cx\\x7f\t0\t-\n");
}

// Stored as it is, such an id would come back mangled and never match again.
TEST(HostileInput, SetupRefusesASessionIdThatIsNotUtf8) {
  VeskHome home;
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8. The message has to show them escaped, so
  // that the error output is itself readable text.
  proc::Output out = run_in_session(home, {"setup", "a"}, "s\xff\xfe");
  EXPECT_EQ(out.status.code, 1) << out.standard_error;
  EXPECT_EQ(line_count(out.standard_error), 1u) << out.standard_error;
  EXPECT_TRUE(contains(out.standard_error, "VESK_SESSION_ID")) << out.standard_error;
  EXPECT_TRUE(contains(out.standard_error, "'s\\xff\\xfe'")) << out.standard_error;
  // The id must be refused before anything is laid out on disk, or a failed setup would leave a
  // perch behind.
  EXPECT_FALSE(fs::exists(home.perch_dir("a")));
}

// A word in the place of a missing id is an invalid id (see cli_test.cc);
// any word beyond a command's id slots makes a wrong form.
TEST(HostileInput, SurplusWordsAreWrongForms) {
  const std::vector<std::vector<std::string>> forms = {
      {"session-resume", "-x"},
      {"session-resume", "extra"},
      {"cleanup-session", "../x"},
      {"cleanup-session", "-x"},
      {"setup", "a", "../b"},
      {"setup", "-x", "-y"},
      {"deliver", "a", "b", "c"},
      {"deliver", "a", "b", "../c"},
      {"send", "a", "b", "-x", "--deferred"},
      {"reply", "a", "b", "-x"},
      {"poll", "a", "-x"},
      {"reboot", "a", "b"},
      {"reboot", "a", "-x"},
      {"live", "commune", "a", "-x"},
      {"live", "psyche-download", "-x"},
      {"live", "signoff", "-x"},
      {"live", "signoff", "true", "extra"},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(describe(form));
    // A fresh home for each form, so the check that no state was created speaks for this form
    // alone.
    VeskHome home;
    proc::Output out = home.run(form, "body\n");
    EXPECT_EQ(out.status.code, 2) << out.standard_error;
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // output begins with the usage text.
    EXPECT_EQ(out.standard_error.rfind("Usage:", 0), 0u) << out.standard_error;
    EXPECT_EQ(out.standard_output, "");
    EXPECT_FALSE(fs::exists(home.state_root())) << "something was created";
  }
}

// Here each odd word fills a slot the command does have: "reboot -x" is a bad id and exits 1,
// whereas "reboot a -x" above has a word too many and exits 2 with the usage text.
TEST(HostileInput, WordsInEmptyIdSlotsAreInvalidIds) {
  const std::vector<std::vector<std::string>> forms = {
      {"reboot", "-x"},
      {"live", "commune", "-x"},
      {"deliver", "-x", "-y"},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(describe(form));
    VeskHome home;
    proc::Output out = home.run(form, "body\n");
    EXPECT_EQ(out.status.code, 1) << out.standard_error;
    EXPECT_EQ(line_count(out.standard_error), 1u) << out.standard_error;
    EXPECT_TRUE(contains(out.standard_error, "invalid perch id")) << out.standard_error;
    EXPECT_FALSE(contains(out.standard_error, "Usage:")) << out.standard_error;
  }
}

TEST(HostileInput, HugeInvalidIdIsQuotedShort) {
  std::string huge(100'000, 'a');
  huge[0] = '.';
  // The first two ids start with a dot. The third is all line feeds, so printing it raw would
  // spread the message over 100,000 lines and fail the line count.
  for (const std::vector<std::string>& form : std::vector<std::vector<std::string>>{
           {"setup", huge}, {"deliver", "ok", huge}, {"stop", std::string(100'000, '\n')}}) {
    SCOPED_TRACE(form[0]);
    VeskHome home;
    proc::Output out = home.run(form, "body\n");
    // The output is cut in the failure text too, so a regression that echoes the id does not fill
    // the test log.
    EXPECT_EQ(out.status.code, 1) << out.standard_error.substr(0, 300);
    EXPECT_EQ(line_count(out.standard_error), 1u);
    EXPECT_LT(out.standard_error.size(), 300u) << out.standard_error.substr(0, 300);
    EXPECT_TRUE(contains(out.standard_error, "100000 bytes")) << out.standard_error.substr(0, 300);
  }
}

// vesk run with its address space bounded at `kib` KiB.
proc::Output run_with_memory_limit(const VeskHome& home, const std::string& prlimit,
                                   std::size_t kib, const std::string& input) {
  proc::Command command = home.command({"deliver", "a", "x"});
  // prlimit takes the limit in bytes, then the program and its arguments: 1024 KiB becomes
  // --as=1048576. The program's path has to be copied into the arguments before the next statement
  // overwrites it.
  command.arguments.insert(command.arguments.begin(),
                           {"--as=" + std::to_string(kib * 1024), command.program});
  command.program = prlimit;
  command.feed_stdin(input);
  return VeskHome::run_bounded(command);
}

// Running out of memory is said as such, on one line, and nothing more is
// claimed: where the allocation failed is not known. The limit is found for
// this build: the least at which a short message goes through, so that the
// largest message, a megabyte more, cannot fit under it.
TEST(HostileInput, OutOfMemoryIsReportedOnOneLine) {
  const char* prlimit = "/usr/bin/prlimit";
  if (::access(prlimit, X_OK) != 0) {
    GTEST_SKIP() << prlimit << " is missing";
  }
  VeskHome home;
  ASSERT_EQ(home.run({"setup", "a"}).status.code, 0);
  constexpr std::size_t kMostKib = 64 * 1024;
  // The search below needs an upper bound known to work, so the largest limit is tried first.
  if (!run_with_memory_limit(home, prlimit, kMostKib, "hi\n").status.success()) {
    GTEST_SKIP() << "vesk does not run in " << kMostKib << " KiB (a sanitizer build?)";
  }
  std::size_t fails = 0;  // KiB
  std::size_t runs = kMostKib;
  // Bisection: a short message goes through at the upper bound and is taken to fail at the lower
  // one. The gap halves from 65536 KiB to 16 KiB in 12 runs.
  while (runs - fails > 16) {
    std::size_t middle = fails + (runs - fails) / 2;
    if (run_with_memory_limit(home, prlimit, middle, "hi\n").status.success()) {
      runs = middle;
    } else {
      fails = middle;
    }
  }

  // The extra 256 KiB keeps the limit clear of the threshold just found, yet adds far less than
  // the 1024 KiB body needs.
  proc::Output out =
      run_with_memory_limit(home, prlimit, runs + 256, std::string(1024 * 1024, 'x'));
  EXPECT_EQ(out.status.code, 1) << out.status.describe() << "\n" << out.standard_error;
  // Compared whole rather than searched, so any further line or guess at the cause fails the test.
  EXPECT_EQ(out.standard_error, "vesk deliver: out of memory\n");
  EXPECT_EQ(out.standard_output, "");
}

}  // namespace
}  // namespace vesk
