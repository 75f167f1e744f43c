// The hand-over of a poll: claim every pending message, print it, commit.
//
// It ends at one point, the commit (mailbox.h): claim/ renamed to
// handed-over/, then the process exits at once. Before it, a signal, a write
// error or a system error puts every claimed message back (exit 1), so a
// caller that drops the output of a failed poll loses nothing. The output
// goes through an OutputSink, so the rules can be checked without a process.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mailbox.h"
#include "perch.h"
#include "poller.h"

namespace vesk {

// Where a hand-over's output goes.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Writes all of `bytes`; on Failed, `error` holds the errno value.
  virtual WriteResult write(std::string_view bytes, int& error) = 0;
};

// A descriptor (stdout), written so that a signal still ends a poll whose
// reader stopped reading.
class DescriptorSink : public OutputSink {
 public:
  DescriptorSink(int fd, const TerminationSignals& signals) : fd_(fd), signals_(signals) {}
  WriteResult write(std::string_view bytes, int& error) override;

 private:
  int fd_;
  const TerminationSignals& signals_;
};

class HandOver {
 public:
  enum class Outcome {
    NothingToPrint,  // stopped meanwhile, or every claimed file set aside: wait on
    Printed,         // all output written; commit next
    Interrupted,     // a signal came first; every message was put back
    WriteFailed,     // the output could not be written; every message was put back
  };

  // `dir` must be held by this process's poll.lock.
  HandOver(const PerchDir& dir, OutputSink& out, const TerminationSignals& signals);

  // Claims every pending message and prints it; messages whose sequence
  // numbers are in `held_at_start`, sorted, were pending when the poll
  // began. A system error puts every message back and throws.
  Outcome print(const std::vector<std::uint64_t>& held_at_start);

  // After Printed: records the senders, then commits and exits 0 at once.
  // If the commit fails, every message is put back and the process exits 1.
  [[noreturn]] void commit_and_exit();

  // The signal behind Interrupted; the errno value behind WriteFailed.
  int signal_received() const { return signals_.received(); }
  int write_error() const { return write_error_; }

  // Puts every claimed message back; what cannot be put back now stays in
  // claim/, where the next poll finds it.
  void give_back() const;

 private:
  bool read_and_add(int claim, const std::filesystem::path& claim_path,
                    const ClaimedMessage& claimed, bool held_at_start);
  bool add_frame(const Message& message, bool held_at_start);
  bool flush();
  bool write(std::string_view bytes);
  void record_senders() const;

  const PerchDir& dir_;
  OutputSink& out_;
  const TerminationSignals& signals_;
  std::set<std::string> senders_;  // each recorded once: a drain may hold thousands
  std::size_t printed_ = 0;
  std::string batch_;
  WriteResult stopped_by_ = WriteResult::Written;
  int write_error_ = 0;
};

}  // namespace vesk
