// The exchange loop as a host runs it, against a small in-process slave:
// after full scans of a planned tag list every tag reads the slave's values.
#include <map>
#include <vector>

#include "planning/planning.h"
#include "support.h"

namespace {

using rtutest::withCrc;

// Memory of one slave station.
struct Memory {
    std::vector<uint8_t> coils = std::vector<uint8_t>(65536);
    std::vector<uint8_t> discretes = std::vector<uint8_t>(65536);
    std::vector<uint16_t> inputs = std::vector<uint16_t>(65536);
    std::vector<uint16_t> holdings = std::vector<uint16_t>(65536);

    void fill(uint32_t seed) {
        uint32_t x = seed * 2654435761u + 1;
        const auto step = [&] { return x = x * 1103515245u + 12345u, x >> 8; };
        for (int i = 0; i < 65536; ++i) {
            coils[i] = step() & 1;
            discretes[i] = step() & 1;
            inputs[i] = uint16_t(step());
            holdings[i] = uint16_t(step());
        }
    }
};

// Answers FC 1, 2, 3 and 4 read requests of any station it holds.
class Slave {
public:
    std::map<int, Memory> stations;

    QByteArray answer(const QByteArray& request) {
        const auto* b = reinterpret_cast<const uint8_t*>(request.constData());
        EXPECT_EQ(request.size(), 8);
        if (request.size() != 8 || withCrc(request.left(6)) != request) {
            ADD_FAILURE() << "bad request " << request.toHex().constData();
            return QByteArray();
        }
        const int station = b[0], function = b[1];
        const int start = b[2] << 8 | b[3], quantity = b[4] << 8 | b[5];
        EXPECT_TRUE(stations.count(station)) << "station " << station;
        EXPECT_LE(start + quantity, 65536);
        Memory& m = stations[station];
        QByteArray reply;
        reply.append(char(station)).append(char(function));
        if (function == 1 || function == 2) {
            const std::vector<uint8_t>& bits = function == 1 ? m.coils : m.discretes;
            QByteArray data((quantity + 7) / 8, '\0');
            for (int i = 0; i < quantity && start + i < 65536; ++i)
                if (bits[start + i]) data[i / 8] = char(data[i / 8] | (1 << (i % 8)));
            reply.append(char(data.size())).append(data);
        } else if (function == 3 || function == 4) {
            const std::vector<uint16_t>& regs = function == 3 ? m.holdings : m.inputs;
            reply.append(char(2 * quantity));
            for (int i = 0; i < quantity; ++i) {
                const uint16_t v = start + i < 65536 ? regs[start + i] : 0;
                reply.append(char(v >> 8)).append(char(v & 0xFF));
            }
        } else {
            ADD_FAILURE() << "function " << function;
        }
        return withCrc(reply);
    }

    // The tag's value in the byte order GetRegisterData delivers.
    QByteArray expected(int station, int kind, int address, int count) {
        Memory& m = stations[station];
        QByteArray out;
        const auto reg = [&](int r) {
            const uint16_t v = (kind % 2 == 0 ? m.inputs : m.holdings)[r];
            out.append(char(v & 0xFF)).append(char(v >> 8));
        };
        for (int i = 0; i < count; ++i) {
            switch (kind) {
                case 0:
                    out.append(char(m.coils[address + i]));
                    break;
                case 1:
                    out.append(char(m.discretes[address + i]));
                    break;
                case 2:
                case 3: {
                    const int n = address + i;
                    const uint16_t v = (kind == 2 ? m.inputs : m.holdings)[n / 16];
                    out.append(char((v >> (n % 16)) & 1));
                    break;
                }
                case 4:
                case 5:
                    reg(address + i);
                    break;
                default:
                    if (i % 2 == 0) {
                        reg(address + i + 1);
                        reg(address + i);
                    }
                    break;
            }
        }
        return out;
    }
};

struct Tag {
    int kind;
    int station;
    const char* text;
    int length;  // bits for kinds 0..3, registers otherwise (even for pairs)
};

// Every kind, unaligned bit addresses, tags longer than one block (the block
// maximum is 10), overlapping and adjacent tags, and the last register.
const std::vector<Tag> kTags = {
    {0, 1, "13", 20},    {0, 1, "30", 3},   {0, 2, "13", 100},  {1, 1, "0", 9},
    {1, 2, "65530", 6},  {2, 1, "7.3", 20}, {2, 2, "40.15", 2}, {3, 1, "100.5", 1},
    {3, 2, "100.0", 40}, {4, 1, "0", 25},   {4, 1, "20", 4},    {4, 2, "65534", 2},
    {5, 1, "100", 3},    {5, 2, "100", 12}, {5, 1, "105", 10},  {6, 1, "30", 4},
    {6, 2, "31", 22},    {7, 1, "200", 2},  {7, 2, "65534", 2}, {7, 1, "202", 8},
};

class LoopTest : public rtutest::DriverFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        info.perStation = GetParam() ? 1 : 0;
        info.defaultStation = 1;
        slave.stations[1].fill(1);
        if (info.perStation) slave.stations[2].fill(2);
        QList<HostVar> hostVars;
        for (const Tag& t : kTags) {
            HostVar hv;
            hv.kind = uint8_t(t.kind);
            hv.station = uint8_t(t.station);
            hv.addressText = QString::fromLatin1(t.text);
            hv.name = QStringLiteral("tag");
            hv.length = t.length;
            hostVars.append(hv);
        }
        driver->reCreatReadVarList(hostVars);
        ASSERT_GT(driver->readVarList.size(), 4);
    }

    // One pass over the planned reads, every reply accepted.
    void scan() {
        const int planned = driver->readVarList.size();
        for (int i = 0; i < planned; ++i) {
            ComFrame* f = driver->comCommunication();
            ASSERT_NE(f, nullptr);
            QByteArray reply = slave.answer(f->bytes);
            ASSERT_EQ(driver->dataCom(&reply, reply.size())->result, ResultOk)
                << f->bytes.toHex().constData();
        }
        EXPECT_TRUE(driver->pendingFrameList.isEmpty());
    }

    void expectTagsMatchSlave() {
        for (const Tag& t : kTags) {
            const int station = info.perStation ? t.station : 1;
            QByteArray out;
            ASSERT_EQ(driver->getRegisterData(t.kind, QString::fromLatin1(t.text), station, out,
                                              t.length),
                      1);
            const int a = rtu::plcAddressToFlat(t.kind, QString::fromLatin1(t.text));
            EXPECT_EQ(out.toHex(), slave.expected(station, t.kind, a, t.length).toHex())
                << "kind " << t.kind << " station " << station << " at " << t.text;
        }
    }

    Slave slave;
};

TEST_P(LoopTest, TwoScansLeaveEveryTagWithTheSlavesValues) {
    scan();
    expectTagsMatchSlave();
    // New values must replace the old ones on the next pass.
    for (auto& s : slave.stations) s.second.fill(s.first + 10);
    scan();
    expectTagsMatchSlave();
    EXPECT_EQ(info.scanComplete, 1);
}

INSTANTIATE_TEST_SUITE_P(Loop, LoopTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "PerStation" : "Flat"; });

}  // namespace
