/*
 * Holds the Modbus memory of each simulated station, fills it from a JSON config and writes it
 * back as JSON. baselineAt() says what an untouched address holds: reset() writes that into the
 * whole memory, loadStation() puts the configured values on top, and toJson() lists just what
 * differs from it. A station has to be reset before anything is loaded into it. The memory is
 * handed out as a pointer that the slave lets libmodbus change, so a dump shows the masters'
 * writes as well as the values set by liveTick().
 */
#include "stations.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <cmath>
#include <cstring>
#include <new>

namespace rtusim {
namespace {

// The order has to match areaNames, which is indexed by it. AreaCount is also the "no such area"
// result of the search in loadStation().
enum Area { AreaCoils, AreaDiscrete, AreaInput, AreaHolding, AreaCount };

// Names as used in the config file and the dump.
const char* const areaNames[AreaCount] = {"coils", "discrete", "input", "holding"};

bool isBitArea(int area) {
    return area == AreaCoils || area == AreaDiscrete;
}

// Nothing is checked here: callers keep address within 0..areaSize - 1. The default case is the
// holding registers.
uint16_t valueAt(const modbus_mapping_t& m, int area, int address) {
    switch (area) {
        case AreaCoils:
            return m.tab_bits[address];
        case AreaDiscrete:
            return m.tab_input_bits[address];
        case AreaInput:
            return m.tab_input_registers[address];
        default:
            return m.tab_registers[address];
    }
}

void setValue(modbus_mapping_t& m, int area, int address, uint16_t value) {
    switch (area) {
        case AreaCoils:
            // Bits are stored as 0 or 1 whatever nonzero value comes in, so comparing them with
            // the baseline works.
            m.tab_bits[address] = value ? 1 : 0;
            break;
        case AreaDiscrete:
            m.tab_input_bits[address] = value ? 1 : 0;
            break;
        case AreaInput:
            m.tab_input_registers[address] = value;
            break;
        default:
            m.tab_registers[address] = value;
            break;
    }
}

// Shared by reset() and toJson(), which have to agree: if they differed, a dump would list
// addresses nobody changed. Bit patterns depend on the address alone, register patterns on the
// station too.
uint16_t baselineAt(int area, int station, int address, bool pattern) {
    if (!pattern) return 0;
    switch (area) {
        case AreaCoils:
            return patternCoil(address);
        case AreaDiscrete:
            return patternDiscrete(address);
        case AreaInput:
            return patternInput(station, address);
        default:
            return patternHolding(station, address);
    }
}

bool parseStationId(const QString& text, int* id) {
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    // Base 10 refuses text such as "0x10", and an empty key fails as well. The caller's id is left
    // as it was on failure.
    if (!ok || value < minStation || value > maxStation) return false;
    *id = value;
    return true;
}

// One value of an area: 0/1 or true/false for bits, 0..65535 for registers.
bool parseValue(const QJsonValue& json, int area, uint16_t* value) {
    if (json.isBool() && isBitArea(area)) {
        *value = json.toBool() ? 1 : 0;
        return true;
    }
    // true or false for a register ends up here and is refused, since a JSON bool is no number.
    if (!json.isDouble()) return false;
    const double number = json.toDouble();
    const double limit = isBitArea(area) ? 1.0 : 65535.0;
    // Checked as a double, because converting one that is out of range to uint16_t is undefined.
    // 1.5 differs from its floor 1 and is refused; so are -1 and 65536, and 2 for a bit.
    if (number != std::floor(number) || number < 0.0 || number > limit) return false;
    *value = uint16_t(number);
    return true;
}

bool loadArea(modbus_mapping_t& memory, int area, const QJsonObject& values, QString* error) {
    const QString range = isBitArea(area) ? QStringLiteral("0 or 1 (or true/false)")
                                          : QStringLiteral("an integer 0..65535");
    // Qt keeps the keys sorted as text, so "10" comes before "9". With {"10": 5, "9": [1, 2]}
    // address 10 is first 5 and then 2: where entries overlap, the later key in that order wins.
    for (auto it = values.begin(); it != values.end(); ++it) {
        bool ok = false;
        const int address = it.key().toInt(&ok, 10);
        if (!ok || address < 0 || address >= areaSize) {
            *error =
                QStringLiteral("address \"%1\" is not a decimal number 0..65535").arg(it.key());
            return false;
        }
        // An array fills consecutive addresses from the key on.
        const QJsonArray list =
            it.value().isArray() ? it.value().toArray() : QJsonArray{it.value()};
        // Checked before any value of the list is stored. Two values from 65534 on end at 65536
        // and fit; three are refused.
        if (address + list.size() > areaSize) {
            *error = QStringLiteral("values from address %1 run past 65535").arg(address);
            return false;
        }
        for (int i = 0; i < list.size(); ++i) {
            uint16_t value = 0;
            // Values stored before a bad one stay in the memory; there is no undo.
            if (!parseValue(list.at(i), area, &value)) {
                *error =
                    QStringLiteral("value at address %1 must be %2").arg(address + i).arg(range);
                return false;
            }
            setValue(memory, area, address + i, value);
        }
    }
    return true;
}

}  // namespace

std::vector<int> StationSet::ids() const {
    std::vector<int> result;
    for (const auto& entry : stations_) result.push_back(entry.first);
    return result;
}

modbus_mapping_t* StationSet::memory(int id) const {
    const auto it = stations_.find(id);
    // Null for a station that is not simulated; handleFrame() relies on that to ignore its
    // requests. The StationSet keeps ownership.
    return it == stations_.end() ? nullptr : it->second.memory.get();
}

// Creates the station if it is new. An existing one keeps its mapping and is overwritten in place,
// so pointers from memory() stay valid. The exception code is not touched.
void StationSet::reset(int id, bool pattern) {
    Station& station = stations_[id];
    if (!station.memory) {
        station.memory.reset(modbus_mapping_new(areaSize, areaSize, areaSize, areaSize));
        if (!station.memory) throw std::bad_alloc();
    }
    station.pattern = pattern;
    modbus_mapping_t& m = *station.memory;
    for (int area = 0; area < AreaCount; ++area)
        for (int address = 0; address < areaSize; ++address)
            setValue(m, area, address, baselineAt(area, id, address, pattern));
}

// Stops at the first error. Stations loaded before it stay loaded, so after false the set may be
// partly filled.
bool StationSet::loadConfig(const QString& path, bool defaultPattern, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (document.isNull()) {
        *error = QStringLiteral("%1: invalid JSON at offset %2: %3")
                     .arg(path)
                     .arg(parseError.offset)
                     .arg(parseError.errorString());
        return false;
    }
    if (!document.isObject()) {
        *error = QStringLiteral("%1: the top level must be an object").arg(path);
        return false;
    }
    const QJsonObject top = document.object();
    // Unknown keys are refused so that a misspelt one does not pass unnoticed. "counters" is
    // accepted, but its content is not read.
    for (const QString& key : top.keys()) {
        // "counters" is what a dump carries besides the stations.
        if (key != QLatin1String("stations") && key != QLatin1String("pattern") &&
            key != QLatin1String("counters")) {
            *error = QStringLiteral("%1: unknown key \"%2\" (expected stations, pattern)")
                         .arg(path, key);
            return false;
        }
    }
    if (top.contains(QLatin1String("pattern"))) {
        if (!top.value(QLatin1String("pattern")).isBool()) {
            *error = QStringLiteral("%1: \"pattern\" must be true or false").arg(path);
            return false;
        }
        // The file's setting replaces the caller's default and can itself be replaced by a
        // station's own "pattern".
        defaultPattern = top.value(QLatin1String("pattern")).toBool();
    }
    const QJsonValue stations = top.value(QLatin1String("stations"));
    // A file without "stations" is accepted: toObject() then gives an empty object and the loop
    // below does nothing.
    if (!stations.isUndefined() && !stations.isObject()) {
        *error = QStringLiteral("%1: \"stations\" must be an object of station number to station")
                     .arg(path);
        return false;
    }
    const QJsonObject stationObjects = stations.toObject();
    for (auto it = stationObjects.begin(); it != stationObjects.end(); ++it) {
        int id = 0;
        QString stationError;
        if (!parseStationId(it.key(), &id)) {
            stationError =
                QStringLiteral("is not a station number %1..%2").arg(minStation).arg(maxStation);
        } else if (!it.value().isObject()) {
            stationError = QStringLiteral("must be an object");
        } else {
            loadStation(id, it.value().toObject(), defaultPattern, &stationError);
        }
        // The text, not the result of loadStation(), tells success from failure, so each failure
        // in there has to set one.
        if (!stationError.isEmpty()) {
            *error = QStringLiteral("%1: station \"%2\": %3").arg(path, it.key(), stationError);
            return false;
        }
    }
    return true;
}

bool StationSet::loadStation(int id, const QJsonObject& object, bool defaultPattern,
                             QString* error) {
    bool pattern = defaultPattern;
    const QJsonValue patternValue = object.value(QLatin1String("pattern"));
    if (!patternValue.isUndefined()) {
        if (!patternValue.isBool()) {
            *error = QStringLiteral("\"pattern\" must be true or false");
            return false;
        }
        pattern = patternValue.toBool();
    }
    int exception = 0;
    const QJsonValue exceptionValue = object.value(QLatin1String("exception"));
    if (!exceptionValue.isUndefined()) {
        // toInt() gives -1 for anything that is not a whole number, so 2.5 fails the range check
        // instead of being cut to 2.
        exception = exceptionValue.toInt(-1);
        if (!exceptionValue.isDouble() || exception < 1 || exception >= MODBUS_EXCEPTION_MAX) {
            *error = QStringLiteral("\"exception\" must be an exception code 1..%1")
                         .arg(MODBUS_EXCEPTION_MAX - 1);
            return false;
        }
    }
    // Has to come before the areas are loaded, since it overwrites the whole memory. Loading a
    // station again therefore drops what it held.
    reset(id, pattern);
    // Set even when 0, because reset() would leave an earlier code in place.
    setExceptionCode(id, exception);

    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() == QLatin1String("pattern") || it.key() == QLatin1String("exception"))
            continue;
        int area = 0;
        while (area < AreaCount && it.key() != QLatin1String(areaNames[area])) ++area;
        // The search ran through all the names without a match.
        if (area == AreaCount) {
            *error = QStringLiteral(
                         "unknown key \"%1\" (expected coils, discrete, input, holding, "
                         "pattern, exception)")
                         .arg(it.key());
            return false;
        }
        if (!it.value().isObject()) {
            *error = QStringLiteral("\"%1\" must be an object of address to value").arg(it.key());
            return false;
        }
        QString areaError;
        if (!loadArea(*memory(id), area, it.value().toObject(), &areaError)) {
            *error = QStringLiteral("%1: %2").arg(it.key(), areaError);
            return false;
        }
    }
    return true;
}

