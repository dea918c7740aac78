// The writes and one-shot reads asked for on the command line (--write,
// --read), checked against the tag file before anything is loaded.
#ifndef RTUHOST_REQUESTS_H
#define RTUHOST_REQUESTS_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include "options.h"
#include "tagfile.h"

struct WriteRequest {
    enum class State { Waiting, Queued, Done, Refused, LocalOnly, Discarded };
    int tag = -1;
    QString text;
    QByteArray bytes;
    int count = 0;
    State state = State::Waiting;
    int result = -1;        // the driver's result code once done
    int exception = 0;      // exception code of the slave's refusal
    QString why;            // for Discarded and Refused, and the failed part of a Done write
    int itemsWritten = 0;   // items of the accepted parts (a write may take several requests)
    int parts = 0;          // parts finished
    qint64 gatewayId = -1;  // a write that came through a gateway, -1: from the command line
};

struct ReadRequest {
    int tag = -1;
    int status = 0;  // 0: no report yet, 1 done, 2 failed
    bool discarded = false;
    bool readBack = false;  // after a gateway's write, to publish the value at once
    QByteArray bytes;
};

// The requests of `options` for the tags of `file`; false with the reason
// in `error` when one names no tag, a tag that cannot be written or read,
// or a value that does not fit its tag.
bool requestsFromOptions(const HostOptions& options, const TagFile& file,
                         QList<WriteRequest>* writes, QList<ReadRequest>* reads, QString* error);

// The tags' stations against the driver settings: `warnings` for settings
// that are ignored, false with `error` for a broadcast tag in flat mode
// (`warnings` then holds those of the tags before it).
bool checkTagStations(const TagFile& file, QStringList* warnings, QString* error);

#endif
