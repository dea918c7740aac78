// The driver's exports resolved at run time, for hosts that load the library
// (QLibrary, dlopen, LoadLibrary) instead of linking it. Header only, with no
// dependency beyond rtumaster.h; a host may copy it.
//
//     rtumaster::Exports driver;
//     const bool ok = driver.resolve(
//         [&](const char* name) { return GetProcAddress(module, name); },
//         [&](const char* name) { report("missing export", name); });
//
// `lookup(name)` returns the address of the export `name` (a data or a
// function pointer, null when there is none); `missing(name)` hears of each
// export that a driver must have and that the library lacks.
#ifndef RTUMASTER_EXPORTS_H
#define RTUMASTER_EXPORTS_H

#include <type_traits>

#include "rtumaster.h"

namespace rtumaster {

// An export's address as its function type. Through void (*)(), which
// converts to every function type without a cast-function-type warning.
template <typename Fn, typename Address>
Fn exportCast(Address address) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(address));
}

struct Exports {
    SetComInfoFn setComInfo = nullptr;
    RegistCallBackFuncIntfFn registCallBackFuncIntf = nullptr;
    FlashLocalRegisterFn flashLocalRegister = nullptr;
    QueryFinishFlagFn queryFinishFlag = nullptr;
    AddListReadVarFn addListReadVar = nullptr;
    AddListWriteVarFn addListWriteVar = nullptr;
    AddListOnceReadVarFn addListOnceReadVar = nullptr;
    ReCreatReadVarListFn reCreatReadVarList = nullptr;
    ComCommunicationFn comCommunication = nullptr;
    DataComFn dataCom = nullptr;
    GetRegisterDataFn getRegisterData = nullptr;
    SetRegisterDataFn setRegisterData = nullptr;
    PLCAddressChangeIntefFn plcAddressChangeIntef = nullptr;
    // Optional: a driver that predates the planner options lacks it, and
    // plans as without options.
    SetPlanOptionsFn setPlanOptions = nullptr;
    // Optional: the device requests of a driver that has them.
    BuildDeviceRequestFn buildDeviceRequest = nullptr;
    ReadDeviceReplyFn readDeviceReply = nullptr;

    // Calls visit(name, slot, required) for each export, in the order of
    // rtumaster.h; `slot` is the member of that export's type.
    template <typename Visit>
    void forEach(Visit&& visit) {
        visit("SetComInfo", setComInfo, true);
        visit("RegistCallBackFuncIntf", registCallBackFuncIntf, true);
        visit("FlashLocalRegister", flashLocalRegister, true);
        visit("QueryFinishFlag", queryFinishFlag, true);
        visit("AddListReadVar", addListReadVar, true);
        visit("AddListWriteVar", addListWriteVar, true);
        visit("AddListOnceReadVar", addListOnceReadVar, true);
        visit("ReCreatReadVarList", reCreatReadVarList, true);
        visit("ComCommunication", comCommunication, true);
        visit("DataCom", dataCom, true);
        visit("GetRegisterData", getRegisterData, true);
        visit("SetRegisterData", setRegisterData, true);
        visit("PLCAddressChangeIntef", plcAddressChangeIntef, true);
        visit("SetPlanOptions", setPlanOptions, false);
        visit("BuildDeviceRequest", buildDeviceRequest, false);
        visit("ReadDeviceReply", readDeviceReply, false);
    }

    // Fills every member from lookup(name). True when each required export
    // was found; otherwise missing(name) was called for each one that was not.
    template <typename Lookup, typename Missing>
    bool resolve(Lookup&& lookup, Missing&& missing) {
        bool all = true;
        forEach([&](const char* name, auto& slot, bool required) {
            slot = exportCast<std::remove_reference_t<decltype(slot)>>(lookup(name));
            if (slot == nullptr && required) {
                all = false;
                missing(name);
            }
        });
        return all;
    }

    // Every member null again (after the library is unloaded).
    void clear() { *this = Exports(); }
};

}  // namespace rtumaster

#endif
