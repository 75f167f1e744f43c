// A real poll run as a child of the stand-in, whose output the stand-in
// holds before passing it on. Held, the tool stops itself once its output is
// complete and before its commit (the poll-written failpoint), and the
// stand-in decides when, and whether, it commits; unheld, it commits and
// exits on its own. Either way it dies with the stand-in, so a SIGKILL to the
// stand-in before the commit leaves every message for the next poll.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "faults/standin_child.h"
#include "faults/standin_signals.h"

namespace standin {

// What becomes of a request to end that reaches the stand-in while the
// tool's output is incomplete.
enum class WhileOutputIncomplete {
  PassOn,              // the tool answers it, as it would without the stand-in
  KeepOnceOutputCame,  // passed on only while no output came; kept after
};

class HeldPoll {
 public:
  explicit HeldPoll(WatchedSignals& signals) : signals_(signals) {}

  // False when the tool could not be started.
  bool start(const std::vector<std::string>& arguments, bool hold);
  // Reads the tool's output until it stops before its commit (true) or ends
  // (false; its wait status is then in end_status()).
  bool collect(WhileOutputIncomplete policy);

  const std::string& output() const { return output_; }
  int end_status() const { return end_status_; }
  // The last request to end that was kept from the tool; 0 when none.
  int kept_request() const { return kept_request_; }
  // Looks for requests to end that came since, and keeps them.
  void keep_requests_since();

  // Lets the stopped tool commit; its wait status once it has ended.
  int commit();
  // Kills the stopped tool before its commit; every message stays.
  void discard();

 private:
  bool child_stopped_or_ended();
  void read_available();
  void read_to_end();
  void on_request(int signal_number, WhileOutputIncomplete policy);

  WatchedSignals& signals_;
  Child child_;
  std::string output_;
  int end_status_ = 0;
  int kept_request_ = 0;
  bool stopped_ = false;
};

}  // namespace standin
