// A host built against the installed package: links the driver directly,
// and finds the same exports by name through the installed table.
#include <dlfcn.h>
#include <rtumaster.h>
#include <rtumaster_exports.h>

#include <cstdio>

int main() {
    ComInfo info{};
    info.maxPerRequest = 10;
    info.defaultStation = 1;
    SetComInfo(&info);
    QList<HostVar> tags;
    HostVar tag;
    tag.kind = KindHoldingReg;
    tag.addressText = QStringLiteral("100");
    tag.length = 4;
    tags.append(tag);
    ReCreatReadVarList(&tags);
    const ComFrame* frame = ComCommunication();
    if (QueryFinishFlag() != 1 || !frame || frame->sendLength != 8) return 1;
    rtumaster::Exports byName;
    const bool all = byName.resolve([](const char* name) { return dlsym(RTLD_DEFAULT, name); },
                                    [](const char* name) { std::printf("missing %s\n", name); });
    if (!all || byName.comCommunication != &ComCommunication || !byName.setPlanOptions) return 1;
    std::printf("consumer ok: %d-byte request\n", frame->sendLength);
    return 0;
}
