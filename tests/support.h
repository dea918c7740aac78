// Shared helpers of the driver's unit tests.
#ifndef RTUMASTER_TESTS_SUPPORT_H
#define RTUMASTER_TESTS_SUPPORT_H

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "core/driver.h"
#include "encoding/encoding.h"

namespace rtutest {

inline QByteArray bytes(std::initializer_list<int> values) {
    QByteArray b;
    for (int v : values) b.append(static_cast<char>(v));
    return b;
}

// The same bytes with CRC-16/MODBUS appended, low byte first.
inline QByteArray withCrc(QByteArray b) {
    const uint16_t crc =
        rtu::crc16Modbus(reinterpret_cast<const uint8_t*>(b.constData()), uint16_t(b.size()));
    b.append(char(crc & 0xFF));
    b.append(char(crc >> 8));
    return b;
}

inline QByteArray hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text));
}

inline PlcVar makeVar(int kind, int address, int length, int station = 1,
                      QByteArray data = QByteArray()) {
    PlcVar v;
    v.kind = kind;
    v.address = address;
    v.length = length;
    v.station = station;
    v.data = data;
    return v;
}

// A host's tag record as the planner receives it, named after its place in
// the host's list.
inline HostVar makeHostVar(int kind, int station, const QString& address, int length,
                           size_t index) {
    HostVar h;
    h.kind = uint8_t(kind);
    h.station = uint8_t(station);
    h.addressText = address;
    h.name = QStringLiteral("tag%1").arg(index);
    h.length = length;
    return h;
}

// A tag of a host's list, as a table of test cases holds it.
struct HostTag {
    int kind;
    int station;
    const char* text;
    int length;  // bits for kinds 0..3, registers otherwise (even for pairs)
};

// A host's tag record; its name stays null unless `name` is given.
inline HostVar tagRecord(int kind, int station, const char* text, int length,
                         const char* name = nullptr) {
    HostVar h;
    h.kind = uint8_t(kind);
    h.station = uint8_t(station);
    h.addressText = QString::fromLatin1(text);
    if (name) h.name = QString::fromLatin1(name);
    h.length = length;
    return h;
}

// A planner options record of all zeros but its size.
inline PlanOptions planOptions() {
    PlanOptions o;
    std::memset(&o, 0, sizeof o);
    o.size = sizeof o;
    return o;
}

// The driver's state that no operation exposes, for tests that stage or
// observe it (core/driver.h, DriverInternals).
inline DriverInternals internals(Modbus_RTU_Master& d) {
    return DriverInternals(d);
}

// A fresh driver object with a port record of the usual settings.
class DriverFixture : public ::testing::Test {
protected:
    DriverFixture() : driver(std::make_unique<Modbus_RTU_Master>()) {
        std::memset(&info, 0, sizeof info);
        info.maxPerRequest = 10;
        info.defaultStation = 1;
        info.retryLimit = 2;
        driver->setComInfo(&info);
    }
    ComInfo info;
    std::unique_ptr<Modbus_RTU_Master> driver;
};

}  // namespace rtutest

#endif
