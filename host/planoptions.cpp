/*
 * Turns the plan section of a tag file into the option block the driver's planner reads, prices a
 * request in character times of the line, and prints what the planners would send. A section goes
 * through parsePlanSection into a PlanTuner, whose compute() derives the options again whenever
 * the line, the turnaround or the overhead changes. Replies reach the tuner through observe(), and
 * one call of retune() then swaps the assumed turnaround for the measured one. printPlans needs no
 * slave: it loads the tags into the driver, reads the frames back and compares their cost with
 * that of one request per tag.
 */
#include "planoptions.h"

#include <QtCore/QJsonObject>
#include <QtCore/QStringList>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "display.h"
#include "driverlib.h"
#include "encoding/encoding.h"
#include "tagfile.h"

// Fields absent from the object keep the values *out came in with, so the caller sets the defaults
// beforehand. On failure *out is untouched, while field and text name the offending entry and what
// was expected there.
bool parsePlanSection(const QJsonValue& value, PlanSection* out, QString* field, QString* text) {
    // Returns false, so that a check can report and leave in one statement.
    const auto fail = [&](const QString& f, const QString& expected, const QJsonValue& got) {
        *field = f;
        QString seen;
        switch (got.type()) {
            case QJsonValue::Bool:
                seen = got.toBool() ? QStringLiteral("true") : QStringLiteral("false");
                break;
            case QJsonValue::Double:
                seen = QString::number(got.toDouble(), 'g', 12);
                break;
            case QJsonValue::String:
                seen = QLatin1Char('"') + got.toString() + QLatin1Char('"');
                break;
            default:
                seen = got.isNull() ? QStringLiteral("null") : QStringLiteral("an array or object");
        }
        *text = QStringLiteral("expected %1, got %2").arg(expected, seen);
        return false;
    };
    if (!value.isObject()) return fail(QStringLiteral("plan"), QStringLiteral("an object"), value);
    const QJsonObject o = value.toObject();
    // Keys are checked against this list before a value is read, so a misspelt option is an error
    // and not a setting silently left at its default. A new option has to be added here as well as
    // to the reads below.
    const QStringList known = {
        QStringLiteral("planner"),           QStringLiteral("mergeAreas"),
        QStringLiteral("splitRefused"),      QStringLiteral("refusedEvery"),
        QStringLiteral("requestCost"),       QStringLiteral("turnaroundMs"),
        QStringLiteral("measureTurnaround"), QStringLiteral("exactBits"),
        QStringLiteral("multipleCoils"),     QStringLiteral("singleRegisterFc16"),
        QStringLiteral("rejoinSplit"),       QStringLiteral("rejoinEvery")};
    for (auto it = o.begin(); it != o.end(); ++it) {
        if (!known.contains(it.key())) {
            *field = QStringLiteral("plan");
            *text = QStringLiteral("unknown field \"%1\" (expected one of %2)")
                        .arg(it.key(), known.join(QStringLiteral(", ")));
            return false;
        }
    }
    // The values are gathered in a copy, which replaces *out only after the last check has passed.
    PlanSection p = *out;
    const auto boolean = [&](const char* key, bool* target) {
        const QJsonValue v = o.value(QLatin1String(key));
        // Undefined means the key is absent and the target keeps its value. An explicit null is
        // not undefined: it fails the type check and is reported as "got null".
        if (v.isUndefined()) return true;
        if (!v.isBool())
            return fail(QStringLiteral("plan.") + QLatin1String(key),
                        QStringLiteral("true or false"), v);
        *target = v.toBool();
        return true;
    };
    // Both bounds are allowed values. With whole set, 2.0 passes and 2.5 is refused, since JSON
    // itself has one number type for both.
    const auto number = [&](const char* key, double lo, double hi, bool whole, double* target) {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined()) return true;
        const double d = v.toDouble(std::nan(""));
        if (!v.isDouble() || d < lo || d > hi || (whole && std::floor(d) != d))
            return fail(QStringLiteral("plan.") + QLatin1String(key),
                        QStringLiteral("%1 %2..%3")
                            .arg(whole ? QStringLiteral("an integer") : QStringLiteral("a number"))
                            .arg(lo)
                            .arg(hi),
                        v);
        *target = d;
        return true;
    };
    const QJsonValue planner = o.value(QLatin1String("planner"));
    if (!planner.isUndefined()) {
        if (planner == QJsonValue(QStringLiteral("optimal"))) {
            p.optimal = true;
        } else if (planner == QJsonValue(QStringLiteral("design"))) {
            p.optimal = false;
        } else {
            return fail(QStringLiteral("plan.planner"), QStringLiteral("\"optimal\" or \"design\""),
                        planner);
        }
    }
    // number() writes doubles, so the integer fields pass through these three. They start from the
    // present values, which an absent key therefore brings back unchanged.
    double every = p.refusedEvery, cost = p.requestCost, rejoin = p.rejoinEvery;
    // The chain stops at the first failure, so one bad field is reported at a time, in this order
    // and not in the file's. requestCost starts at 1 here because compute() takes a value of 0 or
    // less as the sign to derive the cost itself.
    if (!boolean("mergeAreas", &p.mergeAreas) || !boolean("splitRefused", &p.splitRefused) ||
        !boolean("measureTurnaround", &p.measureTurnaround) ||
        !boolean("exactBits", &p.exactBits) || !boolean("multipleCoils", &p.multipleCoils) ||
        !boolean("singleRegisterFc16", &p.singleRegisterFc16) ||
        !boolean("rejoinSplit", &p.rejoinSplit) ||
        !number("rejoinEvery", 0, 1000000, true, &rejoin) ||
        !number("refusedEvery", 1, 10000, true, &every) ||
        !number("requestCost", 1, 100000, true, &cost) ||
        !number("turnaroundMs", 0, 10000, false, &p.turnaroundMs))
        return false;
    p.refusedEvery = int(every);
    p.requestCost = int(cost);
    p.rejoinEvery = int(rejoin);
    *out = p;
    return true;
}

