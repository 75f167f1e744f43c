#include "faults/checker.h"

#include <signal.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>

#include "faults/text.h"

namespace faults {

std::string_view violation_name(Violation kind) {
  switch (kind) {
    case Violation::Lost: return "lost";
    case Violation::Doubled: return "doubled";
    case Violation::Reordered: return "reordered";
    case Violation::Invented: return "invented";
    case Violation::Corrupted: return "corrupted";
    case Violation::Crashed: return "crashed";
    case Violation::Hung: return "hung";
    case Violation::LeftRunning: return "left running";
  }
  return "?";
}

bool Verdict::holds() const {
  return std::all_of(counts.begin(), counts.end(), [](std::size_t count) { return count == 0; });
}

namespace {

// Where a message appeared: a poll run and its place in that run's output.
struct Sighting {
  std::size_t run;
  std::size_t position;
  bool intact;
  bool handed_over;  // the poll exited 0

  auto key() const { return std::tie(run, position); }
};

class Judge {
 public:
  explicit Judge(const History& history) : history_(history) {
    for (std::size_t index = 0; index < history.messages.size(); ++index) {
      if (!history.messages[index].tag.empty()) {
        by_tag_.emplace(history.messages[index].tag, index);
      }
    }
    sightings_.resize(history.messages.size());
  }

  Verdict judge() {
    collect_sightings();
    judge_messages();
    judge_order();
    judge_runs();
    for (const std::string& process : history_.left_running) {
      add({Violation::LeftRunning, std::nullopt, {}, process});
    }
    return std::move(verdict_);
  }

 private:
  void add(Finding finding) {
    ++verdict_.counts[static_cast<std::size_t>(finding.kind)];
    verdict_.findings.push_back(std::move(finding));
  }

  void collect_sightings() {
    for (std::size_t index = 0; index < history_.runs.size(); ++index) {
      const Run& run = history_.runs[index];
      if (run.kind != RunKind::Poll) {
        continue;
      }
      const bool handed_over = run.status.success();
      for (const TagMatch& match : find_tags(run.standard_output)) {
        const auto found = by_tag_.find(match.tag);
        if (found == by_tag_.end()) {
          add({Violation::Invented, std::nullopt, {index},
               "printed " + match.tag + ", which was never sent"});
          continue;
        }
        const Message& message = history_.messages[found->second];
        if (message.perch != run.perch) {
          add({Violation::Invented, found->second, {index},
               "printed on " + run.perch + " a message sent to " + message.perch});
          continue;
        }
        sightings_[found->second].push_back(
            {index, match.position, intact(run.standard_output, match.position, message),
             handed_over});
        if (!handed_over) {
          ++verdict_.allowed.printed_by_failed_polls;
        }
      }
    }
  }

  static bool intact(const std::string& output, std::size_t tag_position, const Message& message) {
    return tag_position >= message.tag_offset &&
           output.compare(tag_position - message.tag_offset, message.body.size(), message.body) == 0;
  }

  // A stop of the message's perch that ended after its delivery began could
  // have discarded it.
  bool stop_could_discard(const Message& message) const {
    const Run& delivery = history_.runs[message.run];
    return std::any_of(history_.runs.begin(), history_.runs.end(), [&](const Run& run) {
      return run.kind == RunKind::Stop && run.perch == message.perch &&
             run.end_ms >= delivery.start_ms;
    });
  }

  bool printed_before_a_kill(const std::vector<Sighting>& sightings) const {
    return std::any_of(sightings.begin(), sightings.end(), [&](const Sighting& sighting) {
      const Run& poll = history_.runs[sighting.run];
      return poll.status.signal == SIGKILL &&
             std::any_of(poll.signals.begin(), poll.signals.end(),
                         [](const SignalSent& sent) { return sent.signal == SIGKILL; });
    });
  }

