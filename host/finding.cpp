/*
 * Looks for Modbus RTU devices and asks them who they are: it probes many stations on one line,
 * one station at many serial settings, or sends one station an identification, server id or echo
 * request. runFinding picks the timeout and station and calls one function per mode. These go
 * through Finder, which gets each frame from the driver, exchanges it on the Line and lets the
 * driver judge the reply. Results go to stdout as text or as one JSON object, failures go through
 * message(), and the return value is the program's exit code.
 */
#include "finding.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>
#include <cstdio>
#include <cstring>
#include <memory>

#include "display.h"
#include "driverlib.h"
#include "framing.h"
#include "line.h"
#include "options.h"
#include "session.h"
#include "tagfile.h"

namespace {

// Used by both scan modes when no timeout option is given. Silence is the usual answer there: 247
// silent stations at 100 ms each already take about 25 s.
constexpr int kScanTimeoutMs = 100;  // a scan's default response timeout
// Tried in this order, with every parity at one rate before the next rate: 8 rates x 3 parities
// make 24 settings by default.
const int kCommonBauds[] = {9600, 19200, 38400, 57600, 115200, 4800, 2400, 1200};
const char kParities[] = {'E', 'N', 'O'};
constexpr int kMaxIdRequests = 32;  // identification replies of one device at most

// Flushed at once, so that a pipe or a log shows each station while the scan still runs.
void print(const QString& text) {
    std::fputs(qPrintable(text + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

// Compact form keeps the whole result on one line. QJsonObject sorts its keys, so the output does
// not follow the order in which they are inserted.
void printJson(const QJsonObject& o) {
    print(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
}

// For example "/dev/ttyUSB0 19200 8E1".
QString lineText(const PortSettings& p) {
    return QStringLiteral("%1 %2 %3%4%5")
        .arg(p.device)
        .arg(p.baud)
        .arg(p.dataBits)
        .arg(QLatin1Char(p.parity))
        .arg(p.stopBits);
}

QString hexText(const QByteArray& b) {
    return QString::fromLatin1(b.toHex(' '));
}

// The printable ASCII of `b`, the rest as '.'.
QString printable(const QByteArray& b) {
    QString s;
    // Bytes from 0x80 up become '.' whether char is signed or not: as negative values they fail
    // the first test, as positive ones the second.
    for (char c : b) s += (c >= 0x20 && c < 0x7F) ? QLatin1Char(c) : QLatin1Char('.');
    return s;
}

// What one exchange on the line came to.
struct Answer {
    int result = ResultNoReply;  // the driver's result code
    int exception = 0;
    QByteArray reply;
    double ms = 0;
    bool portError = false;
    QString text;  // the answer in words
    // Also true for an exception or a damaged reply, since any such answer shows that something is
    // on the line. scan() lists these stations; scanSerial() applies a stricter test.
    bool answered() const { return result != ResultNoReply && !portError; }
};

// The host's end of the driver for the finder: a port record of its own
// (per station, no retries) and one request at a time.
class Finder {
public:
    // Hands the driver a pointer to this object's own record, zeroed first so that the fields not
    // set here have a known value. The destructor replaces the pointer with null, so the driver is
    // not left with the address of a record that is gone. The Finder must therefore live as long
    // as its requests.
    Finder(DriverLib& drv, int timeoutMs) : drv_(drv), timeoutMs_(timeoutMs) {
        std::memset(&info_, 0, sizeof info_);
        info_.maxPerRequest = 1;
        info_.defaultStation = 1;
        info_.perStation = 1;
        info_.writeMode = 2;
        info_.callbackContext = kCallbackContext;
        drv_.setComInfo(&info_);
        drv_.registCallBackFuncIntf(nullptr, 0);
    }
    ~Finder() { drv_.setComInfo(nullptr); }

    // FC 3 of one holding register of `station`, through the exchange loop.
    Answer probe(Line& line, int station, int reg) {
        PlcVar v;
        v.kind = KindHoldingReg;
        v.station = station;
        v.length = 1;
        v.addressText = QString::number(reg);
        v.jobId = station;
        QString address = v.addressText;
        Answer a;
        if (drv_.addListOnceReadVar(&v, 0) < 1) {
            a.text = QStringLiteral("the driver queued no read");
            return a;
        }
        // Busy and acknowledge are tried again by the driver; a few turns at most.
        for (int turn = 0; turn < 4; ++turn) {
            const ComFrame* f = drv_.comCommunication();
            if (f == nullptr) break;
            const QByteArray bytes = f->bytes;
            const int replyLength = f->replyLength;
            a = exchange(line, station, 3, bytes, replyLength);
            // The line itself failed, so neither the driver's verdict nor the clearing below
            // follows; both callers end the run on this.
            if (a.portError) return a;
            // The driver's verdict replaces the provisional result from exchange(). After a
            // timeout it is given whatever bytes came, possibly none. If the fourth turn still
            // ends in ResultRetry, that result stays and the text describes the last reply.
            const PlcVar* done = drv_.dataCom(&a.reply, a.reply.size());
            a.result = done->result;
            if (a.result != ResultRetry) break;
        }
        if (a.result == ResultOk) {
            QByteArray out;
            drv_.getRegisterData(0, KindHoldingReg, &address, station, &out, 1);
            // The low byte comes first: 0x34 0x12 gives 0x1234, shown as 4660. The uint8_t casts
            // keep a byte from 0x80 up from being sign-extended into the high bits.
            const int value = out.size() == 2 ? uint8_t(out[0]) | uint8_t(out[1]) << 8 : 0;
            a.text = QStringLiteral("holding register %1 = %2").arg(reg).arg(value);
        } else {
            a.exception = exceptionCodeOf(a.reply, station, 3);
            a.text = resultText(a, station);
        }
        // Nothing of the probe stays queued for the next station.
        for (int k = 0; k < 8 && drv_.comCommunication() != nullptr; ++k) drv_.dataCom(nullptr, 0);
        return a;
    }

    // A device request through BuildDeviceRequest and ReadDeviceReply.
    Answer device(Line& line, const DeviceRequest& r, DeviceReply* reply) {
        Answer a;
        QByteArray frame;
        // The return value is the reply length that exchange() waits for, and 0 means that there
        // is no frame to send.
        const int expected = drv_.buildDeviceRequest(&r, &frame);
        if (expected == 0) {
            a.result = 0;
            a.text = QStringLiteral("the driver builds no such request");
            return a;
        }
        a = exchange(line, r.station, r.function, frame, expected);
        if (a.portError) return a;
        a.result = drv_.readDeviceReply(&r, &a.reply, a.reply.size(), reply);
        a.exception = reply->exceptionCode;
        if (a.result != ResultOk) a.text = resultText(a, r.station);
        return a;
    }

    // The most telling cause wins: an exception, then silence, then the raw bytes. If station 5
    // was asked and the reply starts with 0x07, the text adds "station 7", which points to another
    // device answering. Within Finder this name hides the resultText of display.h.
    static QString resultText(const Answer& a, int station) {
        if (a.exception != 0) return exceptionText(a.exception);
        if (a.result == ResultNoReply) return QStringLiteral("no reply");
        const bool other = !a.reply.isEmpty() && uint8_t(a.reply[0]) != uint8_t(station);
        return QStringLiteral("a reply that does not check (result %1%2): %3")
            .arg(a.result)
            .arg(other ? QStringLiteral(", station %1").arg(uint8_t(a.reply[0])) : QString())
            .arg(hexText(a.reply));
    }

private:
    Answer exchange(Line& line, int station, int function, const QByteArray& frame,
                    int replyLength) {
        Answer a;
        // Waits for the line to settle before sending. The clock starts only afterwards, so `ms`
        // covers the request and its reply but not this wait.
        line.settle();
        QElapsedTimer t;
        t.start();
        if (!line.send(frame)) {
            a.portError = true;
            a.text = line.lastError();
            return a;
        }
        // The expected length, station and function go along for recognizing the reply among the
        // incoming bytes.
        Line::Reply r = line.receive(replyLength, station, function, timeoutMs_);
        a.ms = double(t.nsecsElapsed()) / 1e6;
        if (r.end == Line::End::Error || r.end == Line::End::Lost) {
            a.portError = true;
            a.text = line.lastError();
            return a;
        }
        // Kept after a timeout too, so that the driver and the error text see a partial reply.
        a.reply = r.bytes;
        // Bytes behind a reply make it garbled: the driver hears of all of them.
        if (r.end == Line::End::Garbled) a.reply += r.extra;
        // Provisional: it says only that bytes came in before the timeout. Both callers overwrite
        // it with the driver's own result.
        if (r.end != Line::End::Timeout && !r.bytes.isEmpty()) a.result = ResultOk;
        return a;
    }

    DriverLib& drv_;
    int timeoutMs_;
    ComInfo info_;
};

// Returns null with the reason in `error` when the line does not open.
std::unique_ptr<Line> openLine(const PortSettings& port, const HostOptions& o, QString* error) {
    std::unique_ptr<Line> line = makeLine(port, o.silenceFloorMs, o.connectTimeoutMs);
    QString warning;
    if (!line->open(error, &warning)) return nullptr;
    // The line watches the same flag that the scan loops poll, so a stop need not wait for the
    // next station.
    line->setInterruptFlag(&gStop);
    return line;
}

// Probes the stations in list order over the one open line. Ends with ExitOk if at least one
// answered and ExitFailedTags if none did; a port error ends the run before any summary.
int scan(const FindOptions& find, const HostOptions& o, const PortSettings& port, Finder& finder,
         Line& line, int timeoutMs) {
    QList<int> stations = find.stations;
    // No list means every address a single Modbus device can have. Station 0 is left out because
    // it is the broadcast address, which nobody answers.
    if (stations.isEmpty())
        for (int s = 1; s <= 247; ++s) stations << s;
    if (!o.json)
        print(QStringLiteral("scan of %1 station(s) on %2, FC 3 of holding register %3, "
                             "timeout %4 ms")
                  .arg(stations.size())
                  .arg(lineText(port))
                  .arg(find.probeRegister)
                  .arg(timeoutMs));
    QElapsedTimer clock;
    clock.start();
    QJsonArray found;
    int tried = 0;
    for (int s : stations) {
        if (gStop) break;
        // Counted before the probe, so after a stop it tells how many stations were asked. The
        // summary adds "(stopped)" only if that is fewer than the list holds.
        ++tried;
        const Answer a = finder.probe(line, s, find.probeRegister);
        if (a.portError) {
            message(a.text);
            return ExitPort;
        }
        if (!a.answered()) continue;
        // Times are rounded to a tenth: 12.34 ms becomes 123 tenths, then 12.3.
        QJsonObject j{{QStringLiteral("station"), s},
                      {QStringLiteral("result"), a.result},
                      {QStringLiteral("answer"), a.text},
                      {QStringLiteral("ms"), qRound(a.ms * 10) / 10.0}};
        // The key is present only for a refusal, so a reader can test for it.
        if (a.exception != 0) j.insert(QStringLiteral("exception"), a.exception);
        found.append(j);
        if (!o.json) print(QStringLiteral("station %1: %2").arg(s).arg(a.text));
    }
    const double seconds = double(clock.elapsed()) / 1000.0;
    if (o.json) {
        printJson({{QStringLiteral("line"), lineText(port)},
                   {QStringLiteral("tried"), tried},
                   {QStringLiteral("seconds"), qRound(seconds * 10) / 10.0},
                   {QStringLiteral("answered"), found}});
    } else {
        print(QStringLiteral("%1 of %2 station(s) answered in %3 s%4")
                  .arg(found.size())
                  .arg(tried)
                  .arg(seconds, 0, 'f', 1)
                  .arg(tried < stations.size() ? QStringLiteral(" (stopped)") : QString()));
    }
    return found.isEmpty() ? ExitFailedTags : ExitOk;
}

// Probes one station at each combination of rate and parity. All settings are tried even after one
// has answered, so the summary can name several.
int scanSerial(const FindOptions& find, const HostOptions& o, const PortSettings& port,
               Finder& finder, int station, int timeoutMs) {
    QList<int> bauds = find.bauds;
    if (bauds.isEmpty())
        for (int b : kCommonBauds) bauds << b;
    if (!o.json)
        print(QStringLiteral("station %1 on %2: %3 baud rate(s) x parities E, N, O, 8 data bits, "
                             "1 stop bit, timeout %4 ms")
                  .arg(station)
                  .arg(port.device)
                  .arg(bauds.size())
                  .arg(timeoutMs));
    QJsonArray tries;
    QStringList answeredAt;
    for (int baud : bauds) {
        for (char parity : kParities) {
            // Leaves only the parity loop. While the flag stays set, each remaining rate stops
            // here too, before a line is opened, and the summary covers what was tried.
            if (gStop) break;
            // A copy of the configured port: the device and other settings stay, while rate,
            // parity, data bits and stop bits are replaced.
            PortSettings p = port;
            p.baud = baud;
            p.parity = parity;
            p.dataBits = 8;
            p.stopBits = 1;
            QString error;
            const std::unique_ptr<Line> line = openLine(p, o, &error);
            if (!line) {
                message(error);
                return ExitPort;
            }
            const Answer a = finder.probe(*line, station, find.probeRegister);
            // Closed before the next turn, which opens the same device with other settings.
            line->close();
            if (a.portError) {
                message(a.text);
                return ExitPort;
            }
            // For 19200 and 'E' this reads "19200 8E1".
            const QString setting =
                QStringLiteral("%1 8%2%3").arg(baud).arg(QLatin1Char(parity)).arg(1);
            // Stricter than answered(): at a wrong rate or parity a reply may arrive as garbage,
            // so only an accepted reply or an exception proves the setting. Other outcomes still
            // appear in `tries`.
            if (a.result == ResultOk || a.exception != 0) answeredAt << setting;
            tries.append(QJsonObject{{QStringLiteral("setting"), setting},
                                     {QStringLiteral("result"), a.result},
                                     {QStringLiteral("answer"), a.text}});
            if (!o.json) print(QStringLiteral("%1: %2").arg(setting, a.text));
        }
    }
    if (o.json) {
        printJson({{QStringLiteral("station"), station},
                   {QStringLiteral("tries"), tries},
                   {QStringLiteral("answeredAt"), QJsonArray::fromStringList(answeredAt)}});
    } else {
        print(answeredAt.isEmpty()
                  ? QStringLiteral("station %1 answered at none of them").arg(station)
                  : QStringLiteral("station %1 answers at %2")
                        .arg(station)
                        .arg(answeredAt.join(QStringLiteral(", "))));
    }
    return answeredAt.isEmpty() ? ExitFailedTags : ExitOk;
}

// Asks for `r`: ExitOk with the answer in `a`; else says why, `what`
// naming the request, and gives the exit code.
int askDevice(Finder& finder, Line& line, const DeviceRequest& r, const char* what,
              DeviceReply* reply, Answer* a) {
    *a = finder.device(line, r, reply);
    if (a->portError) {
        message(a->text);
        return ExitPort;
    }
    // Silence, a refusal, a damaged reply and a request the driver cannot build all end here; the
    // text tells them apart.
    if (a->result != ResultOk) {
        message(QStringLiteral("station %1: %2: %3")
                    .arg(r.station)
                    .arg(QLatin1String(what))
                    .arg(a->text));
        return ExitFailedTags;
    }
    return ExitOk;
}

// The index is the object id, so the order of the names matters and the bound 7 must follow the
// table. Other ids read like "object 0x80".
QString objectName(int id) {
    static const char* const names[] = {"VendorName",         "ProductCode", "MajorMinorRevision",
                                        "VendorUrl",          "ProductName", "ModelName",
                                        "UserApplicationName"};
    return id >= 0 && id < 7 ? QLatin1String(names[id])
                             : QStringLiteral("object 0x%1").arg(id, 2, 16, QLatin1Char('0'));
}

// The low seven bits are the level and the top bit tells whether single objects can be read: 0x82
// gives "0x82 (regular, single objects too)", 0x01 gives "0x01 (basic)".
QString conformityText(int c) {
    const int level = c & 0x7F;
    const QString name = level == 1   ? QStringLiteral("basic")
                         : level == 2 ? QStringLiteral("regular")
                         : level == 3 ? QStringLiteral("extended")
                                      : QStringLiteral("unknown level");
    return QStringLiteral("0x%1 (%2%3)")
        .arg(c, 2, 16, QLatin1Char('0'))
        .arg(name)
        .arg((c & 0x80) ? QStringLiteral(", single objects too") : QString());
}

// Gathers the objects over as many replies as the device needs and prints only when all are in, so
// a failure in a later round shows its error and none of the earlier objects.
int deviceId(const FindOptions& find, const HostOptions& o, Finder& finder, Line& line,
             int station) {
    DeviceRequest r;
    r.station = station;
    r.function = DeviceIdentification;
    r.readCode = find.basicOnly ? DeviceIdBasic : DeviceIdRegular;
    QList<QPair<int, QByteArray>> objects;
    int conformity = 0;
    for (int round = 0; round < kMaxIdRequests; ++round) {
        DeviceReply reply;
        Answer a;
        const int exit = askDevice(finder, line, r, "read device identification", &reply, &a);
        if (exit != ExitOk) return exit;
        conformity = reply.conformity;
        const QByteArray& d = reply.data;  // id, length, value: checked by the driver
        // Steps over two header bytes and the value each time. For 00 03 41 42 43 01 01 31, object
        // 0 is "ABC", the next entry starts at 0 + 2 + 3 = 5, and object 1 is "1". Without the
        // cast, a length from 128 up could turn negative and move the index backwards.
        for (int at = 0; at + 2 <= d.size(); at += 2 + uint8_t(d[at + 1]))
            objects.append({uint8_t(d[at]), d.mid(at + 2, uint8_t(d[at + 1]))});
        // Goes on only while the device announces more and points past the id just asked for.
        // After a request from 0, a next id of 3 continues at 3; a second 3 ends the loop, as the
        // same objects would come again.
        if (reply.moreFollows != 0xFF || reply.nextObjectId <= r.objectId) break;
        r.objectId = reply.nextObjectId;
    }
    if (o.json) {
        QJsonObject objs;
        // An id that came twice keeps only its last value here, while the text form below lists
        // both.
        for (const auto& obj : objects)
            objs.insert(objectName(obj.first), QString::fromUtf8(obj.second));
        printJson({{QStringLiteral("station"), station},
                   {QStringLiteral("conformity"), conformity},
                   {QStringLiteral("objects"), objs}});
        return ExitOk;
    }
    print(QStringLiteral("station %1: device identification, conformity level %2")
              .arg(station)
              .arg(conformityText(conformity)));
    // The negative width pads names on the right to 20 columns; the longest in the table has 19
    // characters.
    for (const auto& obj : objects)
        print(QStringLiteral("  %1 %2")
                  .arg(objectName(obj.first), -20)
                  .arg(QString::fromUtf8(obj.second)));
    return ExitOk;
}

// The data is shown as hex and as text, because its content is up to the device and may be either.
int serverId(const HostOptions& o, Finder& finder, Line& line, int station) {
    DeviceRequest r;
    r.station = station;
    r.function = DeviceReportServerId;
    DeviceReply reply;
    Answer a;
    const int exit = askDevice(finder, line, r, "report server id", &reply, &a);
    if (exit != ExitOk) return exit;
    if (o.json) {
        printJson({{QStringLiteral("station"), station},
                   {QStringLiteral("serverId"), QString::fromLatin1(reply.data.toHex())},
                   {QStringLiteral("text"), printable(reply.data)}});
    } else {
        // The last two strings go into one arg() call on purpose: in separate calls, a "%" and a
        // digit in the device's text could be taken for a placeholder.
        print(QStringLiteral("station %1: server id %2 bytes: %3  \"%4\"")
                  .arg(station)
                  .arg(reply.data.size())
                  .arg(hexText(reply.data), printable(reply.data)));
    }
    return ExitOk;
}

// Prints the data that came back rather than the data sent, with the time the exchange took.
int echo(const FindOptions& find, const HostOptions& o, Finder& finder, Line& line, int station) {
    DeviceRequest r;
    r.station = station;
    r.function = DeviceEcho;
    r.data = find.echoData;
    DeviceReply reply;
    Answer a;
    const int exit = askDevice(finder, line, r, "diagnostics echo", &reply, &a);
    if (exit != ExitOk) return exit;
    if (o.json) {
        printJson({{QStringLiteral("station"), station},
                   {QStringLiteral("echo"), QString::fromLatin1(reply.data.toHex())},
                   {QStringLiteral("ms"), qRound(a.ms * 10) / 10.0}});
    } else {
        print(QStringLiteral("station %1: echo of %2 returned in %3 ms")
                  .arg(station)
                  .arg(hexText(reply.data))
                  .arg(a.ms, 0, 'f', 1));
    }
    return ExitOk;
}

}  // namespace

// Keeps the order given and drops repeats: "1-3,2,5" gives 1, 2, 3, 5. An error can leave the
// stations of earlier items in the list, so it is meaningful only after true.
bool parseStationList(const QString& text, QList<int>* stations, QString* error) {
    stations->clear();
    const auto number = [](const QString& t, int* n) {
        bool ok = false;
        *n = t.trimmed().toInt(&ok);
        // An empty text fails the conversion, so "1,,2" and "-5" are refused. Spaces around a
        // number are allowed.
        return ok && *n >= 1 && *n <= 247;
    };
    for (const QString& item : text.split(QLatin1Char(','))) {
        // 1-5, or 1:5 as mbpoll spells a range.
        const QStringList ends = item.split(QRegularExpression(QStringLiteral("[-:]")));
        // A single number splits into one part that is both first and last: "33" is the range 33
        // to 33. Three parts such as "1-2-3" and a falling range such as "5-1" are errors.
        int first = 0, last = 0;
        if (ends.size() > 2 || !number(ends.first(), &first) || !number(ends.last(), &last) ||
            last < first) {
            *error = QStringLiteral(
                         "stations: expected a list of stations 1..247 and ranges such as "
                         "1-20,33, got \"%1\"")
                         .arg(text);
            return false;
        }
        for (int s = first; s <= last; ++s)
            if (!stations->contains(s)) stations->append(s);
    }
    return true;
}

int runFinding(const FindOptions& find, const HostOptions& o, const TagFile& file, DriverLib& drv) {
    const bool device = find.mode == FindOptions::Mode::ServerId ||
                        find.mode == FindOptions::Mode::DeviceId ||
                        find.mode == FindOptions::Mode::Echo;
    // Checked before a line is opened, because Finder::device calls both exports without testing
    // them.
    if (device && (!drv.buildDeviceRequest || !drv.readDeviceReply)) {
        message(QStringLiteral("driver %1 has no device requests (BuildDeviceRequest, "
                               "ReadDeviceReply)")
                    .arg(drv.fileName()));
        return ExitUsage;
    }
    if (isModbusTcpDevice(file.port.device)) {
        message(QStringLiteral("%1: finding a device speaks Modbus RTU; on a Modbus TCP line "
                               "it is not there yet")
                    .arg(file.port.device));
        return ExitUsage;
    }
    // A timeout given as an option wins in every mode. Otherwise the two scan modes use the short
    // default, and requests to a single device use the port's configured response timeout.
    const int timeoutMs =
        o.timeoutMs ? *o.timeoutMs
        : find.mode == FindOptions::Mode::Scan || find.mode == FindOptions::Mode::ScanSerial
            ? kScanTimeoutMs
            : file.port.responseTimeoutMs;
    // Modes that address one device use only the first station of the list; scan() reads the whole
    // list itself.
    const int station =
        find.stations.isEmpty() ? file.driver.defaultStation : find.stations.first();
    Finder finder(drv, timeoutMs);
    // Handled before the line is opened, because scanSerial opens the same device itself for each
    // setting.
    if (find.mode == FindOptions::Mode::ScanSerial)
        return scanSerial(find, o, file.port, finder, station, timeoutMs);
    QString error;
    const std::unique_ptr<Line> line = openLine(file.port, o, &error);
    if (!line) {
        message(error);
        return ExitPort;
    }
    switch (find.mode) {
        case FindOptions::Mode::Scan:
            return scan(find, o, file.port, finder, *line, timeoutMs);
        case FindOptions::Mode::ServerId:
            return serverId(o, finder, *line, station);
        case FindOptions::Mode::DeviceId:
            return deviceId(find, o, finder, *line, station);
        case FindOptions::Mode::Echo:
            return echo(find, o, finder, *line, station);
        default:
            return ExitUsage;
    }
}
