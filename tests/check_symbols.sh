#!/bin/sh
# The library exports the host's entry points and the driver's constructor,
# nothing else of its own, and no symbol that would pin it in memory.
# Usage: check_symbols.sh <library> [nm] [readelf]
set -eu
library=$1
nm=${2:-nm}
readelf=${3:-readelf}
status=0

expected=$(LC_ALL=C sort <<'NAMES'
AddListOnceReadVar
AddListReadVar
AddListWriteVar
ComCommunication
DataCom
FlashLocalRegister
GetRegisterData
PLCAddressChangeIntef
QueryFinishFlag
ReCreatReadVarList
RegistCallBackFuncIntf
SetComInfo
SetPlanOptions
SetRegisterData
_ZN17Modbus_RTU_MasterC1Ev
_ZN17Modbus_RTU_MasterC2Ev
NAMES
)
defined=$("$nm" -D --defined-only "$library" | awk '{ print $NF }' | LC_ALL=C sort -u)
unexpected=$(printf '%s\n' "$defined" | grep -vxF "$expected" || true)
missing=$(printf '%s\n' "$expected" | grep -vxF "$defined" || true)
if [ -n "$unexpected" ]; then
    printf 'defined but not an export:\n%s\n' "$unexpected" >&2
    status=1
fi
if [ -n "$missing" ]; then
    printf 'export missing:\n%s\n' "$missing" >&2
    status=1
fi

# STB_GNU_UNIQUE objects make dlclose keep the library loaded.
unique=$("$readelf" -sW "$library" | awk '$5 == "UNIQUE"')
if [ -n "$unique" ]; then
    printf 'symbols with UNIQUE binding:\n%s\n' "$unique" >&2
    status=1
fi
exit $status
