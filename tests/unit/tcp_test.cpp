// The Modbus TCP framing: frames byte for byte (the MBAP header in front of
// the checked wire request's PDU), replies matched by transaction, and the
// exchange loop through it against the in-process slave.
#include <string>
#include <vector>

#include "testslave.h"

using namespace rtutest;

namespace {

bool okResult(int32_t code) {
    return code == ResultOk || code == ResultForeignOk;
}

std::string hexOf(const QByteArray& b) {
    return b.toHex(' ').toStdString();
}

// What a Modbus TCP peer makes of a frame: the RTU request it carries, and
// its RTU reply sent back behind an MBAP header of the same transaction.
QByteArray rtuOf(const QByteArray& tcp) {
    return withCrc(tcp.mid(6));
}
QByteArray tcpReply(const QByteArray& rtuReply, uint16_t transaction) {
    if (rtuReply.isEmpty()) return QByteArray();
    const QByteArray pdu = rtuReply.left(rtuReply.size() - 2);
    return bytes({transaction >> 8, transaction & 0xFF, 0, 0, pdu.size() >> 8, pdu.size() & 0xFF}) +
           pdu;
}

PlanOptions tcpOptions(bool multipleCoils = false, int fc16 = 0) {
    PlanOptions o{};
    o.size = sizeof o;
    o.modbusTcp = 1;
    o.multipleCoils = multipleCoils;
    o.singleRegisterFc16 = fc16;
    return o;
}

struct FrameCase {
    const char* what;
    PlcVar var;
    rtu::WriteFunctions functions;
};

PlcVar read(int kind, int address, int length, int station = 1) {
    return makeVar(kind, address, length, station);
}
PlcVar write(int kind, int address, int length, QByteArray data, int station = 1) {
    PlcVar v = makeVar(kind, address, length, station, data);
    v.direction = rtu::kDirectionWrite;
    return v;
}
rtu::WriteFunctions coilsAndFc16() {
    rtu::WriteFunctions f;
    f.multipleCoils = true;
    f.singleRegisterFc16 = 1;
    return f;
}

// Every function the driver sends, at and past each limit, and the requests
// the checked wire request refuses.
std::vector<FrameCase> frameCases() {
    const QByteArray regs250(250, '\x11');
    return {
        {"FC 1 one byte", read(KindCoil, 16, 1), {}},
        {"FC 1 250 bytes, the limit", read(KindCoil, 0, 250), {}},
        {"FC 1 251 bytes, two frames", read(KindCoil, 0, 251), {}},
        {"FC 1 exact bits",
         [] {
             PlcVar v = read(KindCoil, 3, 2000);
             v.reserved52 = ReadExactBits;
             return v;
         }(),
         {}},
        {"FC 2 at the last byte", read(KindDiscreteInput, 65528, 1), {}},
        {"FC 3 125, the limit", read(KindHoldingReg, 0, 125, 247), {}},
        {"FC 3 126, two frames", read(KindHoldingReg, 10, 126), {}},
        {"FC 3 pairs, 124 a frame", read(KindHoldingRegPair, 0, 250), {}},
        {"FC 3 register bits", read(KindHoldingRegBit, 16 * 7 + 3, 20), {}},
        {"FC 4", read(KindInputReg, 65535, 1), {}},
        {"FC 4 pairs", read(KindInputRegPair, 100, 2), {}},
        {"FC 4 register bits", read(KindInputRegBit, 5, 1), {}},
        {"FC 5 on", write(KindCoil, 7, 1, bytes({1})), {}},
        {"FC 5 off", write(KindCoil, 65535, 1, bytes({0})), {}},
        {"FC 5 broadcast", write(KindCoil, 7, 1, bytes({1}), 0), {}},
        {"FC 6", write(KindHoldingReg, 300, 1, bytes({0x34, 0x12})), {}},
        {"FC 6 broadcast", write(KindHoldingReg, 300, 1, bytes({0x34, 0x12}), 0), {}},
        {"FC 16 one register", write(KindHoldingReg, 300, 1, bytes({0x34, 0x12})), coilsAndFc16()},
        {"FC 16 123, the limit", write(KindHoldingReg, 0, 123, regs250.left(246)), {}},
        {"FC 16 125, two frames", write(KindHoldingReg, 0, 125, regs250), {}},
        {"FC 16 pairs, 122 a frame", write(KindHoldingRegPair, 0, 124, regs250.left(248)), {}},
        {"FC 15 1968, the limit", write(KindCoil, 0, 1968, QByteArray(1968, '\1')), coilsAndFc16()},
        {"FC 15 1969, two frames", write(KindCoil, 1, 1969, QByteArray(1969, '\1')),
         coilsAndFc16()},
        {"FC 3 + FC 6 register bit", write(KindHoldingRegBit, 16 * 9 + 15, 1, bytes({1})), {}},
        {"FC 3 + FC 16 register bit", write(KindHoldingRegBit, 16 * 9, 1, bytes({0})),
         coilsAndFc16()},
        // Refused: nothing goes out, the counters stay.
        {"station 248", read(KindHoldingReg, 0, 1, 248), {}},
        {"read at station 0", read(KindHoldingReg, 0, 1, 0), {}},
        {"negative station", write(KindHoldingReg, 0, 1, bytes({1, 0}), -1), {}},
        {"address past 65535", read(KindInputReg, 65536, 1), {}},
        {"registers past the end", read(KindInputReg, 65535, 2), {}},
        {"bits past the end", read(KindCoil, 65528, 2), {}},
        {"no item", read(KindHoldingReg, 5, 0), {}},
        {"write of no register", write(KindHoldingReg, 5, 0, QByteArray()), {}},
        {"read-only kind written", write(KindInputReg, 5, 1, bytes({1, 0})), {}},
        {"register bit broadcast", write(KindHoldingRegBit, 16, 1, bytes({1}), 0), {}},
        {"unknown kind", read(9, 0, 1), {}},
    };
}

void build(const FrameCase& c, bool tcp, QList<ComFrame>& frames, ComInfo& info) {
    if (c.var.direction == rtu::kDirectionRead) {
        tcp ? rtu::buildTcpReadRequest(c.var, frames, info)
            : rtu::buildReadRequest(c.var, frames, info);
    } else {
        tcp ? rtu::buildTcpWriteRequest(c.var, frames, info, c.functions)
            : rtu::buildWriteRequest(c.var, frames, info, c.functions);
    }
}

}  // namespace

