/*
 * Drives one simulated tape through its life: reserve and mount, label, write, position, read,
 * erase, dismount. The tests watch the image file, the current block, the end of data, and the
 * keys Name and BytesWritten in the tape's settings. The end of data ties them together: writing
 * moves it, reading and spacing stop at it, and BytesWritten carries it in whole KB from one mount
 * to the next. A medium has to be reserved and mounted before the calls that position, read or
 * write it. Some tests put an image in place or change its permissions before the mount, because
 * that is when the device looks at it.
 */
#include <sys/stat.h>

#include <string>
#include <vector>

#include "sdbridge/sdbridge_test_env.h"
#include "service/ms/fid/msfid.h"

namespace {

using sdbtest::fieldOf;
using sdbtest::isFileMark;
using sdbtest::le;
using sdbtest::pattern;
using Bytes = std::vector<uint8_t>;

class SdbTape : public sdbtest::SdbTest {};

TEST_F(SdbTape, TheTapeLengthEndsWritingAndNothingMoves) {
    // TapeLength counts KB: 1024 KB hold 256 blocks of 4 KB, which the 16 writes of 16 blocks
    // below fill exactly.
    start(sdbtest::libraryIni("BlkSize=4096\nTapeLength=1024\n"));
    ASSERT_EQ(load(), 0u);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(writeRaw(pattern(16, 4096)), 0u);
    EXPECT_EQ(block(), 256u);
    // One block too many is refused whole: neither the position nor the end of data moves.
    EXPECT_EQ(writeRaw(pattern(1, 4096)), smsResultEndOfMedium);
    EXPECT_EQ(block(), 256u);
    EXPECT_EQ(endOfData(), 256u);
    EXPECT_TRUE(sdbtest::sleeps().empty());  // no delays unless UseDelays
}

TEST_F(SdbTape, ANewImageIsUntitledAndLabellingMakesBlockZero) {
    start(sdbtest::libraryIni("BlkSize=4096\n"));
    ASSERT_EQ(load(), 0u);
    EXPECT_TRUE(header(false).empty());
    ASSERT_EQ(dismount(), 0u);
    EXPECT_EQ(value(u"TAPE0", u"Name"), "Untitled");

    ASSERT_EQ(NWSMSDMediaMount(conn_, kDrive, kTape, nullptr), 0u);
    ASSERT_EQ(label(labelFields(u"Backup 1")), 0u);
    EXPECT_EQ(endOfData(), 1u);
    EXPECT_EQ(value(u"TAPE0", u"BytesWritten"), "4");  // saved with the label

    // What a remount finds: the device's fields and media services' fields.
    const Bytes h = header(true);
    ASSERT_GE(h.size(), 14u);
    const uint32_t length = h[8] | h[9] << 8;
    // The section's own length, low byte first at offset 8, counts only its fields. Ten bytes
    // stand before them and five after, of which the first four are the closing mark checked
    // below, hence length + 15.
    EXPECT_EQ(h.size(), length + 15u);
    EXPECT_EQ(Bytes(h.begin(), h.begin() + 3), (Bytes{0x80, 0x80, 0x00}));
    EXPECT_EQ(h[6], 1);
    EXPECT_EQ(Bytes(h.begin() + length + 10, h.begin() + length + 14), (Bytes{0x80, 0x80, 0x00, 0x00}));
    const uint32_t n = static_cast<uint32_t>(h.size());
    EXPECT_EQ(le(fieldOf(h.data(), n, msfidMediaLabel, msfidLabelKind)), 8u);
    EXPECT_EQ(fieldOf(h.data(), n, msfidMediaLabel, msfidLabelRevision), (Bytes{'R', 'E', 'V', ' ', '3', '.', '0', '0'}));
    EXPECT_EQ(le(fieldOf(h.data(), n, msfidMediaLabel, msfidBlockSize)), 4096u);
    NWSM_MEDIA_INFO info;
    ASSERT_EQ(_msfidMediaHeaderGetInfo(h.data(), n, &info), 0u);
    EXPECT_EQ(std::u16string(info.label), u"Backup 1");
    EXPECT_EQ(info.number, 7u);
    EXPECT_EQ(info.timeStamp.year, 2001);

    // A header buffer smaller than the label gets what fits.
    Bytes room(10);
    NWSMSD_HEADER_BUFFER small{10, 0, 0, room.data()};
    // Success does not mean a complete label: a caller has to look at overflowSize for the bytes
    // that did not fit.
    ASSERT_EQ(NWSMSDMediaHeaderReturn(0, kTape, 0, &small, nullptr), 0u);
    EXPECT_EQ(small.headerSize, 10u);
    EXPECT_EQ(small.overflowSize, h.size() - 10);

    ASSERT_EQ(dismount(), 0u);
    EXPECT_EQ(value(u"TAPE0", u"Name"), "Backup 1");

    // Not the label fields of media services: refused, nothing written.
    ASSERT_EQ(NWSMSDMediaMount(conn_, kDrive, kTape, nullptr), 0u);
    EXPECT_EQ(label(Bytes{0x06, 0x01, 0x00, 0x07, 0x01, 0x00}), msfidResultBadField);
    // Still the one block of the earlier label, so the refusal came before anything was written.
    EXPECT_EQ(endOfData(), 1u);
}

// Block 0 as another system or a fault left it.
Bytes labelBlock(uint32_t blockSizeField, bool cut) {
    Bytes block(4096, 0);
    // The msfid calls advance p and lower room together, so at each step the two describe what is
    // left of the block. lengthAt remembers where the section's length belongs, as it is known
    // only once the fields are in.
    uint8_t* p = block.data();
    uint32_t room = 4096;
    uint8_t* lengthAt = nullptr;
    EXPECT_EQ(msfidSectionOpen(msfidMediaLabel, &p, &room, &lengthAt), 0u);
    // Only the low 16 bits are stored, which is enough for 3000 and 4096; 65536 would turn into 0.
    const uint8_t size[4] = {uint8_t(blockSizeField), uint8_t(blockSizeField >> 8), 0, 0};
    // Zero means a label without a block size field, not a field that holds 0.
    if (blockSizeField) {
        EXPECT_EQ(_msfidFieldPut(msfidBlockSize, 4, size, &p, &room, nullptr), 0u);
    }
    const uint8_t name[6] = {'O', 0, 'd', 0, 'd', 0};
    EXPECT_EQ(_msfidFieldPut(msfidLabelText, 6, name, &p, &room, nullptr), 0u);
    if (cut) {
        // A field whose data run far beyond the 1024 bytes the label is read in.
        const Bytes huge = {0x07, 0x82, 0x88, 0x13, 0x00, 0x00};
        // Copied in directly, so p and room do not move. The early return also leaves the section
        // without its length and its closing mark.
        std::copy(huge.begin(), huge.end(), p);
        return block;
    }
    // The length is taken from p and so must be set before the closing mark moves p on. The fill
    // then uses up what room is left in the block.
    EXPECT_EQ(msfidSectionLength(lengthAt, p), 0u);
    EXPECT_EQ(msfidSectionClose(msfidMediaLabel, &p, &room), 0u);
    EXPECT_EQ(msfidFillPut(p, room), 0u);
    return block;
}

TEST_F(SdbTape, TheLabelDecidesTheBlockSizeAndTheName) {
    Bytes mark(4096, 0);
    const std::u16string_view text = u"File Mark Block";
    // Writes UTF-16 with the low byte first; the high bytes are already zero from the construction
    // of the block.
    for (std::size_t i = 0; i < text.size(); ++i) mark[2 * i] = static_cast<uint8_t>(text[i]);
    // A label overrules BlkSize=4096 from the settings. If its block size is unusable, as 3000 is,
    // or the label cannot be read to its end, the device falls back to 65536. Without a label, for
    // plain data or a file mark, the size from the settings stays. The name follows the same
    // split: the label's text, UNKNOWN MEDIA for a label that cannot be read, and Untitled where
    // there is none.
    struct Case {
        const char* what;
        Bytes block0;
        uint32_t blocksIn64K;  // 1 for 65536-byte blocks, 16 for 4096
        const char* name;
        bool logged;
    } cases[] = {
        {"a block size field of 3000", labelBlock(3000, false), 1, "Odd", false},
        {"a label cut short", labelBlock(0, true), 1, "UNKNOWN MEDIA", true},
        {"a label of 4096-byte blocks", labelBlock(4096, false), 16, "Odd", false},
        {"data without a label", pattern(1, 4096), 16, "Untitled", false},
        {"a file mark", mark, 16, "Untitled", false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // The image must exist before the mount, which reads block 0. BytesWritten=4 in the
        // settings declares that one block as data.
        krtest::writeFile(tapePath(), std::string(c.block0.begin(), c.block0.end()));
        start(sdbtest::libraryIni("BlkSize=4096\nBytesWritten=4\n", "PrintErrors=1\n"));
        ASSERT_EQ(load(), 0u);
        // Writes 65536 bytes from block 0, so the block number reached tells the size in use:
        // 65536 / 4096 = 16, or 65536 / 65536 = 1.
        ASSERT_EQ(writeRaw(pattern(16, 4096)), 0u);
        EXPECT_EQ(block(), c.blocksIn64K);
        ASSERT_EQ(dismount(), 0u);
        EXPECT_EQ(value(u"TAPE0", u"Name"), c.name);
        const std::string log = krtest::readFile(kr::rootSub("log") + "/SDBRIDGE.LOG");
        // PrintErrors is on in every case, so a missing line means that no error arose, not that
        // logging was off.
        EXPECT_EQ(log.find("DUREDER: Error getting the media header fields = 0xfffbfff0\n") != std::string::npos,
                  c.logged);
        TearDown();
    }
}

TEST_F(SdbTape, TheLabelHandedOutNeverReachesPastItsBlock) {
    // Read with 64 KiB blocks, the label says 4 KiB blocks and a length
    // far beyond them.
    Bytes block0 = labelBlock(4096, false);
    // A length of 0xFFFF makes the label claim 65535 + 15 = 65550 bytes, more than the whole
    // 65536-byte block.
    block0[8] = block0[9] = 0xFF;
    block0.resize(65536, 0);
    krtest::writeFile(tapePath(), std::string(block0.begin(), block0.end()));
    start(sdbtest::libraryIni("BlkSize=65536\nBytesWritten=64\n"));
    ASSERT_EQ(load(), 0u);
    // The buffer of 65552 bytes could take all 65550 claimed, so the cut to 4096 comes from the
    // block size the label states and not from a lack of room.
    EXPECT_EQ(header(false, 65536 + 16).size(), 4096u);
}

TEST_F(SdbTape, ReadsStopAtMarksAndSpacingCountsThem) {
    start(sdbtest::libraryIni("BlkSize=4096\n"));
    ASSERT_EQ(load(), 0u);
    // [data][mark][data][mark][data]
    ASSERT_EQ(writeRaw(pattern(1, 4096), true), 0u);
    ASSERT_EQ(writeRaw(pattern(1, 4096), true), 0u);
    ASSERT_EQ(writeRaw(pattern(1, 4096)), 0u);
    EXPECT_EQ(endOfData(), 5u);
    Bytes got;
    EXPECT_EQ(readRaw(4096, got), smsResultEndOfMedium);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(block(), 5u);
    ASSERT_EQ(position(smsPositionRewind), 0u);
    // Asks for three blocks and gets the one before the mark. The mark is used up but not handed
    // out as data.
    EXPECT_EQ(readRaw(3 * 4096, got), smsResultFileMark);
    EXPECT_EQ(got, pattern(1, 4096));
    EXPECT_EQ(block(), 2u);  // after the mark

    // Spacing comes to rest just behind a mark in both directions. From 0, two marks forward pass
    // blocks 1 and 3 and end at 4; from 5, one mark back finds block 3 and also ends at 4. Running
    // out of marks forward leaves the tape at the end of data, while running past block 0 leaves
    // it where it was.
    struct Case {
        const char* what;
        uint32_t from;
        int32_t marks;
        uint32_t result;
        uint32_t at;
    } cases[] = {
        {"two marks forward from the start", 0, 2, 0, 4},
        {"one mark back from the end", 5, -1, 0, 4},
        {"two marks back from the end", 5, -2, 0, 2},
        {"none: one block back", 5, 0, 0, 4},
        {"more marks than there are", 0, 3, smsResultEndOfMedium, 5},
        {"back past block 0", 1, -1, smsResultSeekFailed, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case seeks to its own start, since the one before has moved the tape.
        ASSERT_EQ(position(smsPositionSeek, static_cast<int32_t>(c.from)), 0u);
        EXPECT_EQ(position(smsPositionSpaceMarks, c.marks), c.result);
        EXPECT_EQ(block(), c.at);
    }
    EXPECT_EQ(position(14), smsResultBadPositionMode);
    EXPECT_EQ(position(smsPositionNothing), 0u);
}

class SdbSession : public sdbtest::SdbTest {};

TEST_F(SdbSession, EveryBlockOfASessionAsTheReaderFindsIt) {
    start(sdbtest::libraryIni("BlkSize=4096\n"));
    ASSERT_EQ(load(), 0u);
    ASSERT_EQ(label(labelFields(u"Set A")), 0u);
    uint32_t dataOffset = 0;
    ASSERT_EQ(session(2, &dataOffset), 0u);

    // label, header, 2 × 4 buffer blocks, mark, trailer, mark
    const std::string image = krtest::readFile(tapePath());
    ASSERT_EQ(image.size(), 13u * 4096);
    EXPECT_EQ(endOfData(), 13u);
    EXPECT_EQ(value(u"TAPE0", u"BytesWritten"), "52");
    // The pointers lead into image, which therefore has to outlive them. Each buffer spans four
    // blocks, so the two start at blocks 2 and 6, and the closing blocks are 10 to 12.
    const auto at = [&](int n) { return reinterpret_cast<const uint8_t*>(image.data()) + n * 4096; };

    EXPECT_EQ(Bytes(at(1), at(1) + 3), (Bytes{0x80, 0x80, 0x04}));
    EXPECT_EQ(le(fieldOf(at(1), 4096, msfidSessionHeader, msfidTransferBufferSize)), kBufferSize);
    EXPECT_EQ(fieldOf(at(1), 4096, msfidSessionHeader, msfidDescription).size(), 20u);
    for (uint32_t seq = 1; seq <= 2; ++seq) {
        SCOPED_TRACE(seq);
        const uint8_t* b = at(2 + 4 * (seq - 1));
        EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x05, 0x02, 0xA5, 0x5A}));
        // The header of a buffer has 8 bytes before its fields and the 2-byte closing mark after
        // them, which makes the length at offset 6 plus 10 the place where the data start.
        EXPECT_EQ((b[6] | b[7] << 8) + 10u, dataOffset);
        const auto field = [&](uint32_t fid) { return le(fieldOf(b, dataOffset, msfidTransferBuffer, fid)); };
        EXPECT_EQ(field(msfidTransferBufferSize), kBufferSize);
        EXPECT_EQ(field(msfidUnusedBytes), 1000u * seq);
        EXPECT_EQ(field(msfidTransferSequence), seq);
        // Only the last buffer of the session carries the final flag.
        EXPECT_EQ(field(msfidFinalBuffer), seq == 2 ? 1u : 0u);
        EXPECT_EQ(field(msfidSessionSector), 0u);
        EXPECT_EQ(field(msfidAppBlockNumber), 100u + seq);
        EXPECT_EQ(field(msfidAppTapeId), 0x1234u);
        EXPECT_EQ(field(msfidBlockSize), 4096u);
        EXPECT_EQ(fieldOf(b, dataOffset, msfidTransferBuffer, msfidMediumName).size(), 10u);  // "Set A"
        EXPECT_EQ(Bytes(b + dataOffset - 2, b + dataOffset), (Bytes{0x05, 0x00}));
        EXPECT_EQ(b[dataOffset], seq);  // the data follow untouched
        // The last byte of the fourth block still holds the pattern, so the header has not pushed
        // any data out of the buffer.
        EXPECT_EQ(b[4 * 4096 - 1], seq);
    }
    EXPECT_TRUE(isFileMark(at(10)));
    EXPECT_EQ(Bytes(at(11), at(11) + 3), (Bytes{0x80, 0x80, 0x09}));
    EXPECT_TRUE(isFileMark(at(12)));

