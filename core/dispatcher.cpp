#include <QtCore/QMutexLocker>
#include <algorithm>
#include <utility>
#include <vector>

#include "core/driver.h"
#include "image/image.h"

namespace {

enum Failure { NoFailure, BadReply, NoReply, BadLength };

int32_t failureCode(Failure f, bool own, int32_t requesterId) {
    const int32_t r = (requesterId >= 0 && requesterId <= 11) ? requesterId : 0;
    const int32_t base = f == BadReply  ? ResultBadReply
                         : f == NoReply ? ResultNoReply
                                        : ResultBadLength;
    return base + (own ? 0 : ResultForeignOk) + r;
}

}  // namespace

void Modbus_RTU_Master::notify(int32_t requesterId, int32_t jobId, int32_t status) {
    if (callback) callback(comInfo->callbackContext, requesterId, jobId, status);
}

void Modbus_RTU_Master::removeOncePair(int32_t requesterId, int32_t jobId) {
    for (int i = onceReadVarList.size() - 1; i >= 0; --i) {
        const PlcVar& e = onceReadVarList.at(i);
        if (e.requesterId == requesterId && e.jobId == jobId) onceReadVarList.removeAt(i);
    }
}

PlcVar* Modbus_RTU_Master::dataCom(const QByteArray* reply, int32_t count) {
    if (!comInfo) return &currentVar;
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
    const int32_t requesterId = head.var.requesterId;

    Failure failure = NoFailure;
    int32_t code = ResultOk;
    if (n == 0 && head.replyLength != 0) {
        failure = NoReply;
    } else if (head.replyLength == n || head.replyLength == -1) {
        const int verdict = rtu::validateReply(bytes, n, head);
        const bool decode = verdict == 1 && own;
        const bool foreignRmw = !own && (verdict == 1 || verdict == 2) && head.var.rmwStep == -1;
        if (verdict != 1 && verdict != 2) {
            failure = BadReply;
        } else if (decode || foreignRmw) {
            QMutexLocker lists(&listMutex);
            QMutexLocker images(&image.imageMutex);
            image.decodeReplyIntoImage(bytes, pendingFrameList,
                                       writeVarList.isEmpty() ? nullptr : &writeVarList.first(),
                                       perStation());
            code = own ? ResultOk : (info.framesAnswered == 1 ? ResultForeignOk : ResultOk);
        } else {
            code = own ? ResultOk : ResultForeignOk;
        }
    } else {
        failure = BadLength;
    }

    if (failure == NoFailure) {
        lastFailed = 0;
        pendingFrameList.removeFirst();
        info.retryCount = 0;  // counts failures of the frame now at the head
        ++info.framesAnswered;
        if (info.framesAnswered < info.framesExpected) {
            QMutexLocker lock(&listMutex);
            currentVar.result = code;
            return &currentVar;
        }
        finishRequest(code, own);
        return &currentVar;
    }

    lastFailed = 1;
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
    finishRequest(failureCode(failure, own, requesterId), own);
    return &currentVar;
}

void Modbus_RTU_Master::finishRequest(int32_t code, bool own) {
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
            currentVar = onceReadVarList.takeFirst();
            if (!own) break;
            reportedRequester = currentVar.requesterId;
            reportedJob = currentVar.jobId;
            if (givenUp) {
                // A failed read reports once; its remaining chunks cannot complete it.
                removeOncePair(reportedRequester, reportedJob);
                notify(reportedRequester, reportedJob, 2);
                reported = true;
            } else {
                const bool more = std::any_of(
                    onceReadVarList.constBegin(), onceReadVarList.constEnd(), [&](const PlcVar& e) {
                        return e.requesterId == reportedRequester && e.jobId == reportedJob;
                    });
                if (!more) notify(reportedRequester, reportedJob, 1);
            }
            break;
        case ListCyclic:
            if (!readVarList.isEmpty()) {
                currentVar = readVarList.first();
                readVarList.append(readVarList.takeFirst());
            }
            break;
        default:
            break;
    }
    if (givenUp) purgeAfterGiveUp(reportedRequester, reportedJob, reported);
    currentVar.result = code;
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
    for (const PlcVar& e : std::as_const(onceReadVarList)) {
        if (!discarded(e)) {
            kept.append(e);
            continue;
        }
        const std::pair<int32_t, int32_t> pair(e.requesterId, e.jobId);
        if (isOwn(e) &&
            std::find(failedReads.begin(), failedReads.end(), pair) == failedReads.end())
            failedReads.push_back(pair);
    }
    onceReadVarList = kept;
    if (byStation) {
        for (int i = writeVarList.size() - 1; i >= 0; --i)
            if (writeVarList.at(i).station == station) writeVarList.removeAt(i);
    } else {
        writeVarList.clear();
    }
    for (size_t i = alreadyReported; i < failedReads.size(); ++i)
        notify(failedReads[i].first, failedReads[i].second, 2);
}
