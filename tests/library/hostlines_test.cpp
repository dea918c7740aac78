// The built library against slave behaviour a host meets on a real line,
// through the exports only: exception replies, broadcast writes, the FC 16
// limit and a completion callback that calls the driver back.
//
// The library's one driver object lives as long as the library stays
// loaded, so the checks run in order inside one test.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "loader.h"
#include "rtumaster.h"
#include "watchdog.h"
#include "wire.h"

namespace {

using Api = rtumaster::Exports;

Api api;

using rtutest::hex;
using rtutest::withCrc;

PlcVar writeVar(int kind, const char* text, int address, int length, QByteArray data,
                int station = 1) {
    PlcVar v;
    v.direction = 1;
    v.kind = kind;
    v.addressText = QString::fromLatin1(text);
    v.address = address;
    v.length = length;
    v.station = station;
    v.data = data;
    return v;
}

PlcVar onceVar(int requesterId, int jobId, const char* text, int length) {
    PlcVar v;
    v.requesterId = requesterId;
    v.jobId = jobId;
    v.kind = KindHoldingReg;
    v.addressText = QString::fromLatin1(text);
    v.length = length;
    return v;
}

// The reply a healthy slave gives: the echo of a write, zeros for a read.
QByteArray goodReply(const ComFrame& f) {
    if (f.bytes.at(1) == 5 || f.bytes.at(1) == 6 || f.bytes.at(1) == 16)
        return withCrc(f.bytes.left(6));
    const int quantity = uint8_t(f.bytes.at(4)) << 8 | uint8_t(f.bytes.at(5));
    QByteArray r = f.bytes.left(2);
    r.append(char(2 * quantity)).append(QByteArray(2 * quantity, '\0'));
    return withCrc(r);
}

QByteArray exceptionReply(const ComFrame& f, int code) {
    return withCrc(f.bytes.left(1) + QByteArray(1, char(f.bytes.at(1) | 0x80)) +
                   QByteArray(1, char(code)));
}

std::vector<std::array<int32_t, 3>> completions;
bool queueFromCallback = false;
// Set: the callback runs the exchange loop from inside and records what it got.
bool exchangeFromCallback = false;
struct Nested {
    const ComFrame* frame = reinterpret_cast<const ComFrame*>(1);
    int32_t resultBefore = -1, resultAfter = -1;
    int32_t expectedBefore = -1, expectedAfter = -1, answeredBefore = -1, answeredAfter = -1;
    PlcVar* record = nullptr;
} nested;
ComInfo* nestedInfo = nullptr;
void RTUMASTER_CALL onDone(int32_t, int32_t requesterId, int32_t jobId, int32_t status) {
    completions.push_back({requesterId, jobId, status});
    if (exchangeFromCallback) {
        exchangeFromCallback = false;
        nested.expectedBefore = nestedInfo->framesExpected;
        nested.answeredBefore = nestedInfo->framesAnswered;
        nested.frame = api.comCommunication();
        PlcVar* record = api.dataCom(nullptr, 0);
        nested.resultBefore = record->result;
        QByteArray echo = withCrc(hex("010601360001"));
        nested.record = api.dataCom(&echo, echo.size());
        nested.resultAfter = nested.record->result;
        nested.expectedAfter = nestedInfo->framesExpected;
        nested.answeredAfter = nestedInfo->framesAnswered;
        return;
    }
    if (!queueFromCallback || jobId >= 3) return;
    // What a host does next: queue the next read and a write, read the image.
    PlcVar next = onceVar(requesterId, jobId + 1, "300", 1);
    EXPECT_GT(api.addListOnceReadVar(&next, 0), 0);
    PlcVar w = writeVar(KindHoldingReg, "310", 310, 1, hex("0100"));
    EXPECT_GT(api.addListWriteVar(&w, 0), 0);
    QString text = QString::fromLatin1("300");
    QByteArray out;
    EXPECT_EQ(api.getRegisterData(0, KindHoldingReg, &text, 1, &out, 1), 1);
}

void checkExceptionReplies(ComInfo& info) {
    SCOPED_TRACE("exception replies");
    PlcVar refused = writeVar(KindHoldingReg, "100", 100, 2, hex("01000200"));
    refused.requesterId = 3;
    PlcVar behind = writeVar(KindHoldingReg, "200", 200, 1, hex("0700"));
    ASSERT_EQ(api.addListWriteVar(&refused, 1), 1);
    ASSERT_EQ(api.addListWriteVar(&behind, 1), 2);
    PlcVar once = onceVar(4, 1, "50", 2);
    ASSERT_EQ(api.addListOnceReadVar(&once, 0), 1);

    // Illegal data address: the answer stands, nothing else is discarded.
    const ComFrame* f = api.comCommunication();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->bytes.at(1), 16);
    QByteArray reply = exceptionReply(*f, 2);
    EXPECT_EQ(api.dataCom(&reply, reply.size())->result, ResultBadLength + 3);
    EXPECT_EQ(info.retryCount, 0);
    f = api.comCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->bytes, withCrc(hex("010600c80007")));
    reply = goodReply(*f);
    EXPECT_EQ(api.dataCom(&reply, reply.size())->result, ResultOk);

    // The refused write's registers are read back first, and nobody hears of it.
    f = api.comCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->bytes, withCrc(hex("010300640002")));
    reply = goodReply(*f);
    EXPECT_EQ(api.dataCom(&reply, reply.size())->result, ResultOk);
    EXPECT_TRUE(completions.empty());

    // Busy: tried again like a lost reply, then the one-shot read hears once.
    f = api.comCommunication();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->bytes.at(1), 3);
    reply = exceptionReply(*f, 6);
    for (int i = 0; i < info.retryLimit; ++i) {
        EXPECT_EQ(api.dataCom(&reply, reply.size())->result, ResultRetry);
        EXPECT_EQ(api.comCommunication(), f);
    }
    EXPECT_TRUE(completions.empty());
    EXPECT_EQ(api.dataCom(&reply, reply.size())->result, ResultBadLength + 4);
    EXPECT_EQ(completions, (std::vector<std::array<int32_t, 3>>{{4, 1, 2}}));
    EXPECT_EQ(api.comCommunication(), nullptr);
    completions.clear();
}

