// The MQTT gateway is a module of its own, loaded only when a broker is
// asked for: its client library and the TLS library that comes with it are
// then not mapped into every rtuhost.
#ifndef RTUHOST_GATEWAYMODULE_H
#define RTUHOST_GATEWAYMODULE_H

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <memory>

#include "gateway.h"
#include "tagfile.h"

// A gateway rtuhost starts before the loop and stops after it.
class StartableGateway : public HostGateway {
public:
    // Settings and credentials checked, the connection under way; false with `error`.
    virtual bool start(QString* error) = 0;
    // Whatever is waiting sent and disconnected, in at most waitMs.
    virtual void stop(int waitMs) = 0;
};

// The module's one export. `version` guards against a module of another build.
#define RTUHOST_GATEWAY_ENTRY "rtuhostCreateGateway"
const int kGatewayModuleVersion = 1;
typedef StartableGateway* (*CreateGatewayFunction)(const TagFile& file, int version);

// Where the module is looked for: beside rtuhost, then where it is installed
// relative to rtuhost's bin/.
QStringList defaultGatewayModulePaths(const QString& applicationDir);

// The gateway of the first module of `paths` that exists, the module kept
// loaded for the rest of the run; null with `error`.
std::unique_ptr<StartableGateway> loadGateway(const QStringList& paths, const TagFile& file,
                                              QString* error);

#endif
