// The result file of a fault run (--result=FILE): one JSON object for
// machines, with everything the report says and every finding in full, not
// only the first few. Its format is "vesk-faults-result" version 1: within a
// version, fields are only ever added; a field that changes meaning or goes
// away comes with a new version.
#pragma once

#include <string>

#include "faults/checker.h"
#include "faults/history.h"
#include "faults/report.h"

namespace faults {

std::string render_result(const History& history, const Verdict& verdict,
                          const ReportContext& context);

}  // namespace faults
