/*
 * Works out which file trees may be left when a recording is cut after a number of calls. Both
 * public functions turn their model into version choices, one version per object, and feed them to
 * a StateCollector, which builds each tree, drops repeats and stops at the bound. posix_states
 * lets objects fall back independently of one another, while ext4_ordered_states only goes back
 * along the order of calls. Where there are too many choices, the seed and the cut fix the sample,
 * so a run can be repeated.
 */
#include "faults/state_enumeration.h"

#include <cstdint>
#include <limits>
#include <set>
#include <utility>

#include "faults/state_tree.h"

namespace faults {
namespace {

// splitmix64: the same numbers for a seed on every platform, which the
// standard's distributions do not promise.
class Random {
 public:
  // Mixing in the cut gives different cuts different sequences under one seed; the + 1 makes cut 0
  // alter the seed too.
  Random(StateBound bound, std::size_t cut)
      : state_(bound.seed ^ (0xD1B54A32D192ED03ULL * (cut + 1))) {}
  // Gives 0 to limit - 1; `limit` must not be zero.
  std::size_t below(std::size_t limit) { return static_cast<std::size_t>(next() % limit); }

 private:
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint64_t state_;
};

// Keeps the first choice that gives a tree, up to `limit` distinct trees. It refers to the tree
// without owning it, so the tree must outlive it.
class StateCollector {
 public:
  StateCollector(const VersionedTree& tree, std::size_t cut, VersionChoice latest,
                 std::size_t limit)
      : tree_(tree), cut_(cut), latest_(std::move(latest)), limit_(limit) {}

  bool full() const { return states_.size() >= limit_; }
  std::size_t size() const { return states_.size(); }
  const VersionChoice& latest() const { return latest_; }

  // Keeps the state unless its tree is one kept already.
  void add(const VersionChoice& choice) {
    // Returning before the tree is built makes calls past the limit cheap, so callers may go on
    // adding.
    if (full()) {
      return;
    }
    const std::vector<StateNode> nodes = state_tree(tree_, choice);
    const std::uint64_t identity = tree_identity(nodes);
    // Trees are compared by their 64-bit hash alone.
    if (seen_.insert(identity).second) {
      states_.push_back(CrashState{cut_, dropped(nodes, choice), identity, choice});
    }
  }

  // Empties the collector, so size() has to be read before this.
  std::vector<CrashState> take() { return std::move(states_); }

 private:
  // The changes left out of what the tree shows; those of objects it does
  // not reach would only repeat that their name was dropped.
  std::vector<std::string> dropped(const std::vector<StateNode>& nodes,
                                   const VersionChoice& choice) const {
    std::vector<std::string> lines;
    for (const StateNode& node : nodes) {
      // A further name of a file already listed; skipping it reports that file's changes once.
      if (!node.link_of.empty()) {
        continue;
      }
      // With version 2 chosen and 4 the latest, the changes of versions 3 and 4 are listed.
      for (std::size_t version = choice[node.object] + 1; version <= latest_[node.object];
           ++version) {
        for (const std::string& change : tree_.version(node.object, version).changes) {
          lines.push_back(change + " not kept");
        }
      }
    }
    return lines;
  }

