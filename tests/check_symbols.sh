#!/bin/sh
# The library exports the host's entry points and the driver's constructor,
# nothing else of its own. The names are those of the linker version script
# (core/exports.map), the one list of exports. An ELF library must also have
# no symbol that would pin it in memory; a Windows DLL must export the plain
# names (no @N, no decoration) and find the DLLs it needs beside it.
# Usage: check_symbols.sh <library> <exports.map> [nm readelf | objdump]
set -eu
library=$1
names=$2
status=0

expected=$(sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\);.*/\1/p' "$names" | LC_ALL=C sort -u)
if [ -z "$expected" ]; then
    echo "no export names in $names" >&2
    exit 1
fi

if [ "$(head -c 2 "$library")" = MZ ]; then
    objdump=${3:-objdump}
    dump=$("$objdump" -p "$library")
    # The rows of the export name table: "[   0] Name".
    defined=$(printf '%s\n' "$dump" |
        sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' |
        LC_ALL=C sort -u)
    # Qt and the GCC runtime must lie beside it, as they are shipped.
    for dll in $(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' |
        grep -iE '^(qt|lib)' || true); do
        if [ ! -f "$(dirname "$library")/$dll" ]; then
            printf 'imports %s, which is not beside it\n' "$dll" >&2
            status=1
        fi
    done
else
    nm=${3:-nm}
    readelf=${4:-readelf}
    defined=$("$nm" -D --defined-only "$library" | awk '{ print $NF }' | LC_ALL=C sort -u)
    # STB_GNU_UNIQUE objects make dlclose keep the library loaded.
    unique=$("$readelf" -sW "$library" | awk '$5 == "UNIQUE"')
    if [ -n "$unique" ]; then
        printf 'symbols with UNIQUE binding:\n%s\n' "$unique" >&2
        status=1
    fi
fi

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
[ $status = 0 ] && printf '%s exports the %s names of %s\n' "$library" \
    "$(printf '%s\n' "$expected" | wc -l | tr -d ' ')" "$names"
exit $status
