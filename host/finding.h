// Finding a device on the line, before any tag file exists: which stations
// answer (--scan), at which baud rate and parity a station answers
// (--scan-serial), and what a station says about itself (--server-id,
// --device-id, --echo). The probe of a scan is an FC 3 read of one holding
// register through the driver's exchange loop; the device requests go
// through the driver's BuildDeviceRequest and ReadDeviceReply.
#ifndef RTUHOST_FINDING_H
#define RTUHOST_FINDING_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

struct FindOptions {
    enum class Mode { None, Scan, ScanSerial, ServerId, DeviceId, Echo };
    Mode mode = Mode::None;
    QList<int> stations;     // --scan's stations (empty: 1..247); else the first is the station
    QList<int> bauds;        // --scan-serial's rates (empty: the common ones)
    int probeRegister = 0;   // the holding register a probe reads (0-based address)
    bool basicOnly = false;  // --device-id basic: objects 0..2 only
    QByteArray echoData = QByteArray::fromHex("a55a");
};

// "1-20,33,40-41": stations 1..247 in the order given, each once; false
// with the reason in `error` for anything else.
bool parseStationList(const QString& text, QList<int>* stations, QString* error);

struct HostOptions;
struct TagFile;
struct DriverLib;
// Runs the mode of `find` with the line of `file` and `options`: 0 when the
// station (a station, for a scan) answered, 1 when none did, 2 for a driver
// without the device requests, 3 for a port error. Writes its report to
// stdout, one JSON object with --json.
int runFinding(const FindOptions& find, const HostOptions& options, const TagFile& file,
               DriverLib& drv);

#endif
