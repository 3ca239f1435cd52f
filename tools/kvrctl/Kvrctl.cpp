#include "Kvrctl.h"

#include "CommandLine.h"
#include "Exchanges.h"
#include "Production.h"
#include "Report.h"
#include "serial/PortDiscovery.h"
#include "serial/SerialLink.h"

#include <QJsonArray>
#include <QJsonObject>

namespace kvr::cli {
namespace {

// Every command that talks to a module ends in one result: text lines for people, or one JSON
// object for scripts, which always carries the port and a status word.
class TCommandRun {
 public:
  TCommandRun(const TRequest& request, TConsole& console)
      : m_request(request), m_console(console) {}

  int Run();

 private:
  int Detect();
  int Read();
  int Write();
  int Program();

  // Prints the outcome in the chosen form and returns `code`. `lines` are the text form;
  // `object` gets the port and the status before it is printed as JSON.
  int Finish(int code, const QString& status, const QStringList& lines, QJsonObject object = {});
  // A failure that is not a module's answer: stated on standard error in both forms.
  int Fail(int code, const QString& status, const QString& why);
  int NoModule() {
    return Fail(ExitNoModule, QStringLiteral("no module"),
                QStringLiteral("no module answered on %1").arg(m_request.port));
  }
  // The port took no frame: the device failed, which is no statement about a module.
  int SendFailed(const TSerialError& error) {
    return Fail(
        ExitPortError, QStringLiteral("port error"),
        QStringLiteral("%1: cannot send to the port: %2").arg(m_request.port, error.detail));
  }
  int Flooded() {
    return Fail(ExitRejected, QStringLiteral("flooded"),
                QStringLiteral("more than %1 bytes came back on %2; discarded")
                    .arg(RxLimit)
                    .arg(m_request.port));
  }
  static void AddModule(QJsonObject& object, const TPollReply& reply);

