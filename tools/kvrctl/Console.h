// Where kvrctl's output goes: results to standard output, progress and errors to standard error.
// Every line is flushed at once, so a script or a supervisor reading a pipe sees each module's
// result when it happens and not when a buffer fills.
#pragma once

#include "records/ProductionRecords.h"

#include <QByteArray>
#include <QString>

#include <cstdio>

namespace kvr::cli {

class TConsole final : public IRecordOutput {
 public:
  TConsole(std::FILE* out = stdout, std::FILE* err = stderr) : m_out(out), m_err(err) {}

  void Result(const QByteArray& bytes) override { Put(m_out, bytes); }
  void Result(const QString& line) { Put(m_out, line.toLocal8Bit() + '\n'); }
  void Progress(const QString& line) override { Put(m_err, line.toLocal8Bit() + '\n'); }
  void Error(const QString& line) override { Put(m_err, "kvrctl: " + line.toLocal8Bit() + '\n'); }

 private:
  static void Put(std::FILE* file, const QByteArray& bytes) {
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), file);
    std::fflush(file);
  }

  std::FILE* m_out;
  std::FILE* m_err;
};

}  // namespace kvr::cli