  void judge_messages() {
    for (std::size_t index = 0; index < history_.messages.size(); ++index) {
      const Message& message = history_.messages[index];
      const Run& delivery = history_.runs[message.run];
      ++verdict_.messages_sent;
      if (message.tag.empty()) {
        ++verdict_.allowed.untracked_bodies;
        continue;
      }
      const std::vector<Sighting>& sightings = sightings_[index];
      std::vector<std::size_t> hand_overs;
      for (const Sighting& sighting : sightings) {
        if (!sighting.handed_over) {
          continue;
        }
        hand_overs.push_back(sighting.run);
        if (!sighting.intact) {
          add({Violation::Corrupted, index, {message.run, sighting.run},
               "the bytes handed over differ from those sent"});
        }
      }
      if (!hand_overs.empty()) {
        ++verdict_.handed_over;
      }
      if (hand_overs.size() > 1) {
        std::vector<std::size_t> runs{message.run};
        runs.insert(runs.end(), hand_overs.begin(), hand_overs.end());
        add({Violation::Doubled, index, runs,
             "handed over " + std::to_string(hand_overs.size()) + " times"});
      }
      if (reported_failure(delivery)) {
        if (!sightings.empty()) {
          add({Violation::Invented, index, {message.run, sightings.front().run},
               "the delivery reported failure (" + delivery.status.describe() +
                   "), yet the message arrived"});
        }
        continue;
      }
      if (!acknowledged(delivery)) {
        if (hand_overs.size() == 1) {
          ++verdict_.allowed.unacknowledged_arrived;
        }
        continue;
      }
      ++verdict_.acknowledged;
      if (!hand_overs.empty()) {
        continue;
      }
      if (stop_could_discard(message)) {
        ++verdict_.allowed.discarded_by_stop;
      } else if (printed_before_a_kill(sightings)) {
        ++verdict_.allowed.printed_then_killed;
      } else {
        std::vector<std::size_t> runs{message.run};
        for (const Sighting& sighting : sightings) {
          runs.push_back(sighting.run);
        }
        add({Violation::Lost, index, runs,
             sightings.empty() ? "acknowledged, never handed over"
                               : "acknowledged, printed only by polls that did not exit 0, "
                                 "then gone"});
      }
    }
  }

  // Per sender and perch, acknowledged messages must be handed over in the
  // order they were acknowledged; a sender waits for each acknowledgement,
  // so that order is its sequence.
  void judge_order() {
    std::map<std::pair<std::size_t, std::string>, std::vector<std::size_t>> streams;
    for (std::size_t index = 0; index < history_.messages.size(); ++index) {
      const Message& message = history_.messages[index];
      if (!message.tag.empty() && acknowledged(history_.runs[message.run])) {
        streams[{message.sender, message.perch}].push_back(index);
      }
    }
    for (auto& [stream, indices] : streams) {
      std::sort(indices.begin(), indices.end(), [&](std::size_t left, std::size_t right) {
        return history_.messages[left].sequence < history_.messages[right].sequence;
      });
      std::optional<Sighting> latest;
      std::size_t latest_message = 0;
      for (std::size_t index : indices) {
        const auto first = first_hand_over(index);
        if (!first) {
          continue;
        }
        if (latest && first->key() < latest->key()) {
          add({Violation::Reordered, index,
               {history_.messages[latest_message].run, history_.messages[index].run, first->run,
                latest->run},
               "handed over before " + history_.messages[latest_message].tag +
                   ", which was acknowledged earlier"});
        } else {
          latest = first;
          latest_message = index;
        }
      }
    }
  }

  std::optional<Sighting> first_hand_over(std::size_t message) const {
    std::optional<Sighting> first;
    for (const Sighting& sighting : sightings_[message]) {
      if (sighting.handed_over && (!first || sighting.key() < first->key())) {
        first = sighting;
      }
    }
    return first;
  }

  void judge_runs() {
    for (std::size_t index = 0; index < history_.runs.size(); ++index) {
      const Run& run = history_.runs[index];
      if (run.hung) {
        add({Violation::Hung, run.message, {index}, "overran its bound and was killed"});
        continue;
      }
      if (run.status.signal == 0) {
        continue;
      }
      const bool sent = std::any_of(run.signals.begin(), run.signals.end(),
                                    [&](const SignalSent& s) { return s.signal == run.status.signal; });
      if (!sent) {
        add({Violation::Crashed, run.message, {index},
             run.status.describe() + ", a signal nobody sent it"});
      }
    }
  }

  const History& history_;
  std::unordered_map<std::string, std::size_t> by_tag_;
  std::vector<std::vector<Sighting>> sightings_;
  Verdict verdict_;
};

}  // namespace

Verdict check(const History& history) {
  return Judge(history).judge();
}

}  // namespace faults
