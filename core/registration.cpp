#include <QtCore/QMutexLocker>
#include <algorithm>

#include "core/driver.h"
#include "encoding/encoding.h"
#include "planning/planning.h"

int32_t Modbus_RTU_Master::addCyclicRead(const PlcVar& var) {
    // The exchange thread rotates the list while host threads append.
    QMutexLocker lock(&listMutex);
    readVarList.append(var);  // of no planned block
    return readVarList.size();
}

int32_t Modbus_RTU_Master::readVarCount() {
    QMutexLocker lock(&listMutex);
    return readVarList.size();
}

int32_t Modbus_RTU_Master::queueWrite(const PlcVar& var, int32_t force) {
    QMutexLocker lock(&listMutex);
    if (force == 1 || writeVarList.size() < 2) {
        writeVarList.append(var);
        return writeVarList.size();
    }
    // Index 0 may be on the line right now, so a newer value never replaces it.
    for (int i = 1; i < writeVarList.size(); ++i) {
        if (rtu::sameTarget(writeVarList.at(i), var)) {
            writeVarList[i] = var;
            return writeVarList.size();
        }
    }
    if (writeVarList.size() < kMaxQueued) writeVarList.append(var);
    return writeVarList.size();
}

int32_t Modbus_RTU_Master::queueOnceRead(PlcVar& var, int32_t force) {
    if (force == 1) {
        QMutexLocker lock(&listMutex);
        onceReadVarList.append(var);
        return onceReadVarList.size();
    }
    if (!comInfo) return 0;
    const int32_t a = rtu::plcAddressToFlat(var.kind, QString(var.addressText));
    if (a < 0) return 0;

    var.rmwStep = 0;
    var.reserved52 = 0;
    if (comInfo->perStation == 0) var.station = comInfo->defaultStation;
    QMutexLocker lock(&listMutex);
    // With exactBits a read of coils or discrete inputs asks for its own bits:
    // pieces of at most 8 x N bits (2000 at most) from the first one, marked
    // as counting bits. No piece asks for more than one frame carries.
    // The encapsulated framing reads whole bytes.
    const bool exact = planChoices.exactBits && comInfo->encapsulated == 0 &&
                       (var.kind == KindCoil || var.kind == KindDiscreteInput);
    if (exact) var.reserved52 = ReadExactBits;
    const int64_t n =
        int64_t(rtu::requestMaxUnits(var.kind, comInfo->maxPerRequest)) * (exact ? 8 : 1);
    const int64_t length = std::min(var.length, rtu::kMaxVarItems);
    const rtu::RequestUnit unit = exact ? rtu::kBitUnit : rtu::requestUnitOf(var.kind);
    // A kind that cannot be read keeps the record's own address.
    const bool known = uint32_t(var.kind) <= KindHoldingRegPair;
    const rtu::UnitExtent extent = rtu::unitExtentOf(unit, known ? a : var.address, length);
    const int64_t start = extent.first * unit.addressStep;
    var.address = rtu::wrap32(start);
    var.length = rtu::wrap32(extent.count);

    // A length of 0 or less names nothing, even where an unaligned start
    // would still round up to a unit.
    rtu::forEachPiece(length > 0 ? extent.count : 0, n, [&](int64_t offset, int64_t size) {
        var.address = rtu::wrap32(start + offset * unit.addressStep);
        var.length = rtu::wrap32(size);
        // The driver's read-backs at the head are no host's reads.
        const bool queued = std::any_of(onceReadVarList.constBegin() + readBacksAtHead,
                                        onceReadVarList.constEnd(), [&](const PlcVar& e) {
                                            return e.requesterId == var.requesterId &&
                                                   e.jobId == var.jobId && rtu::sameTarget(e, var);
                                        });
        if (!queued && onceReadVarList.size() < kMaxQueued) onceReadVarList.append(var);
    });
    return onceReadVarList.size();
}

int32_t Modbus_RTU_Master::rebuildReadList(const QList<HostVar>& hostVars) {
    if (!comInfo) return 0;
    QMutexLocker lock(&listMutex);
    readVarList.clear();
    readBlockList.clear();
    refusals.clear();
    if (hostVars.isEmpty()) return 0;
    rtu::PlanSettings settings;
    settings.maxPerRequest = comInfo->maxPerRequest;
    settings.defaultStation = comInfo->defaultStation;
    settings.perStation = comInfo->perStation;
    settings.encapsulated = comInfo->encapsulated;
    settings.localOrigin = comInfo->localOrigin;
    readCycleCount = 0;
    comInfo->scanComplete = 0;
    if (planChoices.standard()) return rtu::planReadList(hostVars, settings, readVarList);
    return rtu::planReadListWithChoices(hostVars, settings, planChoices, readVarList, readBlockList,
                                        refusals);
}

int32_t Modbus_RTU_Master::setPlanOptions(const PlanOptions* options) {
    rtu::PlanChoices choices;
    const int32_t taken = rtu::readPlanOptions(options, choices);
    QMutexLocker lock(&listMutex);
    planChoices = choices;
    return taken;
}