    // A session handle that is not open.
    uint64_t stale = 12345;
    // The tape itself is mounted; the result refers to the handle.
    EXPECT_EQ(NWSMSDSessionClose(conn_, &stale, nullptr), smsResultNotMounted);
}

TEST_F(SdbSession, WithTheBitBucketTheImageStaysAsItWas) {
    start(sdbtest::libraryIni("BlkSize=4096\n", "BitBucket=1\n"));
    // The image has exactly the size that the label and the session need, so its length could not
    // give a write away and the contents are compared.
    const std::string before(13 * 4096, '\xAB');
    krtest::writeFile(tapePath(), before);
    ASSERT_EQ(load(), 0u);
    ASSERT_EQ(label(labelFields(u"Set A")), 0u);
    ASSERT_EQ(session(2), 0u);
    EXPECT_EQ(krtest::readFile(tapePath()), before);
    // Blocks are counted although none is stored: 1 for the label and 12 for the session make 13,
    // or 52 KB.
    EXPECT_EQ(endOfData(), 13u);
    EXPECT_EQ(value(u"TAPE0", u"BytesWritten"), "52");
    ASSERT_EQ(dismount(), 0u);
    EXPECT_EQ(value(u"TAPE0", u"BytesWritten"), "52");
}

TEST_F(SdbTape, ABlockWrittenInsideTheDataEndsTheData) {
    start(sdbtest::libraryIni("BlkSize=4096\n"));
    ASSERT_EQ(load(), 0u);
    ASSERT_EQ(writeRaw(pattern(4, 4096)), 0u);
    ASSERT_EQ(position(smsPositionSeek, 1), 0u);
    ASSERT_EQ(writeRaw(pattern(1, 4096)), 0u);
    EXPECT_EQ(block(), 2u);
    // The old blocks 2 and 3 no longer count as data, as on a real tape, where a write ends what
    // followed.
    EXPECT_EQ(endOfData(), 2u);
}

