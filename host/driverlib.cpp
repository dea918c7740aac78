/*
 * Binds the driver's exports at run time and lists the paths where a driver file may lie. A load
 * checks the file, opens it, then resolves the exports; a failure at any step leaves a text in
 * `error` and no library loaded. The path functions only build names and do not test whether the
 * files exist.
 */
#include "driverlib.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>

#ifndef RTUHOST_LIB_FROM_BIN
// Joined to "/" as adjacent string literals below, so an override from the build must be a quoted
// string.
#define RTUHOST_LIB_FROM_BIN "../lib"
#endif
#ifndef RTUHOST_DRIVER_FILE
#define RTUHOST_DRIVER_FILE "librtumaster.so"
#endif

bool DriverLib::load(const QString& path, QString* error) {
    // Only the file named: QLibrary would otherwise also try other prefixes
    // and suffixes and report the last name it tried.
    const QFileInfo file(path);
    if (!file.isFile()) {
        *error = QStringLiteral("cannot load driver %1: %2")
                     .arg(path, file.exists() ? QStringLiteral("not a file")
                                              : QStringLiteral("no such file"));
        return false;
    }
    // The absolute path ties the load to the file just checked; a bare name would be searched for
    // in the system's library folders.
    library_.setFileName(file.absoluteFilePath());
    if (!library_.load()) {
        *error = QStringLiteral("cannot load driver %1: %2").arg(path, library_.errorString());
        return false;
    }
    QStringList missing;
    // Missing names are collected rather than stopping at the first, so one message lists them
    // all.
    resolve([&](const char* name) { return library_.resolve(name); },
            [&](const char* name) { missing.append(QLatin1String(name)); });
    if (!missing.isEmpty()) {
        *error = QStringLiteral("driver %1 lacks the export%2 %3")
                     .arg(library_.fileName(), missing.size() > 1 ? QStringLiteral("s") : QString(),
                          missing.join(QStringLiteral(", ")));
        // Addresses resolved so far point into the library, so they are dropped together with it.
        library_.unload();
        clear();
        return false;
    }
    return true;
}

bool DriverLib::unload(QString* error) {
    if (!library_.isLoaded()) return true;
    if (!library_.unload()) {
        *error = QStringLiteral("cannot unload driver %1: %2")
                     .arg(library_.fileName(), library_.errorString());
        return false;
    }
    return true;
}

// With the default folder, a program in /opt/x/bin and the subfolder "sub" give /opt/x/bin/FILE,
// then /opt/x/lib/sub/FILE.
QStringList besideProgramThenInstalled(const QString& applicationDir, const QString& file,
                                       const QString& libSubfolder) {
    const QDir app(applicationDir);
    const QString installed =
        libSubfolder.isEmpty() ? file : libSubfolder + QLatin1Char('/') + file;
    QStringList paths;
    paths << app.filePath(file)
          << QDir::cleanPath(app.filePath(QStringLiteral(RTUHOST_LIB_FROM_BIN "/") + installed));
    // The two paths coincide when the library folder is defined as the program's own, for instance
    // as ".".
    paths.removeDuplicates();
    return paths;
}

QStringList defaultDriverPaths(const QString& applicationDir) {
    return besideProgramThenInstalled(applicationDir, QStringLiteral(RTUHOST_DRIVER_FILE));
}
