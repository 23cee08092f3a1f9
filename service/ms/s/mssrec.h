// The stored records of the media database: each record's fields with
// their offsets are declared once (mssFields below), and that declaration
// both writes the little-endian bytes and reads them back, field by field,
// so that no stored layout depends on the compiler's packing.
//
// The records that travel to administrators as well (the tape, the media
// set and the rotation bin) are the management records of
// service/cs/csrecords.h; the drive record is the one of ms.h.
#pragma once

#include <cstdint>
#include <type_traits>

#include "service/cs/csrecords.h"
#include "service/ms/ms/ms.h"

// Where the last whole-tape stream of one kind stopped (package 38).
struct msTapeLocationObject {
    uint32_t ObjectType;  // msTapeLocObjType
    uint32_t Position;    // msTapeLocObjPosition
    uint32_t Operation;   // mssTapeStreamOperation
    int32_t Time;
    uint32_t BlockNumber;
    uint32_t TransferBuffer;
    uint16_t Offset;
    uint16_t TapeId;
    int32_t TapeCreate;
    uint32_t Reserved[7];
};

// A region of a tape that could not be read (package 39).
struct msTapeErrorLocationObject {
    uint32_t StartingBlock;
    uint32_t EndingBlock;  // 0xFFFFFFFF: to the end of the tape
    uint16_t TapeId;
};

// A member of the media set (package 32). The three kinds share the bytes
// at 8: a platform's id, or the tape id (active or recovery tape) in the
// low 16 bits; DensityBytes belongs to active tapes.
enum KRmsMediaSetMemberType : uint32_t {
    msMediaSetMemberTypePlatform = 0,
    msMediaSetMemberTypeTape = 1,
    msMediaSetMemberTypeRecoveryTape = 2,
};
struct KRmsMediaSetMembersStruct {
    uint32_t Type;  // KRmsMediaSetMemberType
    uint32_t Id;
    uint64_t DensityBytes;
    uint32_t Reserved[8];
};

// An element of a rotation bin (package 37): a tape, or a compaction
// point with the number of active tapes then and whether the compacted
// tape was damaged.
enum KRmsRotBinEltType : uint32_t { msRotBinEltTypeCompaction = 0, msRotBinEltTypeTape = 1 };
struct KRmsRotationBinElementStruct {
    uint32_t Type;  // KRmsRotBinEltType
    uint16_t TapeId;
    uint16_t CurrentActiveTapes;
    uint8_t Damaged;
    uint32_t Reserved2[8];
};

// A library's slot map (package 34): the tape id of each slot index.
inline constexpr uint32_t msJukeBoxSlotsStored = 120;
struct msJukeBoxDataSet {
    uint32_t JukeBoxId;
    uint32_t Slots;
    uint16_t IdList[msJukeBoxSlotsStored];  // 0xFFFF: empty or unknown
    uint32_t Reserved[8];
};

// ---- The declarations: (offset, field) in the order of the bytes ---------------------------

template <class V, class R>
    requires std::is_same_v<std::remove_const_t<R>, KRmsMediaStruct>
void mssFields(V& v, R& r) {
    v(0, r.CreationDateTime), v(4, r.LastUsedDateTime), v(8, r.LastWriteDateTime), v(12, r.ReUseDateTime);
    v(16, r.DataType), v(20, r.MediaType), v(24, r.LoadCount), v(28, r.KBytesWritten), v(32, r.MediaSetId);
    v(36, r.ErrorCount), v(40, r.WriteError), v(44, r.Id), v(46, r.RotBins), v(47, r.NewLabelNeeded);
    v(48, r.LSRecovered), v(49, r.Unavailable), v(50, r.Permanent), v(51, r.SetPermanent), v(52, r.Reserved);
    v(84, r.LabelName);
}

template <class V, class R>
    requires std::is_same_v<std::remove_const_t<R>, KRmsMediaSetStruct>
void mssFields(V& v, R& r) {
    v(0, r.MediaSetId), v(4, r.OffsitesSinceLastCompact), v(8, r.TotalBytes), v(16, r.InUseBytes);
    v(24, r.CurTapeBytes), v(32, r.CurActive), v(34, r.CurOffsite), v(36, r.LastActive), v(38, r.NextActive);
    v(40, r.NextOffsite), v(42, r.NextOther), v(44, r.RecovereryTime), v(48, r.ImportTime), v(52, r.NumberActive);
    v(54, r.CompactionInProgess), v(55, r.FixupLevel), v(56, r.Reserved);
}

template <class V, class R>
    requires std::is_same_v<std::remove_const_t<R>, KRmsRotationBinStruct>
void mssFields(V& v, R& r) {
    v(0, r.TapeType), v(4, r.Type), v(8, r.MediaSetId), v(12, r.RecordNo), v(16, r.Signiture);
    v(20, r.CreationDateTime), v(24, r.InProgress), v(25, r.Permanent), v(28, r.Reserved);
}

template <class V, class R>
    requires std::is_same_v<std::remove_const_t<R>, msTapeLocationObject>