  const VersionedTree& tree_;
  std::size_t cut_;
  VersionChoice latest_;
  std::size_t limit_;
  std::set<std::uint64_t> seen_;
  std::vector<CrashState> states_;
};

VersionChoice choice_at(const VersionedTree& tree, std::size_t calls_done) {
  VersionChoice choice(tree.object_count());
  for (ObjectId object = 0; object < choice.size(); ++object) {
    choice[object] = tree.version_at(object, calls_done);
  }
  return choice;
}

// The objects whose version is open: reachable through some version a
// directory may be at, and with unsynced versions. The rest may as well stay
// at their newest.
std::vector<ObjectId> undecided(const VersionedTree& tree, const VersionChoice& durable,
                                const VersionChoice& latest) {
  std::vector<bool> reachable(tree.object_count(), false);
  std::vector<ObjectId> directories{tree.root()};
  reachable[tree.root()] = true;
  while (!directories.empty()) {
    const ObjectId directory = directories.back();
    directories.pop_back();
    // Names from every version still possible count, so a child that the latest version no longer
    // names is found too. Marking children as reachable also keeps a directory from being walked
    // twice.
    for (std::size_t version = durable[directory]; version <= latest[directory]; ++version) {
      for (const auto& [name, child] : tree.version(directory, version).entries) {
        if (!reachable[child]) {
          reachable[child] = true;
          if (tree.is_directory(child)) {
            directories.push_back(child);
          }
        }
      }
    }
  }
  std::vector<ObjectId> open;
  for (ObjectId object = 0; object < reachable.size(); ++object) {
    if (reachable[object] && durable[object] < latest[object]) {
      open.push_back(object);
    }
  }
  return open;
}

// The product of the versions open to each object: ranges 2 to 4 and 0 to 1 give 3 * 2 = 6, and no
// open object gives 1.
std::size_t combinations(const std::vector<ObjectId>& open, const VersionChoice& durable,
                         const VersionChoice& latest) {
  constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
  std::size_t product = 1;
  for (const ObjectId object : open) {
    const std::size_t choices = latest[object] - durable[object] + 1;
    // Dividing first detects overflow before it happens; the product then stays at the maximum.
    product = product > most / choices ? most : product * choices;
  }
  return product;
}

// Counts like an odometer whose first open object turns fastest. Two objects with versions 0 and 1
// give (0,0), (1,0), (0,1), (1,1).
void add_every_combination(const std::vector<ObjectId>& open, const VersionChoice& durable,
                           StateCollector& collector) {
  const VersionChoice& latest = collector.latest();
  VersionChoice choice = latest;
  for (const ObjectId object : open) {
    choice[object] = durable[object];
  }
  for (;;) {
    collector.add(choice);
    std::size_t digit = 0;
    // Objects at their latest version go back to the durable one and carry to the next; a carry
    // past the last object means all combinations are done.
    while (digit < open.size() && choice[open[digit]] == latest[open[digit]]) {
      choice[open[digit]] = durable[open[digit]];
      ++digit;
    }
    if (digit == open.size()) {
      return;
    }
    ++choice[open[digit]];
  }
}

// The extremes and each object alone against them first, then at random.
void add_samples(const std::vector<ObjectId>& open, const VersionChoice& durable, StateBound bound,
                 std::size_t cut, StateCollector& collector) {
  const VersionChoice& latest = collector.latest();
  VersionChoice oldest = latest;
  for (const ObjectId object : open) {
    oldest[object] = durable[object];
  }
  // Order matters: once the collector is full, later choices are lost.
  collector.add(oldest);
  for (const ObjectId object : open) {
    VersionChoice one_old = latest;
    one_old[object] = durable[object];
    collector.add(one_old);
  }
  for (const ObjectId object : open) {
    VersionChoice one_new = oldest;
    one_new[object] = latest[object];
    collector.add(one_new);
  }
  Random random(bound, cut);
  // The tries are capped because draws may keep giving trees already kept, so the collector might
  // never fill.
  for (std::size_t tries = 0; tries < 32 * bound.per_cut && !collector.full(); ++tries) {
    VersionChoice choice = latest;
    for (const ObjectId object : open) {
      // The + 1 includes the latest version: durable 2 and latest 4 draw from 2, 3 and 4.
      choice[object] = durable[object] + random.below(latest[object] - durable[object] + 1);
    }
    collector.add(choice);
  }
}

}  // namespace

CrashStates::Enumeration posix_states(const VersionedTree& tree, std::size_t cut,
                                      std::size_t calls_done, StateBound bound) {
  VersionChoice durable(tree.object_count());
  for (ObjectId object = 0; object < durable.size(); ++object) {
    durable[object] = tree.durable_version(object, calls_done);
  }
  StateCollector collector(tree, cut, choice_at(tree, calls_done), bound.per_cut);
  const std::vector<ObjectId> open = undecided(tree, durable, collector.latest());
  const std::size_t possible = combinations(open, durable, collector.latest());
  // Added first so that the newest state is kept even under a bound of 1; meeting it again below
  // adds nothing.
  collector.add(collector.latest());
  if (possible <= bound.per_cut) {
    add_every_combination(open, durable, collector);
  } else {
    add_samples(open, durable, bound, cut, collector);
  }
  CrashStates::Enumeration result;
  // A full enumeration reports distinct trees. A sample reports the number of choices, an upper
  // limit, as several may give one tree.
  result.possible = possible <= bound.per_cut ? collector.size() : possible;
  result.states = collector.take();
  return result;
}

CrashStates::Enumeration ext4_ordered_states(const VersionedTree& tree, std::size_t cut,
                                             std::size_t calls_done, StateBound bound) {
  // Everything up to the last sync is committed; later calls may be cut
  // anywhere, but only in order.
  const std::size_t synced = tree.last_sync(calls_done);
  std::vector<std::size_t> later;
  for (const std::size_t call : tree.change_calls()) {
    if (call > synced && call <= calls_done) {
      later.push_back(call);
    }
  }
  // Newest first, then the synced state, then the rest in order. With the last sync at 4, changes
  // at 5, 7 and 8, and 8 calls done, this becomes 8, 4, 5, 7.
  std::vector<std::size_t> prefixes{synced};
  if (!later.empty()) {
    prefixes.insert(prefixes.begin(), later.back());
    prefixes.insert(prefixes.end(), later.begin(), later.end() - 1);
  }
  StateCollector collector(tree, cut, choice_at(tree, calls_done), bound.per_cut);
  const bool sampled = prefixes.size() > bound.per_cut;
  if (sampled) {
    // The two ends stay first; the rest in a seeded shuffle.
    Random random(bound, cut);
    // Swaps each place with one from 2 up to itself: index 3 draws below(2) and lands on 2 or 3,
    // so places 0 and 1 are not touched.
    for (std::size_t index = prefixes.size() - 1; index > 2; --index) {
      std::swap(prefixes[index], prefixes[2 + random.below(index - 1)]);
    }
  }
  for (const std::size_t prefix : prefixes) {
    collector.add(choice_at(tree, prefix));
  }
  CrashStates::Enumeration result;
  // When sampled, this counts prefixes, some of which may give equal trees.
  result.possible = sampled ? prefixes.size() : collector.size();
  result.states = collector.take();
  return result;
}

}  // namespace faults
