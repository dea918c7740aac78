#include <QtCore/QMutexLocker>
#include <algorithm>
#include <utility>
#include <vector>

#include "core/driver.h"
#include "encoding/encoding.h"
#include "image/image.h"

namespace {

int32_t failureCode(int32_t base, bool own, int32_t requesterId) {
    const int32_t r = (requesterId >= 0 && requesterId <= Modbus_RTU_Master::kMaxReportedRequester)
                          ? requesterId
                          : 0;
    return base + (own ? 0 : ResultForeignOk) + r;
}

// The same entry of a request list (its result aside).
bool sameEntry(const PlcVar& a, const PlcVar& b) {
    return a.requesterId == b.requesterId && a.jobId == b.jobId && a.direction == b.direction &&
           a.framing == b.framing && a.origin == b.origin && a.kind == b.kind &&
           a.address == b.address && a.station == b.station && a.length == b.length &&
           a.rmwStep == b.rmwStep && a.reserved52 == b.reserved52 && a.name == b.name &&
           a.addressText == b.addressText && a.data == b.data;
}

// A holding-register bit write goes out as its read step, whose reply gives
// the register, and its write step behind it.
bool isRegisterBitWrite(const PlcVar& request) {
    return request.kind == KindHoldingRegBit && request.direction == rtu::kDirectionWrite;
}

}  // namespace

void Modbus_RTU_Master::storeConfirmedWrite(const ComFrame& frame) {
    PlcVar written;
    switch (inFlight.framing) {
        case rtu::Framing::Encapsulated:
            written = frame.var;  // the gateway's write carries the record's own values
            break;
        case rtu::Framing::Tcp:
            if (!rtu::writtenItemsOfTcp(frame.bytes, written)) return;
            break;
        case rtu::Framing::Rtu:
            if (!rtu::writtenItemsOf(frame.bytes, written)) return;
            break;
    }
    image.writeVarToImage(written, perStation());
}

void Modbus_RTU_Master::queueReadBack(const PlcVar& write) {
    if (uint32_t(write.kind) > KindHoldingRegPair) return;
    const rtu::RequestUnit unit = rtu::requestUnitOf(write.kind);
    const int64_t items = std::min<int64_t>(std::max(write.length, 1), rtu::kMaxVarItems);
    const rtu::UnitExtent extent = rtu::unitExtentOf(unit, write.address, items);
    PlcVar read =
        rtu::newOwnRequest(rtu::kDirectionRead, comInfo->encapsulated, comInfo->localOrigin);
    read.requesterId = 0;
    read.jobId = -1;
    read.name = write.name;
    read.addressText = write.addressText;
    read.kind = write.kind;
    read.station = write.station;
    read.address = rtu::wrap32(extent.first * unit.addressStep);
    read.length = rtu::wrap32(extent.count);
    onceReadVarList.prepend(read);
    ++readBacksAtHead;
}

bool Modbus_RTU_Master::takeOnceHead(PlcVar& head) {
    head = onceReadVarList.takeFirst();
    if (readBacksAtHead == 0) return false;
    --readBacksAtHead;
    return true;
}

void Modbus_RTU_Master::notify(int32_t requesterId, int32_t jobId, int32_t status) {
    deferredNotifications.push_back(Notification{requesterId, jobId, status});
}

void Modbus_RTU_Master::runDeferredCallbacks() {
    std::vector<Notification> due;
    {
        QMutexLocker lock(&listMutex);
        if (deferredNotifications.empty()) return;
        due.swap(deferredNotifications);
    }
    deliver(due);
}

void Modbus_RTU_Master::deliver(const std::vector<Notification>& due) {
    // Read for every call: a callback may register another one or another port record.
    for (const Notification& n : due)
        if (callback && comInfo)
            callback(comInfo->callbackContext, n.requesterId, n.jobId, n.status);
}

void Modbus_RTU_Master::removeOncePair(int32_t requesterId, int32_t jobId) {
    for (int i = onceReadVarList.size() - 1; i >= 0; --i) {
        const PlcVar& e = onceReadVarList.at(i);
        if (e.requesterId == requesterId && e.jobId == jobId) onceReadVarList.removeAt(i);
    }
}

