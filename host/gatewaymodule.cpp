/*
 * Finds the gateway module on disk, loads it and has its one exported function build the gateway.
 * The first existing file decides: if it fails to load, lacks the export or returns null, later
 * paths are not tried. Each failure returns null with its reason in `error`.
 */
#include "gatewaymodule.h"

#include <QtCore/QFileInfo>
#include <QtCore/QLibrary>

#include "driverlib.h"

#ifndef RTUHOST_GATEWAY_FILE
#define RTUHOST_GATEWAY_FILE "rtuhost_mqtt.so"
#endif

QStringList defaultGatewayModulePaths(const QString& applicationDir) {
    return besideProgramThenInstalled(applicationDir, QStringLiteral(RTUHOST_GATEWAY_FILE),
                                      QStringLiteral("rtuhost"));
}

std::unique_ptr<StartableGateway> loadGateway(const QStringList& paths, const TagFile& file,
                                              QString* error) {
    for (const QString& path : paths) {
        if (!QFileInfo(path).isFile()) continue;
        // Never unloaded: the gateway's code and its thread live in it.
        QLibrary library(QFileInfo(path).absoluteFilePath());
        // The QLibrary object ends with this pass, but its destructor does not unload the library,
        // so the gateway's code stays mapped.
        if (!library.load()) {
            *error = QStringLiteral("cannot load the MQTT gateway %1: %2")
                         .arg(path, library.errorString());
            return nullptr;
        }
        const auto create =
            reinterpret_cast<CreateGatewayFunction>(library.resolve(RTUHOST_GATEWAY_ENTRY));
        if (!create) {
            *error = QStringLiteral("the MQTT gateway %1 lacks the export %2")
                         .arg(path, QLatin1String(RTUHOST_GATEWAY_ENTRY));
            return nullptr;
        }
        // The caller owns the gateway from here. A null from the module is taken as its rejection
        // of the version number.
        std::unique_ptr<StartableGateway> gateway(create(file, kGatewayModuleVersion));
        if (!gateway) {
            *error = QStringLiteral("the MQTT gateway %1 is of another rtuhost build").arg(path);
        }
        return gateway;
    }
    *error = QStringLiteral("--mqtt needs the MQTT gateway module, not found: %1")
                 .arg(paths.join(QStringLiteral(", ")));
    return nullptr;
}
