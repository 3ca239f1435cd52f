#include "Kvrctl.h"

#include "CommandLine.h"
#include "Decode.h"
#include "Exchanges.h"
#include "KvrVersion.h"
#include "LinkTestRun.h"
#include "ParamOptions.h"
#include "Production.h"
#include "Records.h"
#include "Regions.h"
#include "Report.h"
#include "StopSignals.h"
#include "Verify.h"
#include "protocol/EscapedText.h"
#include "protocol/Frequency.h"
#include "serial/OpenDiagnosis.h"
#include "serial/PortDiscovery.h"
#include "serial/PortIdentity.h"
#include "settings/Profile.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <csignal>

#include <sys/stat.h>

namespace kvr::cli {
namespace {

// A port given by a name that is neither in the list nor a device in /dev: says so and lists
// the ports there are, rather than guessing a /dev path for what may have been a virtual port
// whose module has stopped. Empty for every port worth trying to open.
QString UnknownPort(const QString& port, const IStation& station) {
  if (port.contains(QLatin1Char('/')) || station.Knows(port)) return {};
  const QStringList ports = station.Ports();
  if (ports.isEmpty())
    return QStringLiteral("%1: no such port, and there are no ports").arg(EscapedText(port));
  return QStringLiteral("%1: no such port; the ports there are: %2")
      .arg(EscapedText(port), EscapedText(ports.join(QStringLiteral(", "))));
}

// Each frequency the command writes or expects, with where it comes from for a message: a plan's
// row by row, else the one set's.
std::vector<std::pair<QString, std::uint32_t>> Frequencies(const TRequest& request) {
  if (!request.PlanGivesFrequency()) return {{QString(), request.params.kHz}};
  std::vector<std::pair<QString, std::uint32_t>> each;
  for (const TPlanRow& row : request.plan->rows)
    each.emplace_back(QStringLiteral("%1:%2: unit %3: ")
                          .arg(request.plan->path)
                          .arg(row.line)
                          .arg(EscapedText(row.unit)),
                      row.params.kHz);
  return each;
}

// Every command that talks to a module ends in one result: text lines for people, or one JSON
// object for scripts, which always carries the port and a status word.
class TCommandRun {
 public:
  TCommandRun(const TRequest& request, TConsole& console, IStation& station)
      : m_request(request),
        m_console(console),
        m_station(station),
        m_link(station.NewLink(request.port)),
        m_timer(station.NewTimer()),
        m_session(*m_link, *m_timer) {}

  int Run();
  // compare's side that is a port: opens it and reads the module. An exit status when that
  // failed, with the failure shown as read shows it.
  std::optional<int> ReadSide(TModuleParams& params);

 private:
  int Detect();
  int Read();
  // read --save-profile: the values read kept as a profile; why not, when they could not be.
  std::optional<QString> SaveReadProfile(const TModuleParams& params);
  int Verify();
  int Compare();
  // Reads the module. Anything but a reply whose fields of `needed` were accepted is shown as
  // read shows it, and its exit status returned; otherwise `lines` and `object` name the module.
  std::optional<int> ReadModule(TReadResult& read, QStringList& lines, QJsonObject& object,
                                const TFieldSet& needed = EveryField);
  // A frequency compared under --region: warned about, or refused with --strict-region.
  std::optional<int> CheckRegion(std::uint32_t kHz);
  int Write();
  int DryRun();
  // program --dry-run --plan: each row's frame.
  int PlanDryRun();
  int Decode();

  // Runs one of the session's exchanges on the station's loop until it calls back.
  template <typename TResult, typename TStart>
  TResult Await(TStart start) {
    std::optional<TResult> result;
    start([&result](const TResult& r) { result = r; });
    m_station.Run([&result] { return result.has_value(); });
    return *result;
  }
  // Opens the port; an exit status when that failed, with the failure shown.
  std::optional<int> OpenPort();

