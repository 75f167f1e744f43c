// The states a power cut may leave behind a command, built from what the
// command did to the file system: a tree recorded before it ran and the
// system calls it made, as strace printed them. Each state is a tree that can
// be written out and handed to the tool's own recovery.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace faults {

// What a file system keeps across a power cut.
enum class PersistenceModel {
  // Only what was synced is sure: a file's data survives as of its last
  // fsync/fdatasync, a directory's entries as of that directory's last fsync
  // (sync() syncs everything). Past that, each file and each directory may
  // independently keep any prefix of its own later changes.
  Posix,
  // Every change, data and metadata, persists in the order it was made: the
  // state is the one after some prefix of the calls, at least up to the last
  // call that synced anything (one fsync commits the journal for all).
  Ext4Ordered,
};

std::string_view model_name(PersistenceModel model);  // "posix", "ext4-ordered"

// A moment the power may go: after `calls_done` of the recorded calls.
struct CutPoint {
  std::size_t calls_done = 0;
  std::string after;            // the last call made, as strace showed it (shortened)
  std::string standard_output;  // what the command had written to fd 1 by then
  std::string standard_error;   // and to fd 2
  bool exited = false;          // the cut is after the command's exit
};

// One state a cut may leave.
struct CrashState {
  std::size_t cut = 0;  // index into cut_points()
  // The unsynced changes this state drops, one line each, for the report
  // ("a/inbox: link 0001.n.x not kept", "a/inbox/0001.n.x: 77 bytes written
  // not kept"; paths relative to the home, "." for the home itself); empty
  // for the state with every change kept.
  std::vector<std::string> dropped;
  std::uint64_t identity = 0;  // a hash of the tree it gives; equal trees, equal hashes
  // The version each object of the recording is at, for materialize().
  std::vector<std::size_t> versions;
};

struct StateBound {
  std::size_t per_cut = 64;  // beyond this, states are sampled (always keeping the extremes)
  std::uint64_t seed = 1;
};

class CrashStates {
 public:
  // `before`: the home as it was when the command started (walked now, so
  // call this before the command runs). `trace`: the text of `strace -f -y
  // -xx -s 4194304 -e trace=...` of the command; `root` is the path under
  // which the home appeared to the command. Throws std::runtime_error on a
  // trace it cannot follow (naming the line); calls left out of the trace
  // are simply not seen, so trace at least traced_calls().
  static CrashStates record(const std::filesystem::path& root, std::string_view trace,
                            const class TreeSnapshot& before);

  // The calls record() follows, for strace's -e trace=.
  static std::string_view traced_calls();

  const std::vector<CutPoint>& cut_points() const;

  // The distinct states a cut at `cut` may leave under `model`, at most
  // `bound.per_cut`, with how many there were before sampling.
  struct Enumeration {
    std::vector<CrashState> states;
    // All of them were enumerated: how many distinct ones there are. Else
    // how many choices of versions there were, which bounds that from above.
    std::size_t possible = 0;  // saturates at SIZE_MAX
  };
  Enumeration states_at(std::size_t cut, PersistenceModel model, StateBound bound) const;

  // Replaces everything under `root` with the tree of `state`: modes (the
  // root's own too) and hard links kept.
  void materialize(const CrashState& state, const std::filesystem::path& root) const;

  CrashStates(CrashStates&&) noexcept;
  CrashStates& operator=(CrashStates&&) noexcept;
  ~CrashStates();

 private:
  struct Model;
  explicit CrashStates(std::unique_ptr<Model> model);
  std::unique_ptr<Model> model_;
};

// A whole tree read into memory: directories, regular files with their
// bytes, modes. Symbolic links and other kinds are left out (a home the tool
// made holds none); take() throws std::runtime_error when `root` is no
// directory.
class TreeSnapshot {
 public:
  static TreeSnapshot take(const std::filesystem::path& root);
  struct Entry {
    std::string path;  // relative to the root; "" for the root itself
    bool directory = false;
    unsigned mode = 0;
    std::uint64_t inode = 0;  // equal for two names of one file (hard links)
    std::string content;      // regular files only
  };
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace faults
