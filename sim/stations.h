// The simulated stations: each has its own coils, discrete inputs, input and
// holding registers over the whole address range, held in libmodbus mappings.
#ifndef RTUSIM_STATIONS_H
#define RTUSIM_STATIONS_H

#include <modbus.h>

#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace rtusim {

constexpr int minStation = 1;
constexpr int maxStation = 247;  // 0 is broadcast, 248..255 are reserved
constexpr int areaSize = 65536;

// Initial contents that tests can predict without a file.
inline bool patternCoil(int bit) {
    return bit % 3 == 0;
}
inline bool patternDiscrete(int bit) {
    return bit % 5 == 0;
}
inline uint16_t patternHolding(int station, int reg) {
    return uint16_t(reg * 7 + station);
}
inline uint16_t patternInput(int station, int reg) {
    return uint16_t(reg * 11 + station);
}

class StationSet {
public:
    bool contains(int id) const { return stations_.count(id) != 0; }
    std::vector<int> ids() const;
    // The station's memory, or nullptr for a station that is not configured.
    modbus_mapping_t* memory(int id) const;

    // Creates the station if needed and resets its memory to zero or the pattern.
    void reset(int id, bool pattern);
    // Reads stations and initial values from a JSON file (format in --help);
    // defaultPattern applies to stations that do not say.
    bool loadConfig(const QString& path, bool defaultPattern, QString* error);

    // 0 for none, else every request to the station is refused with this code.
    void setExceptionCode(int id, int code);
    int exceptionCode(int id) const;

    // Each station's values that differ from its initial fill (zero or pattern).
    QJsonObject toJson() const;

    // One step of the demo values: counter, ramp, uptime and toggling bits.
    void liveTick(uint32_t tick, uint32_t uptimeMs);

private:
    struct MappingFree {
        void operator()(modbus_mapping_t* m) const { modbus_mapping_free(m); }
    };
    struct Station {
        std::unique_ptr<modbus_mapping_t, MappingFree> memory;
        bool pattern = false;
        int exceptionCode = 0;
    };

    bool loadStation(int id, const QJsonObject& object, bool defaultPattern, QString* error);

    std::map<int, Station> stations_;
};

}  // namespace rtusim

#endif