// A character is a start bit, the data bits, a parity bit unless parity is 'N', and the stop bits.
// 9600 baud 8N1 gives 10 bits and 1041.7 us. The silence between frames is 3.5 characters up to
// 19200 baud and a fixed 1750 us above that: at 38400 baud 8E1 a character takes 286.5 us, so the
// gap counts as 6.1 characters.
LineCost::LineCost(const PortSettings& port) {
    const int bits = 1 + port.dataBits + (port.parity == 'N' ? 0 : 1) + port.stopBits;
    charUs = bits * 1e6 / std::max(1, port.baud);
    gapChars = port.baud > 19200 ? 1750.0 / charUs : 3.5;
}

// The options are computed at once, so they can be used before a reply has been seen, with the
// section's turnaround as the assumption.
PlanTuner::PlanTuner(const PlanSection& section, const PortSettings& port)
    : section_(section), line_(port), turnaroundMs_(section.turnaroundMs) {
    compute();
}

// Replaces the serial line's figures, so it belongs before the first observe(): samples taken
// earlier would have been reckoned with the serial character time and gap.
void PlanTuner::setModbusTcp() {
    modbusTcp_ = true;
    framingOnly_.size = sizeof framingOnly_;
    framingOnly_.modbusTcp = 1;
    // Characters of a 100 Mbit/s link: next to a round trip, the bytes a
    // read carries cost next to nothing, so blocks bridge what fits.
    line_.charUs = 0.08;
    // TCP frames are delimited by their length field, so there is no silence to pay for on either
    // side. The turnaround is then nearly the whole cost of a request: 5 ms is 62500 characters of
    // 0.08 us.
    line_.gapChars = 0;
    // The request is a 7 byte header and 5 bytes of function, address and count; the reply has the
    // same header, then function and byte count.
    overheadBytes_ = 12 + 9;  // request and read reply around its data
    // Comes last, because it reads the three members changed above.
    compute();
}

