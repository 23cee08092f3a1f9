// Fuzz target for the two readers of bytes from outside the process in
// the replication code: the journal entry reader (inbound journals arrive
// from a partner) and the relocation of a flattened rule set (from a
// peer, a job record or the journal writer's create-set request).
//
// The first byte picks the reader; the rest is the input. A journal is
// read to its end with every typed accessor; a rule set that relocates is
// compiled and asked about a few paths. Either must end in a result or
// an error code: any crash, hang or sanitizer report is a fault.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/pi/pie.h"
#include "fuzz/fuzz_base.h"
#include "service/jm/jmfile.h"
#include "service/store/sf/oq/oq.h"

namespace {


void journalRead(const uint8_t* data, size_t size) {
    TRY {
        jmEntryReader reader(data, 0, size, u"fuzz");
        jmEntryView v;
        while (reader.Next(v)) {
            jmJournalHeader h;
            jmJournalTrailer t;
            KR_JNL_OFT_ENTRY o;
            KR_JNL_DATA_AREA a;
            KR_CREATE_DATA_DESCRIPTION d;
            KR_JNL_TIME m;
            KR_JNL_REQUEST q;
            std::u16string name;
            const uint8_t* op = nullptr;
            uint32_t opLength = 0;
            jmJournalHeaderGet(v, h);
            jmJournalTrailerGet(v, t);
            jmOFTEntryGet(v, o, &name);
            if (jmDynamicEntryGet(v, a, &op, &opLength) && opLength) {
                volatile uint8_t last = op[opLength - 1];
                (void)last;
            }
            jmCreateDataGet(v, d, &name);
            jmTimeEntryGet(v, m);
            jmRequestEntryGet(v, q, &name);
        }
    } CATCH {
    } END
}

void rulesRead(const uint8_t* data, size_t size) {
    TRY {
        KRoqRuleset rs = oqRulesetBufferRelocate(data, static_cast<uint32_t>(size));
        oqQualHandle h = nullptr;
        TRY {
            h = oqQualHandleCreate(rs, static_cast<BOOLEAN>(size & 1));
            for (const char16_t* path : {u"C:\\DATA\\A.DOC", u"C:\\", u"C:\\DATA\\SUB\\X\\Y.TXT"}) {
                oqPathQualify(h, nullptr, path, nullptr, nullptr);
                oqPathStateGet(h, nullptr, path, nullptr, nullptr);
            }
        } CATCH {
        } END
        oqQualHandleFree(h);
        oqRulesetFree(rs, FALSE);
    } CATCH {
    } END
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    krfuzz::baseStart("jmoq_fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1)
        rulesRead(data + 1, size - 1);
    else
        journalRead(data + 1, size - 1);
    return 0;
}
