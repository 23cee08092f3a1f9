// Fuzz target for the management records: the first byte picks a record
// routine, the rest are its wire bytes. Each is decoded; what decoded is
// encoded again and decoded back to the same bytes, then freed. A crash, a
// leak or a runaway allocation is a fault of the codecs.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "service/cs/csxdr.h"

namespace {

struct Routine {
    tsxdrproc_t proc;
    size_t size;
};

template <class T>
Routine of(bool_t (*routine)(XDR*, T*, uint32_t)) {
    return {reinterpret_cast<tsxdrproc_t>(reinterpret_cast<void (*)()>(routine)), sizeof(T)};
}
template <class T>
Routine ofPointer(bool_t (*routine)(XDR*, T**, uint32_t)) {
    return {reinterpret_cast<tsxdrproc_t>(reinterpret_cast<void (*)()>(routine)), sizeof(T*)};
}

const Routine kRoutines[] = {
    of(xdr__csGUID), of(xdr___gseaEAInfoStruct), of(xdr___csHandleRecord), of(xdr_KRcsCredentialsStruct),
    of(xdr_KRcsProtocolInfoStruct), of(xdr_KRecJobDescriptorStruct), of(xdr_KRecsmStatusInfoStruct),
    of(xdr_KRtmTaskIDStruct), of(xdr___rummMessageQueueEntryStruct), of(xdr___ruqmQCacheIndexEntryStruct),
    of(xdr___ruqmPageStruct), of(xdr___gsdaArrayHeader), of(xdr_KRruqmQCacheHandleStruct),
    of(xdr_KRsfStorePathStruct), of(xdr_KRsfStreamRDAStruct), of(xdr_KRsfStreamInfoStruct), of(xdr_KRsfORDAStruct),
    of(xdr_KRoqRulesetBufferStruct), of(xdr_KRpsPlatformPairStruct), of(xdr_KRpsJobParamsStruct),
    of(xdr_KRpsPolicyStruct), of(xdr_KRpsSchedStruct), of(xdr_KRpsRulesStruct), of(xdr_KRpsLastRunDataStruct),
    of(xdr_KRpsStorepathMappingTableStruct), of(xdr_KRecjcJobInfoStruct), of(xdr_KRpmmsRotationInfoStruct),
    of(xdr_KRmsMediaSetStruct), of(xdr_KRmsOLMStruct), of(xdr_KRmsRotationBinStruct), of(xdr_KRmsJukeBoxStruct),
    of(xdr_KRtiGlobalInfoStruct), of(xdr_KRtiTapeStruct), of(xdr_KRtiRotationBinStruct),
    of(xdr_KRtiReportParametersStruct), of(xdr_KRtiTapeActionStruct), of(xdr_KRtiSMTPSettingsStruct),
    ofPointer(xdr_KRcsHandle), ofPointer(xdr_KRruqmQCacheHandle), ofPointer(xdr_KRsfORDA),
    ofPointer(xdr___gsdaArrayHandle), ofPointer(xdr_KRoqRulesetBuffer),
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const Routine& r = kRoutines[data[0] % (sizeof kRoutines / sizeof kRoutines[0])];
    std::vector<char> in(data + 1, data + size);
    auto object = std::make_unique<uint8_t[]>(r.size);
    std::memset(object.get(), 0, r.size);
    XDR x;
    xdrmem_create(&x, in.data(), static_cast<u_int>(in.size()), XDR_DECODE);
    const bool decoded = r.proc(&x, object.get(), 0);
    if (decoded) {
        const u_int used = xdr_getpos(&x);
        std::vector<char> out(used + 64);
        XDR e;
        xdrmem_create(&e, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
        // Decoding may normalise (an absent text arrives empty), so the
        // second round must reproduce the first encoding exactly.
        if (r.proc(&e, object.get(), 0)) {
            const u_int written = xdr_getpos(&e);
            auto again = std::make_unique<uint8_t[]>(r.size);
            std::memset(again.get(), 0, r.size);
            XDR d;
            xdrmem_create(&d, out.data(), written, XDR_DECODE);
            if (!r.proc(&d, again.get(), 0)) __builtin_trap();
            std::vector<char> out2(written + 64);
            XDR e2;
            xdrmem_create(&e2, out2.data(), static_cast<u_int>(out2.size()), XDR_ENCODE);
            if (!r.proc(&e2, again.get(), 0) || xdr_getpos(&e2) != written ||
                std::memcmp(out.data(), out2.data(), written) != 0)
                __builtin_trap();
            tsxdrFree(r.proc, again.get());
        }
    }
    tsxdrFree(r.proc, object.get());
    return 0;
}