// Builds the block afresh from the section and the current line figures. The block is zeroed
// first, so a field not assigned here reaches the driver as 0.
void PlanTuner::compute() {
    std::memset(&options_, 0, sizeof options_);
    options_.size = sizeof options_;
    options_.mergeAreas = section_.mergeAreas ? 1 : 0;
    options_.splitRefused = section_.splitRefused ? 1 : 0;
    options_.refusedEvery = section_.refusedEvery;
    options_.exactBits = section_.exactBits ? 1 : 0;
    options_.multipleCoils = section_.multipleCoils ? 1 : 0;
    // 2: only the writes of tags with their own `fc16` (rtuhost marks them).
    options_.singleRegisterFc16 = section_.singleRegisterFc16 ? 1 : 2;
    options_.rejoinSplit = section_.rejoinSplit ? 1 : 0;
    options_.rejoinEvery = section_.rejoinEvery;
    options_.modbusTcp = modbusTcp_ ? 1 : 0;
    // A cost set in the section wins over the derived one, and measuring then changes nothing.
    // Otherwise it is what one more request costs besides its data: with 13 overhead bytes at 9600
    // baud 8N1 and a 5 ms turnaround, 13 + 3.5 + (3.5 + 4.8) = 24.8, rounded up to 25 characters.
    // The higher it is, the more unneeded data is worth reading to save a request.
    options_.requestCost = section_.requestCost > 0
                               ? section_.requestCost
                               : int(std::ceil(overheadBytes_ + line_.gapChars + answerChars()));
}

QString PlanTuner::describe() const {
    if (!active()) return QStringLiteral("the driver's standard planner");
    QStringList parts;
    if (section_.mergeAreas) parts << QStringLiteral("merge by area");
    if (section_.requestCost > 0) {
        parts << QStringLiteral("request cost %1 characters (set)").arg(options_.requestCost);
    } else {
        // The host's own gap before the request, and the slave's time from
        // the request's end to its reply (its gap and turnaround).
        parts << QStringLiteral(
                     "request cost %1 characters (frames %2, host gap %3, slave %4: "
                     "turnaround %5 ms after its gap, %6)")
                     .arg(options_.requestCost)
                     .arg(overheadBytes_, 0, 'f', 0)
                     .arg(line_.gapChars, 0, 'f', 1)
                     .arg(answerChars(), 0, 'f', 1)
                     .arg(turnaroundMs_, 0, 'f', 2)
                     .arg(measured_ ? QStringLiteral("measured") : QStringLiteral("assumed"));
    }
    if (section_.splitRefused)
        parts << QStringLiteral("refused blocks split, refused tags read every %1 scans")
                     .arg(section_.refusedEvery);
    // Rejoining is mentioned only along with splitting, as without split blocks there is nothing
    // to join. A rejoinEvery of 0 is shown as ten times refusedEvery, so 30 gives 300 scans.
    if (section_.splitRefused && section_.rejoinSplit)
        parts << QStringLiteral("split blocks tried whole every %1 scans")
                     .arg(section_.rejoinEvery > 0 ? section_.rejoinEvery
                                                   : 10 * section_.refusedEvery);
    if (section_.exactBits) parts << QStringLiteral("exact bit reads");
    if (section_.multipleCoils) parts << QStringLiteral("FC 15 for several coils");
    if (section_.singleRegisterFc16) parts << QStringLiteral("FC 16 for one register");
    return parts.join(QStringLiteral(", "));
}

void PlanTuner::observe(int sendLength, int replyLength, int dataLength, int received,
                        double firstByteMs) {
    // Only a reply of exactly the expected length counts: a short, overlong or missing one says
    // nothing reliable about the slave's time. Once measured, further samples are dropped, so the
    // two lists stop growing.
    if (measured_ || replyLength <= 0 || received != replyLength || firstByteMs < 0) return;
    // The first byte is in once its own character has crossed; what comes
    // before it beyond the slave's gap is the slave's turnaround alone
    // (below 0 for a slave that answers sooner than the gap).
    const double gapMs = line_.gapChars * line_.charUs / 1000.0;
    // At 9600 baud 8N1 a first byte after 10 ms leaves 10 - 1.04 - 3.65 = 5.31 ms of turnaround.
    turnarounds_.append(firstByteMs - line_.charUs / 1000.0 - gapMs);
    // The bytes a request costs besides its data: reading 10 registers over RTU sends 8 bytes and
    // receives 25, of which 20 are data, which leaves 13.
    overheads_.append(sendLength + replyLength - dataLength);
}

