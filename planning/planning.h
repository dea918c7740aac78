// Read planning and addresses: address texts into flat addresses, and the
// host's tag list into merged block reads.
#ifndef RTUMASTER_PLANNING_H
#define RTUMASTER_PLANNING_H

#include "core/rtumaster.h"

namespace rtu {

// Flat address of an address text: "reg.bit" -> reg * 16 + bit for kinds 2
// and 3 (-1 without a "."), the decimal value (0 when not a number) for any
// other kind. Callers treat every negative result as "no address".
int32_t plcAddressToFlat(int32_t kind, const QString& text);

// A block maximum below 1 would divide by zero; it is taken as 1 everywhere.
inline int32_t effectiveMaxPerRequest(int32_t n) {
    return n < 1 ? 1 : n;
}

// No Modbus memory is larger than 65536 items, so a longer variable is cut
// to that many items before it is split; this keeps the arithmetic inside
// 32 bits and the number of planned requests bounded.
constexpr int32_t kMaxVarItems = 65536;

struct PlanSettings {
    int32_t maxPerRequest = 1;
    int32_t defaultStation = 0;
    int32_t perStation = 0;
    int32_t encapsulated = 0;
    int32_t localOrigin = 0;
};

// Appends the planned block reads to `readVarList` (which the caller has
// emptied). Returns 0 for a flat plan, the size of `readVarList` after a
// per-station plan. The planner's own choices (block maximum below 1, very
// long variables, the start value of `result`, kinds above 7, a group key
// shared by a bit and a register kind) are listed at the top of
// readplanner.cpp.
int32_t planReadList(const QList<HostVar>& hostVars, const PlanSettings& settings,
                     QList<PlcVar>& readVarList);

}  // namespace rtu

#endif