void Modbus_RTU_Master::cyclicReadRefused(const PlcVar& block, int32_t blockNumber,
                                          int32_t exceptionCode) {
    // A cyclic block read that the slave refused with an exception reply:
    // the block has moved to the end of readVarList like any finished one
    // and is read again in the next scan. Called with listMutex held.
    //
    // With splitRefused, an illegal data address (2) replaces the block by
    // its tags' blocks, which go to the head of the list so that this pass
    // still reads them; a tag's own block stays and is read every
    // refusedEvery() passes.
    if (exceptionCode != rtu::kExceptionIllegalDataAddress || !refusals.active() ||
        blockNumber == 0)
        return;
    alignReadBlocks();
    if (readVarList.isEmpty() || !sameEntry(readVarList.last(), block) ||
        readBlockList.last() != blockNumber)
        return;  // re-planned
    QList<PlcVar> replacement;
    QList<int32_t> replacementBlocks;
    if (!refusals.refuse(block, blockNumber, replacement, replacementBlocks)) return;
    readVarList.removeLast();
    readBlockList.removeLast();
    replacement.append(readVarList);
    readVarList.swap(replacement);
    replacementBlocks.append(readBlockList);
    readBlockList.swap(replacementBlocks);
}

Modbus_RTU_Master::Verdict Modbus_RTU_Master::judgeReply(const rtu::ReplyCheck& check) {
    Verdict v;
    switch (check.status) {
        case rtu::ReplyCheck::Good:
            break;
        case rtu::ReplyCheck::Nothing:
            v.failure = NoReply;
            break;
        case rtu::ReplyCheck::WrongLength:
            v.failure = BadLength;
            break;
        case rtu::ReplyCheck::Bad:
            v.failure = BadReply;
            break;
        case rtu::ReplyCheck::Exception: {
            // Acknowledge (5) and busy (6) mean "later": tried again like a
            // lost reply. Every other code is the slave's answer and stands.
            v.exceptionCode = check.exceptionCode;
            const bool later = check.exceptionCode == rtu::kExceptionAcknowledge ||
                               check.exceptionCode == rtu::kExceptionBusy;
            v.failure = later ? BadLength : Refused;
            break;
        }
    }
    return v;
}

bool Modbus_RTU_Master::lateReply(const QByteArray& bytes, int32_t n, const ComFrame& head) {
    // Modbus TCP names the transaction a reply answers: one of an earlier
    // try is late, whatever it holds. A broadcast waits for nothing.
    if (inFlight.framing != rtu::Framing::Tcp || head.replyLength == 0 || n == 0 ||
        lateForHead >= kMaxLatePerTry)
        return false;
    const int32_t transaction = rtu::tcpReplyTransaction(bytes, n);
    return transaction != rtu::transactionOf(head.bytes) && earlierTransaction(transaction);
}

// An accepted reply to the head frame: a read of the driver's own goes into
// the image, a confirmed write of its own too; the read step of a register
// bit write hands its register to the write step behind it (a foreign one's
// register is not stored). Returns the result code of the frame.
int32_t Modbus_RTU_Master::takeReply(const rtu::ReplyView& reply, bool own) {
    const ComFrame& head = pendingFrameList.first();
    const bool read = head.var.direction == rtu::kDirectionRead;
    if (read && own) {
        QMutexLocker images(&image.imageMutex);
        image.decodeReplyIntoImage(reply, head.var, perStation());
    } else if (!read && own) {
        storeConfirmedWrite(head);  // its echo came, or a broadcast went out
    }
    const bool readStep = read && isRegisterBitWrite(inFlight.request) &&
                          head.var.rmwStep == rtu::kRmwReadStep && pendingFrameList.size() >= 2;
    if (readStep) {
        if (inFlight.framing == rtu::Framing::Tcp)
            rtu::completeTcpRegisterBitWrite(pendingFrameList[1], reply.lastRegister());
        else
            rtu::completeRegisterBitWrite(pendingFrameList[1], reply.lastRegister());
    }
    if (own) return ResultOk;
    // A foreign bit write's read step reports 1 (as a part of the request).
    return readStep && comInfo->framesAnswered != 1 ? ResultOk : ResultForeignOk;
}

