// A host built against the installed package: links the driver directly.
#include <rtumaster.h>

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
    std::printf("consumer ok: %d-byte request\n", frame->sendLength);
    return 0;
}
