// rtuhost's read-plan options: the tag file's "plan" section, the request
// cost computed from the line settings and the slave turnaround measured on
// the first scan, scan boundaries of plans that change while they run, and
// --plan, which prints both planners' blocks with their line cost.
#ifndef RTUHOST_PLANOPTIONS_H
#define RTUHOST_PLANOPTIONS_H

#include <QtCore/QJsonValue>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QVector>

#include "rtumaster.h"

struct PortSettings;
struct DriverSettings;
struct Tag;
struct DriverLib;

struct PlanSection {
    bool optimal = true;  // false: the driver's standard planner ("planner": "design")
    bool mergeAreas = true;
    bool splitRefused = true;
    int refusedEvery = 10;
    int requestCost = 0;      // characters; 0: from the line settings and the turnaround
    double turnaroundMs = 5;  // until one is measured
    bool measureTurnaround = true;
    // For small devices: coils and discrete inputs read in exact bits,
    // several coils written with FC 15, one register with FC 16 (every one;
    // a tag's own `fc16` asks it for that tag), split blocks tried whole
    // again every rejoinEvery scans (0: 10 x refusedEvery).
    bool exactBits = true;
    bool multipleCoils = true;
    bool singleRegisterFc16 = false;
    bool rejoinSplit = true;
    int rejoinEvery = 0;
};

// Checks the tag file's "plan" object; on failure sets the field and what
// was expected.
bool parsePlanSection(const QJsonValue& value, PlanSection* out, QString* field, QString* text);

// Line time in characters (start bit, data bits, parity, stop bits).
struct LineCost {
    explicit LineCost(const PortSettings& port);
    double charUs;    // one character
    double gapChars;  // the silence between frames: 3.5 characters, 1750 us above 19200 baud
    double charsOf(double ms) const { return ms * 1000.0 / charUs; }
};

class PlanTuner {
public:
    PlanTuner(const PlanSection& section, const PortSettings& port);

    bool active() const { return section_.optimal; }
    // The line speaks Modbus TCP: the driver's frames must be Modbus TCP
    // frames, whichever planner plans.
    // A request then costs its round trip: the frames' bytes cross a fast
    // link, with no frame gaps.
    void setModbusTcp();
    // The options to hand the driver (null: the standard planner and RTU frames).
    const PlanOptions* options() const {
        return active() ? &options_ : modbusTcp_ ? &framingOnly_ : nullptr;
    }
    int requestCost() const { return options_.requestCost; }
    // Frames, gaps and turnaround of one request, for traces and --plan.
    QString describe() const;

    // A cyclic read whose whole reply came, its first byte `firstByteMs`
    // after the request's last one.
    void observe(int sendLength, int replyLength, int dataLength, int received, double firstByteMs);
    // The slave's time from the end of a request to its reply: its gap and
    // turnaround, in characters.
    double answerChars() const;
    // After the first scan: takes the measured turnaround and frame sizes;
    // true when the request cost changed and the tags should be planned again.
    bool retune();

private:
    void compute();

    PlanSection section_;
    LineCost line_;
    PlanOptions options_{};
    PlanOptions framingOnly_{};  // the standard planner, Modbus TCP frames
    bool modbusTcp_ = false;
    double overheadBytes_ = 13;  // request 8, reply 5 around its data
    double turnaroundMs_;
    bool measured_ = false;
    QVector<double> turnarounds_;
    QVector<double> overheads_;
};

// Scan boundaries by repetition: a scan is over when a cyclic entry that was
// sent in it comes round again. Plans whose blocks are split or sit out
// while they run cannot be counted in advance.
class PassTracker {
public:
    // True when `v` was already sent in this pass; it then opens the next one.
    bool comesAgain(const PlcVar& v);
    void reset() { sent_.clear(); }

private:
    QSet<quint64> sent_;
};

// --plan: both planners' blocks side by side with their cost in characters
// and the totals per scan (or one JSON object with `json`). The driver must
// be loaded; no line is opened. Returns the exit status.
int printPlans(const DriverLib& drv, const QList<Tag>& tags, const DriverSettings& driver,
               const PortSettings& port, const PlanSection& plan, bool json);

#endif
