// What a link test shows and keeps: the summary as text and as JSON, and each packet's record
// row as CSV and JSON. Pure formatting.
#pragma once

#include "LinkTest.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QStringList>

namespace kvr::cli {

// The summary, per direction: the counts and the loss, the latency, the throughput against
// what the slowest of the lines and the air allows, and whether it passed.
QStringList LinkReportLines(const TLinkTestReport& report, const TLinkTestPlan& plan,
                            const TLinkPacing& pacing);
// One object with "a_to_b" and "b_to_a" (null for a direction not tested or not reached), "pass",
// "status", "stopped" and, when nothing arrived, "reason".
QJsonObject LinkReportJson(const TLinkTestReport& report, const TLinkTestPlan& plan,
                           const TLinkPacing& pacing);
// "pass", "below threshold", "nothing arrived"
QString VerdictWord(TLinkTestReport::Verdict verdict);

// The record: one row per packet. Times are the wall clock's, in UTC to the millisecond, from
// `runStart` (the wall clock when the run's clock read 0).
QStringList LinkRecordHeader();
QStringList LinkRecordFields(const TPacketRow& row, const QDateTime& runStart);
QJsonObject LinkRecordJson(const TPacketRow& row, const QDateTime& runStart);

}  // namespace kvr::cli
