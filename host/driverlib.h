// The driver loaded at run time, the way a panel runtime loads it: by path,
// with every export resolved by its plain name.
#ifndef RTUHOST_DRIVERLIB_H
#define RTUHOST_DRIVERLIB_H

#include <QtCore/QLibrary>
#include <QtCore/QString>

#include "rtumaster.h"

struct DriverLib {
    rtumaster::SetComInfoFn setComInfo = nullptr;
    rtumaster::RegistCallBackFuncIntfFn registCallBackFuncIntf = nullptr;
    rtumaster::FlashLocalRegisterFn flashLocalRegister = nullptr;
    rtumaster::QueryFinishFlagFn queryFinishFlag = nullptr;
    rtumaster::AddListReadVarFn addListReadVar = nullptr;
    rtumaster::AddListWriteVarFn addListWriteVar = nullptr;
    rtumaster::AddListOnceReadVarFn addListOnceReadVar = nullptr;
    rtumaster::ReCreatReadVarListFn reCreatReadVarList = nullptr;
    rtumaster::ComCommunicationFn comCommunication = nullptr;
    rtumaster::DataComFn dataCom = nullptr;
    rtumaster::GetRegisterDataFn getRegisterData = nullptr;
    rtumaster::SetRegisterDataFn setRegisterData = nullptr;
    rtumaster::PLCAddressChangeIntefFn plcAddressChangeIntef = nullptr;
    rtumaster::SetPlanOptionsFn setPlanOptions = nullptr;  // null: a driver without plan options

    // Loads `path` and resolves all thirteen exports; on failure unloads
    // again and explains in `error` (the path and the missing export).
    bool load(const QString& path, QString* error);
    // Unloads the library (its driver object is destroyed); false if the
    // system refused.
    bool unload(QString* error);
    QString fileName() const { return library_.fileName(); }

private:
    QLibrary library_;
};

// Where to look when no --driver is given: beside the program, then the
// installed library folder as seen from the program's bin/ folder. Both are
// relative to where the program is, never a path of the build.
QStringList defaultDriverPaths(const QString& applicationDir);

#endif
