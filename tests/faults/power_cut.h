// Every power cut of a vesk's commands: each scenario's command runs once
// under strace, which records what it did to the files; then every state a
// power cut may leave at each moment of that run (crash_states.h) is written
// out as a home and judged with clean commands, as a crash point is.
#pragma once

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "faults/crash_states.h"
#include "faults/scenarios.h"

namespace faults {

struct PowerCutSettings {
  ToolCommand tool;
  std::string strace;
  std::vector<PersistenceModel> models;
  std::vector<std::string> only;  // scenario names; empty: all
  StateBound bound;
  std::filesystem::path work;
};

struct BadState {
  std::string cut;      // where the power went
  std::string ending;   // what the command had said by then
  std::string verdict;  // Judgement::summary()
  std::vector<std::string> dropped;
};

struct PowerCutTally {
  std::string scenario;
  std::string model;
  std::string skipped;
  std::size_t cuts = 0;
  std::size_t possible = 0;  // states the model allows, before sampling
  std::size_t states = 0;    // judged
  std::size_t losing = 0;
  std::size_t doubling = 0;
  std::size_t inventing = 0;
  std::size_t misreporting = 0;
  std::size_t wedging = 0;
  std::size_t window = 0;
  std::size_t repeated = 0;  // an exit-0 poll's whole hand-over back once: allowed
  std::vector<BadState> bad;
  double seconds = 0;

  bool holds() const { return losing + doubling + inventing + misreporting + wedging == 0; }
};

std::vector<PowerCutTally> enumerate_power_cuts(const PowerCutSettings& settings,
                                                std::ostream& progress);

// "deliver, posix: S states of P possible at C cuts, L losing, ..." per
// scenario and model, then each bad state with what it dropped.
std::string render_power_cut_report(const std::vector<PowerCutTally>& tallies);

}  // namespace faults