void checkBroadcastWrite(ComInfo& info) {
    SCOPED_TRACE("broadcast");
    info.writeMode = 2;
    PlcVar write = writeVar(KindHoldingReg, "20", 20, 1, hex("3412"), 0);
    ASSERT_EQ(api.addListWriteVar(&write, 0), 1);
    const ComFrame* f = api.comCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->bytes, withCrc(hex("000600141234")));
    EXPECT_EQ(f->replyLength, 0);  // send, wait the turnaround delay, report nothing
    EXPECT_EQ(api.dataCom(nullptr, 0)->result, ResultOk);
    EXPECT_EQ(api.comCommunication(), nullptr);
    info.writeMode = 0;
}

void checkLongWrite(ComInfo& info) {
    SCOPED_TRACE("long write");
    info.maxPerRequest = 125;
    info.writeMode = 2;
    QString text = QString::fromLatin1("1000");
    QByteArray values(2 * 125, '\x01');
    ASSERT_EQ(api.setRegisterData(nullptr, KindHoldingReg, &text, 1, &values, 125, 0, 0), 1);
    const int expected[][2] = {{1000, 123}, {1123, 2}};
    for (const auto& e : expected) {
        const ComFrame* f = api.comCommunication();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->bytes.at(1), 16);
        EXPECT_EQ(uint8_t(f->bytes.at(2)) << 8 | uint8_t(f->bytes.at(3)), e[0]);
        EXPECT_EQ(uint8_t(f->bytes.at(4)) << 8 | uint8_t(f->bytes.at(5)), e[1]);
        EXPECT_EQ(f->sendLength, 9 + 2 * e[1]);
        QByteArray reply = goodReply(*f);
        EXPECT_EQ(api.dataCom(&reply, reply.size())->result, ResultOk);
    }
    EXPECT_EQ(api.comCommunication(), nullptr);
    info.maxPerRequest = 10;
    info.writeMode = 0;
}

