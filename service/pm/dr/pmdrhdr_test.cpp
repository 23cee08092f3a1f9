// The object header on tape: written and read back in windows of any
// size, a name longer than the reader's buffer, catalog data kept or
// skipped, and fixed parts that cannot be headers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "service/pm/dr/pmdr.h"
#include "tests/support/krbase_env.h"

namespace {

using krtest::thrownBy;

// The window points into the vector, which must not be resized while the window is in use.
msObjectData window(std::vector<uint8_t>& bytes, size_t from = 0, size_t size = SIZE_MAX) {
    msObjectData d{};
    d.Buffer = bytes.data() + from;
    d.BytesAvail = uint32_t(std::min(size, bytes.size() - from));
    return d;
}

// One object to be written. The list holds raw pointers into the pieces, so these must stay
// unchanged after construction.
struct Object {
    __cmCatalogID id{7, 4242};
    std::vector<uint8_t> pathRecord;
    std::vector<std::vector<uint8_t>> pieces;
    std::vector<pmdrRecoveryPiece> list;

    Object(const std::u16string& name, std::vector<uint32_t> pieceSizes) {
        // The record has room for the terminator, and NameLength counts it: "C:\a" has 4
        // characters, is stored as 5 and takes 10 bytes on tape.
        pathRecord.resize(sfspRecordSize(name.size() + 1));
        auto* p = path();
        p->Type = 1;
        p->NameLength = uint16_t(name.size() + 1);
        p->MaximumLength = p->NameLength;
        std::memcpy(p->Name, name.c_str(), (name.size() + 1) * 2);
        // Each piece is filled with its own number, so pieces written in the wrong order would
        // show up in the comparison.
        uint8_t fill = 1;
        for (uint32_t size : pieceSizes) pieces.emplace_back(size, fill++);
        // A null address would end the list early and lose the pieces after it. The byte is static
        // because the list keeps its address after the constructor returns.
        static const uint8_t none = 0;  // an empty piece still has an address
        for (auto& piece : pieces) list.push_back({uint32_t(piece.size()), piece.empty() ? &none : piece.data()});
        list.push_back({0, nullptr});
    }
    KRsfStorePathStruct* path() { return reinterpret_cast<KRsfStorePathStruct*>(pathRecord.data()); }
    uint32_t nameBytes() { return path()->NameLength * 2u; }
    std::vector<uint8_t> catalog() {
        std::vector<uint8_t> all;
        for (auto& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
        return all;
    }
    uint32_t total() { return pmdrCatalogHeaderSize + nameBytes() + uint32_t(catalog().size()); }

    // The header written through windows of `step` bytes (0: one window
    // of exactly the header's size); the calls each took.
    std::vector<uint8_t> write(uint32_t step, uint32_t* calls = nullptr, BOOLEAN suspect = FALSE) {
        std::vector<uint8_t> out(total() + 16, 0xEE);
        msObjectData d{};
        d.Buffer = out.data();
        uint32_t n = 0;
        // The limit on calls turns a writer that makes no progress into a failed check instead of
        // an endless loop.
        for (BOOLEAN done = FALSE; !done && n < 100000; ++n) {
            // The last window may claim more room than the buffer has left. That does no harm,
            // because the writer copies no more than the header's own bytes.
            d.BytesAvail = step ? step : total();
            // The pieces are passed on the first call only, so any later call has to work from the
            // data the writer gathered.
            done = __pmdrObjectHeaderWrite(id, path(), n ? nullptr : list.data(), 99, &d, 0, suspect);
        }
        EXPECT_EQ(d.BytesUsed, total());
        EXPECT_EQ(d.Context, 0u);
        if (calls) *calls = n;
        out.resize(total());
        return out;
    }
};

// What a reader got out of a header.
struct Read {
    _pmdrObjectHeader header{};
    std::vector<char16_t> name;
    std::vector<uint8_t> catalog;
    uint32_t used = 0;
    uint32_t skipperUsed = 0;
};

// Reads the header and its catalog data from windows of `step` bytes
// (0: one window), with a name buffer of `nameBytes`; then skips the same
// bytes.
Read readBack(std::vector<uint8_t> tape, uint32_t step, uint32_t nameBytes = 8192) {
    Read r;
    // The filler is not zero, so a terminator found in the name was put there by the reader.
    r.name.assign(nameBytes / 2, u'#');
    r.header.Name = r.name.data();
    r.header.NameCharsAvail = nameBytes;
    const uint32_t size = step ? step : uint32_t(tape.size());
    msObjectData d{};
    d.Buffer = tape.data();
    BOOLEAN done = FALSE;
    for (int n = 0; !done && n < 200000; ++n) {
        // BytesUsed runs on over the windows, so the difference is what remains of the tape and
        // the last window is cut to it.
        d.BytesAvail = std::min<uint32_t>(size, uint32_t(tape.size()) - d.BytesUsed);
        done = pmdrObjectHeaderRead(&r.header, 0, &d);
    }
    r.catalog.resize(r.header.CatalogDataLength);
    uint32_t free = r.header.CatalogDataLength;
    done = FALSE;
    for (int n = 0; !done && n < 200000; ++n) {
        d.BytesAvail = std::min<uint32_t>(size, uint32_t(tape.size()) - d.BytesUsed);
        // The reader lowers `free` but does not move the destination, so the next position is
        // worked out from the bytes already stored.
        done = pmdrCatalogDataRead(&r.header, 0, r.catalog.data() + (r.catalog.size() - free), &free, &d);
    }
    r.used = d.BytesUsed;
    // The skipper starts again at the first byte with its own window, and should stop where the
    // reader and the catalog data together stopped.
    msObjectData s{};
    s.Buffer = tape.data();
    done = FALSE;
    for (int n = 0; !done && n < 200000; ++n) {
        s.BytesAvail = std::min<uint32_t>(size, uint32_t(tape.size()) - s.BytesUsed);
        done = pmdrObjectHeaderProcess(0, &s);
    }
    EXPECT_EQ(s.Context, 0u);
    r.skipperUsed = s.BytesUsed;
    return r;
}

class PmdrHeader : public KrBaseTest {};

TEST_F(PmdrHeader, AHeaderReadsBackTheSameFromAnyWindowSize) {
    Object o(u"C:\\data\\reports\\q3.txt", {12, 0, 300, 5});
    uint32_t calls = 0;
    // A step of 0 offers exactly the header's size, 28 + 46 + 317 = 391 bytes, so the pieces are
    // written directly without being gathered.
    const std::vector<uint8_t> tape = o.write(0, &calls, TRUE);
    EXPECT_EQ(calls, 1u);
    // The fixed part, little-endian field by field.
    const uint32_t fixed[7] = {28, 7, 4242, 99, 1, o.nameBytes(), 317};
    // The 1 is the status written for a suspect object, and 317 is the sum of the pieces, 12 + 0 +
    // 300 + 5.
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(tape[i * 4] | tape[i * 4 + 1] << 8 | tape[i * 4 + 2] << 16 | tape[i * 4 + 3] << 24, int(fixed[i]));
    // Written a byte or 100 bytes at a time (the catalog data gathered),
    // the bytes are the same.
    EXPECT_EQ(o.write(1, nullptr, TRUE), tape);
    // The first window ends inside the catalog data: 28 bytes of fixed part, 46 of name and 26 of
    // data.
    EXPECT_EQ(o.write(100, nullptr, TRUE), tape);

    // Steps of 1 and 3 split the length word, 28 ends a window right after the fixed part, and 29
    // splits the name's first character in two.
    for (uint32_t step : {0u, 1u, 3u, 28u, 29u}) {
        SCOPED_TRACE(step);
        Read r = readBack(tape, step);
        EXPECT_EQ(r.header.CatalogID.CatalogNumber, 7u);
        EXPECT_EQ(r.header.CatalogID.RecordNumber, 4242u);
        EXPECT_EQ(r.header.InstanceTime, 99u);
        EXPECT_EQ(r.header.NameLength, o.nameBytes());
        EXPECT_FALSE(r.header.NameCut);
        EXPECT_EQ(std::u16string(r.name.data()), u"C:\\data\\reports\\q3.txt");
        EXPECT_EQ(r.catalog, o.catalog());
        EXPECT_EQ(r.used, tape.size());
        EXPECT_EQ(r.skipperUsed, tape.size());
    }
}

TEST_F(PmdrHeader, AWindowEndingAfterTheFixedPartLeavesTheNameNext) {
    Object o(u"C:\\a", {8});
    std::vector<uint8_t> tape = o.write(0);
    _pmdrObjectHeader h{};
    char16_t name[16];
    h.Name = name;
    h.NameCharsAvail = sizeof name;
    msObjectData d = window(tape, 0, 28);
    // The fixed part is complete, but the name has no bytes in this window, so the read has to
    // pause with its counts already set.
    EXPECT_FALSE(pmdrObjectHeaderRead(&h, 0, &d));
    EXPECT_NE(d.Context, 0u);
    EXPECT_EQ(h.ProcessInfo.HeaderBytesToProcess, 0u);
    EXPECT_EQ(h.ProcessInfo.NameBytesToProcess, o.nameBytes());
    // The reader has already moved Buffer on, so only the room is set for the second window.
    d.BytesAvail = uint32_t(tape.size()) - 28;
    EXPECT_TRUE(pmdrObjectHeaderRead(&h, 0, &d));
    EXPECT_EQ(d.Context, 0u);
    EXPECT_EQ(std::u16string(name), u"C:\\a");
    // The name takes 10 bytes, so the read stops at 38 and leaves the 8 bytes of catalog data
    // alone.
    EXPECT_EQ(d.BytesUsed, 28 + o.nameBytes());
}

TEST_F(PmdrHeader, ANameLongerThanTheBufferIsCutTerminatedAndTheCatalogDataStillFollows) {
    std::u16string longName(4999, u'x');  // 10,000 bytes with the terminator
    longName[0] = u'C';
    Object o(longName, {40});
    // At a step of 1 the buffer fills exactly before the cut is noticed, and the next byte, of
    // which nothing is kept, sets the terminator. At 777 a single window runs across the buffer's
    // end.
    for (uint32_t step : {0u, 1u, 777u}) {
        SCOPED_TRACE(step);
        Read r = readBack(o.write(0), step);
        EXPECT_TRUE(r.header.NameCut);
        EXPECT_EQ(r.header.NameLength, 10000u);
        EXPECT_EQ(r.header.NameCharsAvail, 0u);
        // The default buffer of 8192 bytes holds 4096 characters, so the last one, 4095, must give
        // way to the terminator.
        EXPECT_EQ(r.name[4095], u'\0');
        EXPECT_EQ(std::u16string(r.name.data()), longName.substr(0, 4095));
        EXPECT_EQ(r.catalog, o.catalog());
        EXPECT_EQ(r.used, o.total());
    }
}

TEST_F(PmdrHeader, NoCatalogDataReadsAsCompleteWithoutConsuming) {
    Object o(u"C:\\empty", {});
    std::vector<uint8_t> tape = o.write(0);
    tape.push_back(0x77);  // the object's data follows
    Read r = readBack(tape, 0);
    EXPECT_EQ(r.header.CatalogDataLength, 0u);
    msObjectData d = window(tape, r.used);
    uint32_t free = 0;
    // With nothing left to take, neither the null destination nor the lack of free space matters,
    // and the byte that follows must stay in the window.
    EXPECT_TRUE(pmdrCatalogDataRead(&r.header, 0, nullptr, &free, &d));
    EXPECT_EQ(d.BytesUsed, 0u);
    EXPECT_EQ(d.BytesAvail, 1u);
}

TEST_F(PmdrHeader, TheWriterFillsAnExactWindowInOneCallAndResumesAfterAFullOne) {
    // __pmdrBytesCopy: full when the copy fills the space.
    struct {
        uint32_t count, space, copied;
        BOOLEAN full;
    } copies[] = {{10, 10, 10, TRUE}, {5, 10, 5, FALSE}, {20, 10, 10, TRUE}, {0, 0, 0, TRUE}, {0, 4, 0, FALSE}};
    uint8_t from[20] = {1, 2, 3}, to[20] = {};
    for (auto& c : copies) {
        // A starting value that no case expects shows whether the count was really written, also
        // when it should be 0.
        uint32_t copied = 99;
        EXPECT_EQ(__pmdrBytesCopy(from, c.count, &copied, to, c.space), c.full) << c.count << "/" << c.space;
        EXPECT_EQ(copied, c.copied);
    }

    Object o(u"C:\\exact", {16, 16});
    std::vector<uint8_t> out(o.total());
    msObjectData d = window(out);
    EXPECT_TRUE(__pmdrObjectHeaderWrite(o.id, o.path(), o.list.data(), 99, &d, 0, FALSE));
    // The last piece fills the window to the end, and the writer must still report completion
    // because nothing is left over.
    EXPECT_EQ(d.BytesAvail, 0u);
    EXPECT_EQ(d.Context, 0u);

    // A window of exactly the fixed part: FALSE, then the name and the
    // catalog data with nothing more of the fixed part.
    std::vector<uint8_t> split(o.total());
    msObjectData w = window(split, 0, 28);
    // The whole header does not fit into 28 bytes, so the catalog data is gathered now, and the
    // full window pauses the writer before the name.
    EXPECT_FALSE(__pmdrObjectHeaderWrite(o.id, o.path(), o.list.data(), 99, &w, 0, FALSE));
    EXPECT_EQ(w.BytesUsed, 28u);
    w.BytesAvail = o.total() - 28;
    // No pieces are given this time, so the catalog data can come only from the gathered copy.
    EXPECT_TRUE(__pmdrObjectHeaderWrite(o.id, o.path(), nullptr, 99, &w, 0, FALSE));
    EXPECT_EQ(split, out);

    // An error from the engine ends a header in progress.
    std::vector<uint8_t> small(10);
    msObjectData e = window(small);
    // Ten bytes end within the fixed part, which leaves a record in Context for the error call to
    // free.
    EXPECT_FALSE(__pmdrObjectHeaderWrite(o.id, o.path(), o.list.data(), 99, &e, 0, FALSE));
    EXPECT_TRUE(__pmdrObjectHeaderWrite(o.id, o.path(), nullptr, 99, &e, 0x90092726, FALSE));
    EXPECT_EQ(e.Context, 0u);
}

TEST_F(PmdrHeader, TheCatalogBufferGrowsInWholeUnitsKeepingItsBytes) {
    // The buffer comes from pimCalloc because growing it releases the old one with pimFree.
    __pmdrBufferDescriptor b{static_cast<uint8_t*>(pimCalloc(1, 32768)), 32768};
    for (uint32_t i = 0; i < 32768; ++i) b.Buffer[i] = uint8_t(i * 7);
    _pmdrObjectHeader h{};
    h.CatalogDataLength = 40000;
    pmdrCatalogBufferGrow(&b, &h);
    ASSERT_EQ(b.Size, 65536u);
    bool same = true;
    for (uint32_t i = 0; i < 32768; ++i) same = same && b.Buffer[i] == uint8_t(i * 7);
    EXPECT_TRUE(same);
    // A length equal to the size must not cause growth; the comparison in the function includes
    // equality.
    h.CatalogDataLength = 65536;  // large enough already
    pmdrCatalogBufferGrow(&b, &h);
    EXPECT_EQ(b.Size, 65536u);
    // A length whose rounding would wrap is refused, the buffer kept.
    h.CatalogDataLength = 0xFFFFFFFF;
    EXPECT_EQ(thrownBy([&] { pmdrCatalogBufferGrow(&b, &h); }), pmdrErrorHeaderCorrupt);
    EXPECT_EQ(b.Size, 65536u);
    pimFree(b.Buffer);
}

TEST_F(PmdrHeader, AFixedPartOutOfRangeIsACorruptHeader) {
    Object o(u"C:\\a\\b", {4});
    const std::vector<uint8_t> good = o.write(0);
    // Offset 0 is the header length, 20 the name length and 24 the catalog data length. For the
    // header length, 3 is less than the length word itself and 27 is one short of the fixed part;
    // for the name length, 7 is odd and 0 is empty.
    struct {
        uint32_t offset, value;
    } cases[] = {{0, 3}, {0, 27}, {0, 65537}, {24, 0xFFFFFFFF}, {24, 0x1000000}, {20, 7}, {20, 0}, {20, 65536}};
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << ":" << c.value);
        std::vector<uint8_t> tape = good;
        for (int i = 0; i < 4; ++i) tape[c.offset + i] = uint8_t(c.value >> (8 * i));
        for (uint32_t step : {0u, 1u}) {
            _pmdrObjectHeader h{};
            char16_t name[8];
            h.Name = name;
            h.NameCharsAvail = sizeof name;
            msObjectData d = window(tape);
            if (step) d.BytesAvail = 1;
            auto readAll = [&](auto routine) {
                for (int n = 0; n < 1000; ++n) {
                    if (routine()) return;
                    // With a step of 0 this leaves an empty window, so a bad header must be
                    // reported by the first call, which saw the whole tape.
                    d.BytesAvail = std::min<uint32_t>(step, uint32_t(tape.size()) - d.BytesUsed);
                }
            };
            EXPECT_EQ(thrownBy([&] { readAll([&] { return pmdrObjectHeaderRead(&h, 0, &d); }); }),
                      pmdrErrorHeaderCorrupt);
            EXPECT_EQ(d.Context, 0u);
            // The reader has moved the window, so the skipper gets a new one from the start of the
            // same tape.
            d = window(tape);
            if (step) d.BytesAvail = 1;
            EXPECT_EQ(thrownBy([&] { readAll([&] { return pmdrObjectHeaderProcess(0, &d); }); }),
                      pmdrErrorHeaderCorrupt);
            EXPECT_EQ(d.Context, 0u);  // the skipper's record is freed
        }
    }
    // A longer header is read past its unknown bytes.
    std::vector<uint8_t> longer = good;
    // Changing the low byte is enough, as both 28 and 40 fit in it. The 12 bytes inserted after
    // the fixed part make up the difference.
    longer[0] = 40;
    longer.insert(longer.begin() + 28, 12, 0xAB);
    // Byte by byte, the reader passes the point where it stops keeping header bytes between two
    // windows, and must still find the name right after the unknown ones.
    Read r = readBack(longer, 1);
    EXPECT_EQ(std::u16string(r.name.data()), u"C:\\a\\b");
    EXPECT_EQ(r.used, longer.size());
    EXPECT_EQ(r.skipperUsed, longer.size());
}

}  // namespace
