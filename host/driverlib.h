// The driver loaded at run time, the way a panel runtime loads it: by path,
// with every export resolved by its plain name.
#ifndef RTUHOST_DRIVERLIB_H
#define RTUHOST_DRIVERLIB_H

#include <QtCore/QLibrary>
#include <QtCore/QString>

#include "rtumaster_exports.h"

// The exports' members come from rtumaster::Exports.
struct DriverLib : rtumaster::Exports {
    // Loads `path` and resolves the exports (SetPlanOptions may be missing);
    // on failure unloads again and explains in `error` (the path and the
    // missing exports).
    bool load(const QString& path, QString* error);
    // Unloads the library (its driver object is destroyed); false if the
    // system refused.
    bool unload(QString* error);
    QString fileName() const { return library_.fileName(); }

private:
    QLibrary library_;
};

// `file` beside the program, then in `libSubfolder` of the installed
// library folder as seen from the program's bin/ folder: both relative to
// where the program is, never a path of the build.
QStringList besideProgramThenInstalled(const QString& applicationDir, const QString& file,
                                       const QString& libSubfolder = QString());

// Where to look when no --driver is given: beside the program, then the
// installed library folder as seen from the program's bin/ folder. Both are
// relative to where the program is, never a path of the build.
QStringList defaultDriverPaths(const QString& applicationDir);

#endif