PlcVar* Modbus_RTU_Master::handleReply(const QByteArray* reply, int32_t count) {
    if (!comInfo || inExchange) return &currentVar;
    const ExchangeGuard busy(inExchange);
    if (pendingFrameList.isEmpty()) {
        QMutexLocker lock(&listMutex);
        currentVar.result = ResultOk;
        return &currentVar;
    }

    static const QByteArray nothing;
    const QByteArray& bytes = reply ? *reply : nothing;
    const int32_t n = reply ? count : 0;
    ComInfo& info = *comInfo;
    const ComFrame& head = pendingFrameList.first();
    const bool own = isOwn(inFlight.request);
    if (lateReply(bytes, n, head)) {
        // Not this try's answer and no fault of it: the same frame, with the
        // same transaction, is the one to send (or wait for) again.
        ++lateForHead;
        ++lateReplies;
        QMutexLocker lock(&listMutex);
        currentVar.result = ResultRetry;
        return &currentVar;
    }
    // The next try, or the next frame, goes out with a new transaction.
    headStamped = false;
    lateForHead = 0;
    const rtu::ReplyCheck check = rtu::checkReply(bytes, n, head, inFlight.framing);
    const Verdict verdict = judgeReply(check);
    lastExceptionCode = verdict.exceptionCode;

    if (verdict.failure == NoFailure) {
        const int32_t code = takeReply(check.view, own);
        pendingFrameList.removeFirst();
        info.retryCount = 0;  // counts failures of the frame now at the head
        ++info.framesAnswered;
        // The request ends with the answer to its last frame.
        if (!pendingFrameList.isEmpty()) {
            QMutexLocker lock(&listMutex);
            currentVar.result = code;
            return &currentVar;
        }
        Ending end;
        end.code = code;
        finishRequest(end);
        return &currentVar;
    }

    const int32_t base = verdict.failure == BadReply  ? ResultBadReply
                         : verdict.failure == NoReply ? ResultNoReply
                                                      : ResultBadLength;
    Ending end;
    end.code = failureCode(base, own, inFlight.request.requesterId);
    end.givenUp = true;
    end.writeUnconfirmed = head.var.direction == rtu::kDirectionWrite;
    end.exceptionCode = verdict.exceptionCode;
    {
        QMutexLocker lock(&listMutex);
        readCycleCount = 0;
        info.scanComplete = 0;
        // The slave is there and answered a refusal; asking again gets the
        // same answer, and the other requests waiting for it are not affected.
        if (verdict.failure != Refused && ++info.retryCount <= info.retryLimit) {
            currentVar.result = ResultRetry;
            return &currentVar;
        }
    }
    info.retryCount = 0;
    pendingFrameList.clear();
    // A slave that was still busy at the last try is alive: nothing is purged.
    end.purge = verdict.failure != Refused && verdict.exceptionCode < 0;
    finishRequest(end);
    return &currentVar;
}

