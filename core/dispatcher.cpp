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

bool sameTarget(const PlcVar& a, const PlcVar& b) {
    return a.station == b.station && a.kind == b.kind && a.address == b.address &&
           a.length == b.length;
}

}  // namespace

void Modbus_RTU_Master::storeConfirmedWrite(const ComFrame& frame) {
    PlcVar written;
    if (sentEncapsulated) {
        written = frame.var;  // the gateway's write carries the record's own values
    } else if (sentTcp ? !rtu::writtenItemsOfTcp(frame.bytes, written)
                       : !rtu::writtenItemsOf(frame.bytes, written)) {
        return;
    }
    QMutexLocker lock(&listMutex);
    // A newer write to the same items waits behind this one: its value is
    // what the slave will hold (and what a failing line already shows).
    if (currentListKind == ListWrite) {
        for (int i = 1; i < writeVarList.size(); ++i)
            if (sameTarget(writeVarList.at(i), writeVarList.first())) return;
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

void Modbus_RTU_Master::cyclicReadRefused(const PlcVar& block, int32_t exceptionCode) {
    // A cyclic block read that the slave refused with an exception reply:
    // the block has moved to the end of readVarList like any finished one
    // and is read again in the next scan. Called with listMutex held.
    //
    // With splitRefused, an illegal data address (2) replaces the block by
    // its tags' blocks, which go to the head of the list so that this pass
    // still reads them; a tag's own block stays and is read every
    // refusedEvery() passes.
    if (exceptionCode != rtu::kExceptionIllegalDataAddress || !refusals.active() ||
        block.reserved52 == 0)
        return;
    if (readVarList.isEmpty() || !sameEntry(readVarList.last(), block)) return;  // re-planned
    QList<PlcVar> replacement;
    if (!refusals.refuse(block, replacement)) return;
    readVarList.removeLast();
    replacement.append(readVarList);
    readVarList.swap(replacement);
}

Modbus_RTU_Master::Verdict Modbus_RTU_Master::judgeReply(const QByteArray& bytes, int32_t n,
                                                         const ComFrame& head, bool own) {
    Verdict v;
    // A broadcast is carried out without a reply: whatever arrived is stray.
    if (head.replyLength == 0) {
        v.code = own ? ResultOk : ResultForeignOk;
        return v;
    }
    if (n == 0) {
        v.failure = NoReply;
        return v;
    }
    const bool encapsulated = sentEncapsulated;
    // Modbus TCP names the transaction a reply answers: one of an earlier
    // try is late, whatever it holds.
    if (sentTcp && lateForHead < kMaxLatePerTry) {
        const int32_t transaction = rtu::tcpReplyTransaction(bytes, n);
        if (transaction != rtu::transactionOf(head.bytes) && earlierTransaction(transaction)) {
            v.failure = Late;
            return v;
        }
    }
    const int exception = sentTcp ? rtu::tcpExceptionCodeOf(bytes, n, head)
                                  : rtu::exceptionCodeOf(bytes, n, head, encapsulated);
    if (exception >= 0) {
        // Acknowledge (5) and busy (6) mean "later": tried again like a lost
        // reply. Every other code is the slave's answer and stands.
        v.exceptionCode = exception;
        const bool later =
            exception == rtu::kExceptionAcknowledge || exception == rtu::kExceptionBusy;
        v.failure = later ? BadLength : Refused;
        return v;
    }
    if (head.replyLength != n && head.replyLength != -1) {
        v.failure = BadLength;
        return v;
    }
    const int validation = sentTcp ? rtu::validateTcpReply(bytes, n, head)
                                   : rtu::validateReply(bytes, n, head, encapsulated);
    if (validation != rtu::ReplyToRead && validation != rtu::ReplyToWrite) {
        v.failure = BadReply;
        return v;
    }
    const bool decode = validation == rtu::ReplyToRead && own;
    // The read step of a holding-register bit write, with its write step
    // queued behind it. The mark alone does not make one: a host may hand a
    // read record carrying it, and the frame behind is then that read's own
    // next part, which must go out as it was built.
    const bool rmwReadStep =
        head.var.kind == KindHoldingRegBit && head.var.rmwStep == rtu::kRmwReadStep &&
        head.var.direction == rtu::kDirectionRead && pendingFrameList.size() >= 2 &&
        pendingFrameList[1].var.direction == rtu::kDirectionWrite &&
        pendingFrameList[1].var.kind == KindHoldingRegBit;
    const bool foreignRmw = !own && rmwReadStep;
    if (decode || foreignRmw) {
        uint16_t registerValue;
        if (decode) {
            QMutexLocker images(&image.imageMutex);
            registerValue = image.decodeReplyIntoImage(bytes, head, perStation());
        } else {
            // A foreign slave's register completes the write and is not stored.
            registerValue =
                sentTcp ? rtu::tcpLastRegister(bytes, n) : rtu::parseReply(bytes, n).lastRegister();
        }
        // The read step of a holding-register bit write: its write step,
        // queued behind it, goes out with the changed register value.
        if (rmwReadStep) {
            if (sentTcp)
                rtu::completeTcpRegisterBitWrite(pendingFrameList[1], registerValue);
            else
                rtu::completeRegisterBitWrite(pendingFrameList[1], registerValue);
        }
        v.code = own ? ResultOk : (comInfo->framesAnswered == 1 ? ResultForeignOk : ResultOk);
    } else {
        v.code = own ? ResultOk : ResultForeignOk;
    }
    return v;
}

PlcVar* Modbus_RTU_Master::handleReply(const QByteArray* reply, int32_t count) {
    if (!comInfo || inExchange) return &currentVar;
    const ExchangeGuard busy(inExchange);
    {
        QMutexLocker lock(&listMutex);
        currentVar.result = ResultOk;
    }
    if (pendingFrameList.isEmpty()) return &currentVar;

    static const QByteArray nothing;
    const QByteArray& bytes = reply ? *reply : nothing;
    const int32_t n = reply ? count : 0;
    ComInfo& info = *comInfo;
    const ComFrame& head = pendingFrameList.first();
    const bool own = isOwn(head.var);
    const Verdict verdict = judgeReply(bytes, n, head, own);
    if (verdict.failure == Late) {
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
    lastExceptionCode = verdict.exceptionCode;
    // The request as it went out: after a re-plan the head of the cyclic
    // list may be an entry that was never sent.
    const PlcVar sent = head.var;

    if (verdict.failure == NoFailure) {
        lastFailed = 0;
        if (own && sent.direction == rtu::kDirectionWrite) storeConfirmedWrite(head);
        pendingFrameList.removeFirst();
        info.retryCount = 0;  // counts failures of the frame now at the head
        ++info.framesAnswered;
        if (info.framesAnswered < info.framesExpected) {
            QMutexLocker lock(&listMutex);
            currentVar.result = verdict.code;
            return &currentVar;
        }
        finishRequest(verdict.code, own, sent, false, -1);
        return &currentVar;
    }

    lastFailed = 1;
    const int32_t base = verdict.failure == BadReply  ? ResultBadReply
                         : verdict.failure == NoReply ? ResultNoReply
                                                      : ResultBadLength;
    const int32_t code = failureCode(base, own, sent.requesterId);
    if (verdict.failure == Refused) {
        // The slave is there and answered; asking again gets the same answer,
        // and the other requests waiting for it are not affected.
        {
            QMutexLocker lock(&listMutex);
            readCycleCount = 0;
            info.scanComplete = 0;
        }
        info.retryCount = 0;
        pendingFrameList.clear();
        finishRequest(code, own, sent, false, verdict.exceptionCode);
        return &currentVar;
    }
    {
        QMutexLocker lock(&listMutex);
        readCycleCount = 0;
        info.scanComplete = 0;
        ++info.retryCount;
        if (info.retryCount <= info.retryLimit) {
            currentVar.result = ResultRetry;
            return &currentVar;
        }
    }
    info.retryCount = 0;
    pendingFrameList.clear();
    // A slave that was still busy at the last try is alive: nothing is purged.
    finishRequest(code, own, sent, verdict.exceptionCode < 0, verdict.exceptionCode);
    return &currentVar;
}

void Modbus_RTU_Master::finishRequest(int32_t code, bool own, const PlcVar& sent, bool purge,
                                      int32_t exceptionCode) {
    QMutexLocker lock(&listMutex);
    ComInfo& info = *comInfo;
    const bool givenUp = lastFailed != 0;
    if (!givenUp && info.scanComplete == 0 && own) {
        if (++readCycleCount > readVarList.size()) {
            readCycleCount = 0;
            info.scanComplete = 1;
        }
    }

    bool reported = false;
    int32_t reportedRequester = 0, reportedJob = 0;
    switch (currentListKind) {
        case ListWrite:
            if (!writeVarList.isEmpty()) currentVar = writeVarList.takeFirst();
            break;
        case ListOnce:
            if (onceReadVarList.isEmpty()) break;
            if (takeOnceHead(currentVar) || !own) break;  // a read-back reports to nobody
            reportedRequester = currentVar.requesterId;
            reportedJob = currentVar.jobId;
            if (givenUp) {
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
        case ListCyclic:
            // Only the entry that was sent moves to the end of the cycle.
            currentVar = sent;
            if (!readVarList.isEmpty() && sameEntry(readVarList.first(), sent))
                readVarList.append(readVarList.takeFirst());
            if (refusals.watchesHead() && refusals.settleWhole(sent, !givenUp, readVarList)) break;
            if (givenUp && exceptionCode >= 0) cyclicReadRefused(sent, exceptionCode);
            if (!givenUp && refusals.anyRefused()) refusals.answered(sent);
            break;
        default:
            break;
    }
    if (givenUp && purge) purgeAfterGiveUp(reportedRequester, reportedJob, reported);
    // A write the slave refused or never confirmed: the screens are to show
    // what the slave holds, so its items are read again first.
    if (givenUp && own && currentListKind == ListWrite && sent.direction == rtu::kDirectionWrite)
        queueReadBack(currentVar);
    currentVar.result = code;
    lock.unlock();
    runDeferredCallbacks();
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
    // A discarded write of the driver's own may already show on the screens
    // (queued while the line failed): its items are read back like a lost one.
    QList<PlcVar> keptWrites, lostWrites;
    for (const PlcVar& w : std::as_const(writeVarList)) {
        if (!discarded(w))
            keptWrites.append(w);
        else if (isOwn(w) && std::none_of(lostWrites.constBegin(), lostWrites.constEnd(),
                                          [&](const PlcVar& l) { return sameTarget(l, w); }))
            lostWrites.append(w);
    }
    writeVarList = keptWrites;
    for (int i = lostWrites.size() - 1; i >= 0; --i) queueReadBack(lostWrites.at(i));
    for (size_t i = alreadyReported; i < failedReads.size(); ++i)
        notify(failedReads[i].first, failedReads[i].second, CallbackFailed);
}
