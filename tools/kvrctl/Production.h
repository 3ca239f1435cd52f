// The production line: a port left open, modules plugged in one after the other, each written
// once and verified, with a record line per module.
#pragma once

#include "CommandLine.h"
#include "Console.h"

#include "control/ModuleSession.h"

#include <QString>
#include <QStringList>

namespace kvr::cli {

// The CSV record: a header for a new file, then one line per module.
class TResultLog {
 public:
  explicit TResultLog(QString path) : m_path(std::move(path)) {}

  // Creates the file with its header line when it is missing or empty; an existing record is
  // only ever appended to. False with `why` when the file cannot be written.
  bool Prepare(QString& why);
  bool Append(const QStringList& fields, QString& why);

  static QStringList Header();
  // One CSV line: fields with a comma, a quote or a line break are quoted.
  static QByteArray CsvLine(const QStringList& fields);

 private:
  bool Write(const QByteArray& line, QString& why);

  QString m_path;
};

// Runs `program` on the session's open port until the count is reached or SIGINT/SIGTERM arrives.
// Returns the exit status.
int RunProduction(TModuleSession& session, const TRequest& request, TConsole& console);

}  // namespace kvr::cli
