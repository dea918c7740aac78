#include "driverlib.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>

#ifndef RTUHOST_LIB_FROM_BIN
#define RTUHOST_LIB_FROM_BIN "../lib"
#endif
#ifndef RTUHOST_DRIVER_FILE
#define RTUHOST_DRIVER_FILE "librtumaster.so"
#endif

namespace {

template <typename Fn>
bool resolveOne(QLibrary& lib, const char* name, Fn* slot, QStringList* missing) {
    *slot = reinterpret_cast<Fn>(lib.resolve(name));
    if (*slot == nullptr) missing->append(QLatin1String(name));
    return *slot != nullptr;
}

}  // namespace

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
    library_.setFileName(file.absoluteFilePath());
    if (!library_.load()) {
        *error = QStringLiteral("cannot load driver %1: %2").arg(path, library_.errorString());
        return false;
    }
    QStringList missing;
    resolveOne(library_, "SetComInfo", &setComInfo, &missing);
    resolveOne(library_, "RegistCallBackFuncIntf", &registCallBackFuncIntf, &missing);
    resolveOne(library_, "FlashLocalRegister", &flashLocalRegister, &missing);
    resolveOne(library_, "QueryFinishFlag", &queryFinishFlag, &missing);
    resolveOne(library_, "AddListReadVar", &addListReadVar, &missing);
    resolveOne(library_, "AddListWriteVar", &addListWriteVar, &missing);
    resolveOne(library_, "AddListOnceReadVar", &addListOnceReadVar, &missing);
    resolveOne(library_, "ReCreatReadVarList", &reCreatReadVarList, &missing);
    resolveOne(library_, "ComCommunication", &comCommunication, &missing);
    resolveOne(library_, "DataCom", &dataCom, &missing);
    resolveOne(library_, "GetRegisterData", &getRegisterData, &missing);
    resolveOne(library_, "SetRegisterData", &setRegisterData, &missing);
    resolveOne(library_, "PLCAddressChangeIntef", &plcAddressChangeIntef, &missing);
    setPlanOptions =
        reinterpret_cast<rtumaster::SetPlanOptionsFn>(library_.resolve("SetPlanOptions"));
    if (!missing.isEmpty()) {
        *error = QStringLiteral("driver %1 lacks the export%2 %3")
                     .arg(library_.fileName(), missing.size() > 1 ? QStringLiteral("s") : QString(),
                          missing.join(QStringLiteral(", ")));
        library_.unload();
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

QStringList defaultDriverPaths(const QString& applicationDir) {
    const QString file = QStringLiteral(RTUHOST_DRIVER_FILE);
    const QDir app(applicationDir);
    QStringList paths;
    paths << app.filePath(file)
          << QDir::cleanPath(app.filePath(QStringLiteral(RTUHOST_LIB_FROM_BIN "/") + file));
    paths.removeDuplicates();
    return paths;
}