  const TRequest& m_request;
  TConsole& m_console;
  TSerialLink m_link;
  TModuleSession m_session{m_link, PumpDelayWait()};
};

int TCommandRun::Finish(int code, const QString& status, const QStringList& lines,
                        QJsonObject object) {
  if (m_request.json) {
    object.insert(QStringLiteral("port"), m_request.port);
    object.insert(QStringLiteral("status"), status);
    m_console.Result(JsonLine(object));
  } else {
    for (const QString& line : lines)
      m_console.Result(line);
  }
  return code;
}

int TCommandRun::Fail(int code, const QString& status, const QString& why) {
  m_console.Error(why);
  if (m_request.json) Finish(code, status, {}, {{QStringLiteral("error"), why}});
  return code;
}

void TCommandRun::AddModule(QJsonObject& object, const TPollReply& reply) {
  const QString family = FamilyName(reply);
  object.insert(QStringLiteral("family"), family.isEmpty() ? QJsonValue() : QJsonValue(family));
  const QString version = VersionName(reply);
  object.insert(QStringLiteral("version"), version.isEmpty() ? QJsonValue() : QJsonValue(version));
}

int TCommandRun::Detect() {
  const TPollResult poll = m_session.Poll();
  if (poll.collected.outcome == TCollected::Outcome::SendFailed)
    return SendFailed(m_link.LastError());
  QJsonObject object;
  switch (poll.outcome) {
    case TPollResult::Outcome::Flooded:
      return Flooded();
    case TPollResult::Outcome::Answered:
      AddModule(object, poll.reply);
      return Finish(ExitOk, QStringLiteral("ok"), {ModuleName(poll.reply)}, object);
    case TPollResult::Outcome::Ignored: {
      // The window ignores such an answer; a script is told what came, to tell a module of
      // another kind from noise.
      const QByteArray start(reinterpret_cast<const char*>(poll.rx.data()), 3);
      const QString bytes = QString::fromLatin1(start.toHex(' '));
      object.insert(QStringLiteral("bytes"), bytes);
      return Finish(ExitRejected, QStringLiteral("unrecognised reply"),
                    {QStringLiteral("unrecognised reply (%1)").arg(bytes)}, object);
    }
    case TPollResult::Outcome::Skipped:
    case TPollResult::Outcome::Missed:
    case TPollResult::Outcome::Lost:
    case TPollResult::Outcome::Interrupted:
      break;
  }
  return Finish(ExitNoModule, QStringLiteral("no module"), {QStringLiteral("no module")});
}

int TCommandRun::Read() {
  const TReadResult read = m_session.Read();
  if (read.outcome == TExchangeResult::Outcome::SendFailed) return SendFailed(read.error);
  if (read.outcome == TExchangeResult::Outcome::Flooded) return Flooded();
  if (!read.received()) return NoModule();

  const TDecodedReply& decoded = read.decoded;
  QStringList lines;
  QJsonObject object;
  if (!FamilyName(read.reply).isEmpty())
    lines << Line(QStringLiteral("module"), ModuleName(read.reply));
  AddModule(object, read.reply);
  lines << ParamLines(decoded.params, decoded.accepted);
  object.insert(QStringLiteral("params"), ParamsJson(decoded.params, decoded.accepted));
  if (decoded.ok()) return Finish(ExitOk, QStringLiteral("ok"), lines, object);

  const QString why = RejectionText(decoded, m_session.State().rxBuffer.data());
  lines << QStringLiteral("rejected: ") + why;
  object.insert(QStringLiteral("rejectedField"), RejectedField(decoded));
  object.insert(QStringLiteral("error"), why);
  return Finish(ExitRejected, QStringLiteral("rejected"), lines, object);
}

int TCommandRun::Write() {
  const TWriteResult write = m_session.Write(m_request.params);
  if (write.outcome == TExchangeResult::Outcome::SendFailed) return SendFailed(write.error);
  if (write.outcome == TExchangeResult::Outcome::Flooded) return Flooded();
  if (!write.received()) return NoModule();

  QStringList lines;
  QJsonObject object;
  if (!FamilyName(write.reply).isEmpty())
    lines << Line(QStringLiteral("module"), ModuleName(write.reply));
  AddModule(object, write.reply);
  lines << ParamLines(m_request.params);
  object.insert(QStringLiteral("written"), ParamsJson(m_request.params));
  if (write.confirmed) {
    lines << QStringLiteral("write verified");
    return Finish(ExitOk, QStringLiteral("ok"), lines, object);
  }

  lines << QStringLiteral("write not verified: the module's echo differs");
  QJsonArray mismatches;
  for (const TMismatch& m : Mismatches(write.differences)) {
    lines << m.text();
    mismatches.append(QJsonObject{{QStringLiteral("field"), m.jsonKey},
                                  {QStringLiteral("wrote"), m.wrote},
                                  {QStringLiteral("moduleHas"), m.moduleHas}});
  }
  object.insert(QStringLiteral("mismatches"), mismatches);
  return Finish(ExitRejected, QStringLiteral("mismatch"), lines, object);
}

int TCommandRun::Program() { return RunProduction(m_session, m_request, m_console); }

int TCommandRun::Run() {
  // The record is checked before the port: a run that cannot keep its record must not start.
  if (m_request.command == TCommand::Program && !m_request.logPath.isEmpty()) {
    QString why;
    if (!TResultLog(m_request.logPath).Prepare(why)) {
      m_console.Error(QStringLiteral("--log: ") + why);
      return ExitUsage;
    }
  }

  QString why;
  if (!OpenModulePort(m_session, m_request.port, why))
    return Fail(ExitPortError, QStringLiteral("port error"), why);
  switch (m_request.command) {
    case TCommand::Detect:
      return Detect();
    case TCommand::Read:
      return Read();
    case TCommand::Write:
      return Write();
    case TCommand::Program:
      return Program();
    case TCommand::Ports:
      break;
  }
  return ExitUsage;
}

}  // namespace

int RunKvrctl(const QStringList& arguments, TConsole& console) {
  const TParsedCommandLine parsed = ParseCommandLine(arguments);
  switch (parsed.outcome) {
    case TParsedCommandLine::Outcome::Help:
      console.Result(HelpText().toLocal8Bit());
      return ExitOk;
    case TParsedCommandLine::Outcome::UsageError:
      console.Error(parsed.error);
      console.Progress(UsageText().trimmed());
      return ExitUsage;
    case TParsedCommandLine::Outcome::Run:
      break;
  }

  if (parsed.request.command == TCommand::Ports) {
    QStringList ports;
    EnumerateSerialPorts(ports);
    for (const QString& port : ports)
      console.Result(port);
    return ExitOk;
  }
  return TCommandRun(parsed.request, console).Run();
}

}  // namespace kvr::cli