// A Modbus TCP frame is the RTU frame's station and PDU behind the MBAP
// header; its reply the RTU reply's, behind the header, without the CRC.
TEST(TcpFrames, PduDiffersFromTheRtuFrameOrHeaderWrong) {
    for (const FrameCase& c : frameCases()) {
        SCOPED_TRACE(c.what);
        ComInfo rtuInfo{}, tcpInfo{};
        rtuInfo.framesExpected = tcpInfo.framesExpected = 7;
        rtuInfo.framesAnswered = tcpInfo.framesAnswered = 5;
        QList<ComFrame> rtuFrames, tcpFrames;
        build(c, false, rtuFrames, rtuInfo);
        build(c, true, tcpFrames, tcpInfo);
        ASSERT_EQ(tcpFrames.size(), rtuFrames.size());
        EXPECT_EQ(tcpInfo.framesExpected, rtuInfo.framesExpected);
        EXPECT_EQ(tcpInfo.framesAnswered, rtuInfo.framesAnswered);
        for (int i = 0; i < tcpFrames.size(); ++i) {
            const ComFrame& r = rtuFrames[i];
            const ComFrame& t = tcpFrames[i];
            const QByteArray pdu = r.bytes.left(r.bytes.size() - 2);
            EXPECT_EQ(hexOf(t.bytes),
                      hexOf(bytes({0, 0, 0, 0, pdu.size() >> 8, pdu.size() & 0xFF}) + pdu));
            EXPECT_EQ(t.sendLength, t.bytes.size());
            EXPECT_EQ(t.replyLength, r.replyLength == 0 ? 0 : r.replyLength + 4);
            EXPECT_EQ(t.dataOffset, r.dataOffset == 0 ? 0 : r.dataOffset + 6);
            EXPECT_EQ(t.dataLength, r.dataLength);
            EXPECT_EQ(t.var.address, r.var.address);
            EXPECT_EQ(t.var.length, r.var.length);
            EXPECT_EQ(t.var.rmwStep, r.var.rmwStep);
            EXPECT_EQ(hexOf(t.var.data), hexOf(r.var.data));
        }
    }
}

