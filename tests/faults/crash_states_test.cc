// Crash states against hand-written traces and one real one: what each
// persistence model lets a power cut keep or lose, how the states are
// sampled, and that a state written out is the tree it stands for.

#include "faults/crash_states.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "proc/process.h"

namespace faults {
namespace {

namespace fs = std::filesystem;

// Writes each byte as four characters, so "a" becomes \x61; the fifth place in the buffer is for
// the terminating NUL. The cast matters where char is signed: byte 0x80 would otherwise be widened
// to ffffff80 and cut down to \xff.
std::string hex(std::string_view bytes) {
  std::string text;
  for (const char c : bytes) {
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(c));
    text += escape;
  }
  return text;
}

std::string hex_quoted(std::string_view bytes) {
  return "\"" + hex(bytes) + "\"";
}

class TempDirectory {
 public:
  TempDirectory() {
    // mkdtemp() replaces the six X in place, so the pattern has to be a string of its own that may
    // be written to.
    std::string pattern = (fs::temp_directory_path() / "vesk-crash-states-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a temporary directory");
    }
    path_ = pattern;
  }
  ~TempDirectory() {
    // Tests leave directories of mode 0500 behind, whose entries an ordinary user cannot remove.
    // So the owner's rights are added back first. The iterator enters a directory only on
    // increment, after its mode was widened. The error code keeps exceptions out of the
    // destructor.
    std::error_code ignored;
    for (auto entry = fs::recursive_directory_iterator(path_, ignored);
         entry != fs::recursive_directory_iterator(); entry.increment(ignored)) {
      fs::permissions(entry->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Lines as `strace -f -y -xx` prints them, for a home at `home`.
class TraceText {
 public:
  // Holds the home's path and the text so far; the home itself is not touched. The calls are never
  // made, so a test's home stays as it was before the imagined command.
  explicit TraceText(fs::path home) : home_(std::move(home)) {}

  std::string path(const std::string& relative) const { return hex_quoted(absolute(relative)); }
  // Gives a descriptor as -y shows it: the number, then the path in angle brackets. The mark for a
  // deleted file stands after the closing bracket, outside the hex text.
  std::string fd(int number, const std::string& relative, bool deleted = false) const {
    return std::to_string(number) + "<" + hex(absolute(relative)) + ">" +
           (deleted ? "(deleted)" : "");
  }
  // The working directory is the home's parent, so a relative path in a trace would not start
  // inside the home. The tests pass absolute paths with it.
  std::string cwd() const { return "AT_FDCWD<" + hex(home_.parent_path().string()) + ">"; }

  // Joins the parts into one finished line, for example call("umask", {"077"}, "022") gives "100
  // umask(077) = 022". Arguments go in as they are, so the caller quotes and encodes them. It
  // returns the object for chaining.
  TraceText& call(const std::string& name, const std::vector<std::string>& arguments,
                  const std::string& result, long pid = 100) {
    std::string line = std::to_string(pid) + " " + name + "(";
    for (std::size_t index = 0; index < arguments.size(); ++index) {
      line += (index == 0 ? "" : ", ") + arguments[index];
    }
    return raw(line + ") = " + result);
  }
  TraceText& raw(const std::string& line) {
    text_ += line + "\n";
    return *this;
  }
  const std::string& text() const { return text_; }

 private:
  std::string absolute(const std::string& relative) const {
    // The root is handled apart, since joining "." to the home would leave a path ending in "/.".
    return relative == "." ? home_.string() : (home_ / relative).string();
  }
  fs::path home_;
  std::string text_;
};

// Path -> content, "/" for a directory; the root left out.
using Files = std::map<std::string, std::string>;

// Reduces a tree to names and contents, so that two trees compare with ==. Modes and inodes are
// dropped here; tests that care about them use stat() or the snapshot's entries.
Files files_of(const fs::path& root) {
  Files files;
  const TreeSnapshot snapshot = TreeSnapshot::take(root);
  for (const TreeSnapshot::Entry& entry : snapshot.entries()) {
    if (!entry.path.empty()) {
      files[entry.path] = entry.directory ? "/" : entry.content;
    }
  }
  return files;
}

// A missing path gives false and does not throw, so has(files, path, "") tells an empty file from
// one that is absent.
bool has(const Files& files, const std::string& path, const std::string& content) {
  const auto found = files.find(path);
  return found != files.end() && found->second == content;
}

constexpr PersistenceModel both_models[] = {PersistenceModel::Posix, PersistenceModel::Ext4Ordered};

// Each test gets a fresh home, which the trace speaks of, and a scratch directory for writing
// states out. The two are siblings, so a snapshot of the home never picks up a materialized state.
class CrashStatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_directory(".", 0700);
    fs::create_directory(scratch());
  }

  fs::path home() const { return temp_.path() / "home"; }
  fs::path scratch() const { return temp_.path() / "scratch"; }
  TraceText new_trace() const { return TraceText(home()); }

  void make_directory(const std::string& relative, unsigned mode = 0700) {
    const fs::path path = relative == "." ? home() : home() / relative;
    // The mode is set by chmod afterwards because the one given at creation would be narrowed by
    // the umask of the test process.
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
  }
  void make_file(const std::string& relative, const std::string& content, unsigned mode = 0600) {
    // The stream is a temporary, closed at the end of this statement. The bytes are therefore
    // written before the mode changes, which lets a file be made with mode 0400.
    std::ofstream(home() / relative, std::ios::binary) << content;
    ::chmod((home() / relative).c_str(), mode);
  }

  CrashStates record(const TraceText& trace) {
    // The snapshot is taken at this moment, so a test must finish laying out its home before
    // calling record().
    return CrashStates::record(home(), trace.text(), TreeSnapshot::take(home()));
  }

  // The first cut after a call whose shown text holds `fragment`.
  static std::size_t cut_after(const CrashStates& states, const std::string& fragment) {
    const std::vector<CutPoint>& cuts = states.cut_points();
    for (std::size_t cut = 0; cut < cuts.size(); ++cut) {
      if (cuts[cut].after.find(fragment) != std::string::npos) {
        return cut;
      }
    }
    // The failure is noted but the test goes on, so 0 is returned as an index that can still be
    // used: even an empty trace has its starting cut.
    ADD_FAILURE() << "no cut after " << fragment;
    return 0;
  }
  static std::size_t last_cut(const CrashStates& states) { return states.cut_points().size() - 1; }

  // Writes the states one after another into the same scratch directory and reads each back before
  // the next replaces it. What the tests compare has thus gone through materialize(), and is not
  // just the enumeration's own view.
  std::vector<Files> trees_at(const CrashStates& states, std::size_t cut, PersistenceModel model,
                              StateBound bound = {}) {
    std::vector<Files> trees;
    for (const CrashState& state : states.states_at(cut, model, bound).states) {
      states.materialize(state, scratch());
      trees.push_back(files_of(scratch()));
    }
    return trees;
  }

  TempDirectory temp_;
};

TEST_F(CrashStatesTest, ALinkIsLostUntilItsDirectoryIsSynced) {
  make_directory("tmp");
  make_directory("inbox");
  TraceText trace = new_trace();
  // The file's data and its name in tmp are synced before the link is made. That leaves the new
  // entry in inbox as the one change a cut may still drop.
  trace
      .call("openat", {trace.cwd(), trace.path("tmp/f"), "O_WRONLY|O_CREAT|O_EXCL", "0600"},
            trace.fd(3, "tmp/f"))
      .call("write", {trace.fd(3, "tmp/f"), hex_quoted("hello"), "5"}, "5")
      .call("fsync", {trace.fd(3, "tmp/f")}, "0")
      .call("openat", {trace.cwd(), trace.path("tmp"), "O_RDONLY|O_DIRECTORY"}, trace.fd(4, "tmp"))
      .call("fsync", {trace.fd(4, "tmp")}, "0")
      .call("linkat", {trace.cwd(), trace.path("tmp/f"), trace.cwd(), trace.path("inbox/m"), "0"},
            "0")
      .call("openat", {trace.cwd(), trace.path("inbox"), "O_RDONLY|O_DIRECTORY"},
            trace.fd(5, "inbox"))
      .call("fsync", {trace.fd(5, "inbox")}, "0");
  const CrashStates states = record(trace);

  for (const PersistenceModel model : both_models) {
    SCOPED_TRACE(std::string(model_name(model)));
    // At this cut inbox has not been synced. Under Posix its entry may be missing; under
    // Ext4Ordered the last sync came before the linkat, so the prefix may stop short of it.
    const std::vector<Files> linked = trees_at(states, cut_after(states, "linkat("), model);
    EXPECT_TRUE(std::any_of(linked.begin(), linked.end(), [](const Files& files) {
      return files.count("inbox/m") == 0 && has(files, "tmp/f", "hello");
    }));
    for (const Files& files : trees_at(states, last_cut(states), model)) {
      EXPECT_TRUE(has(files, "inbox/m", "hello") && has(files, "tmp/f", "hello"));
    }
  }
}

TEST_F(CrashStatesTest, UnsyncedDataUnderANewNameIsEmptyUnderPosixOnly) {
  make_directory("tmp");
  make_directory("inbox");
  TraceText trace = new_trace();
  // Nothing is synced here, so the file's data and the two directories are free to fall behind
  // independently under Posix.
  trace
      .call("openat", {trace.cwd(), trace.path("tmp/f"), "O_WRONLY|O_CREAT", "0600"},
            trace.fd(3, "tmp/f"))
      .call("write", {trace.fd(3, "tmp/f"), hex_quoted("hello"), "5"}, "5")
      .call("link", {trace.path("tmp/f"), trace.path("inbox/m")}, "0");
  const CrashStates states = record(trace);
  const std::size_t cut = last_cut(states);

  const std::vector<Files> posix = trees_at(states, cut, PersistenceModel::Posix);
  // The entry in inbox was kept while the write was dropped: the name leads to a file of no bytes.
  EXPECT_TRUE(std::any_of(posix.begin(), posix.end(),
                          [](const Files& files) { return has(files, "inbox/m", ""); }));
  const std::vector<Files> ext4 = trees_at(states, cut, PersistenceModel::Ext4Ordered);
  EXPECT_TRUE(std::any_of(ext4.begin(), ext4.end(),
                          [](const Files& files) { return files.count("inbox/m") == 0; }));
  // In order, the write comes before the link. A prefix long enough to hold inbox/m therefore
  // holds "hello" as well.
  for (const Files& files : ext4) {
    EXPECT_TRUE(files.count("inbox/m") == 0 || has(files, "inbox/m", "hello"));
  }
}

TEST_F(CrashStatesTest, ExchangedDirectoriesKeepTheirOldNamesUntilTheParentIsSynced) {
  make_directory("live");
  // The contents differ so that live/x tells which of the two directories stands under the name
  // live.
  make_file("live/x", "old");
  make_directory("next");
  make_file("next/x", "new");
  TraceText trace = new_trace();
  trace.call("openat", {trace.cwd(), trace.path("."), "O_RDONLY|O_DIRECTORY"}, trace.fd(3, "."))
      .call("renameat2",
            {trace.fd(3, "."), hex_quoted("live"), trace.fd(3, "."), hex_quoted("next"),
             "RENAME_EXCHANGE"},
            "0")
      .call("fsync", {trace.fd(3, ".")}, "0");
  const CrashStates states = record(trace);

  const std::size_t exchanged = cut_after(states, "renameat2(");
  std::set<std::string> live;
  for (const Files& files : trees_at(states, exchanged, PersistenceModel::Posix)) {
    // at() throws when live/x is absent, so this also checks that no state leaves the name live
    // without a directory.
    live.insert(files.at("live/x"));
  }
  EXPECT_EQ(live, (std::set<std::string>{"old", "new"}));
  const auto posix = states.states_at(exchanged, PersistenceModel::Posix, {});
  EXPECT_TRUE(std::any_of(posix.states.begin(), posix.states.end(), [](const CrashState& state) {
    // Both names are entries of one directory and the exchange is a single change to it. It is
    // dropped whole, with one line in the report, and never leaves just one of the names changed.
    return state.dropped == std::vector<std::string>{".: exchange live <-> next not kept"};
  }));

  for (const PersistenceModel model : both_models) {
    for (const Files& files : trees_at(states, last_cut(states), model)) {
      EXPECT_EQ(files.at("live/x"), "new") << model_name(model);
    }
  }
}

TEST_F(CrashStatesTest, AnUnnamedFileIsLinkedThroughItsDescriptor) {
  make_directory("a");
  make_directory("a/inbox");
  struct Row {
    const char* how;
    std::vector<std::string> (*link)(const TraceText& trace);
  };
  // The two ways to name a file that has no name: through its descriptor's path under /proc, or by
  // the descriptor itself with an empty path. Both must lead to the same inode as the write to
  // descriptor 3.
  const Row rows[] = {
      {"/proc/self/fd",
       [](const TraceText& trace) -> std::vector<std::string> {
         return {trace.cwd(), hex_quoted("/proc/self/fd/3"), trace.fd(4, "a/inbox"),
                 hex_quoted("m"), "AT_SYMLINK_FOLLOW"};
       }},
      {"AT_EMPTY_PATH",
       [](const TraceText& trace) -> std::vector<std::string> {
         return {trace.fd(3, "a/#12345", true), hex_quoted(""), trace.fd(4, "a/inbox"),
                 hex_quoted("m"), "AT_EMPTY_PATH"};
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.how);
    TraceText trace = new_trace();
    // The umask call changes what the later openat creates: 0666 without the bits of 077 is 0600,
    // which the stat() at the end of the loop checks.
    trace.call("umask", {"077"}, "022")
        .call("openat", {trace.cwd(), trace.path("a"), "O_WRONLY|O_CLOEXEC|O_TMPFILE", "0666"},
              trace.fd(3, "a/#12345", true))
        .call("write", {trace.fd(3, "a/#12345", true), hex_quoted("body"), "4"}, "4")
        .call("fsync", {trace.fd(3, "a/#12345", true)}, "0")
        .call("openat", {trace.cwd(), trace.path("a/inbox"), "O_RDONLY|O_DIRECTORY"},
              trace.fd(4, "a/inbox"))
        .call("linkat", row.link(trace), "0");
    const CrashStates states = record(trace);

    const std::vector<Files> trees = trees_at(states, last_cut(states), PersistenceModel::Posix);
    // The body is synced, so the link is the one open choice and there are two trees: with
    // a/inbox/m and without it. The unnamed file shows up in neither under its a/#12345 label.
    EXPECT_EQ(trees.size(), 2u);
    EXPECT_TRUE(std::any_of(trees.begin(), trees.end(),
                            [](const Files& files) { return files.count("a/inbox/m") == 0; }));
    const auto all_kept = states.states_at(last_cut(states), PersistenceModel::Posix, {});
    // The enumeration puts the state with every change kept first, and this test relies on that
    // order.
    states.materialize(all_kept.states.front(), scratch());
    EXPECT_EQ(files_of(scratch()), (Files{{"a", "/"}, {"a/inbox", "/"}, {"a/inbox/m", "body"}}));
    struct stat status {};
    ASSERT_EQ(::stat((scratch() / "a/inbox/m").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
  }
}

TEST_F(CrashStatesTest, AMoveBetweenDirectoriesIsSafeOnlyWithTheTargetSynced) {
  struct Row {
    const char* synced;
    int fd;
    bool may_be_lost;  // in neither directory
    bool may_be_in_both;
  };
  // A rename changes two directories. With done synced the new entry is sure but the old one may
  // still be there, so the file can be in both. With claim synced the removal is sure but the new
  // entry is not, so it can be in neither.
  const Row rows[] = {{"done", 4, false, true}, {"claim", 3, true, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.synced);
    // The home is laid out anew for each row, so that neither row depends on what the other left.
    fs::remove_all(home());
    make_directory(".");
    make_directory("claim");
    make_file("claim/m", "body");
    make_directory("done");
    TraceText trace = new_trace();
    trace
        .call("openat", {trace.cwd(), trace.path("claim"), "O_RDONLY|O_DIRECTORY"},
              trace.fd(3, "claim"))
        .call("openat", {trace.cwd(), trace.path("done"), "O_RDONLY|O_DIRECTORY"},
              trace.fd(4, "done"))
        .call("renameat",
              {trace.fd(3, "claim"), hex_quoted("m"), trace.fd(4, "done"), hex_quoted("m")}, "0")
        .call("fsync", {trace.fd(row.fd, row.synced)}, "0");
    const CrashStates states = record(trace);

    bool lost = false;
    bool in_both = false;
    // The flags gather over all the states of the cut: one state showing the outcome is enough to
    // set its flag, and a false expectation means that no state may show it.
    for (const Files& files : trees_at(states, last_cut(states), PersistenceModel::Posix)) {
      lost = lost || (files.count("claim/m") == 0 && files.count("done/m") == 0);
      in_both = in_both || (files.count("claim/m") == 1 && files.count("done/m") == 1);
    }
    EXPECT_EQ(lost, row.may_be_lost);
    EXPECT_EQ(in_both, row.may_be_in_both);
  }
}

TEST_F(CrashStatesTest, OneFileNamedInTwoDirectoriesIsWrittenAsAHardLink) {
  make_directory("claim");
  make_file("claim/m", "body");
  make_directory("done");
  TraceText trace = new_trace();
  trace.call("rename", {trace.path("claim/m"), trace.path("done/m")}, "0");
  const CrashStates states = record(trace);

  const auto posix = states.states_at(last_cut(states), PersistenceModel::Posix, {});
  // The state wanted has done with its new entry and claim still with its old one. Comparing the
  // whole list makes sure that this is the only change dropped.
  const auto both = std::find_if(posix.states.begin(), posix.states.end(), [](const auto& state) {
    return state.dropped == std::vector<std::string>{"claim: rename m out to done/m not kept"};
  });
  ASSERT_NE(both, posix.states.end());
  states.materialize(*both, scratch());
  struct stat claimed {};
  struct stat done {};
  ASSERT_EQ(::stat((scratch() / "claim/m").c_str(), &claimed), 0);
  ASSERT_EQ(::stat((scratch() / "done/m").c_str(), &done), 0);
  // Contents alone could not tell one file from two copies. The equal inode and the link count of
  // 2 show that both names were written as one file.
  EXPECT_EQ(claimed.st_ino, done.st_ino);
  EXPECT_EQ(claimed.st_nlink, 2u);
}

TEST_F(CrashStatesTest, SamplingKeepsTheExtremesAndCountsTheChoices) {
  constexpr int files = 8;
  TraceText trace = new_trace();
  for (int index = 0; index < files; ++index) {
    const std::string name = "f" + std::to_string(index);
    make_file(name, "old");
    // Each file is opened as descriptor 3 and closed again, so the number has to be bound to the
    // new file each time. The three bytes at offset 0 replace "old" completely, which leaves two
    // versions of each file.
    trace.call("openat", {trace.cwd(), trace.path(name), "O_WRONLY"}, trace.fd(3, name))
        .call("pwrite64", {trace.fd(3, name), hex_quoted("new"), "3", "0"}, "3")
        .call("close", {trace.fd(3, name)}, "0");
  }
  const CrashStates states = record(trace);
  const std::size_t cut = last_cut(states);
  // Each tree as one letter a file: o(ld) or n(ew).
  const auto patterns = [&](PersistenceModel model, StateBound bound) {
    // A set merges equal trees. When its size equals the number of states, the states are known to
    // be distinct.
    std::set<std::string> seen;
    for (const Files& tree : trees_at(states, cut, model, bound)) {
      std::string pattern;
      for (int index = 0; index < files; ++index) {
        pattern += tree.at("f" + std::to_string(index))[0];
      }
      seen.insert(pattern);
    }
    return seen;
  };

  const StateBound posix_bound{20, 7};
  const auto posix = states.states_at(cut, PersistenceModel::Posix, posix_bound);
  EXPECT_EQ(posix.states.size(), 20u);
  // Eight files with two versions each give 2^8 = 256 choices, counted in full although only 20
  // states are returned.
  EXPECT_EQ(posix.possible, 256u);
  const std::set<std::string> sampled = patterns(PersistenceModel::Posix, posix_bound);
  EXPECT_EQ(sampled.size(), 20u);
  EXPECT_EQ(sampled.count("nnnnnnnn") + sampled.count("oooooooo"), 2u);
  // Besides the two extremes, the sample must hold the states one file away from either of them: 8
  // with one old and 8 with one new. That makes 18 of the 20, so 2 places are left for other
  // states.
  for (int index = 0; index < files; ++index) {
    std::string one_old(files, 'n');
    std::string one_new(files, 'o');
    one_old[index] = 'o';
    one_new[index] = 'n';
    EXPECT_EQ(sampled.count(one_old) + sampled.count(one_new), 2u) << index;
  }
  // The same seed must give the same states in the same order, or a failure found by sampling
  // could not be repeated.
  const auto again = states.states_at(cut, PersistenceModel::Posix, posix_bound);
  for (std::size_t index = 0; index < again.states.size(); ++index) {
    EXPECT_EQ(again.states[index].identity, posix.states[index].identity);
  }

  // In order only: a prefix of the writes, never a later one without an earlier.
  const auto ext4 = states.states_at(cut, PersistenceModel::Ext4Ordered, {4, 7});
  EXPECT_EQ(ext4.states.size(), 4u);
  // Eight writes in a row have nine prefixes, from none to all eight. The bound of 4 limits the
  // states returned, not this count.
  EXPECT_EQ(ext4.possible, 9u);
  // The default bound of 64 is above nine, so nothing is sampled away here.
  const std::set<std::string> prefixes = patterns(PersistenceModel::Ext4Ordered, {});
  EXPECT_EQ(prefixes.size(), 9u);
  for (const std::string& pattern : prefixes) {
    // "n" sorts before "o", so a sorted pattern has its new files first: nnnooooo passes, nonooooo
    // does not.
    EXPECT_TRUE(std::is_sorted(pattern.begin(), pattern.end())) << pattern;  // n...no...o
  }
}

TEST_F(CrashStatesTest, MaterializeReplacesTheTreeKeepingModesAndHardLinks) {
  make_directory("a", 0750);
  make_file("a/f", "x", 0640);
  fs::create_hard_link(home() / "a/f", home() / "a/g");
  make_directory("b");
  // A read-only file in a directory about to lose its write bit: when written out, r has to be in
  // place before b gets mode 0500.
  make_file("b/r", "read only", 0400);
  ::chmod((home() / "b").c_str(), 0500);
  const CrashStates states = record(new_trace());
  // Leftovers inside a directory of mode 0500 check that the old tree is removed even where its
  // modes stand in the way.
  fs::create_directories(scratch() / "old/deeper");
  std::ofstream(scratch() / "old/deeper/left") << "over";
  ::chmod((scratch() / "old").c_str(), 0500);

  states.materialize(states.states_at(0, PersistenceModel::Posix, {}).states.at(0), scratch());
  const auto before = TreeSnapshot::take(home()).entries();
  const auto written = TreeSnapshot::take(scratch()).entries();
  // The sizes must agree before the loop uses one index for both lists. The root is among the
  // entries, so its mode is compared too. Inodes differ between two trees, which is why the hard
  // link is checked apart.
  ASSERT_EQ(written.size(), before.size());
  for (std::size_t index = 0; index < before.size(); ++index) {
    SCOPED_TRACE(before[index].path);
    EXPECT_EQ(written[index].path, before[index].path);
    EXPECT_EQ(written[index].mode, before[index].mode);
    EXPECT_EQ(written[index].content, before[index].content);
  }
  struct stat f {};
  struct stat g {};
  ASSERT_EQ(::stat((scratch() / "a/f").c_str(), &f), 0);
  ASSERT_EQ(::stat((scratch() / "a/g").c_str(), &g), 0);
  EXPECT_EQ(f.st_ino, g.st_ino);
}

TEST_F(CrashStatesTest, CutsComeAfterChangesAndOutputWithWhatWasWrittenSoFar) {
  TraceText trace = new_trace();
  trace.call("newfstatat", {trace.cwd(), trace.path("."), "{st_mode=S_IFDIR|0700, ...}", "0"}, "0")
      .call("mkdir", {trace.path("d"), "0777"}, "0")
      .call("write", {"1<" + hex("/dev/pts/0") + ">", hex_quoted("made\n"), "5"}, "5")
      .call("openat", {trace.cwd(), trace.path("d"), "O_RDONLY|O_DIRECTORY"}, trace.fd(3, "d"))
      .call("fsync", {trace.fd(3, "d")}, "0")
      .call("write", {"2<" + hex("/tmp/err") + ">", hex_quoted("done\n"), "5"}, "5")
      .call("dup2", {"5<" + hex("pipe:[7]") + ">", "1<" + hex("/dev/pts/0") + ">"},
            "1<" + hex("pipe:[7]") + ">")
      .call("write", {"1<" + hex("pipe:[7]") + ">", hex_quoted("piped\n"), "6"}, "6")
      .raw("100 exit_group(0)                     = ?");
  const CrashStates states = record(trace);

  const std::vector<CutPoint>& cuts = states.cut_points();
  std::vector<std::size_t> calls_done;
  for (const CutPoint& cut : cuts) {
    calls_done.push_back(cut.calls_done);
    // Comparing addresses picks out the last element: the cut after exit_group, and no other, is
    // marked as exited.
    EXPECT_EQ(cut.exited, &cut == &cuts.back()) << cut.calls_done;
  }
  // Each number is a count of calls made by then. The stat (1), the openat and fsync (4 and 5),
  // and the dup2 and the write to the pipe (7 and 8) bring no cut of their own but are counted in
  // the next one.
  EXPECT_EQ(calls_done, (std::vector<std::size_t>{0, 2, 3, 6, 9}));
  // The shown text is decoded from hex and the path is given relative to the home.
  EXPECT_EQ(cuts[1].after, "mkdir(\"d\", 0777) = 0");
  EXPECT_EQ(cuts[2].standard_output, "made\n");
  EXPECT_EQ(cuts[2].standard_error, "");
  EXPECT_EQ(cuts[3].standard_error, "done\n");
  EXPECT_EQ(cuts.back().standard_output, "made\n");  // not what went into the pipe
  // The default umask, 022, applies to what the trace made.
  states.materialize(states.states_at(1, PersistenceModel::Posix, {}).states.at(0), scratch());
  // The mkdir asked for 0777, and taking away 022 leaves 0755.
  EXPECT_EQ(fs::status(scratch() / "d").permissions(), static_cast<fs::perms>(0755));
}

TEST_F(CrashStatesTest, InterleavedProcessesAreJoinedAndInheritDescriptors) {
  make_directory("a");
  TraceText trace = new_trace();
  // The same descriptor text serves parent and child: process 101 never opens the file, so its
  // write makes sense only if clone gave it the parent's descriptors.
  const std::string unnamed = trace.fd(3, "a/#9", true);
  trace.call("openat", {trace.cwd(), trace.path("a"), "O_WRONLY|O_TMPFILE", "0600"}, unnamed)
      .call("clone",
            {"child_stack=NULL", "flags=CLONE_CHILD_CLEARTID|SIGCHLD", "child_tidptr=0x7f"}, "101")
      .raw("101 write(" + unnamed + ", " + hex_quoted("from the child") + ", 14 <unfinished ...>")
      .raw("100 mkdirat(" + trace.cwd() + ", " + trace.path("a/sub") + ", 0700 <unfinished ...>")
      .raw("101 <... write resumed>) = 14")
      .raw("100 <... mkdirat resumed>) = 0")
      .call("linkat",
            {trace.cwd(), hex_quoted("/proc/self/fd/3"), trace.cwd(), trace.path("a/m"),
             "AT_SYMLINK_FOLLOW"},
            "0");
  const CrashStates states = record(trace);

  // Cut 0 is the start, so cut 1 follows the first change. It is the child's write, put together
  // from its two halves; opening the unnamed file brought no cut.
  EXPECT_NE(states.cut_points().at(1).after.find("\"from the child\""), std::string::npos);
  const auto all_kept = states.states_at(last_cut(states), PersistenceModel::Posix, {});
  states.materialize(all_kept.states.front(), scratch());
  EXPECT_EQ(files_of(scratch()), (Files{{"a", "/"}, {"a/m", "from the child"}, {"a/sub", "/"}}));
}

TEST_F(CrashStatesTest, ALineItCannotFollowIsNamed) {
  const TraceText trace = new_trace();
  struct Row {
    const char* what;
    std::string text;
    const char* named;
  };
  // Line numbers count from 1, and a good first line in three of the rows shows that the number
  // named is that of the bad line. In the last row the dots after the quotes mean that only 2 of
  // the 5 bytes were printed, so the file's content cannot be known.
  const Row rows[] = {
      {"no call", "100 umask(022) = 022\n100 what is this\n", "trace line 2"},
      {"resumed, never begun", "100 <... openat resumed>) = 3\n", "trace line 1"},
      {"a symbolic link in the home",
       "100 umask(022) = 022\n100 symlinkat(" + hex_quoted("x") + ", " + trace.cwd() + ", " +
           trace.path("s") + ") = 0\n",
       "trace line 2"},
      {"bytes cut short",
       "100 openat(" + trace.cwd() + ", " + trace.path("f") +
           ", O_WRONLY|O_CREAT, 0600) = " + trace.fd(3, "f") + "\n100 write(" + trace.fd(3, "f") +
           ", " + hex_quoted("ab") + "..., 5) = 5\n",
       "trace line 2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    try {
      CrashStates::record(home(), row.text, TreeSnapshot::take(home()));
      // Reached only when record() did not throw. An exception of another type is not caught below
      // and fails the test as well.
      ADD_FAILURE() << "followed";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(row.named), std::string::npos) << error.what();
    }
  }
}

#ifdef VESK_REFERENCE_TOOL
std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The reference tool's delivery, traced for real: replayed, it arrives at
// the tree the tool left, and once the tool said SENT no state loses it.
TEST_F(CrashStatesTest, ARealDeliveryReplaysToTheTreeTheToolLeft) {
  if (!fs::exists("/usr/bin/strace")) {
    GTEST_SKIP() << "no strace";
  }
  const auto tool = [&](const std::string& command) {
    return proc::Command{VESK_REFERENCE_TOOL}
        .arg(command)
        .arg("a")
        .set_env("NBX_HOME", home().string())
        .set_env("HOME", temp_.path().string());
  };
  // SetUp() already made an empty home; it is removed so that the tool's own setup creates it.
  fs::remove_all(home());
  ASSERT_TRUE(proc::run(tool("setup")).status.success());
  // Has to stand between setup and deliver: the trace covers the delivery alone and is replayed on
  // top of this tree.
  const TreeSnapshot before = TreeSnapshot::take(home());
  const fs::path trace_file = temp_.path() / "deliver.trace";
  // LeakSanitizer cannot run under ptrace: a sanitized build would fail for that alone.
  const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
  proc::Command traced = tool("deliver").arg("x").feed_stdin("m0\n").set_env(
      "ASAN_OPTIONS", std::string(sanitizer_options ? sanitizer_options : "") + ":detect_leaks=0");
  // The strace options go in front and end with the tool's own program, so its arguments follow it
  // unchanged. traced.program must be copied into the list before strace takes its place below.
  traced.arguments.insert(
      traced.arguments.begin(),
      {"-f", "-y", "-xx", "-qq", "-s", "4194304", "-o", trace_file.string(), "-e",
       "trace=" + std::string(CrashStates::traced_calls()), traced.program});
  traced.program = "/usr/bin/strace";
  const proc::Output delivered = proc::run(traced);
  // Without a trace file, strace did not get as far as tracing, and the test is skipped. If the
  // file exists, a failed run counts as a failure in the assertion below.
  if (!delivered.status.success() && !fs::exists(trace_file)) {
    GTEST_SKIP() << "strace cannot trace here: " << delivered.standard_error;
  }
  ASSERT_TRUE(delivered.status.success()) << delivered.standard_error;

  // The fixture's record() would not do here: it takes its snapshot now, when the home already
  // holds the delivered message.
  const CrashStates states = CrashStates::record(home(), read_file(trace_file), before);
  const std::size_t cut = last_cut(states);
  const auto posix = states.states_at(cut, PersistenceModel::Posix, {});
  states.materialize(posix.states.front(), scratch());
  EXPECT_EQ(files_of(scratch()), files_of(home()));
  EXPECT_EQ(states.cut_points()[cut].standard_error, "SENT:a\n");

  const Files after = files_of(home());
  const auto message = std::find_if(after.begin(), after.end(), [](const auto& file) {
    return file.first.find("/inbox/") != std::string::npos &&
           file.second.find("m0") != std::string::npos;
  });
  // Stops the test here if no message was found, since the loop below dereferences the iterator.
  ASSERT_NE(message, after.end());
  for (const PersistenceModel model : both_models) {
    for (const Files& files : trees_at(states, cut, model)) {
      EXPECT_TRUE(has(files, message->first, message->second)) << model_name(model);
    }
  }
}
#endif

}  // namespace
}  // namespace faults
