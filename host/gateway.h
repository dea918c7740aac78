// What the exchange loop offers a gateway and takes from it: the tags' state
// after each scan (and right after a tag was read back), and writes that
// arrived from elsewhere, each answered with its result exactly once.
#ifndef RTUHOST_GATEWAY_H
#define RTUHOST_GATEWAY_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include "display.h"
#include "tagfile.h"

// A write that arrived, already checked against its tag (writable, text).
struct GatewayWrite {
    qint64 id = 0;  // the gateway's own, handed back with the result
    int tag = -1;
    QString text;
    QByteArray bytes;  // as encodeValues makes them
    int count = 0;
};

struct WriteOutcome {
    // Unknown: rtuhost stopped while the write may have been on the line.
    enum class Kind { Ok, Refused, GivenUp, Discarded, LocalOnly, Unknown };
    Kind kind = Kind::Ok;
    int result = -1;    // the driver's result code, -1: none (never sent)
    int exception = 0;  // the slave's exception code of a refusal
    QString why;
};

class HostGateway {
public:
    virtual ~HostGateway() = default;
    // The state now; `readBack` is a tag just read back after a write, to be
    // published whether it changed or not (-1: none).
    virtual void publish(const QList<TagState>& states, const QList<int>& offlineStations,
                         const Stats& stats, qint64 nowMs, int readBack) = 0;
    // Writes that arrived since the last call.
    virtual QList<GatewayWrite> takeWrites() = 0;
    virtual void writeDone(qint64 id, const WriteOutcome& outcome) = 0;
    // Lines for the person watching (connections, refusals).
    virtual QStringList takeEvents() = 0;
};

#endif