TEST(TcpFrames, HeaderFieldsWrong) {
    const struct {
        PlcVar var;
        const char* frame;
        int replyLength;
    } cases[] = {
        {read(KindHoldingReg, 100, 4), "000000000006 01 03 0064 0004", 7 + 2 + 8},
        {read(KindCoil, 0, 250, 17), "000000000006 11 01 0000 07d0", 7 + 2 + 250},
        {write(KindHoldingReg, 2, 2, bytes({0x02, 0x01, 0x04, 0x03})),
         "00000000000b 01 10 0002 0002 04 0102 0304", 12},
        {write(KindCoil, 9, 1, bytes({1}), 0), "000000000006 00 05 0009 ff00", 0},
    };
    for (const auto& c : cases) {
        QList<ComFrame> frames;
        ComInfo info{};
        if (c.var.direction == rtu::kDirectionRead)
            rtu::buildTcpReadRequest(c.var, frames, info);
        else
            rtu::buildTcpWriteRequest(c.var, frames, info, {});
        ASSERT_EQ(frames.size(), 1);
        EXPECT_EQ(frames[0].bytes.toHex().toStdString(),
                  QByteArray(c.frame).replace(' ', "").toStdString());
        EXPECT_EQ(frames[0].replyLength, c.replyLength);
    }
}

class TcpExchange : public DriverFixture {
protected:
    void SetUp() override {
        const PlanOptions o = tcpOptions();
        ASSERT_EQ(driver->setPlanOptions(&o), int32_t(sizeof o));
        slave.stations[1].holdings[100] = 0x1234;
        slave.stations[1].holdings[101] = 0x5678;
        PlcVar v = makeVar(KindHoldingReg, 100, 2);
        driver->addCyclicRead(v);
    }
    uint16_t sentTransaction() {
        ComFrame* f = driver->nextFrame();
        EXPECT_NE(f, nullptr);
        return f ? rtu::transactionOf(f->bytes) : 0;
    }
    QByteArray goodReply(uint16_t transaction) {
        ComFrame* f = driver->nextFrame();
        return tcpReply(slave.answer(rtuOf(f->bytes)), transaction);
    }
    int32_t hand(const QByteArray& reply) {
        return driver->handleReply(&reply, reply.size())->result;
    }
    QByteArray imageRegisters() {
        QByteArray out;
        driver->getRegisterData(KindHoldingReg, QStringLiteral("100"), 1, out, 2);
        return out;
    }
    Slave slave;
};

// The reply to this try: only the same transaction, protocol 0, a length
// field that counts the rest, the unit and function sent, and the bytes
// asked for are an answer; anything else is a failed try, counted.
TEST_F(TcpExchange, ForeignOrMalformedReplyAccepted) {
    const struct {
        const char* what;
        int at;      // byte to change, -1: none
        int value;   // its new value
        int chop;    // bytes cut off the end
        int result;  // of the first try
    } cases[] = {
        {"the answer", -1, 0, 0, ResultOk},
        {"other transaction never sent", 0, 0x40, 0, ResultRetry},
        {"protocol 1", 3, 1, 0, ResultRetry},
        {"length field one more", 5, 8, 0, ResultRetry},
        {"other unit", 6, 2, 0, ResultRetry},
        {"unit 255", 6, 255, 0, ResultRetry},
        {"other function", 7, 4, 0, ResultRetry},
        {"byte count 2", 8, 2, 0, ResultRetry},
        {"cut short", -1, 0, 2, ResultRetry},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        driver = std::make_unique<Modbus_RTU_Master>();
        driver->setComInfo(&info);
        info.retryCount = 0;
        SetUp();
        const uint16_t id = sentTransaction();
        QByteArray reply = goodReply(id);
        if (c.at >= 0) reply[c.at] = char(c.value);
        if (c.chop) {
            reply.chop(c.chop);
            reply[5] = char(reply.size() - 6);  // a consistent header, too few values
        }
        EXPECT_EQ(hand(reply), c.result);
        EXPECT_EQ(info.retryCount, c.result == ResultOk ? 0 : 1);
        EXPECT_EQ(imageRegisters().toHex().toStdString(),
                  c.result == ResultOk ? "34127856" : "00000000");
        if (c.result == ResultRetry) EXPECT_NE(sentTransaction(), id) << "a new try, a new id";
    }
}

