// --csv FILE: the tags' values as a table, one row per scan, for a
// spreadsheet or a plotting tool.
#ifndef RTUHOST_CSVLOG_H
#define RTUHOST_CSVLOG_H

#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include "display.h"
#include "tagfile.h"

class CsvLog {
public:
    // The header: time, then one column per value of each tag that is read
    // ("name[i]" for a tag of several values). A new file gets it; an
    // existing log with the same header is appended to; any other existing
    // file is refused unless `overwrite`, which starts it anew.
    bool open(const QString& path, const QList<Tag>& tags, bool overwrite, QString* error);
    bool isOpen() const { return file_.isOpen(); }
    // One row: the UTC time and each value as last read, empty when the
    // tag's last read did not succeed.
    void row(const QList<Tag>& tags, const QList<TagState>& states);

    static QStringList header(const QList<Tag>& tags);
    static QStringList fields(const QList<Tag>& tags, const QList<TagState>& states);
    static QString line(const QStringList& fields);

private:
    QFile file_;
};

#endif
