// What the virtual module does with each command it hears, apart from any terminal or clock:
// what it stores, what it answers and when, and the faults it can be told to show.
#pragma once

#include "protocol/ModuleParams.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kvr::vm {

// Ways for the module to misbehave, to exercise the utility's handling of a faulty module.
// Several may be on at once; a silent phase wins over everything else, a flood replaces the
// reply (odd or not), and the delay comes before whatever is sent.
struct TModuleFaults {
  // Hears frames but acts on none of them: no answer, and a write is not stored.
  bool silent = false;
  // Answers '$' followed by an unexpected second byte ('A'), then the rest of a normal reply.
  bool oddReply = false;
  // When above zero: this many bytes go out at once, without pacing, instead of each reply,
  // more than a collection takes when it is above 256.
  int floodBytes = 0;
  // Extra milliseconds between a frame's arrival and the start of its answer.
  int delayMs = 0;
  // A write stores, and so echoes, another power level than the one written.
  bool mismatch = false;
  // When above zero: answers for this many seconds, is silent as long, and so on in turns,
  // beginning with answers when the module starts.
  int flapSeconds = 0;
};

// The bytes that go out for one command, and when they may start.
struct TModuleAnswer {
  std::int64_t dueNs = 0;
  std::vector<std::uint8_t> bytes;
  bool flood = false;    // sent all at once, not at the line's pace
  bool toQuery = false;  // false: the echo of a write
};

class TModuleBehaviour {
 public:
  // `family` 71 or 35; `versionTenths` 10 to 41; `params` as stored when the module starts,
  // each index kept as its wire byte.
  TModuleBehaviour(int family, int versionTenths, const TModuleParams& params);

  // The stored parameters; an index is the byte the module holds, 0 to 255.
  const TModuleParams& stored() const { return m_stored; }
  const TModuleFaults& faults() const { return m_faults; }
  // Negative counts and delays are taken as none.
  void setFaults(const TModuleFaults& faults);
  void setSilent(bool silent) { m_faults.silent = silent; }
  // The moment the flapping phases count from.
  void setStart(std::int64_t startNs) { m_startNs = startNs; }

  // What the module does with the whole frame `frame` that arrived at `atNs`: nothing when it
  // is silent then, else the answer, after storing a write.
  std::optional<TModuleAnswer> Hear(const std::vector<std::uint8_t>& frame, std::int64_t atNs);

 private:
  bool FlapSilent(std::int64_t atNs) const;

  std::uint8_t m_familyTag;
  std::uint8_t m_versionByte;
  TModuleParams m_stored;
  TModuleFaults m_faults;
  std::int64_t m_startNs = 0;
};

}  // namespace kvr::vm