// A request that timed out goes out again with a new transaction; the late
// answer to the first try, whatever it holds, is discarded without counting
// a try, and the answer to the second is taken.
TEST_F(TcpExchange, LateReplyTakenOrCountedAsFailure) {
    const uint16_t first = sentTransaction();
    EXPECT_EQ(hand(QByteArray()), ResultRetry);
    const uint16_t second = sentTransaction();
    EXPECT_NE(second, first);
    // The late reply holds values the slave no longer has.
    QByteArray late = goodReply(first);
    late[9] = char(0x66);
    for (int i = 0; i < 3; ++i) {  // even a host that hands it over more than once
        EXPECT_EQ(hand(late), ResultRetry);
        EXPECT_EQ(info.retryCount, 1);
        EXPECT_EQ(sentTransaction(), second) << "the same try is still in flight";
    }
    EXPECT_EQ(imageRegisters().toHex().toStdString(), "00000000");
    EXPECT_EQ(hand(goodReply(second)), ResultOk);
    EXPECT_EQ(imageRegisters().toHex().toStdString(), "34127856");
    EXPECT_EQ(internals(*driver).lateReplies, 3);
    // The answer to a finished try arriving again is late for the next one.
    const uint16_t third = sentTransaction();
    EXPECT_EQ(hand(goodReply(second)), ResultRetry);
    EXPECT_EQ(info.retryCount, 0);
    EXPECT_EQ(hand(goodReply(third)), ResultOk);
}

// Late replies never give a request up, but a peer repeating old ones
// cannot hold it for ever: past the per-try bound they count as failures.
TEST_F(TcpExchange, RepeatedOldRepliesHoldTheRequestForEver) {
    const uint16_t first = sentTransaction();
    hand(QByteArray());
    sentTransaction();
    const QByteArray late = goodReply(first);
    int rounds = 0;
    while (hand(late) == ResultRetry && rounds < 1000) ++rounds;
    // Per try the bound's late replies, then one counted failure; the
    // timed-out try and two more reach the retry limit of 2.
    EXPECT_EQ(rounds, 2 * Modbus_RTU_Master::kMaxLatePerTry + 1);
    EXPECT_EQ(driver->currentRecord()->result, ResultBadReply);
}

// Exceptions and write echoes are judged as on RTU, inside the header.
TEST_F(TcpExchange, ExceptionOrEchoMisjudged) {
    const uint16_t id = sentTransaction();
    EXPECT_EQ(hand(tcpReply(Slave::exception(rtuOf(driver->nextFrame()->bytes), 2), id)),
              ResultBadLength);
    EXPECT_EQ(internals(*driver).lastExceptionCode, 2);
    // A coil write, and echoes with one field changed.
    const struct {
        int at, value, result;
    } echoes[] = {{-1, 0, ResultOk},
                  {8, 0x7f, ResultRetry},
                  {10, 0, ResultRetry},
                  {7, 6, ResultRetry},
                  {0, 0x41, ResultRetry}};
    for (const auto& e : echoes) {
        internals(*driver).pendingFrameList.clear();
        info.retryCount = 0;
        PlcVar w = write(KindCoil, 5, 1, bytes({1}));
        driver->queueWrite(w, 1);
        const uint16_t wid = sentTransaction();
        QByteArray echo = goodReply(wid);
        if (e.at >= 0) echo[e.at] = char(e.value);
        EXPECT_EQ(hand(echo), e.result) << e.at;
    }
}

