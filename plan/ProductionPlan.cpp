#include "plan/ProductionPlan.h"

#include "ParamOptions.h"
#include "ValueText.h"
#include "protocol/EscapedText.h"
#include "protocol/Frequency.h"
#include "protocol/NearestName.h"
#include "protocol/Reasons.h"

#include <QFile>
#include <QLocale>
#include <QStringDecoder>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kvr {
namespace {

// A plan of many thousand units stays far below this; anything larger is no plan.
constexpr qint64 PlanSizeLimit = 16 * 1024 * 1024;
// States PlanSizeLimit in words, so the two change together.
constexpr char PlanSizeText[] = "larger than 16 MiB, too large for a plan";
// The column of the frequency, which no list names.
constexpr char FrequencyColumn[] = "freq";

QString Quoted(const QString& text) {
  return QLatin1Char('"') + EscapedText(text) + QLatin1Char('"');
}

// The cells of one CSV line: separated by commas, a cell in double quotes may hold commas and
// doubled quotes. Nothing when a quote is left open.
std::optional<QStringList> CsvCells(const QString& line) {
  QStringList cells;
  QString cell;
  bool quoted = false;
  for (qsizetype i = 0; i < line.size(); ++i) {
    const QChar c = line[i];
    if (quoted) {
      // Within quotes a doubled quote stands for one quote character and a single one ends the
      // quoted part: a,"b,""c""" gives the two cells a and b,"c".
      if (c != QLatin1Char('"'))
        cell += c;
      else if (i + 1 < line.size() && line[i + 1] == QLatin1Char('"'))
        cell += line[++i];
      else
        quoted = false;
    } else if (c == QLatin1Char('"')) {
      // A quote opens a quoted part in the middle of a cell too: ab"c,d" is the one cell abc,d.
      quoted = true;
    } else if (c == QLatin1Char(',')) {
      cells << cell;
      cell.clear();
    } else {
      cell += c;
    }
  }
  if (quoted) return std::nullopt;
  // The last cell has no comma after it to store it, so a line ending in a comma ends in an empty
  // cell: "a," has two.
  cells << cell;
  return cells;
}

// The lines of a text file, numbered from 1, without their line ends; blank ones left out.
std::vector<std::pair<int, QString>> Lines(const QString& text) {
  // The split comes before any look at quotes, so a quoted cell cannot run over a line end: its
  // first line is then refused for the open quote.
  std::vector<std::pair<int, QString>> lines;
  int number = 0;
  for (QString line : text.split(QLatin1Char('\n'))) {
    // Blank lines are counted before they are dropped, so that the numbers in messages match what
    // an editor shows.
    ++number;
    if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    if (!line.trimmed().isEmpty()) lines.emplace_back(number, line);
  }
  return lines;
}

// What a parameter column of the header stands for: the field, by its option name.
std::optional<TParamField> ColumnField(const QString& name) {
  // `name` has to be in lower case already, as ParsePlan passes it. The unit column is no
  // parameter and is tested for by the caller.
  if (name == QLatin1String(FrequencyColumn)) return TParamField::Frequency;
  for (const TListField& field : ListFields)
    if (name == QLatin1String(field.option)) return FieldOfList(field.list);
  return std::nullopt;
}

QStringList ColumnNames() {
  // The unit's name stays first: ParsePlan drops it with mid(1) to list the parameter columns
  // alone.
  QStringList names{QLatin1String(PlanUnitColumn), QLatin1String(FrequencyColumn)};
  for (const TListField& field : ListFields)
    names << QLatin1String(field.option);
  return names;
}

// `cell` into `params`, as the field's option takes it; why not, for a message.
std::optional<QString> ApplyCell(TParamField field, const QString& cell, TModuleParams& params) {
  // The result is the problem, so nothing returned means success; on a problem `params` is left as
  // it was. The frequency is read in the C locale, so a plan means the same on every machine.
  if (field == TParamField::Frequency) {
    const TFrequencyInput input = ParseFrequencyText(cell, QLocale::c());
    if (!input.valid()) return FrequencyInputText(EscapedText(cell), input.status, QLocale::c());
    params.kHz = input.kHz;
    return std::nullopt;
  }
  const TParamList list = ListOfField(field);
  const std::optional<int> index = cli::ParseListValue(list, cell);
  if (!index)
    return QStringLiteral("%1 is none of its values: %2").arg(Quoted(cell), cli::ListChoices(list));
  params[list] = *index;
  return std::nullopt;
}

// Opens a regular file for reading by the bytes of its name, which need not be UTF-8 (a name
// from the command line keeps them). Non-blocking, so that a FIFO is refused rather than waited
// on. `absent` tells a file that is not there; any other failure gives `why`.
bool OpenRegular(const QString& path, QFile& file, qint64& size, bool& absent, QString& why) {
  absent = false;
  const int fd = ::open(NameBytes(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    absent = errno == ENOENT;
    why = absent ? QStringLiteral("%1: no such file").arg(EscapedText(path))
                 : QStringLiteral("%1: %2").arg(EscapedText(path),
                                                QString::fromLocal8Bit(std::strerror(errno)));
    return false;
  }
  struct stat status {};
  // A FIFO or a device would be waited on, or read for ever.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    why = QStringLiteral("%1: not a regular file").arg(EscapedText(path));
    return false;
  }
  size = qint64(status.st_size);
  if (!file.open(fd, QIODevice::ReadOnly, QFile::AutoCloseHandle)) {
    ::close(fd);
    why = QStringLiteral("%1: %2").arg(EscapedText(path), file.errorString());
    return false;
  }
  return true;
}

// The whole file as text, or nothing with `why`.
std::optional<QByteArray> ReadPlanFile(const QString& path, QString& why) {
  QFile file;
  qint64 size = 0;
  bool absent = false;
  if (!OpenRegular(path, file, size, absent, why)) return std::nullopt;
  if (size > PlanSizeLimit) {
    why = QStringLiteral("%1: %2").arg(EscapedText(path), QLatin1String(PlanSizeText));
    return std::nullopt;
  }
  QByteArray bytes = file.read(PlanSizeLimit + 1);
  if (bytes.size() > PlanSizeLimit) {
    why = QStringLiteral("%1: %2").arg(EscapedText(path), QLatin1String(PlanSizeText));
    return std::nullopt;
  }
  return bytes;
}

// A mark left in the text would become part of the first header cell and make it an unknown
// column.
QString Text(const QByteArray& bytes) {
  // A spreadsheet's CSV export often begins with a byte order mark.
  QStringDecoder decode(QStringDecoder::Utf8);  // which leaves the mark out
  return decode(bytes);
}

}  // namespace

