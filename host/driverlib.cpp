#include "driverlib.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>

#ifndef RTUHOST_DEFAULT_DRIVER
#define RTUHOST_DEFAULT_DRIVER ""
#endif
#ifndef RTUHOST_LIB_FROM_BIN
#define RTUHOST_LIB_FROM_BIN "../lib"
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
    library_.setFileName(path);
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
    const QString built = QStringLiteral(RTUHOST_DEFAULT_DRIVER);
    const QString file =
        built.isEmpty() ? QStringLiteral("librtumaster.so") : QFileInfo(built).fileName();
    QStringList paths;
    if (!built.isEmpty()) paths << built;
    const QDir app(applicationDir);
    paths << QDir::cleanPath(app.filePath(QStringLiteral(RTUHOST_LIB_FROM_BIN "/") + file))
          << QDir::cleanPath(app.filePath(QStringLiteral("../lib/") + file)) << app.filePath(file);
    paths.removeDuplicates();
    return paths;
}
