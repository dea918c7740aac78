/*
 * Turns the command line's writes and reads into request lists that refer to tags by their index
 * in the tag file, and checks the tags' stations against the driver settings. Writes are handled
 * before reads, and the first bad option ends the work with its reason in the error text. Requests
 * accepted before that stay in the caller's lists, so these count only when the result is true.
 */
#include "requests.h"

namespace {

// Names are compared exactly, and the first of several equal ones wins.
int tagIndex(const TagFile& file, const QString& name) {
    for (int i = 0; i < file.tags.size(); ++i) {
        if (file.tags[i].name == name) return i;
    }
    return -1;
}

}  // namespace

bool requestsFromOptions(const HostOptions& o, const TagFile& file, QList<WriteRequest>* writes,
                         QList<ReadRequest>* reads, QString* error) {
    for (const QString& w : o.writes) {
        // The first equals sign splits the option, so A=b=c writes "b=c" to tag A; an empty name
        // (=5) is refused as malformed below.
        const int eq = w.indexOf(QLatin1Char('='));
        WriteRequest req;
        req.tag = eq > 0 ? tagIndex(file, w.left(eq)) : -1;
        if (eq <= 0) {
            *error = QStringLiteral("option --write: expected NAME=VALUE, got \"%1\"").arg(w);
            return false;
        }
        if (req.tag < 0) {
            *error =
                QStringLiteral("option --write: no tag \"%1\" in %2").arg(w.left(eq), o.tagFile);
            return false;
        }
        const Tag& t = file.tags[req.tag];
        if (!isWritableKind(t.kind)) {
            *error = QStringLiteral(
                         "option --write: tag \"%1\" is of kind %2, which cannot be written "
                         "(writable: coil, holdingBit, holding, holdingPair)")
                         .arg(t.name, QLatin1String(kindName(t.kind)));
            return false;
        }
        req.text = w.mid(eq + 1);
        QString why;
        // Encoding by the tag's own definition fills the request's bytes and count here, so a
        // value that does not fit is refused before the request is listed.
        if (!encodeValues(t, req.text, &req.bytes, &req.count, &why, o.allowNonfinite)) {
            *error = QStringLiteral("option --write: ") + why;
            return false;
        }
        writes->append(req);
    }
    for (const QString& r : o.reads) {
        ReadRequest req;
        req.tag = tagIndex(file, r);
        if (req.tag < 0) {
            *error = QStringLiteral("option --read: no tag \"%1\" in %2").arg(r, o.tagFile);
            return false;
        }
        if (isBroadcastTag(file.tags[req.tag])) {
            *error = QStringLiteral(
                         "option --read: tag \"%1\" is a broadcast (station 0), which "
                         "nobody answers")
                         .arg(r);
            return false;
        }
        reads->append(req);
    }
    return true;
}

bool checkTagStations(const TagFile& file, QStringList* warnings, QString* error) {
    for (const Tag& t : file.tags) {
        // Tested before the station comparison, so a broadcast tag in flat mode is an error and
        // not merely a warning.
        if (isBroadcastTag(t) && !file.driver.perStation) {
            *error = QStringLiteral(
                         "tag \"%1\": station 0 (broadcast) needs driver.perStation or "
                         "--per-station")
                         .arg(t.name);
            return false;
        }
        // With default station 1, a flat-mode tag for station 5 gets a warning and the check goes
        // on.
        if (!file.driver.perStation && t.station != file.driver.defaultStation) {
            *warnings << QStringLiteral(
                             "tag \"%1\": station %2 is not used in flat mode, every "
                             "tag goes to station %3 (set driver.perStation or "
                             "--per-station)")
                             .arg(t.name)
                             .arg(t.station)
                             .arg(file.driver.defaultStation);
        }
    }
    return true;
}