void Modbus_RTU_Master::finishRequest(const Ending& end) {
    QMutexLocker lock(&listMutex);
    ComInfo& info = *comInfo;
    const PlcVar& request = inFlight.request;
    const bool own = isOwn(request);
    if (!end.givenUp && info.scanComplete == 0 && own) {
        if (++readCycleCount > readVarList.size()) {
            readCycleCount = 0;
            info.scanComplete = 1;
        }
    }

    bool reported = false;
    int32_t reportedRequester = 0, reportedJob = 0;
    // The record describes the whole request, whichever list it came from.
    currentVar = request;
    switch (inFlight.list) {
        case ListWrite:
            if (!writeVarList.isEmpty()) writeVarList.removeFirst();
            break;
        case ListOnce: {
            if (onceReadVarList.isEmpty()) break;
            PlcVar head;
            if (takeOnceHead(head) || !own) break;  // a read-back reports to nobody
            reportedRequester = request.requesterId;
            reportedJob = request.jobId;
            if (end.givenUp) {
                // A failed read reports once; its remaining chunks cannot complete it.
                removeOncePair(reportedRequester, reportedJob);
                notify(reportedRequester, reportedJob, CallbackFailed);
                reported = true;
            } else {
                const bool more = std::any_of(
                    onceReadVarList.constBegin(), onceReadVarList.constEnd(), [&](const PlcVar& e) {
                        return e.requesterId == reportedRequester && e.jobId == reportedJob;
                    });
                if (!more) notify(reportedRequester, reportedJob, CallbackDone);
            }
            break;
        }
        case ListCyclic:
            // The request that went out moves to the end of the cycle, once
            // all its frames are answered; after a re-plan the head may be an
            // entry that was never sent.
            alignReadBlocks();
            if (!readVarList.isEmpty() && sameEntry(readVarList.first(), request) &&
                readBlockList.first() == inFlight.block)
                rotateCyclicHead();
            if (refusals.watchesHead() &&
                refusals.settleWhole(request, inFlight.block, !end.givenUp, readVarList,
                                     readBlockList))
                break;
            if (end.givenUp && end.exceptionCode >= 0)
                cyclicReadRefused(request, inFlight.block, end.exceptionCode);
            if (!end.givenUp && refusals.anyRefused()) refusals.answered(request, inFlight.block);
            break;
        default:
            break;
    }
    if (end.givenUp && end.purge) purgeAfterGiveUp(reportedRequester, reportedJob, reported);
    // A write the slave refused or never confirmed may or may not have been
    // carried out: its items are read again first, so the screens show what
    // the slave holds.
    if (end.givenUp && own && inFlight.list == ListWrite && end.writeUnconfirmed)
        queueReadBack(currentVar);
    currentVar.result = end.code;
    inFlight.request = PlcVar();
    inFlight.block = 0;
    if (deferredNotifications.empty()) return;
    std::vector<Notification> due;
    due.swap(deferredNotifications);
    lock.unlock();
    deliver(due);
}

void Modbus_RTU_Master::purgeAfterGiveUp(int32_t reportedRequester, int32_t reportedJob,
                                         bool reported) {
    const bool byStation = perStation();
    const int32_t station = currentVar.station;
    const auto discarded = [&](const PlcVar& e) { return !byStation || e.station == station; };

    // Every read of the driver's own that is discarded here hears of it once.
    std::vector<std::pair<int32_t, int32_t>> failedReads;
    if (reported) failedReads.emplace_back(reportedRequester, reportedJob);
    const size_t alreadyReported = failedReads.size();
    QList<PlcVar> kept;
    int32_t readBacksKept = 0;
    for (int i = 0; i < onceReadVarList.size(); ++i) {
        const PlcVar& e = onceReadVarList.at(i);
        const bool readBack = i < readBacksAtHead;
        if (!discarded(e)) {
            kept.append(e);
            if (readBack) ++readBacksKept;
            continue;
        }
        if (readBack) continue;  // reports to nobody
        const std::pair<int32_t, int32_t> pair(e.requesterId, e.jobId);
        if (isOwn(e) &&
            std::find(failedReads.begin(), failedReads.end(), pair) == failedReads.end())
            failedReads.push_back(pair);
    }
    readBacksAtHead = readBacksKept;
    onceReadVarList = kept;
    // Discarded writes never went out and nothing of them reached the image;
    // their items are read back all the same, so that the screens show the
    // slave's values as soon as it answers again.
    QList<PlcVar> keptWrites, lostWrites;
    for (const PlcVar& w : std::as_const(writeVarList)) {
        if (!discarded(w))
            keptWrites.append(w);
        else if (isOwn(w) && std::none_of(lostWrites.constBegin(), lostWrites.constEnd(),
                                          [&](const PlcVar& l) { return rtu::sameTarget(l, w); }))
            lostWrites.append(w);
    }
    writeVarList = keptWrites;
    for (int i = lostWrites.size() - 1; i >= 0; --i) queueReadBack(lostWrites.at(i));
    for (size_t i = alreadyReported; i < failedReads.size(); ++i)
        notify(failedReads[i].first, failedReads[i].second, CallbackFailed);
}