  // Prints the outcome in the chosen form and returns `code`. `lines` are the text form;
  // `object` gets the port and the status before it is printed as JSON.
  int Finish(int code, const QString& status, const QStringList& lines, QJsonObject object = {});
  // A failure that is not a module's answer: stated on standard error in both forms.
  int Fail(int code, const QString& status, const QString& why);
  // Nothing answered; another program that has the port open may have read the reply.
  int NoModule() {
    return Fail(ExitNoModule, QStringLiteral("no module"),
                WithOtherReaders(QStringLiteral("no module answered on %1").arg(m_request.port)));
  }
  QString WithOtherReaders(const QString& text) const {
    const QString others = m_station.OtherReaders(m_request.port);
    return others.isEmpty() ? text : text + QStringLiteral("; ") + others;
  }
  // The port took no frame: the device failed, which is no statement about a module.
  int SendFailed(const TSerialError& error) {
    return Fail(ExitPortError, QStringLiteral("port error"),
                SendFailedOnText(m_request.port, error.detail));
  }
  int Flooded() {
    return Fail(ExitRejected, QStringLiteral("flooded"), FloodedOnText(m_request.port));
  }
  static void AddModule(QJsonObject& object, const TPollReply& reply);
  // What detect says of a '$' reply whose family byte is unknown; read says the same. Of the
  // three bytes that tell a family, only those that came are shown: the rest of the buffer is
  // padding, not the module's.
  int Unrecognised(const std::uint8_t* rx, int count, QStringList lines, QJsonObject object) {
    const QString bytes = QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(rx), std::clamp(count, 0, 3)).toHex(' '));
    object.insert(QStringLiteral("bytes"), bytes);
    lines << QStringLiteral("unrecognised reply (%1)").arg(bytes);
    return Finish(ExitRejected, QStringLiteral("unrecognised reply"), lines, object);
  }
  int Refused(const QString& why, QStringList lines, QJsonObject object) {
    lines << QStringLiteral("refused: ") + why;
    object.insert(QStringLiteral("error"), why);
    return Finish(ExitRejected, QStringLiteral("refused"), lines, object);
  }

  const TRequest& m_request;
  TConsole& m_console;
  IStation& m_station;
  const std::unique_ptr<ISerialLink> m_link;
  const std::unique_ptr<IStepTimer> m_timer;
  TModuleSession m_session;
  // A stop signal that came before the write frame went out: the module was not written.
  int m_stoppedBeforeFrame = 0;
};

std::optional<int> TCommandRun::OpenPort() {
  if (const QString unknown = UnknownPort(m_request.port, m_station); !unknown.isEmpty())
    return Fail(ExitPortError, QStringLiteral("port error"), unknown);
  struct TOpened {
    bool opened = false;
    QString why;
  };
  const TOpened opened = Await<TOpened>([this](auto done) {
    OpenModulePort(m_session, m_request.port, InlineWork(), [done](bool ok, const QString& why) {
      done(TOpened{ok, why});
    });
  });
  if (opened.opened) return std::nullopt;
  return Fail(ExitPortError, QStringLiteral("port error"), opened.why);
}

