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

// The head of the list whose turn it is becomes the request in flight, and
// its frames the pending ones. The image changes with a write only once the
// slave confirmed it (see storeConfirmedWrite); a write of the driver's own
// that no frame carries is stored at once, a foreign one never.
void Modbus_RTU_Master::encodeHead(int32_t listKind) {
    ComInfo& info = *comInfo;
    const rtu::Framing framing = rtu::framingOf(info, planChoices.modbusTcp);
    const QList<PlcVar>& list = listKind == ListWrite  ? writeVarList
                                : listKind == ListOnce ? onceReadVarList
                                                       : readVarList;
    inFlight.list = listKind;
    inFlight.request = list.first();
    inFlight.framing = framing;
    inFlight.block = 0;
    if (listKind == ListCyclic) {
        alignReadBlocks();
        inFlight.block = readBlockList.first();
    }
    const PlcVar& var = inFlight.request;
    if (listKind == ListWrite) {
        if (framing == rtu::Framing::Encapsulated) {
            rtu::buildEncapsulatedWriteRequest(var, pendingFrameList, info);
        } else {
            rtu::WriteFunctions functions;
            functions.multipleCoils = planChoices.multipleCoils;
            functions.singleRegisterFc16 = planChoices.singleRegisterFc16;
            if (framing == rtu::Framing::Tcp)
                rtu::buildTcpWriteRequest(var, pendingFrameList, info, functions);
            else
                rtu::buildWriteRequest(var, pendingFrameList, info, functions);
            if (localOnlyWriteKind(var.kind) && isOwn(var) && rtu::stationOnWire(var.station) &&
                rtu::itemsOnWire(var.kind, var.address, var.length))
                image.writeVarToImage(var, perStation());
        }
        return;
    }
    switch (framing) {
        case rtu::Framing::Encapsulated:
            rtu::buildEncapsulatedReadRequest(var, pendingFrameList, info);
            break;
        case rtu::Framing::Tcp:
            rtu::buildTcpReadRequest(var, pendingFrameList, info);
            break;
        case rtu::Framing::Rtu:
            rtu::buildReadRequest(var, pendingFrameList, info);
            break;
    }
}

// A Modbus TCP frame gets its transaction identifier as it goes out; a try
// that failed goes out again with a new one, so its late reply is known.
ComFrame* Modbus_RTU_Master::headToSend() {
    ComFrame& head = pendingFrameList.first();
    if (inFlight.framing == rtu::Framing::Tcp && !headStamped) {
        rtu::stampTransaction(head.bytes, ++lastTransaction);
        headStamped = true;
        if (transactionsSent < kLateWindow + 1) ++transactionsSent;
    }
    return &head;
}

bool Modbus_RTU_Master::earlierTransaction(int32_t transaction) const {
    if (transaction < 0) return false;
    const uint32_t back = uint16_t(lastTransaction - uint16_t(transaction));
    return back >= 1 && back < transactionsSent;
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
            rotateCyclicHead();
            break;
    }
}

// Refused tags' blocks that sit out this pass go to the end of the cyclic
// list; a split block due to be tried whole goes in front of its pieces;
// false when every entry sits out.
bool Modbus_RTU_Master::cyclicHeadToRead() {
    alignReadBlocks();
    for (int i = 0; i < readVarList.size(); ++i) {
        PlcVar whole;
        int32_t wholeBlock = 0;
        if (refusals.wholeDue(readVarList.first(), readBlockList.first(), whole, wholeBlock)) {
            readVarList.prepend(whole);
            readBlockList.prepend(wholeBlock);
            return true;
        }
        if (!refusals.sitsOut(readVarList.first(), readBlockList.first())) return true;
        rotateCyclicHead();
    }
    return false;
}

void Modbus_RTU_Master::alignReadBlocks() {
    while (readBlockList.size() < readVarList.size()) readBlockList.append(0);
    while (readBlockList.size() > readVarList.size()) readBlockList.removeLast();
}

void Modbus_RTU_Master::rotateCyclicHead() {
    alignReadBlocks();
    readVarList.move(0, readVarList.size() - 1);
    readBlockList.move(0, readBlockList.size() - 1);
}

ComFrame* Modbus_RTU_Master::nextFrame() {
    if (!comInfo || inExchange) return nullptr;
    const ExchangeGuard busy(inExchange);
    if (!pendingFrameList.isEmpty()) return headToSend();

    QMutexLocker lock(&listMutex);
    int32_t chosen = ListNone;
    if (!writeVarList.isEmpty() && writeTurns < kMaxTurns) {
        chosen = ListWrite;
        ++writeTurns;
    } else if (!onceReadVarList.isEmpty() && onceReadTurns < kMaxTurns) {
        chosen = ListOnce;
        ++onceReadTurns;
    } else if (!readVarList.isEmpty() && (!refusals.watchesHead() || cyclicHeadToRead())) {
        chosen = ListCyclic;
        writeTurns = 0;
        onceReadTurns = 0;
    } else {
        writeTurns = 0;
        onceReadTurns = 0;
        comInfo->scanComplete = 1;
        return nullptr;
    }
    encodeHead(chosen);
    if (pendingFrameList.isEmpty()) {
        dropUnencodable(chosen);
        lock.unlock();
        runDeferredCallbacks();
        return nullptr;
    }
    return headToSend();
}
