// The in-process Modbus RTU slave of the exchange-loop tests.
#ifndef RTUMASTER_TESTS_TESTSLAVE_H
#define RTUMASTER_TESTS_TESTSLAVE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "support.h"

namespace rtutest {

// Memory of one slave station, `size` items of each area, all zero.
struct SlaveMemory {
    explicit SlaveMemory(int size = 65536)
        : coils(size_t(size)),
          discretes(size_t(size)),
          inputs(size_t(size)),
          holdings(size_t(size)) {}

    // Item by item, one value of `next()` for each area; a bit takes the lowest.
    template <typename Next>
    void fill(Next&& next) {
        for (size_t i = 0; i < coils.size(); ++i) {
            coils[i] = next() & 1;
            discretes[i] = next() & 1;
            inputs[i] = uint16_t(next());
            holdings[i] = uint16_t(next());
        }
    }

    // From a linear congruential sequence after `x`, each value shifted
    // right by `shift`.
    void fillSequence(uint32_t x, int shift) {
        fill([&x, shift] { return x = x * 1103515245u + 12345u, x >> shift; });
    }

    // From the sequence of `seed`: a different memory for each seed.
    void fillSeeded(uint32_t seed) { fillSequence(seed * 2654435761u + 1, 8); }

    int size() const { return int(coils.size()); }

    std::vector<uint8_t> coils, discretes;
    std::vector<uint16_t> inputs, holdings;
};

// Answers FC 1, 2, 3 and 4 and applies FC 5, 6, 15 and 16 for the stations it
// holds, every reply with a correct CRC. Like a real slave it refuses a
// quantity beyond the Modbus limits with exception 3, carries out a write to
// station 0 on every station without answering, and answers with the
// exception code that `refuse` gives a request (0: serve it). A request it
// cannot serve otherwise (bad CRC or length, unknown station or function,
// past the station's memory, a read at station 0) is a test failure and gets
// no answer; so is a write while `writable` is off.
class Slave {
public:
    std::map<int, SlaveMemory> stations;
    bool writable = true;
    std::function<int(const QByteArray& request)> refuse;
    int broadcasts = 0;  // writes to station 0 carried out
    int refusals = 0;    // exception replies sent

    QByteArray answer(const QByteArray& request) {
        const auto* b = reinterpret_cast<const uint8_t*>(request.constData());
        const int n = request.size();
        if (n < 8 || withCrc(request.left(n - 2)) != request) return fail("bad CRC", request);
        const int function = b[1];
        if (b[0] == 0) {
            if (function != 5 && function != 6 && function != 15 && function != 16)
                return fail("read at station 0", request);
            for (auto& station : stations) serve(request, station.second);
            ++broadcasts;
            return QByteArray();
        }
        const auto found = stations.find(b[0]);
        if (found == stations.end()) return fail("unknown station", request);
        if (refuse) {
            if (const int code = refuse(request)) return exception(request, code);
        }
        return serve(request, found->second);
    }

    static QByteArray exception(const QByteArray& request, int code) {
        return withCrc(bytes({uint8_t(request.at(0)), uint8_t(request.at(1)) | 0x80, code}));
    }

    // The station's memory in the host's byte order, as GetRegisterData gives
    // it; `count` is in bits or registers, even for pairs.
    QByteArray hostBytes(int station, int kind, int address, int count) const {
        const SlaveMemory& m = stations.at(station);
        QByteArray out;
        const auto reg = [&](int r) {
            const uint16_t v = (kind % 2 ? m.holdings : m.inputs)[size_t(r)];
            out.append(char(v & 0xFF)).append(char(v >> 8));
        };
        switch (kind) {
            case KindCoil:
            case KindDiscreteInput:
                for (int i = 0; i < count; ++i)
                    out.append(
                        char((kind == KindCoil ? m.coils : m.discretes)[size_t(address + i)]));
                break;
            case KindInputRegBit:
            case KindHoldingRegBit:
                for (int i = 0; i < count; ++i) {
                    const int n = address + i;
                    const uint16_t v = (kind == KindHoldingRegBit ? m.holdings : m.inputs)[n / 16];
                    out.append(char((v >> (n % 16)) & 1));
                }
                break;
            case KindInputReg:
            case KindHoldingReg:
                for (int i = 0; i < count; ++i) reg(address + i);
                break;
            default:  // pairs: low register first, the first register holds the high half
                for (int k = 0; k < count / 2; ++k) {
                    reg(address + 2 * k + 1);
                    reg(address + 2 * k);
                }
                break;
        }
        return out;
    }

private:
    QByteArray serve(const QByteArray& request, SlaveMemory& m) {
        const auto* b = reinterpret_cast<const uint8_t*>(request.constData());
        const int n = request.size();
        const int function = b[1];
        const int start = b[2] << 8 | b[3], word = b[4] << 8 | b[5];
        if (function != 15 && function != 16 && n != 8) return fail("bad length", request);
        if (!writable && (function == 5 || function == 6 || function == 15 || function == 16))
            return fail("write to a read-only slave", request);
        // The quantities a Modbus slave serves in one request.
        const int limit = function == 1 || function == 2   ? 2000
                          : function == 3 || function == 4 ? 125
                          : function == 16                 ? 123
                          : function == 15                 ? 1968
                                                           : 1;
        if ((function <= 4 || function == 15 || function == 16) && (word < 1 || word > limit)) {
            ++refusals;
            return exception(request, 3);
        }
        const int items = function == 5 || function == 6 ? 1 : word;
        if (start + items > m.size()) return fail("out of range", request);
        QByteArray reply = request.left(2);
        switch (function) {
            case 1:
            case 2: {
                const std::vector<uint8_t>& bits = function == 1 ? m.coils : m.discretes;
                QByteArray data((word + 7) / 8, '\0');
                for (int i = 0; i < word; ++i)
                    if (bits[size_t(start + i)]) data[i / 8] = char(data[i / 8] | (1 << (i % 8)));
                reply.append(char(data.size())).append(data);
                break;
            }
            case 3:
            case 4: {
                const std::vector<uint16_t>& regs = function == 3 ? m.holdings : m.inputs;
                reply.append(char(2 * word));
                for (int i = 0; i < word; ++i) {
                    const uint16_t v = regs[size_t(start + i)];
                    reply.append(char(v >> 8)).append(char(v & 0xFF));
                }
                break;
            }
            case 5:
                if (word != 0xFF00 && word != 0) return fail("bad coil value", request);
                m.coils[size_t(start)] = word == 0xFF00;
                return request;
            case 6:
                m.holdings[size_t(start)] = uint16_t(word);
                return request;
            case 15:
                if (n != 9 + (word + 7) / 8 || b[6] != uint8_t((word + 7) / 8))
                    return fail("bad FC 15", request);
                for (int i = 0; i < word; ++i)
                    m.coils[size_t(start + i)] = (b[7 + i / 8] >> (i % 8)) & 1;
                reply = request.left(6);
                break;
            case 16:
                if (n != 9 + 2 * word || b[6] != uint8_t(2 * word))
                    return fail("bad FC 16", request);
                for (int i = 0; i < word; ++i)
                    m.holdings[size_t(start + i)] = uint16_t(b[7 + 2 * i] << 8 | b[8 + 2 * i]);
                reply = request.left(6);
                break;
            default:
                return fail("unknown function", request);
        }
        return withCrc(reply);
    }

    static QByteArray fail(const char* why, const QByteArray& request) {
        ADD_FAILURE() << why << ": " << request.toHex().constData();
        return QByteArray();
    }
};

}  // namespace rtutest

#endif