void StationSet::setExceptionCode(int id, int code) {
    const auto it = stations_.find(id);
    // A station that does not exist is passed over without a message and is not created.
    if (it != stations_.end()) it->second.exceptionCode = code;
}

int StationSet::exceptionCode(int id) const {
    const auto it = stations_.find(id);
    // 0 means the station answers normally, and an unknown station gives 0 too; memory() tells the
    // two apart.
    return it == stations_.end() ? 0 : it->second.exceptionCode;
}

QJsonObject StationSet::toJson() const {
    QJsonObject result;
    for (const auto& entry : stations_) {
        const int id = entry.first;
        const Station& station = entry.second;
        QJsonObject stationObject;
        // Left out when false, so loading the dump gives the same baseline just when the default
        // pattern is off.
        if (station.pattern) stationObject.insert(QStringLiteral("pattern"), true);
        if (station.exceptionCode != 0)
            stationObject.insert(QStringLiteral("exception"), station.exceptionCode);
        for (int area = 0; area < AreaCount; ++area) {
            QJsonObject values;
            for (int address = 0; address < areaSize; ++address) {
                const uint16_t value = valueAt(*station.memory, area, address);
                // A value written back to its baseline disappears from the dump: without a
                // pattern, a register set to 7 is listed and one set to 0 again is not.
                if (value != baselineAt(area, id, address, station.pattern))
                    values.insert(QString::number(address), int(value));
            }
            if (!values.isEmpty()) stationObject.insert(QLatin1String(areaNames[area]), values);
        }
        // Inserted even when the object is empty, so that loading the dump creates the station
        // again.
        result.insert(QString::number(id), stationObject);
    }
    return result;
}

