// A file of records, one a line, that only ever holds whole records: a line that cannot be
// written whole is cut back to where it began, so a full disk leaves the file as it was and the
// next run appends to a clean end.
#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace kvr {

class TRecordFile {
 public:
  TRecordFile(QString path, QByteArray header) : m_path(std::move(path)), m_header(header) {}

  bool IsSet() const { return !m_path.isEmpty(); }
  const QString& Path() const { return m_path; }

  // Whether the file can take records: a regular file, or none yet (it is created, empty), that
  // ends in a whole line. A FIFO, a device or a terminal is refused at once, never waited on.
  // False with `why` otherwise. Also learns the file's identity for SameFileAs.
  bool Check(QString& why);
  // Two record files that are one file (by name, through a link or a hard link), after Check.
  bool SameFileAs(const TRecordFile& other) const;
  // Removes the file Check created, if it is still empty: a run that is refused leaves nothing.
  void Withdraw();
  // Writes the header (if any) into a file that is still empty.
  bool Prepare(QString& why) { return Write({}, why); }
  // The line, after the header in an empty file, is written, flushed and synced before this
  // returns true; on false nothing of it is left in the file and `why` names the reason.
  // Opened for every line, so a file moved away by log rotation is started afresh.
  bool Write(const QByteArray& line, QString& why);

 private:
  // The file open for appending, checked as Check says, and its length; -1 with `why`.
  int Open(QString& why, off_t& length);
  QString Cannot(const char* what, int error) const;

  QString m_path;
  QByteArray m_header;
  dev_t m_device = 0;
  ino_t m_inode = 0;
  bool m_created = false;  // Check made the file
};

// Readies a run's two record files before it touches anything else (`csv` is --log's, `json`
// --log-json's; either may be unset): each must be able to take records, and they must not be
// one file, since CSV rows and JSON objects in one file would make both unreadable. On refusal,
// a file made for the check is removed again and `why` names the option.
bool PrepareRecordFiles(TRecordFile& csv, TRecordFile& json, QString& why);

}  // namespace kvr
