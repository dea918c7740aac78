#include "core/driver.h"

#include <QtCore/QMutexLocker>
#include <algorithm>

#include "encoding/encoding.h"
#include "planning/planning.h"

namespace {

// Whether a host read or store of `count` items names only items the wire
// can address (and so, per station, a station it can address). Kinds outside
// 0..7 and a count of 0 name nothing and are handled as before.
bool hostAccessOnWire(int32_t kind, int32_t a, int32_t station, int32_t count, bool perStation) {
    if (uint32_t(kind) > KindHoldingRegPair || count == 0) return true;
    if (perStation && !rtu::stationOnWire(station)) return false;
    // A pair read of one register gives the second register of the pair.
    const bool pair = kind == KindInputRegPair || kind == KindHoldingRegPair;
    return rtu::itemsOnWire(kind, a, pair ? std::max(count, 2) : count);
}

}  // namespace

Modbus_RTU_Master::Modbus_RTU_Master() = default;  // out of line so both entries are emitted

Modbus_RTU_Master::~Modbus_RTU_Master() = default;

void Modbus_RTU_Master::setComInfo(ComInfo* info) {
    comInfo = info;
    if (!info) return;
    info->clearedOnSet2 = 0;
    info->clearedOnSet1 = 0;
}

int32_t Modbus_RTU_Master::getRegisterData(int32_t kind, const QString& addressText,
                                           int32_t station, QByteArray& out, int32_t count) {
    if (!comInfo) return 0;
    if (count < 0 || count > rtu::kMaxHostItems) {
        out.clear();
        return 0;
    }
    const int32_t a = rtu::plcAddressToFlat(kind, addressText);
    if (a < 0 || !hostAccessOnWire(kind, a, station, count, comInfo->perStation != 0)) {
        out = QByteArray(2 * count, '\0');
        return 0;
    }
    QMutexLocker lock(&image.imageMutex);
    // Sizes `out` in place: a screen that keeps its array reads without allocating.
    image.readForHost(kind, a, station, count, comInfo->perStation != 0, out);
    return 1;
}

int32_t Modbus_RTU_Master::setRegisterData(const QString& name, int32_t kind,
                                           const QString& addressText, int32_t station,
                                           const QByteArray& values, int32_t count,
                                           int32_t requesterId, int32_t jobId) {
    if (!comInfo || count < 0 || count > rtu::kMaxHostItems) return 0;
    const int32_t a = rtu::plcAddressToFlat(kind, addressText);
    if (a < 0 || !hostAccessOnWire(kind, a, station, count, comInfo->perStation != 0)) return 0;
    const ComInfo& info = *comInfo;
    PlcVar var = rtu::newOwnRequest(rtu::kDirectionWrite, info.encapsulated, info.localOrigin);
    var.requesterId = requesterId;
    var.jobId = jobId;
    var.name = name;
    var.addressText = addressText;
    var.kind = kind;
    var.station = info.perStation != 0 ? station : info.defaultStation;

    const bool perStation = info.perStation != 0;
    if (info.writeMode != kWriteModeQueued) {
        // Local only, whatever the kind: hosts fill read-only kinds this way too.
        var.address = a;
        var.length = count;
        var.data = values;
        image.writeVarToImage(var, perStation);
        return 1;
    }
    // A write to a station the wire cannot address would be dropped unsent:
    // nothing of it is queued or stored.
    if (!rtu::stationOnWire(var.station)) return 0;
    bool coilsInOne;
    {
        QMutexLocker lock(&listMutex);
        // The encapsulated framing carries one coil a request.
        coilsInOne = planChoices.multipleCoils && info.encapsulated == 0;
    }
    const QList<PlcVar> requests =
        rtu::splitHostWrite(var, a, values, count, info.maxPerRequest, coilsInOne);
    // The image shows a queued value once the slave confirms it.
    int32_t result = 0;
    for (const PlcVar& request : requests) result = queueWrite(request, 0);
    return result;
}
