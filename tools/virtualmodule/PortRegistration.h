// A virtual module's port as the utility finds it: a symbolic link named after the port in
// VirtualPortDirectory(), pointing at the module's terminal, and beside it a lock that keeps a
// second module from taking the same name.
#pragma once

#include <QString>

namespace kvr::vm {

// Creates each missing folder of `dir` private to the user (0700): the links say which terminals
// a user's modules run on, the locks must not be taken by someone else, and the air must not be
// listened to. False with `error` when that fails or `dir` is no folder.
bool MakePrivateFolder(const QString& dir, QString& error);

class TPortRegistration {
 public:
  TPortRegistration() = default;
  ~TPortRegistration() {
    RemoveLink();
    ReleaseLock();
  }
  TPortRegistration(const TPortRegistration&) = delete;
  TPortRegistration& operator=(const TPortRegistration&) = delete;

  // Makes `dir` (private to the user) and takes the lock of `name` in it. False, with the
  // reason in `error`, when another live module holds the name or the system refuses.
  bool Reserve(const QString& dir, const QString& name, QString& error);
  // Points the link `name` in `dir` at `device`, replacing a stale one in one step.
  bool Publish(const QString& dir, const QString& name, const QString& device, QString& error);

  // Removes the link while it still points at this module's terminal. Goes first when the
  // module stops, so that nobody opens a terminal that is about to close.
  void RemoveLink();
  void ReleaseLock();

  QString linkPath() const { return m_linkPath; }

 private:
  QString m_linkPath;
  QString m_device;
  QString m_lockPath;
  int m_lockFd = -1;
};

}  // namespace kvr::vm
