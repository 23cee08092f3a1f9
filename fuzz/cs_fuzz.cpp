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

// Each routine is called through its own type (UBSan checks the type of
// indirect calls).
template <class T, bool_t (*R)(XDR*, T*, uint32_t)>
bool_t typed(XDR* x, void* p, uint32_t d) {
    return R(x, static_cast<T*>(p), d);
}
template <class T, bool_t (*R)(XDR*, T*, uint32_t)>
constexpr Routine of() {
    return {&typed<T, R>, sizeof(T)};
}
#define R_(T) of<T, xdr_##T>()
#define P_(Name, T) of<T*, xdr_##Name>()

const Routine kRoutines[] = {
    R_(_csGUID), R_(__gseaEAInfoStruct), R_(__csHandleRecord), R_(KRcsCredentialsStruct),
    R_(KRcsProtocolInfoStruct), R_(KRecJobDescriptorStruct), R_(KRecsmStatusInfoStruct),
    R_(KRtmTaskIDStruct), R_(__rummMessageQueueEntryStruct), R_(__ruqmQCacheIndexEntryStruct),
    R_(__ruqmPageStruct), R_(__gsdaArrayHeader), R_(KRruqmQCacheHandleStruct),
    R_(KRsfStorePathStruct), R_(KRsfStreamRDAStruct), R_(KRsfStreamInfoStruct), R_(KRsfORDAStruct),
    R_(KRoqRulesetBufferStruct), R_(KRpsPlatformPairStruct), R_(KRpsJobParamsStruct),
    R_(KRpsPolicyStruct), R_(KRpsSchedStruct), R_(KRpsRulesStruct), R_(KRpsLastRunDataStruct),
    R_(KRpsStorepathMappingTableStruct), R_(KRecjcJobInfoStruct), R_(KRpmmsRotationInfoStruct),
    R_(KRmsMediaSetStruct), R_(KRmsOLMStruct), R_(KRmsRotationBinStruct), R_(KRmsJukeBoxStruct),
    R_(KRtiGlobalInfoStruct), R_(KRtiTapeStruct), R_(KRtiRotationBinStruct),
    R_(KRtiReportParametersStruct), R_(KRtiTapeActionStruct), R_(KRtiSMTPSettingsStruct),
    P_(KRcsHandle, __csHandleRecord), P_(KRruqmQCacheHandle, KRruqmQCacheHandleStruct), P_(KRsfORDA, KRsfORDAStruct),
    P_(__gsdaArrayHandle, __gsdaArrayHeader), P_(KRoqRulesetBuffer, KRoqRulesetBufferStruct),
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
