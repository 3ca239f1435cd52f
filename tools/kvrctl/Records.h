// kvrctl's side of the production records: which files and counts its command line asks for, and
// the exit status a finished run's summary gives.
#pragma once

#include "CommandLine.h"

#include "records/ProductionRecords.h"
#include "records/RecordFormats.h"

namespace kvr::cli {

using kvr::TModuleRecord;
using kvr::TProductionRecords;
using kvr::TResultLog;

TRecordOptions RecordOptions(const TRequest& request);
int ExitStatus(const TRecordSummary& summary);

}  // namespace kvr::cli
