// The pseudo-terminal a virtual module lives on: the master it answers through, and a
// descriptor of its own on the slave side that the utility opens as a port.
#pragma once

#include <QString>

namespace kvr::vm {

class TPseudoTerminal {
 public:
  TPseudoTerminal() = default;
  ~TPseudoTerminal() { Close(); }
  TPseudoTerminal(const TPseudoTerminal&) = delete;
  TPseudoTerminal& operator=(const TPseudoTerminal&) = delete;

  // Opens a raw 9600-baud terminal with a non-blocking master. False, with the reason in
  // `error`, when the system refuses; whatever was opened stays open until Close.
  bool Open(QString& error);
  void Close();

  int master() const { return m_master; }
  // The module's own descriptor of the slave side, open for the module's whole life: with it
  // the terminal keeps its raw settings while the utility has the port closed, and the master
  // neither reports a hang-up over and over nor fails reads with EIO.
  int slave() const { return m_slave; }
  QString devicePath() const { return m_devicePath; }  // /dev/pts/N once open

 private:
  int m_master = -1;
  int m_slave = -1;
  QString m_devicePath;
};

}  // namespace kvr::vm
