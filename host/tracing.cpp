/*
 * Builds the text of trace lines from requests, replies and results; nothing here is printed or
 * kept. classify sorts a request, and requestText joins its class, kind, station and extent into a
 * phrase; the TX and OFF lines take such a phrase as `what`. The line builders start with a
 * direction mark and a byte count padded to three columns, then add only the parts that apply.
 */
#include "tracing.h"

#include "display.h"
#include "encoding/encoding.h"
#include "tagfile.h"

FrameClass classify(const PlcVar& v) {
    // The write test must come first: the read step of a bit write has the direction of a read,
    // and would otherwise be taken for a cyclic or one-shot request.
    if (v.direction == 1 || v.rmwStep == -1) return FrameClass::Write;  // read step of a bit write
    if (v.requesterId == 0 && v.jobId == -1) return FrameClass::Cyclic;
    return FrameClass::OneShot;
}

const char* className(FrameClass c) {
    switch (c) {
        case FrameClass::Cyclic:
            return "cyclic";
        case FrameClass::OneShot:
            return "one-shot";
        default:
            return "write";
    }
}

namespace {

// A request's extent in the units the line sees.
QString blockText(const PlcVar& v) {
    // itemsCovered gives the span as bits or as registers, and end() is one past the last item,
    // hence the - 1 in the ranges below.
    const rtu::ItemSpan items = rtu::itemsCovered(v);
    if (v.kind == 2 || v.kind == 3) {
        if (!items.bits) {
            return QStringLiteral("regs %1-%2").arg(items.first).arg(items.end() - 1);
        }
        // Bits inside registers are shown as register.bit: item 1605 is 1605 / 16 = 100 and 1605 %
        // 16 = 5, so "100.5". Fourteen bits from there end at 1618 and read "bits 100.5-101.2".
        const QString first = QStringLiteral("%1.%2").arg(items.first / 16).arg(items.first % 16);
        if (items.count == 1) return QStringLiteral("bit ") + first;
        return QStringLiteral("bits %1-%2.%3")
            .arg(first)
            .arg((items.end() - 1) / 16)
            .arg((items.end() - 1) % 16);
    }
    // Only a write of one bit gets the short form; a read of the single bit 7 is shown as "bits
    // 7-7".
    if (items.bits && items.count == 1 && v.direction == 1)
        return QStringLiteral("bit %1").arg(items.first);
    return QStringLiteral("%1 %2-%3")
        .arg(items.bits ? QStringLiteral("bits") : QStringLiteral("regs"))
        .arg(items.first)
        .arg(items.end() - 1);
}

// An end that matches none of the named cases reads as a timeout, so a value added to Line::End
// needs its own branch here.
QString endText(Line::End end) {
    return end == Line::End::Complete    ? QStringLiteral("complete")
           : end == Line::End::Exception ? QStringLiteral("exception reply")
           : end == Line::End::Silence   ? QStringLiteral("ended by silence")
           : end == Line::End::Cut       ? QStringLiteral("cut: the rest did not come")
           : end == Line::End::Garbled   ? QStringLiteral("garbled: more bytes followed at once")
           : end == Line::End::Lost      ? QStringLiteral("connection lost")
                                         : QStringLiteral("timeout");
}

}  // namespace

QString requestText(const PlcVar& v, FrameClass cls, bool fresh) {
    return QStringLiteral("%1 %2 st%3 %4%5")
        .arg(QLatin1String(className(cls)))
        .arg(QLatin1String(kindName(v.kind)))
        .arg(v.station)
        .arg(blockText(v))
        .arg(fresh ? QString() : QStringLiteral(" (again)"));
}

// With nothing drained the hex part and its spacing drop out, leaving the count 0 and the quiet
// time.
QString drainedTrace(const QByteArray& drained, int silenceFloorMs) {
    return QStringLiteral("RX %1  %2drained until quiet for %3 ms")
        .arg(drained.size(), 3)
        .arg(drained.isEmpty() ? QString() : hexBytes(drained) + QStringLiteral("  "))
        .arg(silenceFloorMs);
}

QString strayTrace(const QByteArray& stray) {
    return QStringLiteral("RX %1  %2  stray bytes before the request, discarded")
        .arg(stray.size(), 3)
        .arg(hexBytes(stray));
}

// replyLength has three meanings: 0 for no reply because the request is a broadcast, negative for
// a reply whose length is not known beforehand, and positive for the exact number of bytes
// expected.
QString sentTrace(const QByteArray& request, const QString& what, int replyLength, bool probe,
                  int station) {
    return QStringLiteral("TX %1  %2  %3, reply %4%5")
        .arg(request.size(), 3)
        .arg(hexBytes(request))
        .arg(what)
        .arg(replyLength == 0  ? QStringLiteral("none (broadcast)")
             : replyLength < 0 ? QStringLiteral("any length")
                               : QStringLiteral("%1 bytes").arg(replyLength))
        .arg(probe ? QStringLiteral(", probe of offline station %1").arg(station) : QString());
}

QString broadcastNoiseTrace(const QByteArray& noise) {
    return QStringLiteral("RX %1  %2  after a broadcast, discarded")
        .arg(noise.size(), 3)
        .arg(hexBytes(noise));
}

// The result is printed as its bare number here, while the reply lines pass it through resultName.
QString skippedTrace(const QByteArray& request, const QString& what, const QString& why,
                     int result) {
    return QStringLiteral("OFF %1  %2  %3, not sent: %4  result %5")
        .arg(request.size(), 3)
        .arg(hexBytes(request))
        .arg(what)
        .arg(why)
        .arg(result);
}

// Bytes beyond the reply are counted and shown apart from it, after "+N more", so the leading
// count covers reply.bytes alone. Waiting time has one decimal: 12.34 ms is shown as 12.3.
QString replyTrace(const Line::Reply& reply, const QString& note, int result) {
    return QStringLiteral("RX %1  %2%3%4(%5 ms, %6)  result %7")
        .arg(reply.bytes.size(), 3)
        .arg(reply.bytes.isEmpty() ? QString() : hexBytes(reply.bytes) + QStringLiteral("  "))
        .arg(reply.extra.isEmpty() ? QString()
                                   : QStringLiteral("+%1 more: %2  ")
                                         .arg(reply.extra.size())
                                         .arg(hexBytes(reply.extra)))
        .arg(note.isEmpty() ? QString() : note + QStringLiteral("  "))
        .arg(reply.waitedMs, 0, 'f', 1)
        .arg(endText(reply.end))
        .arg(resultName(result));
}

// The count is a fixed 0, padded by hand to the same width the other RX lines give it.
QString broadcastReplyTrace(int turnaroundMs, int result) {
    return QStringLiteral("RX   0  broadcast, nothing awaited (%1 ms turnaround)  result %2")
        .arg(turnaroundMs)
        .arg(resultName(result));
}