// Overwrites input registers 0 to 5, coil 0 and discrete input 0 of each station, so a master's
// write to coil 0 lasts until the next tick.
void StationSet::liveTick(uint32_t tick, uint32_t uptimeMs) {
    for (auto& entry : stations_) {
        modbus_mapping_t& m = *entry.second.memory;
        // The low 16 bits: after 65535 it starts again at 0.
        m.tab_input_registers[0] = uint16_t(tick);
        // The remainder is taken first, giving a sawtooth of 0, 10 up to 990; tick 123 gives 230.
        m.tab_input_registers[1] = uint16_t(tick % 100 * 10);
        // 70000 ms is 1 * 65536 + 4464, so register 2 holds 1 and register 3 holds 4464.
        m.tab_input_registers[2] = uint16_t(uptimeMs >> 16);  // 32-bit pair, high word first
        m.tab_input_registers[3] = uint16_t(uptimeMs);
        // A temperature that drifts between 20.0 and 29.9 as a 32-bit float, high word first.
        const float temperature = 20.0f + float(tick % 100) / 10.0f;
        uint32_t bits;
        // Copies the float's bit pattern; a cast would convert the number, and reading through
        // another pointer type is undefined. 20.0 is 0x41A00000, so the registers get 0x41A0 and
        // 0.
        std::memcpy(&bits, &temperature, sizeof bits);
        m.tab_input_registers[4] = uint16_t(bits >> 16);
        m.tab_input_registers[5] = uint16_t(bits);
        // The lowest bit of the tick, so both bits flip on each one.
        m.tab_bits[0] = tick & 1;
        m.tab_input_bits[0] = tick & 1;
    }
}

}  // namespace rtusim