std::optional<TPlan> ParsePlan(const QByteArray& bytes, const QString& name,
                               const TModuleParams& base, QString& why) {
  const auto fail = [&](int line, const QString& reason) {
    why = line > 0 ? QStringLiteral("%1:%2: %3").arg(EscapedText(name)).arg(line).arg(reason)
                   : QStringLiteral("%1: %2").arg(EscapedText(name), reason);
    return std::nullopt;
  };
  const std::vector<std::pair<int, QString>> lines = Lines(Text(bytes));
  if (lines.empty()) return fail(0, QStringLiteral("empty; a plan is a header, then a row a unit"));

  const auto& [headerLine, headerText] = lines.front();
  const std::optional<QStringList> header = CsvCells(headerText);
  if (!header) return fail(headerLine, QStringLiteral("a quote is not closed"));
  TPlan plan;
  plan.path = name;
  int unitColumn = -1;
  std::vector<std::optional<TParamField>> fields;  // per column; none for the unit's
  for (const QString& cell : *header) {
    // Hides the parameter `name` within this loop; `fail` captured the outer one and goes on
    // naming the file.
    const QString name = cell.trimmed().toLower();
    const std::optional<TParamField> field = ColumnField(name);
    const bool isUnit = name == QLatin1String(PlanUnitColumn);
    if (!field && !isUnit) {
      const QString nearest = NearestName(name, ColumnNames());
      return fail(headerLine,
                  QStringLiteral("unknown column %1%2")
                      .arg(Quoted(cell.trimmed()),
                           nearest.isEmpty() ? QStringLiteral("; the columns are ") +
                                                   ColumnNames().join(QStringLiteral(", "))
                                             : QStringLiteral("; did you mean %1?").arg(nearest)));
    }
    if ((isUnit && unitColumn >= 0) || (field && plan.columns[std::size_t(*field)]))
      return fail(headerLine, QStringLiteral("column %1 is given twice").arg(name));
    // The column is not in `fields` yet, so the size is its own index: in "freq,unit" the unit's
    // is 1. A column that is not the unit's has a field here, since unknown names returned above.
    if (isUnit)
      unitColumn = int(fields.size());
    else
      plan.columns[std::size_t(*field)] = true;
    fields.push_back(field);
  }
  if (unitColumn < 0)
    return fail(headerLine,
                QStringLiteral("no unit column; the header names the columns: unit, then any of "
                               "%1")
                    .arg(ColumnNames().mid(1).join(QStringLiteral(", "))));

  std::map<QString, int> units;  // each unit and the row it is on
  for (auto it = lines.begin() + 1; it != lines.end(); ++it) {
    const auto& [line, text] = *it;
    const int row = int(plan.rows.size()) + 1;
    const std::optional<QStringList> cells = CsvCells(text);
    if (!cells) return fail(line, QStringLiteral("row %1: a quote is not closed").arg(row));
    // The cells are indexed by the header's columns from here on, so the counts have to agree
    // first.
    if (cells->size() != header->size())
      return fail(line, QStringLiteral("row %1 has %2 columns, the header %3")
                            .arg(row)
                            .arg(cells->size())
                            .arg(header->size()));
    // Every row starts from `base`, not from the row before it; parameters without a column keep
    // the value given there.
    TPlanRow planRow{line, (*cells)[unitColumn].trimmed(), base};
    const auto cellProblem = [&](int column, const QString& reason) {
      return fail(line, QStringLiteral("row %1, column %2: %3")
                            .arg(row)
                            .arg((*header)[column].trimmed().toLower(), reason));
    };
    if (planRow.unit.isEmpty()) return cellProblem(unitColumn, QStringLiteral("empty"));
    // Passes are looked up by unit name, so two rows of one name would both be credited with the
    // same passes. Names are compared with their case: A1 and a1 are two units.
    if (const auto seen = units.find(planRow.unit); seen != units.end())
      return cellProblem(unitColumn, QStringLiteral("%1 is row %2's unit already")
                                         .arg(Quoted(planRow.unit))
                                         .arg(seen->second));
    units.emplace(planRow.unit, row);
    for (int column = 0; column < int(fields.size()); ++column) {
      if (!fields[std::size_t(column)]) continue;
      const QString cell = (*cells)[column].trimmed();
      // An empty cell is refused instead of falling back to `base`; to use that value the whole
      // column is left out.
      if (cell.isEmpty()) return cellProblem(column, QStringLiteral("empty"));
      if (const auto problem = ApplyCell(*fields[std::size_t(column)], cell, planRow.params))
        return cellProblem(column, *problem);
    }
    plan.rows.push_back(planRow);
  }
  if (plan.rows.empty()) return fail(headerLine, QStringLiteral("a header and no row, so no unit"));
  return plan;
}

