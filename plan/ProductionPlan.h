// A production plan: which units a line makes and what each is written, read from a CSV file
// that a customer order or a channel list becomes. Each row is a unit; its columns give the
// parameters that differ from unit to unit, spelt as the command line spells them, and the run
// gives the rest. The plan is checked whole before any port is opened, so a typo on row 40
// stops nothing halfway.
#pragma once

#include "protocol/ModuleParams.h"
#include "protocol/ParamCheck.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <vector>

namespace kvr {

// The column that names the unit; the others are parameters by their option names.
inline constexpr char PlanUnitColumn[] = "unit";

struct TPlanRow {
  int line = 0;  // in the file, the header being line 1
  QString unit;
  TModuleParams params;  // the row's own values over the run's
};

struct TPlan {
  QString path;
  TFieldSet columns{};  // the parameters the plan gives, row by row
  std::vector<TPlanRow> rows;
};

// The plan in `text`, each row's values over `base`. Nothing with `why` naming the plan (`name`),
// its line, the row and the column when a column is unknown (with the nearest name), given twice or
// missing `unit`, when a unit is empty or given twice, when a value is none its parameter takes,
// and when the plan has no row.
std::optional<TPlan> ParsePlan(const QByteArray& text, const QString& name,
                               const TModuleParams& base, QString& why);
// The same from a file, which must be a regular file of reasonable size; `why` names it.
std::optional<TPlan> LoadPlan(const QString& path, const TModuleParams& base, QString& why);

// How many PASS records each unit has in the CSV record at `path`, for a line that starts again
// where it stopped. A file that is not there yet has none; one that is no record of modules, or
// has no unit column, is refused with `why`.
std::optional<std::map<QString, int>> PassesInRecord(const QString& path, QString& why);

// Which rows are used up as modules pass: each row goes to `perRow` modules, in file order. A
// row is held while a module is being written with it, so that two ports never write one row
// into more modules than it is for; a module that fails gives its row back for the next.
class TPlanProgress {
 public:
  // `passed`: the PASS records each unit already has (PassesInRecord), which count as used.
  TPlanProgress(const TPlan& plan, int perRow, const std::map<QString, int>& passed = {});

  // The row the next module is to be written with, held for it; nothing while every row is
  // used up or held.
  std::optional<int> Take();
  // Whether Take would give a row.
  bool CanTake() const;
  // The module written with `row` passed: one of the row's modules is done.
  void Passed(int row);
  // It did not pass, or was not written: the row is free again.
  void GiveBack(int row);

  bool AllUsed() const;
  const TPlanRow& Row(int row) const { return m_plan.rows[std::size_t(row)]; }
  // The units that still want modules, in file order.
  QStringList UnitsLeft() const;
  // The rows a resumed run found done already.
  int RowsDoneBefore() const { return m_doneBefore; }

 private:
  // The first row that wants more modules than have passed or are being written with it.
  std::optional<int> FreeRow() const;

  const TPlan& m_plan;
  const int m_perRow;
  std::vector<int> m_done;  // modules passed, per row
  std::vector<int> m_held;  // modules being written, per row
  int m_doneBefore = 0;
};

}  // namespace kvr