void mssFields(V& v, R& r) {
    v(0, r.ObjectType), v(4, r.Position), v(8, r.Operation), v(12, r.Time), v(16, r.BlockNumber);
    v(20, r.TransferBuffer), v(24, r.Offset), v(26, r.TapeId), v(28, r.TapeCreate), v(32, r.Reserved);
}

template <class V, class R>
    requires std::is_same_v<std::remove_const_t<R>, msTapeErrorLocationObject>
void mssFields(V& v, R& r) {
    v(0, r.StartingBlock), v(4, r.EndingBlock), v(8, r.TapeId);
}

template <class V, class R>
    requires std::is_same_v<std::remove_const_t<R>, KRmsMediaSetMembersStruct>
void mssFields(V& v, R& r) {
    v(0, r.Type), v(8, r.Id), v(16, r.DensityBytes), v(24, r.Reserved);
}

template <class V, class R>
    requires std::is_same_v<std::remove_const_t<R>, KRmsRotationBinElementStruct>
void mssFields(V& v, R& r) {
    v(0, r.Type), v(4, r.TapeId), v(6, r.CurrentActiveTapes), v(8, r.Damaged), v(12, r.Reserved2);
}

template <class V, class R>
    requires std::is_same_v<std::remove_const_t<R>, msJukeBoxDataSet>
void mssFields(V& v, R& r) {
    v(0, r.JukeBoxId), v(4, r.Slots), v(8, r.IdList), v(248, r.Reserved);
}

template <class V, class R>
    requires std::is_same_v<std::remove_const_t<R>, KRmsDeviceStruct>
void mssFields(V& v, R& r) {
    v(0, r.HeadUsageCount), v(4, r.AveXferRate), v(8, r.AveTime), v(12, r.DeviceId), v(16, r.NeedsCleaning);
    v(17, r.Reserved1), v(20, r.Reserved2), v(52, r.Name);
}

// The stored size of each record.
template <class R> inline constexpr uint32_t mssRecordSize = 0;
template <> inline constexpr uint32_t mssRecordSize<KRmsMediaStruct> = 212;
template <> inline constexpr uint32_t mssRecordSize<KRmsMediaSetStruct> = 88;
template <> inline constexpr uint32_t mssRecordSize<KRmsRotationBinStruct> = 60;
template <> inline constexpr uint32_t mssRecordSize<msTapeLocationObject> = 60;
template <> inline constexpr uint32_t mssRecordSize<msTapeErrorLocationObject> = 12;
template <> inline constexpr uint32_t mssRecordSize<KRmsMediaSetMembersStruct> = 56;
template <> inline constexpr uint32_t mssRecordSize<KRmsRotationBinElementStruct> = 44;
template <> inline constexpr uint32_t mssRecordSize<msJukeBoxDataSet> = 280;
template <> inline constexpr uint32_t mssRecordSize<KRmsDeviceStruct> = 180;

namespace mss::detail {

template <class T>
void put(uint8_t* p, const T& value) {
    if constexpr (std::is_array_v<T>) {
        using E = std::remove_extent_t<T>;
        for (std::size_t i = 0; i < std::extent_v<T>; ++i) put<E>(p + i * sizeof(E), value[i]);
    } else {
        using U = std::make_unsigned_t<std::conditional_t<std::is_same_v<T, char16_t>, uint16_t, T>>;
        const U v = static_cast<U>(value);
        for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(uint64_t(v) >> (8 * i));
    }
}
template <class T>
void get(const uint8_t* p, T& value) {
    if constexpr (std::is_array_v<T>) {
        using E = std::remove_extent_t<T>;
        for (std::size_t i = 0; i < std::extent_v<T>; ++i) get<E>(p + i * sizeof(E), value[i]);
    } else {
        uint64_t v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) v |= uint64_t(p[i]) << (8 * i);
        value = static_cast<T>(v);
    }
}

}  // namespace mss::detail

// Writes the record's mssRecordSize bytes (what no field covers is zero).
template <class R>
void mssRecordPut(const R& record, uint8_t* out) {
    static_assert(mssRecordSize<R> != 0, "a record of the media database");
    for (uint32_t i = 0; i < mssRecordSize<R>; ++i) out[i] = 0;
    auto visit = [&](uint32_t offset, const auto& field) { mss::detail::put(out + offset, field); };
    mssFields(visit, record);
}

// Reads a record from `size` bytes; FALSE (nothing read) when they are
// fewer than the record's size. A text field ends inside its field
// whatever the bytes hold.
template <class R>
BOOLEAN mssRecordGet(const uint8_t* data, uint32_t size, R& record) {
    static_assert(mssRecordSize<R> != 0, "a record of the media database");
    if (!data || size < mssRecordSize<R>) return FALSE;
    record = R{};
    auto visit = [&](uint32_t offset, auto& field) { mss::detail::get(data + offset, field); };
    mssFields(visit, record);
    if constexpr (std::is_same_v<R, KRmsMediaStruct>) record.LabelName[std::size(record.LabelName) - 1] = 0;
    if constexpr (std::is_same_v<R, KRmsDeviceStruct>) record.Name[std::size(record.Name) - 1] = 0;
    return TRUE;
}