std::optional<TPlan> LoadPlan(const QString& path, const TModuleParams& base, QString& why) {
  const std::optional<QByteArray> bytes = ReadPlanFile(path, why);
  if (!bytes) return std::nullopt;
  std::optional<TPlan> plan = ParsePlan(*bytes, path, base, why);
  if (plan) plan->path = path;
  return plan;
}

std::optional<std::map<QString, int>> PassesInRecord(const QString& path, QString& why) {
  std::map<QString, int> passes;
  // A line's record may run to months of modules: read a line at a time, whatever its size.
  QFile file;
  qint64 size = 0;
  bool absent = false;
  if (!OpenRegular(path, file, size, absent, why)) {
    if (!absent) return std::nullopt;
    why.clear();
    return passes;
  }
  const auto nextLine = [&file] { return QString::fromUtf8(file.readLine()).trimmed(); };
  const QString headerLine = nextLine();
  if (headerLine.isEmpty()) return passes;
  const QStringList header = CsvCells(headerLine).value_or(QStringList());
  const qsizetype unit = header.indexOf(QLatin1String(PlanUnitColumn));
  const qsizetype result = header.indexOf(QStringLiteral("result"));
  if (unit < 0 || result < 0) {
    why = QStringLiteral("%1: no unit and result columns, so not a record that names units")
              .arg(EscapedText(path));
    return std::nullopt;
  }
  while (!file.atEnd()) {
    // A record's line is whole or not there at all; one that is not is no PASS either.
    const std::optional<QStringList> cells = CsvCells(nextLine());
    if (!cells || cells->size() <= std::max(unit, result)) continue;
    if ((*cells)[result] == QLatin1String("PASS") && !(*cells)[unit].isEmpty())
      ++passes[(*cells)[unit]];
  }
  return passes;
}