class TcpLoop : public DriverFixture, public ::testing::WithParamInterface<int> {};

// Every kind read and written through the TCP framing: the image ends as
// the slave's memory, the writes landed, the register bit's write step kept
// the other bits.
TEST_P(TcpLoop, ImageDiffersFromSlave) {
    const bool options = GetParam() != 0;
    const PlanOptions o = tcpOptions(options, options ? 1 : 0);
    driver->setPlanOptions(&o);
    info.writeMode = Modbus_RTU_Master::kWriteModeQueued;
    Slave slave;
    SlaveMemory& m = slave.stations[1];
    for (int i = 0; i < 400; ++i) {
        m.coils[size_t(i)] = i % 3 == 0;
        m.discretes[size_t(i)] = i % 5 == 0;
        m.inputs[size_t(i)] = uint16_t(i * 257);
        m.holdings[size_t(i)] = uint16_t(i * 131 + 7);
    }
    const struct {
        int kind;
        const char* text;
        int length;
    } tags[] = {{0, "3", 300}, {1, "0", 17},  {2, "7.3", 20}, {3, "10.2", 3},
                {4, "0", 130}, {5, "200", 7}, {6, "30", 4},   {7, "250", 126}};
    QList<HostVar> hostVars;
    for (const auto& t : tags)
        hostVars.append(makeHostVar(t.kind, 1, QString::fromLatin1(t.text), t.length, 0));
    driver->rebuildReadList(hostVars);
    // Writes of every writable kind.
    const QString name;
    const QString coil = QStringLiteral("5"), reg = QStringLiteral("201"),
                  bit = QStringLiteral("10.3"), pair = QStringLiteral("250");
    driver->setRegisterData(name, KindCoil, coil, 1, bytes({0, 1, 1}), 3, 0, 0);
    driver->setRegisterData(name, KindHoldingReg, reg, 1, bytes({0xcd, 0xab}), 1, 0, 0);
    driver->setRegisterData(name, KindHoldingRegBit, bit, 1, bytes({1}), 1, 0, 0);
    driver->setRegisterData(name, KindHoldingRegPair, pair, 1, bytes({4, 3, 2, 1}), 2, 0, 0);
    const uint16_t bitRegisterBefore = m.holdings[10];
    for (int exchange = 0; exchange < 200; ++exchange) {
        ComFrame* f = driver->nextFrame();
        if (f == nullptr) break;
        ASSERT_EQ(int(uint8_t(f->bytes[2]) | uint8_t(f->bytes[3])), 0) << "protocol 0";
        const QByteArray reply =
            tcpReply(slave.answer(rtuOf(f->bytes)), rtu::transactionOf(f->bytes));
        ASSERT_TRUE(okResult(driver->handleReply(&reply, reply.size())->result))
            << f->bytes.toHex().constData();
    }
    EXPECT_EQ(m.coils[5], 0);
    EXPECT_EQ(m.coils[6], 1);
    EXPECT_EQ(m.holdings[201], 0xabcd);
    EXPECT_EQ(m.holdings[10], bitRegisterBefore | 8);
    EXPECT_EQ(m.holdings[250], 0x0102);
    EXPECT_EQ(m.holdings[251], 0x0304);
    for (const auto& t : tags) {
        const int a = rtu::plcAddressToFlat(t.kind, QString::fromLatin1(t.text));
        QByteArray out;
        driver->getRegisterData(t.kind, QString::fromLatin1(t.text), 1, out, t.length);
        EXPECT_EQ(out.toHex(), slave.hostBytes(1, t.kind, a, t.length).toHex()) << t.kind;
    }
}

INSTANTIATE_TEST_SUITE_P(WriteFunctions, TcpLoop, ::testing::Values(0, 1));
