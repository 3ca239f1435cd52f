// What kvrctl was asked to do, read from its arguments and checked before any port is touched,
// so a typo on a production line never reaches a module.
#pragma once

#include "LinkTestOptions.h"
#include "OptionTable.h"
#include "ValueText.h"
#include "plan/ProductionPlan.h"
#include "protocol/ModuleParams.h"
#include "protocol/NearestName.h"
#include "protocol/ParamCheck.h"

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace kvr::cli {

enum class TCommand {
  Ports,
  Detect,
  Read,
  Write,
  Program,
  Decode,
  Verify,
  Compare,
  Regions,
  LinkTest
};

struct TRequest {
  TCommand command = TCommand::Ports;
  QString port;          // as typed: a listed name or a device path
  TModuleParams params;  // write, program, verify: complete and within the window's limits
  // write, program and verify: which fields were named, on the command line or by --from;
  // frequency first, then the lists in frame order. write keeps the module's own value for the
  // others; verify compares only these.
  TFieldSet named{};
  bool AllNamed() const;
  // "--power, --wake": the options of the fields not named, for a message.
  QString Unnamed() const;
  // Where each field's value comes from, in the order of `named`.
  enum class TSource { FirstStart, Profile, CommandLine };
  std::array<TSource, ParamFieldCount> sources{};
  QString fromPath;  // --from as given; empty without
  // The keys the --from file lacks for fields the command line does not name either.
  QStringList fromMissing;
  bool json = false;  // one compact JSON object per result instead of text
  int count = 0;      // program: stop after this many programmed modules; 0 runs on
  QString logPath;    // program: CSV file appended one line per module

  QStringList ports;      // program: every port named, in order; `port` is the first
  bool allPorts = false;  // program --all: every port there is or that appears
  QString match;          // program --all: a glob on the port name or its by-id path
  // Refusals (write, program): a module that does not match is not written.
  std::optional<int> expectFamily;                                     // 71 or 35
  std::optional<int> minVersionTenths;                                 // 15 for 1.5
  std::optional<std::pair<std::uint32_t, std::uint32_t>> freqBandKHz;  // both ends included
  bool readFirst = true;    // write, program: read the module before writing it
  bool dryRun = false;      // write: print the frame, open no port
  QString jsonLogPath;      // program: JSON Lines file appended one object per module
  QStringList hex;          // decode: the bytes as typed
  bool verifyOnly = false;  // program: read and compare every module, write none
  QStringList sides;        // compare: A and B, each a port or a profile file
  QString region;           // --region, as the band table spells it; empty without
  bool strictRegion = false;
  QString idStart;           // program: the unit ID of the first module that passes; empty: none
  bool longListing = false;  // ports --long: what the system knows of each port
  QString saveProfilePath;   // read: the profile file the values read go into
  bool force = false;        // read --save-profile: a file that is there is replaced
  // program --plan: the units to make, each row's values over `params`; none without.
  std::shared_ptr<const TPlan> plan;
  int perRow = 1;       // program --plan: the modules each row goes to
  bool resume = false;  // program --plan: units with their PASS records in --log are done
  // The frequency each module gets comes from the plan's rows rather than from `params`.
  bool PlanGivesFrequency() const { return plan && plan->columns[0]; }
  TLinkTestRequest link;     // linktest: port B and the run; `port` and `params` are port A's
};

struct TParsedCommandLine {
  enum class Outcome { Run, Help, Version, UsageError };
  Outcome outcome = Outcome::UsageError;
  TRequest request;
  QString error;  // one line, for UsageError
  // Help: the command whose own help was asked for, if any; UsageError: the command the error
  // is in, whose own help it points to.
  QString helpCommand;
  bool showUsage = false;  // UsageError without a command to go by: the synopsis helps
};

// `arguments` includes the program name first, as QCoreApplication::arguments() gives it.
TParsedCommandLine ParseCommandLine(const QStringList& arguments);

// The full --help text (with a command, that command's own), the short synopsis printed when no
// command was recognised, and the one line that points to --help (the command's own, when the
// error is in one) after any other usage error.
QString HelpText(const QString& command = {});
QString UsageText();
QString TryHelpText(const QString& command = {});

// The "did you mean" hint for options and commands.
using kvr::NearestName;

// Each parameter kvrctl is not given takes what the window writes on its first start
// (kvr::FirstStartParams), so the two tools agree.
using kvr::FirstStartParams;

}  // namespace kvr::cli
