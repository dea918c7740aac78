// The exchange loop as a host runs it, against a small in-process slave:
// queued writes take their turns around the planned cyclic reads and end up
// in the slave's memory.
#include <vector>

#include "testslave.h"

namespace {

using rtutest::bytes;
using rtutest::hex;
using rtutest::withCrc;

PlcVar hostWrite(int kind, int address, int length, QByteArray data) {
    PlcVar v = rtutest::makeVar(kind, address, length, 1, std::move(data));
    v.direction = 1;
    return v;
}

HostVar tag(int kind, const char* address, int length) {
    HostVar h;
    h.kind = uint8_t(kind);
    h.addressText = QString::fromLatin1(address);
    h.length = length;
    return h;
}

struct Exchange {
    int32_t listKind;
    QByteArray request;
};

// Station 1 of the slave holds 128 items of each memory; a request past
// them, to another station or with a bad CRC is a failure.
constexpr int kSlaveSize = 128;

class WriteLoopTest : public rtutest::DriverFixture {
protected:
    WriteLoopTest() { slave.stations.emplace(1, rtutest::SlaveMemory(kSlaveSize)); }

    // One exchange of the host's loop; the slave's answer must be accepted.
    Exchange exchange() {
        const ComFrame* f = driver->nextFrame();
        if (!f) {
            ADD_FAILURE() << "nothing to send";
            return {-1, {}};
        }
        const Exchange e{rtutest::internals(*driver).currentListKind, f->bytes.left(f->sendLength)};
        const QByteArray reply = slave.answer(e.request);
        EXPECT_FALSE(reply.isEmpty()) << "slave refused " << e.request.toHex().constData();
        EXPECT_EQ(driver->handleReply(&reply, reply.size())->result, ResultOk)
            << e.request.toHex().constData();
        return e;
    }

    QByteArray hostRead(int kind, const char* text, int count) {
        QByteArray out;
        driver->getRegisterData(kind, QString::fromLatin1(text), 1, out, count);
        return out;
    }

    rtutest::SlaveMemory& memory() { return slave.stations.at(1); }

    rtutest::Slave slave;
};

TEST_F(WriteLoopTest, QueuedWritesReachTheSlaveAroundTheCyclicReads) {
    memory().holdings[40] = 0x8001;
    const QList<HostVar> tags = {tag(KindHoldingReg, "10", 1), tag(KindHoldingReg, "20", 3),
                                 tag(KindHoldingRegPair, "30", 2),
                                 tag(KindHoldingRegBit, "40.3", 1), tag(KindCoil, "5", 2)};
    driver->rebuildReadList(tags);
    ASSERT_FALSE(rtutest::internals(*driver).readVarList.isEmpty());

    const PlcVar writes[] = {
        hostWrite(KindHoldingReg, 10, 1, bytes({0x34, 0x12})),
        hostWrite(KindHoldingRegBit, 40 * 16 + 3, 1, bytes({1})),
        hostWrite(KindHoldingReg, 20, 3, hex("010002000300")),
        hostWrite(KindHoldingRegPair, 30, 2, hex("78563412")),
        hostWrite(KindCoil, 5, 1, bytes({1})),
        hostWrite(KindCoil, 6, 1, bytes({1})),
    };
    int32_t queued = 0;
    for (const PlcVar& w : writes) queued = driver->queueWrite(w, 0);
    ASSERT_EQ(queued, 6);

    std::vector<Exchange> log;
    log.push_back(exchange());  // FC 6
    log.push_back(exchange());  // read step of the bit write
    // The register bit is changed in the value the slave reported.
    EXPECT_EQ(rtutest::internals(*driver).writeVarList.size(), 5);
    EXPECT_EQ(info.framesAnswered, 1);
    ASSERT_EQ(rtutest::internals(*driver).pendingFrameList.size(), 1);
    EXPECT_EQ(rtutest::internals(*driver).pendingFrameList.first().bytes,
              withCrc(hex("010600288009")));
    log.push_back(exchange());  // write step
    EXPECT_EQ(rtutest::internals(*driver).writeVarList.size(), 4);
    EXPECT_EQ(driver->currentRecord()->kind, KindHoldingRegBit);
    EXPECT_EQ(driver->currentRecord()->address, 40 * 16 + 3);
    for (int i = 0; i < 5; ++i) log.push_back(exchange());

    // Function code and list of every frame: five write requests (one of
    // them two frames), one cyclic read, then the sixth write.
    std::vector<std::pair<int32_t, int>> seen;
    for (const Exchange& e : log) seen.push_back({e.listKind, uint8_t(e.request.at(1))});
    const int cyclicCode = uint8_t(log[6].request.at(1));
    EXPECT_TRUE(cyclicCode == 1 || cyclicCode == 3) << cyclicCode;
    const std::vector<std::pair<int32_t, int>> expected = {
        {1, 6}, {1, 3}, {1, 6}, {1, 16}, {1, 16}, {1, 5}, {0, cyclicCode}, {1, 5}};
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(rtutest::internals(*driver).writeVarList.isEmpty());
    EXPECT_EQ(log[3].request, withCrc(hex("01100014000306000100020003")));
    EXPECT_EQ(log[4].request, withCrc(hex("0110001e0002041234"
                                          "5678")));

    // The slave holds exactly what was written.
    std::vector<uint16_t> holding(kSlaveSize);
    holding[10] = 0x1234;
    holding[20] = 1;
    holding[21] = 2;
    holding[22] = 3;
    holding[30] = 0x1234;
    holding[31] = 0x5678;
    holding[40] = 0x8009;
    std::vector<uint8_t> coils(kSlaveSize);
    coils[5] = coils[6] = 1;
    EXPECT_EQ(memory().holdings, holding);
    EXPECT_EQ(memory().coils, coils);

    // A full cyclic pass brings the slave's memory back into the image.
    for (int i = 0, n = driver->readVarCount(); i < n; ++i)
        EXPECT_EQ(exchange().listKind, Modbus_RTU_Master::ListCyclic);
    EXPECT_EQ(hostRead(KindHoldingReg, "10", 1), bytes({0x34, 0x12}));
    EXPECT_EQ(hostRead(KindHoldingReg, "20", 3), hex("010002000300"));
    EXPECT_EQ(hostRead(KindHoldingRegPair, "30", 2), hex("78563412"));
    EXPECT_EQ(hostRead(KindHoldingRegBit, "40.0", 4), bytes({1, 0, 0, 1}));
    EXPECT_EQ(hostRead(KindHoldingRegBit, "40.15", 1), bytes({1}));
    EXPECT_EQ(hostRead(KindCoil, "4", 4), bytes({0, 1, 1, 0}));
}

}  // namespace
