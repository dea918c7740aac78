// modbus_poller: reads the tags of an rtuhost tag file with a plain libmodbus
// master, one request per tag (more only where a tag is longer than one
// Modbus request allows), without merging neighbours. scripts/bench sets its
// figures beside the driver's.
//
//   modbus_poller TAGFILE [--device PATH] [--baud N] [--scans N | --seconds S] [--progress]
//
// Prints one line of key=value pairs: transactions per scan and 16-bit words
// of tag data per second (registers count one each, bits 1/16 each).
// --progress: also a line "scan=N transactions=M" after every scan, flushed,
// so that a benchmark can sample the process between two scans.
#include <modbus.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QStringList>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace {

// A kind below 2 is read from a bit table. Kinds 2, 4 and 6 read input registers, 3, 5 and 7
// holding registers; 2 and 3 name bits inside those registers.
struct Tag {
    int kind = 5;
    int station = 1;
    int address = 0;  // bit number, or register number
    int bit = 0;      // first bit within the register (kinds 2 and 3)
    int length = 1;   // bits for kinds 0..3, registers for kinds 4..7
};

// The initial values stand wherever the tag file leaves a port key out. Device and baud rate may
// be replaced once more from the command line, after load().
struct Settings {
    QString device;
    int baud = 19200;
    char parity = 'N';
    int dataBits = 8;
    int stopBits = 1;
    int responseTimeoutMs = 200;
    bool perStation = false;
    int defaultStation = 1;
    std::vector<Tag> tags;
};

// Returns 2 so that main can end with "return fail(...)"; status 1 is kept for a run in which
// reads failed.
int fail(const QString& text) {
    std::fprintf(stderr, "modbus_poller: %s\n", qPrintable(text));
    return 2;
}

// Tag files allow // and /* */ comments outside strings.
QByteArray withoutComments(const QByteArray& in) {
    QByteArray out;
    out.reserve(in.size());
    // Comment marks count only outside strings, so a device path containing // survives.
    bool inString = false;
    for (int i = 0; i < in.size(); ++i) {
        const char c = in.at(i);
        const char next = i + 1 < in.size() ? in.at(i + 1) : '\0';
        if (inString) {
            out.append(c);
            // An escaped character is copied together with its backslash, so that \" does not end
            // the string.
            if (c == '\\' && i + 1 < in.size())
                out.append(in.at(++i));
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
            out.append(c);
        } else if (c == '/' && next == '/') {
            while (i < in.size() && in.at(i) != '\n') ++i;
            // The loop above stops on the newline and the for statement steps over it, so it is
            // put back here.
            out.append('\n');
        } else if (c == '/' && next == '*') {
            i += 2;
            while (i + 1 < in.size() && !(in.at(i) == '*' && in.at(i + 1) == '/')) ++i;
            // Moves onto the closing slash, which the for statement then passes. An unterminated
            // comment runs to the end of the input and ends the outer loop as well.
            ++i;
            out.append(' ');
        } else {
            out.append(c);
        }
    }
    return out;
}

// Accepts a number, one of the names (its index is the kind) or a number written as a string.
// Gives -1 for anything else, including a missing key; the range of a number is left for load() to
// check.
int kindOf(const QJsonValue& v) {
    static const char* names[8] = {"coil",  "discrete", "inputBit",  "holdingBit",
                                   "input", "holding",  "inputPair", "holdingPair"};
    if (v.isDouble()) return v.toInt(-1);
    for (int k = 0; k < 8; ++k)
        if (v.toString() == QLatin1String(names[k])) return k;
    bool ok = false;
    const int k = v.toString().toInt(&ok);
    return ok ? k : -1;
}