TEST_F(SdbTape, TheEndOfDataSurvivesInWholeBlocks) {
    start(sdbtest::libraryIni("BlkSize=3000\n"));
    ASSERT_EQ(load(), 0u);
    ASSERT_EQ(writeRaw(pattern(2, 3000)), 0u);
    ASSERT_EQ(dismount(), 0u);
    // 6000 bytes are rounded up to 6 KB. At the next mount 6144 / 3000 gives 2 blocks again;
    // rounded down, 5120 / 3000 would lose one.
    EXPECT_EQ(value(u"TAPE0", u"BytesWritten"), "6");
    ASSERT_EQ(NWSMSDMediaMount(conn_, kDrive, kTape, nullptr), 0u);
    EXPECT_EQ(endOfData(), 2u);
    ASSERT_EQ(position(smsPositionRewind), 0u);
    Bytes got;
    // The blocks before the end are delivered together with the result, so a caller must use the
    // data even though the call does not return 0.
    EXPECT_EQ(readRaw(3 * 3000, got), smsResultEndOfMedium);
    EXPECT_EQ(got, pattern(2, 3000));
}

// The tab of a simulated tape: an image without write permission bits
// mounts and reads, refuses every write, and keeps its data (for root too).
TEST_F(SdbTape, AWriteProtectedImageReadsAndRefusesEveryWrite) {
    start(sdbtest::libraryIni("BlkSize=4096\n"));
    ASSERT_EQ(load(), 0u);
    ASSERT_EQ(label(labelFields(u"Kept")), 0u);
    // Goes behind the label, so that the data start at block 1 and leave block 0 alone.
    ASSERT_EQ(position(smsPositionEndOfData), 0u);
    ASSERT_EQ(writeRaw(pattern(4, 4096), true), 0u);
    ASSERT_EQ(dismount(), 0u);
    // The permissions change while the tape is dismounted, so the next mount meets them.
    ASSERT_EQ(::chmod(tapePath().c_str(), 0444), 0);

    const auto writes = [&](int which) -> uint32_t {
        uint32_t status = 0;
        switch (which) {
        case 0: return label(labelFields(u"Other"));
        case 1: return writeRaw(pattern(1, 4096));
        case 2: return writeRaw({}, true);
        default: return NWSMSDMediaDelete(conn_, kTape, smsEraseShort, &status);
        }
    };
    for (int which = 0; which < 4; ++which) {
        ASSERT_EQ(NWSMSDMediaMount(conn_, kDrive, kTape, nullptr), 0u);
        // Label, four data blocks and a mark make 6 blocks, or 24 KB. Both figures must survive
        // each refused write, the second also through the dismount that saves it.
        EXPECT_EQ(endOfData(), 6u) << which;
        EXPECT_NE(writes(which), 0u) << which;
        ASSERT_EQ(position(smsPositionSeek, 1), 0u);
        Bytes data;
        // Asks for more than there is: the read ends at the mark behind the four data blocks,
        // which shows that the mark is intact too.
        EXPECT_EQ(readRaw(8 * 4096, data), smsResultFileMark) << which;
        EXPECT_EQ(data, pattern(4, 4096)) << which;
        ASSERT_EQ(dismount(), 0u);
        EXPECT_EQ(value(u"TAPE0", u"BytesWritten"), "24") << which;
    }
    ASSERT_EQ(NWSMSDMediaMount(conn_, kDrive, kTape, nullptr), 0u);
    EXPECT_FALSE(header(false).empty()) << "the label is still there";
    ASSERT_EQ(dismount(), 0u);

    // The tab moved back: writing works again.
    ASSERT_EQ(::chmod(tapePath().c_str(), 0600), 0);
    ASSERT_EQ(NWSMSDMediaMount(conn_, kDrive, kTape, nullptr), 0u);
    EXPECT_EQ(label(labelFields(u"Other")), 0u);
}

