#include <QtCore/QMutexLocker>

#include "core/driver.h"
#include "encoding/encoding.h"

namespace {

// Kinds whose writes no frame carries: there is no slave to confirm them.
bool localOnlyWriteKind(int32_t kind) {
    return kind == KindDiscreteInput || kind == KindInputRegBit || kind == KindInputReg ||
           kind == KindInputRegPair;
}

}  // namespace

// The image changes with a write only once the slave confirmed it (see
// storeConfirmedWrite); a write that no frame carries is stored at once.
void Modbus_RTU_Master::encodeHead(int32_t listKind) {
    ComInfo& info = *comInfo;
    const bool encapsulated = info.encapsulated != 0;
    sentEncapsulated = encapsulated;
    if (listKind == ListWrite) {
        const PlcVar& var = writeVarList.first();
        if (encapsulated) {
            rtu::buildEncapsulatedWriteRequest(var, pendingFrameList, info);
        } else {
            rtu::buildWriteRequest(var, pendingFrameList, info);
            if (localOnlyWriteKind(var.kind) && rtu::stationOnWire(var.station) &&
                rtu::itemsOnWire(var.kind, var.address, var.length))
                image.writeVarToImage(var, perStation());
        }
        return;
    }
    const PlcVar& var = listKind == ListOnce ? onceReadVarList.first() : readVarList.first();
    if (encapsulated)
        rtu::buildEncapsulatedReadRequest(var, pendingFrameList, info);
    else
        rtu::buildReadRequest(var, pendingFrameList, info);
}

// An entry that cannot be encoded must not hold up the entries behind it.
void Modbus_RTU_Master::dropUnencodable(int32_t listKind) {
    switch (listKind) {
        case ListWrite:
            writeVarList.removeFirst();
            break;
        case ListOnce: {
            PlcVar head;
            if (takeOnceHead(head)) break;  // a read-back reports to nobody
            removeOncePair(head.requesterId, head.jobId);
            if (isOwn(head)) notify(head.requesterId, head.jobId, CallbackFailed);
            break;
        }
        default:
            readVarList.append(readVarList.takeFirst());
            break;
    }
}

// Refused tags' blocks that sit out this pass go to the end of the cyclic
// list; false when every entry sits out.
bool Modbus_RTU_Master::cyclicHeadToRead() {
    for (int i = 0; i < readVarList.size(); ++i) {
        if (!refusals.sitsOut(readVarList.first())) return true;
        readVarList.append(readVarList.takeFirst());
    }
    return false;
}

ComFrame* Modbus_RTU_Master::nextFrame() {
    if (!comInfo || inExchange) return nullptr;
    const ExchangeGuard busy(inExchange);
    if (!pendingFrameList.isEmpty()) return &pendingFrameList.first();

    QMutexLocker lock(&listMutex);
    int32_t chosen = ListNone;
    if (!writeVarList.isEmpty() && writeTurns < kMaxTurns) {
        chosen = ListWrite;
        ++writeTurns;
    } else if (!onceReadVarList.isEmpty() && onceReadTurns < kMaxTurns) {
        chosen = ListOnce;
        ++onceReadTurns;
    } else if (!readVarList.isEmpty() && (!refusals.anyRefused() || cyclicHeadToRead())) {
        chosen = ListCyclic;
        writeTurns = 0;
        onceReadTurns = 0;
    } else {
        writeTurns = 0;
        onceReadTurns = 0;
        comInfo->scanComplete = 1;
        return nullptr;
    }
    currentListKind = chosen;
    encodeHead(chosen);
    if (pendingFrameList.isEmpty()) {
        dropUnencodable(chosen);
        lock.unlock();
        runDeferredCallbacks();
        return nullptr;
    }
    return &pendingFrameList.first();
}