// Fills the settings from the tag file. On false, *error holds the message and s may already be
// partly filled, so the caller must not go on with it.
bool load(const QString& path, Settings* s, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = path + QStringLiteral(": cannot open");
        return false;
    }
    QJsonParseError parse;
    const QJsonDocument doc = QJsonDocument::fromJson(withoutComments(file.readAll()), &parse);
    if (!doc.isObject()) {
        *error = path + QStringLiteral(": ") + parse.errorString();
        return false;
    }
    // A missing section gives an empty object, so the lookups below fall back to their defaults.
    const QJsonObject port = doc.object().value(QLatin1String("port")).toObject();
    const QJsonObject driver = doc.object().value(QLatin1String("driver")).toObject();
    s->device = port.value(QLatin1String("device")).toString(s->device);
    s->baud = port.value(QLatin1String("baud")).toInt(s->baud);
    const QString parity = port.value(QLatin1String("parity")).toString(QStringLiteral("none"));
    s->parity = parity == QLatin1String("even") ? 'E' : parity == QLatin1String("odd") ? 'O' : 'N';
    s->dataBits = port.value(QLatin1String("dataBits")).toInt(s->dataBits);
    s->stopBits = port.value(QLatin1String("stopBits")).toInt(s->stopBits);
    s->responseTimeoutMs =
        port.value(QLatin1String("responseTimeoutMs")).toInt(s->responseTimeoutMs);
    s->perStation = driver.value(QLatin1String("perStation")).toBool(false);
    s->defaultStation = driver.value(QLatin1String("defaultStation")).toInt(1);

    for (const QJsonValue& v : doc.object().value(QLatin1String("tags")).toArray()) {
        const QJsonObject o = v.toObject();
        Tag t;
        t.kind = kindOf(o.value(QLatin1String("kind")));
        if (t.kind < 0 || t.kind > 7) {
            *error = path + QStringLiteral(": a tag has an unknown kind");
            return false;
        }
        // Without perStation, a station written in a tag is ignored and the default station is
        // used for the whole file.
        t.station = s->perStation ? o.value(QLatin1String("station")).toInt(1) : s->defaultStation;
        const QString address = o.value(QLatin1String("address")).toString();
        if (t.kind == 2 || t.kind == 3) {
            // "12.3" means register 12, bit 3; "12" alone means bit 0.
            const QStringList parts = address.split(QLatin1Char('.'));
            t.address = parts.at(0).toInt();
            t.bit = parts.size() > 1 ? parts.at(1).toInt() : 0;
        } else {
            t.address = address.toInt();
        }
        // Lengths of kinds 6 and 7 count registers, so one 32-bit value, the default, has length
        // 2.
        t.length = o.value(QLatin1String("length")).toInt(t.kind >= 6 ? 2 : 1);
        s->tags.push_back(t);
    }
    return true;
}

// Reads one tag, counting the requests sent in `requests`; false after a failed one.
bool poll(modbus_t* ctx, const Tag& t, std::vector<uint16_t>& regs, std::vector<uint8_t>& bits,
          int64_t* requests) {
    // The tags share one connection, so the station has to be set again before each tag is read.
    modbus_set_slave(ctx, t.station);
    const bool bitKind = t.kind <= 1;
    // Bits in registers are widened to the registers they touch: 4 bits from bit 14 give (14 + 4 +
    // 15) / 16 = 2 registers, 1 bit from bit 3 gives 1.
    const int64_t units = bitKind       ? t.length
                          : t.kind <= 3 ? (int64_t(t.bit) + t.length + 15) / 16
                                        : t.length;
    const int64_t maxUnits = bitKind ? MODBUS_MAX_READ_BITS : MODBUS_MAX_READ_REGISTERS;
    // A tag of 300 registers is read as 125, 125 and 50, at offsets 0, 125 and 250. Each part
    // overwrites the buffer of the one before, since the values themselves are not used.
    for (int64_t done = 0; done < units; done += maxUnits) {
        const int n = int(std::min(maxUnits, units - done));
        const int at = int(t.address + done);
        int rc;
        switch (t.kind) {
            case 0:
                rc = modbus_read_bits(ctx, at, n, bits.data());
                break;
            case 1:
                rc = modbus_read_input_bits(ctx, at, n, bits.data());
                break;
            case 2:
            case 4:
            case 6:
                rc = modbus_read_input_registers(ctx, at, n, regs.data());
                break;
            default:
                rc = modbus_read_registers(ctx, at, n, regs.data());
                break;
        }
        // Counted before the result is checked, so a failed request is a transaction too. The rest
        // of a long tag is then not asked for.
        ++*requests;
        if (rc != n) return false;
    }
    return true;
}

// Counts the data asked for and not the registers carried: a single bit is 1/16 word, although
// kinds 2 and 3 fetch a whole register for it.
double wordsOf(const Tag& t) {
    return t.kind <= 3 ? t.length / 16.0 : double(t.length);
}

}  // namespace