int TCommandRun::Finish(int code, const QString& status, const QStringList& lines,
                        QJsonObject object) {
  if (m_request.json) {
    if (!m_request.port.isEmpty()) object.insert(QStringLiteral("port"), m_request.port);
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
  const TPollResult poll =
      Await<TPollResult>([this](auto done) { m_session.Poll(std::move(done)); });
  if (poll.collected.outcome == TCollected::Outcome::SendFailed)
    return SendFailed(m_link->LastError());
  QJsonObject object;
  switch (poll.outcome) {
    case TPollResult::Outcome::Flooded:
      return Flooded();
    case TPollResult::Outcome::Answered:
      AddModule(object, poll.reply);
      return Finish(ExitOk, QStringLiteral("ok"), {ModuleName(poll.reply)}, object);
    case TPollResult::Outcome::Ignored:
      // The window ignores such an answer; a script is told what came, to tell a module of
      // another kind from noise.
      return Unrecognised(poll.rx.data(), poll.collected.count, {}, object);
    case TPollResult::Outcome::Skipped:
    case TPollResult::Outcome::Missed:
    case TPollResult::Outcome::Lost:
      break;
  }
  // The result stays the one word scripts look for; who else has the port open goes to
  // standard error.
  const QString said =
      WithOtherReaders(QStringLiteral("no module answered on %1").arg(m_request.port));
  if (said.contains(QLatin1Char(';'))) {
    m_console.Error(said);
    object.insert(QStringLiteral("error"), said);
  }
  return Finish(ExitNoModule, QStringLiteral("no module"), {QStringLiteral("no module")}, object);
}

std::optional<int> TCommandRun::ReadModule(TReadResult& read, QStringList& lines,
                                           QJsonObject& object, const TFieldSet& needed) {
  read = Await<TReadResult>([this](auto done) { m_session.Read(std::move(done)); });
  if (read.outcome == TExchangeResult::Outcome::SendFailed) return SendFailed(read.error);
  if (read.outcome == TExchangeResult::Outcome::Flooded) return Flooded();
  if (!read.received()) return NoModule();

  const TDecodedReply& decoded = read.decoded;
  if (!FamilyName(read.reply).isEmpty())
    lines << Line(QStringLiteral("module"), ModuleName(read.reply));
  AddModule(object, read.reply);
  // The window's Read judges the parameter bytes alone, but a module that detect cannot name is
  // no module kvrctl vouches for.
  if (read.reply.kind == TPollReply::Kind::OtherDollar)
    return Unrecognised(m_session.State().rxBuffer.data(), read.count, lines, object);
  if (read.count < ReplySize) {
    const QString why = ShortReplyText(read.count);
    lines << QStringLiteral("rejected: ") + why;
    object.insert(QStringLiteral("error"), why);
    return Finish(ExitRejected, QStringLiteral("rejected"), lines, object);
  }
  // A field out of range that is not needed does not stand in the way of those that are.
  bool usable = true;
  for (std::size_t field = 0; field < needed.size(); ++field)
    usable = usable && (!needed[field] || decoded.inRange[field]);
  if (usable) return std::nullopt;

  // The fields the reply gave before the one refused.
  lines << ParamLines(decoded.params, decoded.accepted);
  object.insert(QStringLiteral("params"), ParamsJson(decoded.params, decoded.accepted));
  object.insert(QStringLiteral("rejectedField"), RejectedField(decoded));
  const QString why = ReadRejectionText(read.count, decoded, m_session.State().rxBuffer.data());
  lines << QStringLiteral("rejected: ") + why;
  object.insert(QStringLiteral("error"), why);
  return Finish(ExitRejected, QStringLiteral("rejected"), lines, object);
}

int TCommandRun::Read() {
  TReadResult read;
  QStringList lines;
  QJsonObject object;
  if (const auto code = ReadModule(read, lines, object)) return *code;
  lines << ParamLines(read.decoded.params);
  object.insert(QStringLiteral("params"), ParamsJson(read.decoded.params));
  const QString& path = m_request.saveProfilePath;
  if (path.isEmpty()) return Finish(ExitOk, QStringLiteral("ok"), lines, object);
  // The values read stand whether or not they could be kept.
  if (const auto why = SaveReadProfile(read.decoded.params)) {
    m_console.Error(*why);
    object.insert(QStringLiteral("error"), *why);
    return Finish(ExitOther, QStringLiteral("profile not saved"), lines, object);
  }
  lines << Line(QStringLiteral("profile"), QStringLiteral("saved to ") + path);
  object.insert(QStringLiteral("profile"), path);
  return Finish(ExitOk, QStringLiteral("ok"), lines, object);
}

std::optional<QString> TCommandRun::SaveReadProfile(const TModuleParams& params) {
  const QString& path = m_request.saveProfilePath;
  const auto notSaved = [&path](const QString& why) {
    return QStringLiteral("--save-profile: %1 not written: %2").arg(path, why);
  };
  // A module may hold 135 to 140 MHz, which a Read takes and no Write, and so no profile, does.
  if (params.kHz < WriteMinKHz || params.kHz > WriteMaxKHz)
    return notSaved(QStringLiteral("the module's %1 MHz is outside %2 to %3 MHz, which a profile "
                                   "holds")
                        .arg(MegahertzText(params.kHz))
                        .arg(WriteMinKHz / 1000)
                        .arg(WriteMaxKHz / 1000));
  // Looked at again: a file may have come there while the module was read.
  if (!m_request.force && QFileInfo(path).exists())
    return notSaved(QStringLiteral("it is there already; --force replaces it"));
  QString why;
  if (!SaveProfile(path, MegahertzText(params.kHz), params, why, true)) return notSaved(why);
  return std::nullopt;
}

std::optional<int> TCommandRun::CheckRegion(std::uint32_t kHz) {
  if (m_request.region.isEmpty()) return std::nullopt;
  const auto warning = RegionWarning(m_request.region, kHz);
  if (!warning) return std::nullopt;
  if (!m_request.strictRegion) {
    m_console.Error(QStringLiteral("warning: ") + *warning);
    return std::nullopt;
  }
  return Fail(ExitUsage, QStringLiteral("usage error"),
              QStringLiteral("--strict-region: ") + *warning);
}

int TCommandRun::Verify() {
  TReadResult read;
  QStringList lines;
  QJsonObject object;
  if (const auto code = ReadModule(read, lines, object, m_request.named)) return *code;
  const TDecodedReply& found = read.decoded;
  // Without an expected frequency the module's own is the one the region judges.
  if (!m_request.named[0] && found.inRange[0])
    if (const auto code = CheckRegion(found.each.kHz)) return code.value();
  const std::vector<TFieldComparison> comparisons =
      CompareFields(m_request.params, found.each, m_request.named);
  lines << VerifyLines(comparisons);
  object.insert(QStringLiteral("fields"), VerifyJson(comparisons));
  object.insert(QStringLiteral("found"), ParamsJson(found.each, found.inRange));
  if (Differences(comparisons).empty())
    return Finish(ExitOk, QStringLiteral("match"), lines, object);
  return Finish(ExitMismatch, QStringLiteral("mismatch"), lines, object);
}

std::optional<int> TCommandRun::ReadSide(TModuleParams& params) {
  if (const auto code = OpenPort()) return code;
  TReadResult read;
  QStringList lines;
  QJsonObject object;
  if (const auto code = ReadModule(read, lines, object)) return code;
  params = read.decoded.params;
  return std::nullopt;
}

int TCommandRun::Compare() {
  // A regular file is a profile; anything else names a port. The files are read, and their
  // frequencies judged, before any port is opened.
  std::array<TModuleParams, 2> params;
  std::array<bool, 2> isFile{};
  std::array<bool, 2> there{};
  QStringList ports;
  EnumerateSerialPorts(ports);
  for (std::size_t i = 0; i < 2; ++i) {
    const QString& side = m_request.sides[qsizetype(i)];
    struct stat status {};
    there[i] = ::stat(NameBytes(side).constData(), &status) == 0;
    isFile[i] = there[i] && S_ISREG(status.st_mode);
    // Something there that is neither a profile nor a port is refused as --from refuses it,
    // rather than looked for among the ports.
    if (there[i] && !isFile[i] && !ports.contains(side) && !IsSerialCapable(side))
      return Fail(
          ExitUsage, QStringLiteral("usage error"),
          QStringLiteral("%1 cannot be read as a profile (%2, not a regular file), and "
                         "is no serial port")
              .arg(EscapedText(side), QLatin1String(S_ISDIR(status.st_mode)    ? "a folder"
                                                    : S_ISFIFO(status.st_mode) ? "a FIFO"
                                                    : S_ISSOCK(status.st_mode) ? "a socket"
                                                                               : "a device")));
    if (!isFile[i]) continue;
    QString why;
    const std::optional<TProfile> loaded = LoadProfile(side, why);
    if (!loaded) return Fail(ExitUsage, QStringLiteral("usage error"), why);
    params[i] = loaded->params;
    // A field the file lacks is compared as a module the window wrote on its first start holds
    // it, and that is said.
    if (!loaded->Complete()) {
      QStringList values;
      for (const TParamField field : AllParamFields)
        if (!loaded->held[std::size_t(field)])
          values << FieldLabel(field) + QLatin1Char(' ') +
                        FieldText(field, FieldValue(loaded->params, field));
      m_console.Error(QStringLiteral("note: %1: compared as the window's first start: %2")
                          .arg(MissingKeysText(*loaded, side), values.join(QStringLiteral(", "))));
    }
    if (const auto code = CheckRegion(params[i].kHz)) return *code;
  }
  for (std::size_t i = 0; i < 2; ++i) {
    if (isFile[i]) continue;
    TRequest side = m_request;
    side.port = m_request.sides[qsizetype(i)];
    if (const QString unknown = UnknownPort(side.port, m_station); !there[i] && !unknown.isEmpty())
      return Fail(ExitPortError, QStringLiteral("port error"),
                  QStringLiteral("%1: no such profile file, and %2")
                      .arg(EscapedText(side.port), unknown.section(QStringLiteral(": "), 1)));
    if (const auto code = TCommandRun(side, m_console, m_station).ReadSide(params[i])) return *code;
    if (const auto code = CheckRegion(params[i].kHz)) return *code;
  }
  const TPairVerdict verdict = JudgePair(params[0], params[1]);
  QJsonObject object;
  for (std::size_t i = 0; i < 2; ++i)
    object.insert(
        QLatin1String(i == 0 ? "a" : "b"),
        QJsonObject{{QStringLiteral("name"), m_request.sides[qsizetype(i)]},
                    {QStringLiteral("kind"), QLatin1String(isFile[i] ? "profile" : "port")},
                    {QStringLiteral("params"), ParamsJson(params[i])}});
  object.insert(QStringLiteral("fields"), CompareJson(verdict));
  object.insert(QStringLiteral("canTalk"), verdict.canTalk);
  if (WakeUpTimesDiffer(verdict)) object.insert(QStringLiteral("wakeUpNote"), WakeUpNote());
  const QStringList lines =
      CompareLines(EscapedText(m_request.sides[0]), EscapedText(m_request.sides[1]), verdict);
  return verdict.canTalk ? Finish(ExitOk, QStringLiteral("can talk"), lines, object)
                         : Finish(ExitMismatch, QStringLiteral("cannot talk"), lines, object);
}

int TCommandRun::Write() {
  QStringList lines;
  QJsonObject object;
  std::optional<TDecodedReply> before;
  TReadResult read;
  if (m_request.readFirst) {
    read = Await<TReadResult>([this](auto done) { m_session.Read(std::move(done)); });
    // A stop asked for during the read ends the command before the write begins.
    if (const int signal = TStopSignals::TakePending())
      return Fail(128 + signal, QStringLiteral("stopped"),
                  QStringLiteral("%1 came during the read before writing; %2 was not written")
                      .arg(TStopSignals::Name(signal), m_request.port));
    if (read.outcome == TExchangeResult::Outcome::SendFailed) return SendFailed(read.error);
    if (read.outcome == TExchangeResult::Outcome::Flooded) return Flooded();
    // Nothing is written to a line where nothing answers.
    if (!read.received()) return NoModule();
    before = ValuesBefore(read);
    if (!FamilyName(read.reply).isEmpty())
      lines << Line(QStringLiteral("module"), ModuleName(read.reply));
    AddModule(object, read.reply);
    object.insert(QStringLiteral("before"), ParamsJson(before->each, before->inRange));
    if (const auto why = RefusalByModule(m_request, read.reply))
      return Refused(*why, lines, object);
    if (const auto why = RefusalByFrequency(m_request, read, m_session.State().rxBuffer.data()))
      return Refused(*why, lines, object);
  }

  // What is not named keeps the module's own value. A reply rejected for one field still gives
  // the others, each judged on its own; a value the read could not give cannot be kept, and
  // writing a guess in its place is what the user did not ask for.
  TModuleParams params = m_request.params;
  if (before) {
    QStringList unread;
    for (int field = 0; field < TDecodedReply::FieldCount; ++field) {
      if (m_request.named[std::size_t(field)]) continue;
      if (!before->inRange[std::size_t(field)]) {
        unread << (field == 0 ? QStringLiteral("--freq")
                              : QStringLiteral("--") + QLatin1String(ListFields[field - 1].option));
      } else if (field == 0) {
        params.kHz = before->each.kHz;
      } else {
        params.index[std::size_t(field - 1)] = before->each.index[std::size_t(field - 1)];
      }
    }
    if (!unread.isEmpty()) {
      const QString reason =
          ReadRejectionText(read.count, *before, m_session.State().rxBuffer.data());
      return Refused(QStringLiteral("the module's values could not all be read (%1), so they "
                                    "cannot be kept; name %2 to write over them")
                         .arg(reason, unread.join(QStringLiteral(", "))),
                     lines, object);
    }
  }

  // A frequency kept from the module is written again, so the region judges it too.
  if (!m_request.named[0])
    if (const auto code = CheckRegion(params.kHz)) return *code;

  TWriteHooks hooks;
  // A stop that comes before the frame goes out, in the write's settle, leaves the module as it
  // was: the frame is the point of no return.
  hooks.params = [this, params]() -> std::optional<TModuleParams> {
    if ((m_stoppedBeforeFrame = TStopSignals::TakePending()) != 0) return std::nullopt;
    return params;
  };
  const TWriteResult write = Await<TWriteResult>(
      [this, &hooks](auto done) { m_session.Write(std::move(hooks), std::move(done)); });
  if (write.outcome == TExchangeResult::Outcome::Abandoned)
    return Fail(128 + m_stoppedBeforeFrame, QStringLiteral("stopped"),
                QStringLiteral("%1 came before the write frame; %2 was not written")
                    .arg(TStopSignals::Name(m_stoppedBeforeFrame), m_request.port));
  if (write.outcome == TExchangeResult::Outcome::SendFailed) return SendFailed(write.error);
  if (write.outcome == TExchangeResult::Outcome::Flooded) return Flooded();
  if (!write.received()) return NoModule();

  if (!before) {
    if (!FamilyName(write.reply).isEmpty())
      lines << Line(QStringLiteral("module"), ModuleName(write.reply));
    AddModule(object, write.reply);
  }
  lines << ParamLines(params);
  object.insert(QStringLiteral("written"), ParamsJson(params));
  if (write.confirmed) {
    if (before) {
      TModuleRecord record;
      record.result = TModuleRecord::Result::Pass;
      record.written = params;
      record.before = before;
      const QStringList changed = ChangedTexts(record);
      lines << Line(QStringLiteral("changed"), changed.isEmpty()
                                                   ? QStringLiteral("nothing")
                                                   : changed.join(QStringLiteral("; ")));
      object.insert(QStringLiteral("changed"), RecordJson(record)[QStringLiteral("changed")]);
    }
    lines << QStringLiteral("write verified");
    return Finish(ExitOk, QStringLiteral("ok"), lines, object);
  }

  if (write.count < ReplySize) {
    const QString why = ShortReplyText(write.count);
    lines << QStringLiteral("write not verified: ") + why;
    object.insert(QStringLiteral("error"), why);
    return Finish(ExitRejected, QStringLiteral("rejected"), lines, object);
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

int TCommandRun::DryRun() {
  TTxBuffer tx{};
  BuildWriteFrame(m_request.params, tx.data());
  const QByteArray frame(reinterpret_cast<const char*>(tx.data()), WriteFrameSize);
  const TFrameDecoding decoding = DecodeBytes(frame);
  QJsonObject object = DecodingJson(frame, decoding);
  object.insert(QStringLiteral("written"), ParamsJson(m_request.params));
  QStringList lines{QStringLiteral("frame: ") + QString::fromLatin1(frame.toHex(' '))};
  lines << DecodingLines(frame, decoding).mid(1);
  lines.removeLast();  // a frame kvrctl builds is always one a module takes
  return Finish(ExitOk, QStringLiteral("dry run"), lines, object);
}

int TCommandRun::PlanDryRun() {
  // One line a row, the unit first: what each unit's modules would be sent, in the plan's order.
  const int width = int(std::max_element(m_request.plan->rows.begin(), m_request.plan->rows.end(),
                                         [](const TPlanRow& a, const TPlanRow& b) {
                                           return a.unit.size() < b.unit.size();
                                         })
                            ->unit.size());
  for (const TPlanRow& row : m_request.plan->rows) {
    TTxBuffer tx{};
    BuildWriteFrame(row.params, tx.data());
    const QByteArray frame(reinterpret_cast<const char*>(tx.data()), WriteFrameSize);
    const QString hex = QString::fromLatin1(frame.toHex(' '));
    if (m_request.json)
      m_console.Result(JsonLine({{QStringLiteral("unit"), row.unit},
                                 {QStringLiteral("line"), row.line},
                                 {QStringLiteral("frame"), hex},
                                 {QStringLiteral("written"), ParamsJson(row.params)},
                                 {QStringLiteral("status"), QStringLiteral("dry run")}}));
    else
      m_console.Result(EscapedText(row.unit).leftJustified(width) + QStringLiteral("  ") + hex);
  }
  return ExitOk;
}

int TCommandRun::Decode() {
  QString why;
  const std::optional<QByteArray> bytes = ParseHexBytes(m_request.hex, why);
  if (!bytes) {
    m_console.Error(QStringLiteral("decode: ") + why);
    m_console.Progress(TryHelpText(QStringLiteral("decode")));
    return ExitUsage;
  }
  const TFrameDecoding decoding = DecodeBytes(*bytes);
  if (m_request.json)
    m_console.Result(JsonLine(DecodingJson(*bytes, decoding)));
  else
    for (const QString& line : DecodingLines(*bytes, decoding))
      m_console.Result(line);
  return decoding.ok ? ExitOk : ExitRejected;
}

int TCommandRun::Run() {
  switch (m_request.command) {
    case TCommand::Decode:
      return Decode();
    case TCommand::Program:
      if (m_request.dryRun) return PlanDryRun();
      return RunProduction(m_request, m_console, m_station);
    case TCommand::Compare:
      return Compare();
    case TCommand::LinkTest:
      return RunLinkTest(m_request, m_console, m_station);
    case TCommand::Write:
      if (m_request.dryRun) return DryRun();
      break;
    default:
      break;
  }

  if (const auto code = OpenPort()) return *code;
  switch (m_request.command) {
    case TCommand::Detect:
      return Detect();
    case TCommand::Read:
      return Read();
    case TCommand::Write:
      return Write();
    case TCommand::Verify:
      return Verify();
    case TCommand::Program:
    case TCommand::Decode:
    case TCommand::Ports:
    case TCommand::Compare:
    case TCommand::Regions:
    case TCommand::LinkTest:
      break;
  }
  return ExitUsage;
}

}  // namespace

int RunKvrctl(const QStringList& arguments, TConsole& console, IStation* station) {
  // A reader that goes away (`| head`) must not end the run between a module's write and its
  // record: output to a closed pipe fails quietly instead.
  std::signal(SIGPIPE, SIG_IGN);
  const TParsedCommandLine parsed = ParseCommandLine(arguments);
  switch (parsed.outcome) {
    case TParsedCommandLine::Outcome::Help:
      console.Result(HelpText(parsed.helpCommand).toLocal8Bit());
      return ExitOk;
    case TParsedCommandLine::Outcome::Version:
      console.Result(QStringLiteral("kvrctl %1").arg(QLatin1String(ProgramVersion)));
      return ExitOk;
    case TParsedCommandLine::Outcome::UsageError:
      console.Error(parsed.error);
      console.Progress(parsed.showUsage ? UsageText().trimmed() : TryHelpText(parsed.helpCommand));
      return ExitUsage;
    case TParsedCommandLine::Outcome::Run:
      break;
  }

  if (parsed.request.command == TCommand::Ports) {
    QStringList ports;
    EnumerateSerialPorts(ports);
    for (const QString& port : ports) {
      if (parsed.request.json)
        console.Result(JsonLine(PortJson(port, PortFacts(port))));
      else if (parsed.request.longListing)
        for (const QString& line : PortLines(port, PortFacts(port)))
          console.Result(line);
      else
        // A name is whatever the link or device was called; shown escaped, it cannot write
        // into the terminal.
        console.Result(EscapedText(port));
    }
    return ExitOk;
  }
  if (parsed.request.command == TCommand::Regions) {
    if (parsed.request.json)
      console.Result(JsonLine(
          {{QStringLiteral("bands"), RegionsJson()}, {QStringLiteral("note"), RegionsNote()}}));
    else
      for (const QString& line : RegionLines())
        console.Result(line);
    return ExitOk;
  }
  // Both limits are the module's design: it takes up to 960 MHz, its reply is judged valid up
  // to 950. A write above that verifies, and every Read of that module then fails.
  const TRequest& request = parsed.request;
  // A frequency to be written, or expected of a module, outside the region's bands; with
  // --strict-region the parser has refused it already.
  const bool expected =
      request.command == TCommand::Program ||
      ((request.command == TCommand::Write || request.command == TCommand::Verify) &&
       request.named[0]);
  for (const auto& [where, kHz] : Frequencies(request)) {
    if ((request.command == TCommand::Write || request.command == TCommand::Program) &&
        kHz > ReadMaxKHz)
      console.Error(QStringLiteral("warning: ") + where + AboveReadRangeText(kHz));
    if (expected && !request.region.isEmpty())
      if (const auto warning = RegionWarning(request.region, kHz))
        console.Error(QStringLiteral("warning: ") + where + *warning);
  }
  if (const QString note = FromFileNote(request); !note.isEmpty())
    console.Error(QStringLiteral("note: ") + note);
  std::unique_ptr<IStation> realStation;
  if (!station) {
    realStation = RealStation();
    station = realStation.get();
  }
  const int status = TCommandRun(request, console, *station).Run();
  // A stop signal stays blocked while a command runs, so the exchange it came in finished and
  // its result, above, is the module's state. The status then says the command was stopped, as
  // the shell's 128 + signal does.
  if (const int signal = TStopSignals::TakePending()) {
    console.Error(QStringLiteral("%1 came during the exchange; it was finished and its result "
                                 "stands")
                      .arg(TStopSignals::Name(signal)));
    return 128 + signal;
  }
  return status;
}

}  // namespace kvr::cli
