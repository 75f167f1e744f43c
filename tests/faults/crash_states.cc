/*
 * Turns a replayed trace into a versioned tree with its cut points, and answers questions about
 * both afterwards. record() leaves the parsing to the replay and keeps its two results together in
 * one Model. states_at() then hands that tree to the enumerator of the chosen persistence model,
 * and materialize() writes one of the resulting states to disk. A state names its contents by one
 * version number per object, so it means something only beside the recording it came from.
 */
#include "faults/crash_states.h"

#include <stdexcept>
#include <utility>

#include "faults/state_enumeration.h"
#include "faults/state_tree.h"
#include "faults/trace_replay.h"
#include "faults/tree_files.h"

namespace faults {

std::string_view model_name(PersistenceModel model) {
  return model == PersistenceModel::Posix ? "posix" : "ext4-ordered";
}

struct CrashStates::Model {
  VersionedTree tree;
  std::vector<CutPoint> cuts;
};

CrashStates::CrashStates(std::unique_ptr<Model> model) : model_(std::move(model)) {}
// Defaulted here and not in the header, because unique_ptr needs the complete Model to destroy
// one.
CrashStates::CrashStates(CrashStates&&) noexcept = default;
CrashStates& CrashStates::operator=(CrashStates&&) noexcept = default;
CrashStates::~CrashStates() = default;

CrashStates CrashStates::record(const std::filesystem::path& root, std::string_view trace,
                                const TreeSnapshot& before) {
  Recording recording = replay_trace(root, trace, before);
  return CrashStates(
      std::make_unique<Model>(Model{std::move(recording.tree), std::move(recording.cuts)}));
}

std::string_view CrashStates::traced_calls() {
  // Reads and seeks move the offsets later writes land at; clones and dups
  // carry descriptors; the calls it cannot follow are there to be refused.
  // "?": a strace that does not know the call yet runs all the same.
  return "open,openat,openat2,creat,write,pwrite64,writev,pwritev,pwritev2,read,readv,lseek,"
         "ftruncate,truncate,fallocate,rename,renameat,renameat2,link,linkat,unlink,unlinkat,"
         "rmdir,mkdir,mkdirat,chmod,fchmod,fchmodat,?fchmodat2,fsync,fdatasync,sync,syncfs,"
         "sync_file_range,close,close_range,dup,dup2,dup3,fcntl,umask,chdir,fchdir,clone,clone3,"
         "fork,vfork,symlink,symlinkat,mknod,mknodat,copy_file_range,sendfile,splice,mmap,"
         "io_uring_setup";
}

const std::vector<CutPoint>& CrashStates::cut_points() const {
  return model_->cuts;
}

CrashStates::Enumeration CrashStates::states_at(std::size_t cut, PersistenceModel model,
                                                StateBound bound) const {
  // Cuts count from 0, so an index equal to size() is already out of range.
  if (cut >= model_->cuts.size()) {
    throw std::out_of_range("no cut point " + std::to_string(cut));
  }
  const std::size_t calls_done = model_->cuts[cut].calls_done;
  return model == PersistenceModel::Posix
             ? posix_states(model_->tree, cut, calls_done, bound)
             : ext4_ordered_states(model_->tree, cut, calls_done, bound);
}

void CrashStates::materialize(const CrashState& state, const std::filesystem::path& root) const {
  const VersionedTree& tree = model_->tree;
  bool fits = state.versions.size() == tree.object_count();
  // The counts are compared first, so each index used here is an object the tree knows. The
  // largest size_t, passed as the call count, makes the limit the object's version with no cut
  // applied.
  for (ObjectId object = 0; fits && object < state.versions.size(); ++object) {
    fits = state.versions[object] <= tree.version_at(object, static_cast<std::size_t>(-1));
  }
  if (!fits) {
    throw std::invalid_argument("a state of another recording");
  }
  write_tree(state_tree(tree, state.versions), root);
}

}  // namespace faults