TEST_F(SdbTape, ImagesThatCannotServeAreRefusedAtMount) {
    const struct {
        const char* tape;
        const char* what;
    } cases[] = {
        {"BlkSize=512\n", "blocks below 1 KiB cannot be kept in whole KB"},
        {"BlkSize=70000\n", "blocks above 64 KiB"},
        {"FileName=../escape.img\n", "a name outside the tape folder"},
        {"FileName=sub/x.img\n", "a path, not a name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        start(sdbtest::libraryIni(c.tape));
        EXPECT_EQ(load(), smsResultCannotOpen);
        // The tape folder lies directly below the root, so "../escape.img" would have created its
        // file here.
        EXPECT_FALSE(std::filesystem::exists(root_ + "/escape.img"));
        TearDown();
    }
}

TEST_F(SdbTape, AMissingImageIsAnEmptyTape) {
    start(sdbtest::libraryIni("BytesWritten=100\n"));
    ASSERT_EQ(load(), 0u);
    // The image decides, not the settings: the 100 KB claimed there are dropped when no file
    // exists.
    EXPECT_EQ(endOfData(), 0u);
    EXPECT_TRUE(header(false).empty());
}

TEST_F(SdbTape, EraseEmptiesTheTape) {
    for (uint32_t mode : {smsEraseShort, smsEraseLong}) {
        SCOPED_TRACE(mode);
        SetUp();
        start(sdbtest::libraryIni());
        ASSERT_EQ(load(), 0u);
        ASSERT_EQ(writeRaw(pattern(3, 4096), true), 0u);
        // Starts at 1, so the zero below shows that the call wrote the status.
        uint32_t status = 1;
        EXPECT_EQ(NWSMSDMediaDelete(conn_, kTape, mode, &status), 0u);
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(endOfData(), 0u);
        // The new length is saved by the erase itself, before any dismount.
        EXPECT_EQ(value(u"TAPE0", u"BytesWritten"), "0");
        // Only the long erase waits, 60 seconds through the hook, and it does so even without
        // UseDelays.
        EXPECT_EQ(sdbtest::sleeps(), mode == smsEraseLong ? std::vector<uint32_t>{60} : std::vector<uint32_t>{});
        TearDown();
    }
}

TEST_F(SdbTape, DelaysGoThroughTheSleepHook) {
    start(sdbtest::libraryIni("", "UseDelays=1\nMountDelay=3\n"));
    ASSERT_EQ(reserve(kChanger), 0u);
    ASSERT_EQ(load(), 0u);
    ASSERT_EQ(position(smsPositionRewind), 0u);
    ASSERT_EQ(position(smsPositionEndOfData), 0u);
    NWSMSD_OBJECT_LOCATION to{kChanger, 1, 2, 1};
    ASSERT_EQ(NWSMSDMoveObject(conn_, kTape, 2, &to, nullptr), 0u);
    ASSERT_EQ(dismount(), 0u);
    // One entry for each call in order: mount 3 from MountDelay, rewind 15, end of data 15, move
    // 20, dismount 10. Reserving does not wait.
    EXPECT_EQ(sdbtest::sleeps(), (std::vector<uint32_t>{3, 15, 15, 20, 10}));
}

TEST_F(SdbTape, MediaCallsNeedAReservedMountedMedium) {
    start(sdbtest::libraryIni());
    // The drive is checked before the medium: with neither reserved the result names the drive,
    // and with only the drive reserved it turns to the medium.
    EXPECT_EQ(NWSMSDMediaMount(conn_, kDrive, kTape, nullptr), smsResultFirstNotReserved);
    ASSERT_EQ(reserve(kDrive), 0u);
    EXPECT_EQ(NWSMSDMediaMount(conn_, kDrive, kTape, nullptr), smsResultNotMounted);
    ASSERT_EQ(reserve(kTape), 0u);
    // A reservation alone does not allow positioning; the medium has to be mounted as well.
    EXPECT_EQ(position(smsPositionRewind), smsResultNotMounted);
    EXPECT_EQ(NWSMSDMediaMount(conn_, kDrive, 500, nullptr), smsResultUnknownObject);
    ASSERT_EQ(NWSMSDMediaMount(conn_, kDrive, kTape, nullptr), 0u);
    ASSERT_EQ(writeRaw(pattern(2, 4096)), 0u);
    // Releasing the medium dismounts it and keeps what was written.
    const uint32_t handle = kTape;
    EXPECT_EQ(NWSMSDReleaseObject(conn_, &handle), 0u);
    // Two blocks of 4 KB, saved without a call to dismount.
    EXPECT_EQ(value(u"TAPE0", u"BytesWritten"), "8");
    EXPECT_EQ(position(smsPositionRewind), smsResultNotMounted);
}

}  // namespace
