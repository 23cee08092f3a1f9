// Fuzz target for the object header on tape: arbitrary bytes read back as
// a header in windows of arbitrary sizes, by the reader (with the catalog
// data kept in a growing buffer, as an import keeps it) and by the skipper.
//
// Byte 0 is the window size (0: one window), byte 1 the reader's name
// buffer in characters; the rest is the tape. A header must be read, cut
// or refused with an error code; any crash, hang, leak or sanitizer report
// is a fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "fuzz/fuzz_base.h"
#include "service/pm/dr/pmdr.h"

namespace {


// The next window over the rest of the tape; FALSE when nothing is left.
bool next(msObjectData& d, std::vector<uint8_t>& tape, uint32_t step) {
    const uint32_t left = uint32_t(tape.size()) - d.BytesUsed;
    d.Buffer = tape.data() + d.BytesUsed;
    d.BytesAvail = step ? std::min(step, left) : left;
    return left != 0;
}

void read(std::vector<uint8_t>& tape, uint32_t step, uint32_t nameChars) {
    std::vector<char16_t> name(nameChars + 1);
    _pmdrObjectHeader h{};
    h.Name = name.data();
    h.NameCharsAvail = nameChars * 2;
    __pmdrBufferDescriptor catalog{};
    msObjectData d{};
    TRY {
        bool done = false;
        while (!done && next(d, tape, step)) done = pmdrObjectHeaderRead(&h, 0, &d);
        if (done) {
            pmdrCatalogBufferGrow(&catalog, &h);
            uint32_t free = catalog.Size;
            done = false;
            while (!done && (next(d, tape, step) || h.CatalogDataLength == 0))
                done = pmdrCatalogDataRead(&h, 0, catalog.Buffer + (catalog.Size - free), &free, &d);
        }
    } CATCH {
    } END
    pimFree(catalog.Buffer);
}

void skip(std::vector<uint8_t>& tape, uint32_t step) {
    msObjectData d{};
    TRY {
        bool done = false;
        while (!done && next(d, tape, step)) done = pmdrObjectHeaderProcess(0, &d);
        // A header the tape ended inside: the engine's error ends it.
        if (!done) pmdrObjectHeaderProcess(0x90092726, &d);
    } CATCH {
    } END
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    krfuzz::baseStart("pmdr_fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    std::vector<uint8_t> tape(data + 2, data + size);
    read(tape, data[0], data[1]);
    skip(tape, data[0]);
    return 0;
}
