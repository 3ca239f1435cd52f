// A peer on a pseudo-terminal, registered as a virtual port, that answers every query frame with
// bytes the test chooses: replies no well-behaved module would give.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QSocketNotifier;

namespace kvr::test {

class TScriptedPeer : public QObject {
  Q_OBJECT
 public:
  explicit TScriptedPeer(const QString& name, QObject* parent = nullptr);
  ~TScriptedPeer() override;

  bool isOpen() const { return m_master >= 0; }
  // What every query frame is answered with.
  void setReply(const QByteArray& reply) { m_reply = reply; }
  int queries() const { return m_queries; }
  QByteArray received() const { return m_received; }

 private:
  void onReadable();

  QString m_link;
  int m_master = -1;
  int m_slave = -1;
  QSocketNotifier* m_notifier = nullptr;
  QByteArray m_reply;
  QByteArray m_received;
  QByteArray m_pending;
  int m_queries = 0;
};

}  // namespace kvr::test
