/*
 * Decides what the module answers to a whole command frame and when, with the configured faults
 * applied. Hear updates the stored parameters on a write, then builds the answer from them, so a
 * later query reports what the last heard write left. Nothing is sent or waited for here: the
 * answer carries its due time.
 */
#include "tools/virtualmodule/ModuleBehaviour.h"

#include "protocol/ModuleSide.h"
#include "tools/virtualmodule/LineTime.h"

#include <algorithm>

namespace kvr::vm {
namespace {

// No family's reply has this byte after the prefix.
constexpr std::uint8_t OddFamilyTag = 'A';
constexpr std::uint8_t FloodByte = 0x55;
constexpr int PowerLevels = 8;
constexpr int PowerMismatchStep = 6;  // 7 becomes 5, 0 becomes 6: never the level written

}  // namespace

TModuleBehaviour::TModuleBehaviour(int family, int versionTenths, const TModuleParams& params)
    : m_familyTag(FamilyTag(family)), m_versionByte(VersionByte(versionTenths)), m_stored(params) {
  // Converted once here, because Hear passes m_stored to BuildReply as it stands.
  for (int& index : m_stored.index)
    index = IndexToWireByte(index);
}

// Negative settings become 0, which turns that fault off; a negative delay would date an answer
// before its frame.
void TModuleBehaviour::setFaults(const TModuleFaults& faults) {
  m_faults = faults;
  m_faults.floodBytes = std::max(0, m_faults.floodBytes);
  m_faults.delayMs = std::max(0, m_faults.delayMs);
  m_faults.flapSeconds = std::max(0, m_faults.flapSeconds);
}

bool TModuleBehaviour::FlapSilent(std::int64_t atNs) const {
  if (m_faults.flapSeconds <= 0) return false;
  // With flapSeconds 2, the module answers for the first two seconds after m_startNs, is silent
  // for the next two, and so on.
  const std::int64_t phase = (atNs - m_startNs) / (m_faults.flapSeconds * NsPerSecond);
  return phase % 2 == 1;
}

std::optional<TModuleAnswer> TModuleBehaviour::Hear(const std::vector<std::uint8_t>& frame,
                                                    std::int64_t atNs) {
  // Returning before the write is stored means a silent module also keeps its old parameters.
  if (m_faults.silent || FlapSilent(atNs)) return std::nullopt;
  const bool query = frame.size() == std::size_t(QueryFrameSize);
  if (!query) {
    m_stored = WriteFrameParams(frame.data());
    if (m_faults.mismatch) {
      int& power = m_stored[TParamList::Power];
      power = (power + PowerMismatchStep) % PowerLevels;
    }
  }
  TModuleAnswer answer;
  answer.dueNs = atNs + std::int64_t(m_faults.delayMs) * NsPerMs;
  answer.flood = m_faults.floodBytes > 0;
  answer.toQuery = query;
  if (answer.flood) {
    answer.bytes.assign(std::size_t(m_faults.floodBytes), FloodByte);
  } else {
    const TReply reply =
        BuildReply(m_faults.oddReply ? OddFamilyTag : m_familyTag, m_versionByte, m_stored);
    answer.bytes.assign(reply.begin(), reply.end());
  }
  return answer;
}

}  // namespace kvr::vm
