// The MQTT gateway module's entry.
#include "gatewaymodule.h"
#include "mqtt.h"

// Hands the host a new MqttGateway, or null when the version it passes differs.
extern "C" __attribute__((visibility("default"))) StartableGateway* rtuhostCreateGateway(
    const TagFile& file, int version) {
    if (version != kGatewayModuleVersion) return nullptr;
    return new MqttGateway(file);
}