// ComCommunication and DataCom called from inside a callback do nothing and
// return their "nothing done" results; the outer exchange goes on as if they
// had not been called.
void checkExchangeFromCallbackDoesNothing(ComInfo& info) {
    SCOPED_TRACE("exchange from a callback");
    nestedInfo = &info;
    PlcVar once = onceVar(8, 1, "300", 1);
    ASSERT_EQ(api.addListOnceReadVar(&once, 0), 1);
    const ComFrame* f = api.comCommunication();
    ASSERT_NE(f, nullptr);
    // Queued behind the read while it is on the line.
    PlcVar w = writeVar(KindHoldingReg, "310", 310, 1, hex("0100"));
    ASSERT_EQ(api.addListWriteVar(&w, 0), 1);
    exchangeFromCallback = true;
    QByteArray reply = goodReply(*f);
    PlcVar* outer = api.dataCom(&reply, reply.size());
    EXPECT_EQ(completions, (std::vector<std::array<int32_t, 3>>{{8, 1, 1}}));
    EXPECT_EQ(nested.frame, nullptr);
    EXPECT_EQ(nested.record, outer);
    EXPECT_EQ(nested.resultAfter, nested.resultBefore);
    EXPECT_EQ(nested.expectedAfter, nested.expectedBefore);
    EXPECT_EQ(nested.answeredAfter, nested.answeredBefore);
    EXPECT_EQ(outer->result, ResultOk);
    EXPECT_EQ(outer->jobId, 1);
    // The write was not encoded from inside: it goes out now, once.
    f = api.comCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->bytes, withCrc(hex("010601360001")));
    reply = goodReply(*f);
    EXPECT_EQ(api.dataCom(&reply, reply.size())->result, ResultOk);
    EXPECT_EQ(info.framesAnswered, 1);
    EXPECT_EQ(info.framesExpected, 1);
    EXPECT_EQ(api.comCommunication(), nullptr);
    completions.clear();
}

void checkCallbackCallsTheDriver() {
    SCOPED_TRACE("callback");
    queueFromCallback = true;
    PlcVar once = onceVar(6, 1, "300", 1);
    ASSERT_EQ(api.addListOnceReadVar(&once, 0), 1);
    for (int i = 0; i < 20; ++i) {
        const ComFrame* f = api.comCommunication();
        if (!f) break;
        QByteArray reply = goodReply(*f);
        ASSERT_EQ(api.dataCom(&reply, reply.size())->result, ResultOk);
    }
    EXPECT_EQ(completions, (std::vector<std::array<int32_t, 3>>{{6, 1, 1}, {6, 2, 1}, {6, 3, 1}}));
    queueFromCallback = false;
    completions.clear();
}

TEST(HostLines, ExceptionsBroadcastsLongWritesAndReentrantCallbacks) {
    std::string error;
    void* library = rtutest::openDriver(RTUMASTER_LIBRARY_PATH, api, error);
    ASSERT_NE(library, nullptr) << error;
    {
        rtutest::Watchdog watchdog(std::chrono::seconds(60),
                                   "hostlines_test: a call into the driver hangs");
        ComInfo info;
        std::memset(&info, 0, sizeof info);
        info.maxPerRequest = 10;
        info.defaultStation = 1;
        info.retryLimit = 2;
        api.setComInfo(&info);
        api.registCallBackFuncIntf(&onDone, 0);
        checkExceptionReplies(info);
        checkBroadcastWrite(info);
        checkLongWrite(info);
        checkCallbackCallsTheDriver();
        checkExchangeFromCallbackDoesNothing(info);
        api.setComInfo(nullptr);
    }
    EXPECT_TRUE(rtutest::closeLibrary(library, error)) << error;
}

}  // namespace