TPlanProgress::TPlanProgress(const TPlan& plan, int perRow, const std::map<QString, int>& passed)
    : m_plan(plan), m_perRow(perRow), m_done(plan.rows.size()), m_held(plan.rows.size()) {
  for (std::size_t row = 0; row < plan.rows.size(); ++row) {
    const auto found = passed.find(plan.rows[row].unit);
    if (found == passed.end()) continue;
    // Passes beyond what a row needs are cut off: with perRow 2, five recorded passes count as 2,
    // and the comparison below then finds the row finished.
    m_done[row] = std::min(found->second, perRow);
    if (m_done[row] == perRow) ++m_doneBefore;
  }
}

std::optional<int> TPlanProgress::FreeRow() const {
  // The first row in plan order with a place left. Modules under way take up places like finished
  // ones: with three per row, one done and two held leave none, and one given back makes the row
  // free again.
  for (std::size_t row = 0; row < m_done.size(); ++row)
    if (m_done[row] + m_held[row] < m_perRow) return int(row);
  return std::nullopt;
}

bool TPlanProgress::CanTake() const { return FreeRow().has_value(); }

std::optional<int> TPlanProgress::Take() {
  const std::optional<int> row = FreeRow();
  // The place stays held until Passed or GiveBack is called once with this row; without that the
  // row would stay short of a module.
  if (row) ++m_held[std::size_t(*row)];
  return row;
}

void TPlanProgress::Passed(int row) {
  // The sum of done and held stays the same, so a pass opens no new place in the row, while
  // GiveBack lowers the sum and does.
  --m_held[std::size_t(row)];
  ++m_done[std::size_t(row)];
}

void TPlanProgress::GiveBack(int row) { --m_held[std::size_t(row)]; }

bool TPlanProgress::AllUsed() const {
  // Held places do not count, so CanTake can be false while this is false too: the last modules
  // are still under way.
  return std::all_of(m_done.begin(), m_done.end(), [this](int done) { return done >= m_perRow; });
}

QStringList TPlanProgress::UnitsLeft() const {
  QStringList units;
  // Rows with modules under way are included, and a unit is named once however many passes it
  // lacks.
  for (std::size_t row = 0; row < m_done.size(); ++row)
    if (m_done[row] < m_perRow) units << m_plan.rows[row].unit;
  return units;
}

}  // namespace kvr
