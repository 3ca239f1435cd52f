/*
 * Turns a request into record options and a run's totals into one exit status, where the first
 * condition that holds hides those after it.
 */
#include "Records.h"

namespace kvr::cli {

TRecordOptions RecordOptions(const TRequest& request) {
  return {request.logPath, request.jsonLogPath, request.count, request.json, request.verifyOnly};
}

int ExitStatus(const TRecordSummary& summary) {
  if (summary.recordFailed) return ExitOther;
  // With 9 programmed and 1 refused, the run still ends in ExitRejected.
  if (summary.failed > 0 || summary.refused > 0) return ExitRejected;
  if (summary.mismatched > 0) return ExitMismatch;
  if (summary.portError) return ExitPortError;
  return summary.programmed + summary.matched + summary.mismatched > 0 ? ExitOk : ExitNoModule;
}

}  // namespace kvr::cli