int main(int argc, char** argv) {
    QString tagFile, device;
    // A baud of 0 means that none was given; a value from the command line is raised to at least
    // 1, so the two cannot be confused.
    int scans = 1, baud = 0;
    double seconds = 0;
    bool progress = false;
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        // An option that lacks its value matches none of the branches that need one and ends in
        // the usage message.
        const bool hasValue = i + 1 < argc;
        if (a == QLatin1String("--device") && hasValue)
            device = QString::fromLocal8Bit(argv[++i]);
        else if (a == QLatin1String("--baud") && hasValue)
            baud = std::max(1, atoi(argv[++i]));
        else if (a == QLatin1String("--scans") && hasValue)
            scans = std::max(1, atoi(argv[++i]));
        else if (a == QLatin1String("--seconds") && hasValue)
            seconds = atof(argv[++i]);
        else if (a == QLatin1String("--progress"))
            progress = true;
        else if (!a.startsWith(QLatin1Char('-')) && tagFile.isEmpty())
            tagFile = a;
        else
            return fail(
                QStringLiteral("usage: modbus_poller TAGFILE [--device PATH] [--baud N] [--scans N "
                               "| --seconds S] [--progress]"));
    }
    if (tagFile.isEmpty()) return fail(QStringLiteral("no tag file"));
    Settings s;
    QString error;
    if (!load(tagFile, &s, &error)) return fail(error);
    // Applied after load(), so that the command line wins over the file.
    if (!device.isEmpty()) s.device = device;
    if (baud > 0) s.baud = baud;

    modbus_t* ctx = modbus_new_rtu(qPrintable(s.device), s.baud, s.parity, s.dataBits, s.stopBits);
    if (!ctx) return fail(QStringLiteral("cannot set up %1").arg(s.device));
    // libmodbus takes seconds and microseconds: 1500 ms is passed as 1 and 500000.
    modbus_set_response_timeout(ctx, uint32_t(s.responseTimeoutMs / 1000),
                                uint32_t(s.responseTimeoutMs % 1000) * 1000);
    if (modbus_connect(ctx) != 0) {
        // The text is fetched before modbus_free, which may change errno.
        const QString why = QString::fromLocal8Bit(modbus_strerror(errno));
        modbus_free(ctx);
        return fail(QStringLiteral("cannot open %1: %2").arg(s.device, why));
    }

    // Sized for the largest single request; poll() splits longer tags, so these buffers serve tags
    // of any length.
    std::vector<uint16_t> regs(MODBUS_MAX_READ_REGISTERS);
    std::vector<uint8_t> bits(MODBUS_MAX_READ_BITS);
    double wordsPerScan = 0;
    for (const Tag& t : s.tags) wordsPerScan += wordsOf(t);

    int64_t transactions = 0, failed = 0, done = 0;
    QElapsedTimer clock;
    clock.start();
    // A positive --seconds takes precedence over --scans. The time is looked at between scans, so
    // a scan once begun is finished and the run may last a little longer than asked.
    while (seconds > 0 ? clock.nsecsElapsed() < seconds * 1e9 : done < scans) {
        for (const Tag& t : s.tags) {
            if (!poll(ctx, t, regs, bits, &transactions)) {
                ++failed;
                // Drops bytes still waiting from a late or broken reply, which could otherwise be
                // taken for the start of the next tag's answer.
                modbus_flush(ctx);
            }
        }
        ++done;
        if (progress) {
            std::printf("scan=%lld transactions=%lld\n", static_cast<long long>(done),
                        static_cast<long long>(transactions));
            std::fflush(stdout);
        }
    }
    const double elapsed = clock.nsecsElapsed() / 1e9;
    modbus_close(ctx);
    modbus_free(ctx);

    std::printf(
        "modbus_poller: tags=%zu scans=%lld transactions=%lld failed=%lld seconds=%.3f "
        "transactionsPerScan=%.1f wordsPerScan=%.2f wordsPerSecond=%.1f\n",
        s.tags.size(), static_cast<long long>(done), static_cast<long long>(transactions),
        static_cast<long long>(failed), elapsed, double(transactions) / double(done), wordsPerScan,
        wordsPerScan * double(done) / elapsed);
    // One failed tag read in any scan is enough for status 1.
    return failed == 0 ? 0 : 1;
}