// The sum is held at 0, not the turnaround alone, since a measured turnaround may be negative and
// then eats into the gap. At 9600 baud 8N1, -2 ms gives 3.5 - 1.9 = 1.6 characters, while -5 ms
// would give -1.3 and counts as 0.
double PlanTuner::answerChars() const {
    return std::max(0.0, line_.gapChars + line_.charsOf(turnaroundMs_));
}

// Takes effect once: the first call that finds a sample settles the figures for good, so the
// caller decides how many replies to gather before it. True means the request cost has changed and
// the options differ from those in use; with a cost fixed in the section the measurement is kept
// but the result is false.
bool PlanTuner::retune() {
    if (!active() || measured_ || !section_.measureTurnaround || turnarounds_.isEmpty())
        return false;
    // Works on a copy, so the samples keep their order. An even count yields the upper of the two
    // middle values: 4, 5, 6 and 90 give 6, and the one slow reply does not drag the result along
    // as it would a mean. The list must not be empty, which the test above ensures.
    const auto median = [](QVector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    turnaroundMs_ = median(turnarounds_);
    overheadBytes_ = median(overheads_);
    measured_ = true;
    const int before = options_.requestCost;
    compute();
    return options_.requestCost != before;
}

// Tells where a new pass over the cyclic read list begins: at the first block already seen in the
// current one. For A B C A B the results are false, false, false, true, false.
bool PassTracker::comesAgain(const PlcVar& v) {
    // Packs the block into 64 bits without overlap: station in the top 8, kind in the next 4,
    // address in 32 and length in the low 20. Blocks alike in all four count as the same.
    const quint64 key = quint64(uint8_t(v.station)) << 56 | quint64(uint32_t(v.kind) & 15) << 52 |
                        quint64(uint32_t(v.address)) << 20 |
                        (quint64(uint32_t(v.length)) & 0xFFFFF);
    if (!sent_.contains(key)) {
        sent_.insert(key);
        return false;
    }
    sent_.clear();
    // The repeated block is the first of the new pass. Left out, it would pass as new next time
    // round, and the following pass would be noticed one block late.
    sent_.insert(key);
    return true;
}

namespace {

// One request of a plan. The unit of length depends on the kind: registers above kind 1, otherwise
// bits when exact is set and bytes when it is not. characters is the request's whole time on the
// line, with gaps and turnaround.
struct PlannedBlock {
    int station, kind, address, length;
    double characters;
    int function;  // of the first frame, -1 when not plain RTU
    bool exact;    // coils or discrete inputs counted in bits
};

// The requests of one scan in the order they go out, with the sum of their characters.
struct Plan {
    QList<PlannedBlock> blocks;
    double characters = 0;
};

// Rebuilds just enough of the driver's variable for itemsCovered to work out the span. The
// exact-bits flag has to go along, or the length of a bit block would be counted in bytes. end()
// lies one past the last item, hence the - 1.
QString blockExtent(const PlannedBlock& b) {
    PlcVar v;
    v.kind = b.kind;
    v.address = b.address;
    v.length = b.length;
    v.reserved52 = b.exact ? ReadExactBits : 0;
    const rtu::ItemSpan items = rtu::itemsCovered(v);
    return QStringLiteral("%1 %2-%3")
        .arg(items.bits ? QStringLiteral("bits") : QStringLiteral("regs"))
        .arg(items.first)
        .arg(items.end() - 1);
}

// The driver's plan, read back frame by frame: each frame is handed back as
// "nothing received" with no retries, which only moves it to the end of the
// cyclic list (there is nothing else queued to purge).
Plan readPlan(const DriverLib& drv, QList<HostVar>& hostVars, const PlanOptions* options,
              const LineCost& line, double turnaroundChars) {
    Plan plan;
    // The options go in before the list, so that the list is planned under them; null selects the
    // standard planner. The entry point is optional, and a driver without it is simply read back
    // as it plans.
    if (drv.setPlanOptions) drv.setPlanOptions(options);
    drv.reCreatReadVarList(&hostVars);
    const int count = drv.addListReadVar(nullptr);
    for (int i = 0; i < count; ++i) {
        const ComFrame* f = drv.comCommunication();
        if (!f) break;
        // Two gaps are charged, the host's before the request and the slave's before its reply,
        // and a negative reply length adds nothing. Ten registers at 9600 baud 8N1 with a 5 ms
        // turnaround cost 8 + 25 + 7 + 4.8 = 44.8 characters.
        const double chars =
            f->sendLength + std::max(0, f->replyLength) + 2 * line.gapChars + turnaroundChars;
        // In a plain RTU frame the function code follows the station byte. Under another framing
        // the second byte is something else, so it is not read.
        const int function =
            !f->var.framing && f->bytes.size() >= 2 ? int(uint8_t(f->bytes.at(1))) : -1;
        plan.blocks.append({f->var.station, f->var.kind, f->var.address, f->var.length, chars,
                            function, (f->var.reserved52 & ReadExactBits) != 0});
        plan.characters += chars;
        drv.dataCom(nullptr, 0);
    }
    return plan;
}

// Since length has no fixed unit, each block names its own in lengthIn. The time is the character
// sum times the character time: 44.8 characters at 1041.7 us are 46.7 ms.
QString planJson(const Plan& p, const LineCost& line) {
    QStringList blocks;
    for (const PlannedBlock& b : p.blocks)
        blocks << QStringLiteral(
                      "{\"station\":%1,\"kind\":\"%2\",\"address\":%3,\"length\":%4,"
                      "\"characters\":%5,\"function\":%6,\"lengthIn\":\"%7\"}")
                      .arg(b.station)
                      .arg(QLatin1String(kindName(b.kind)))
                      .arg(b.address)
                      .arg(b.length)
                      .arg(b.characters, 0, 'f', 1)
                      .arg(b.function)
                      .arg(b.kind > 1 ? QStringLiteral("registers")
                           : b.exact  ? QStringLiteral("bits")
                                      : QStringLiteral("bytes"));
    return QStringLiteral("{\"requests\":%1,\"characters\":%2,\"ms\":%3,\"blocks\":[%4]}")
        .arg(p.blocks.size())
        .arg(p.characters, 0, 'f', 1)
        .arg(p.characters * line.charUs / 1000.0, 0, 'f', 2)
        .arg(blocks.join(QLatin1Char(',')));
}

// One request per tag (more only past what one Modbus request carries), as a
// plain master without merging reads them.
Plan perTagPlan(const QList<Tag>& tags, const DriverLib& drv, const LineCost& line,
                double turnaroundChars) {
    Plan plan;
    for (const Tag& t : tags) {
        // The driver's parser gets a copy to work on, as the tag is const. An address it turns
        // down, or a tag without length, adds no request.
        QString text = t.address;
        const int a = drv.plcAddressChangeIntef(t.kind, &text);
        if (a < 0 || t.length <= 0) continue;
        const bool bits = t.kind <= 1;
        // Kinds 2 and 3 are bits inside registers, so the registers touched are counted: 4 bits
        // from bit address 14 reach bit 17, which is (17 >> 4) - (14 >> 4) + 1 = 2 registers.
        const qint64 units = t.kind <= 1   ? t.length
                             : t.kind <= 3 ? ((a + t.length - 1) >> 4) - (a >> 4) + 1
                                           : t.length;
        // Modbus allows 2000 bits or 125 registers in one read, so 300 registers become requests
        // of 125, 125 and 50.
        const qint64 perRequest = bits ? 2000 : 125;
        for (qint64 done = 0; done < units; done += perRequest) {
            const qint64 n = std::min(perRequest, units - done);
            const double data = bits ? double((n + 7) / 8) : 2.0 * n;
            // 8 bytes of request and 5 bytes of reply around the data, priced with the same gaps
            // and turnaround as in readPlan so that the totals can be compared.
            const double chars = 8 + 5 + data + 2 * line.gapChars + turnaroundChars;
            plan.blocks.append({t.station, t.kind, a, int(n), chars, -1, bits});
            plan.characters += chars;
        }
    }
    return plan;
}

// The function codes a write of the whole tag goes out with under `s`.
QString writeFunctions(const Tag& t, const PlanSection& s) {
    // Either the section's switch for all tags or the tag's own mark is enough.
    const bool fc16 = s.singleRegisterFc16 || t.fc16;
    switch (t.kind) {
        case 0:
            if (t.length == 1) return QStringLiteral("5");
            if (s.multipleCoils) return QStringLiteral("15");
            return QStringLiteral("5 x %1").arg(t.length);
        // A bit inside a register cannot be written alone, so the register is read with FC 3,
        // changed and written back.
        case 3:
            return fc16 ? QStringLiteral("3 + 16") : QStringLiteral("3 + 6");
        case 5:
        case 7:
            return t.length == 1 && !fc16 ? QStringLiteral("6") : QStringLiteral("16");
        default:
            // The empty text marks a kind that is not written; printPlans leaves such tags out of
            // its table.
            return QString();
    }
}

}  // namespace

// Borrows the driver: its settings, options and read list are overwritten, and only the options
// and the list are cleared again at the end. It is therefore not for a driver in the middle of
// polling.
int printPlans(const DriverLib& drv, const QList<Tag>& tags, const DriverSettings& driver,
               const PortSettings& port, const PlanSection& section, bool json) {
    ComInfo info;
    std::memset(&info, 0, sizeof info);
    info.maxPerRequest = driver.maxPerRequest;
    info.defaultStation = driver.defaultStation;
    // readPlan answers each frame with nothing received. With retries allowed, the same frame
    // could come up again and be counted twice.
    info.retryLimit = 0;
    info.perStation = driver.perStation ? 1 : 0;
    info.encapsulated = driver.encapsulated ? 1 : 0;
    info.localOrigin = driver.localOrigin;
    info.writeMode = 0;
    drv.setComInfo(&info);
    QList<HostVar> hostVars;
    for (const Tag& t : tags) {
        HostVar hv;
        hv.kind = uint8_t(t.kind);
        hv.station = uint8_t(t.station);
        hv.addressText = t.address;
        hv.name = t.name;
        hv.length = t.length;
        hostVars.append(hv);
    }
    // The right-hand column shows the optimal planner even when the section chose the design
    // planner, so the choice is overridden in a copy.
    PlanSection optimal = section;
    optimal.optimal = true;
    const PlanTuner tuner(optimal, port);
    const LineCost line(port);
    const double turnaroundChars = line.charsOf(section.turnaroundMs);
    const Plan standard = readPlan(drv, hostVars, nullptr, line, turnaroundChars);
    const Plan best = readPlan(drv, hostVars, tuner.options(), line, turnaroundChars);
    const Plan perTag = perTagPlan(tags, drv, line, turnaroundChars);
    // The options handed over belong to the local tuner, so the driver is put back on none before
    // the tuner goes away.
    if (drv.setPlanOptions) drv.setPlanOptions(nullptr);
    QList<HostVar> none;
    drv.reCreatReadVarList(&none);

    // What each writable tag's write goes out as: the standard FC 5 per coil
    // and FC 6 for one register, or the optimal planner's choices.
    PlanSection plain;
    plain.multipleCoils = false;
    QStringList writeCells, writeJson;
    for (const Tag& t : tags) {
        // fcStandard serves only to tell whether the tag can be written at all; the text shown
        // comes from the copy below.
        const QString fcStandard = writeFunctions(t, plain), fcOptimal = writeFunctions(t, section);
        if (fcStandard.isEmpty()) continue;
        // The tag's own fc16 mark is cleared for the standard column, so a single register marked
        // with it shows as FC 6 on the left and FC 16 on the right.
        Tag untagged = t;
        untagged.fc16 = false;
        writeCells << QStringLiteral("%1 FC %2 | FC %3")
                          .arg(t.name, -20)
                          .arg(writeFunctions(untagged, plain), -8)
                          .arg(fcOptimal);
        writeJson << QStringLiteral("{\"name\":%1,\"standard\":\"%2\",\"optimal\":\"%3\"}")
                         .arg(jsonString(t.name), writeFunctions(untagged, plain), fcOptimal);
    }

    QByteArray out;
    if (json) {
        // arg() fills the lowest placeholder still left, so the calls follow the numbers and not
        // the places in the text. The writes hold the tag names and go in last: a "%1" inside a
        // name would otherwise be taken for a placeholder by a later arg(). The two remaining
        // figures are formatted as a string of their own for the same reason.
        out = QStringLiteral(
                  "{\"baud\":%1,\"characterUs\":%2,\"requestCost\":%3,\"turnaroundMs\":"
                  "%4,\"tags\":%8,\"standard\":%5,\"optimal\":%6,\"perTag\":%7,"
                  "\"writes\":[%9],")
                  .arg(port.baud)
                  .arg(line.charUs, 0, 'f', 2)
                  .arg(tuner.requestCost())
                  .arg(section.turnaroundMs, 0, 'f', 2)
                  .arg(planJson(standard, line), planJson(best, line), planJson(perTag, line))
                  .arg(tags.size())
                  .arg(writeJson.join(QLatin1Char(',')))
                  .toUtf8();
        // The request cost's parts: the host's gap and the slave's answer.
        out += QStringLiteral("\"hostGapChars\":%1,\"slaveChars\":%2}\n")
                   .arg(line.gapChars, 0, 'f', 2)
                   .arg(tuner.answerChars(), 0, 'f', 2)
                   .toUtf8();
    } else {
        QStringList lines;
        lines << QStringLiteral("%1 baud %2%3%4, %5 us a character; optimal planner: %6")
                     .arg(port.baud)
                     .arg(port.dataBits)
                     .arg(QLatin1Char(port.parity))
                     .arg(port.stopBits)
                     .arg(line.charUs, 0, 'f', 1)
                     .arg(tuner.describe());
        lines << QString();
        // The column widths and the two-space separators add up to 3 + 5 + 11 + 17 + 8 + 4 x 2 =
        // 52, the width of the blank cell and of the heading. A change to one has to be made in
        // all of them.
        const auto cell = [](const PlannedBlock* b) {
            if (!b) return QString(52, QLatin1Char(' '));
            return QStringLiteral("%1  %2  %3  %4  %5")
                .arg(b->station, 3)
                .arg(b->function < 0 ? QString() : QStringLiteral("FC %1").arg(b->function), -5)
                .arg(QLatin1String(kindName(b->kind)), -11)
                .arg(blockExtent(*b), -17)
                .arg(b->characters, 8, 'f', 1);
        };
        lines << QStringLiteral("%1 | %2")
                     .arg(QStringLiteral("standard planner"), -52)
                     .arg(QStringLiteral("optimal planner (bit blocks %1)")
                              .arg(section.exactBits ? QStringLiteral("in exact bits")
                                                     : QStringLiteral("in whole bytes")));
        const QString head = QStringLiteral("%1  %2  %3  %4  %5")
                                 .arg(QStringLiteral("st"), 3)
                                 .arg(QStringLiteral("fc"), -5)
                                 .arg(QStringLiteral("kind"), -11)
                                 .arg(QStringLiteral("block"), -17)
                                 .arg(QStringLiteral("chars"), 8);
        lines << QStringLiteral("%1 | %2").arg(head).arg(head);
        // The shorter plan is filled up with blank cells. Blocks are paired by position alone, so
        // two in one row need not cover the same tags.
        const int rows = std::max(standard.blocks.size(), best.blocks.size());
        for (int i = 0; i < rows; ++i)
            lines << QStringLiteral("%1 | %2")
                         .arg(cell(i < standard.blocks.size() ? &standard.blocks[i] : nullptr))
                         .arg(cell(i < best.blocks.size() ? &best.blocks[i] : nullptr));
        // The time is that of the requests back to back, without retries, timeouts or pauses
        // between scans.
        const auto total = [&](const Plan& p) {
            return QStringLiteral("%1 requests, %2 characters, %3 ms a scan")
                .arg(p.blocks.size())
                .arg(p.characters, 0, 'f', 0)
                .arg(p.characters * line.charUs / 1000.0, 0, 'f', 1);
        };
        lines << QStringLiteral("%1 | %2").arg(total(standard), -52).arg(total(best));
        lines << QStringLiteral("one request per tag: %1").arg(total(perTag));
        if (!writeCells.isEmpty()) {
            lines << QString();
            // 11 is the width of "FC " and the 8 characters after it in the rows, which keeps the
            // bars aligned.
            lines << QStringLiteral("%1 %2 | %3")
                         .arg(QStringLiteral("writes"), -20)
                         .arg(QStringLiteral("standard"), -11)
                         .arg(QStringLiteral("optimal"));
            lines << writeCells;
        }
        out = (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
    }
    std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
    std::fflush(stdout);
    return 0;
}
