// The records of file tracking: volumes, file objects and streams, kept
// in three tables under the file-record lock, and the FileID of a stream.
#include "base/krle.h"
#include "base/pi/pidt.h"
#include "base/pi/pis.h"
#include "driver/krjnl_internal.h"

// Hands the held lock to the caller, who keeps it for as long as the returned object lives. The
// table functions below take no lock themselves and rely on this one.
std::unique_lock<std::mutex> KrJnlFileRecordsLock(KR_JNL_DEVICE_EXTENSION* device) {
    return std::unique_lock(device->FileRecordsLock);
}

KR_JNL_VOLUME_RECORD* KrJnlVolumeRecordInsert(KR_JNL_DEVICE_EXTENSION* device, uint64_t volumeDevice) {
    auto& slot = device->Volumes[volumeDevice];
    if (!slot) {
        slot = std::make_unique<KR_JNL_VOLUME_RECORD>();
        slot->VolumeDevice = volumeDevice;
    }
    return slot.get();
}

KR_JNL_VOLUME_RECORD* KrJnlVolumeRecordLookup(KR_JNL_DEVICE_EXTENSION* device, uint64_t volumeDevice) {
    auto it = device->Volumes.find(volumeDevice);
    return it == device->Volumes.end() ? nullptr : it->second.get();
}

// Returns null for a file object that already has a record and leaves that record untouched.
// Records are allocated singly, so a returned pointer stays valid while other entries come and go.
KR_JNL_FILE_RECORD* KrJnlFileRecordInsert(KR_JNL_DEVICE_EXTENSION* device, uint64_t fileObject) {
    auto [it, inserted] = device->Files.try_emplace(fileObject);
    if (!inserted) return nullptr;
    it->second = std::make_unique<KR_JNL_FILE_RECORD>();
    it->second->FileObject = fileObject;
    return it->second.get();
}

KR_JNL_FILE_RECORD* KrJnlFileRecordLookup(KR_JNL_DEVICE_EXTENSION* device, uint64_t fileObject) {
    auto it = device->Files.find(fileObject);
    return it == device->Files.end() ? nullptr : it->second.get();
}

// Frees the file record only. The reference it may hold on a stream is given up by
// KrJnlStreamRecordDetach, which has to run first.
void KrJnlFileRecordDelete(KR_JNL_DEVICE_EXTENSION* device, uint64_t fileObject) { device->Files.erase(fileObject); }

KR_JNL_STREAM_RECORD* KrJnlStreamRecordLookup(KR_JNL_DEVICE_EXTENSION* device, KR_JNL_STREAM_CONTEXT streamContext) {
    auto it = device->Streams.find(streamContext);
    return it == device->Streams.end() ? nullptr : it->second.get();
}

KR_JNL_STREAM_RECORD::KR_JNL_STREAM_RECORD() = default;
KR_JNL_STREAM_RECORD::~KR_JNL_STREAM_RECORD() = default;

// The FileID is made once, with the record, so all file objects on the stream share it until the
// record is erased.
KR_JNL_STREAM_RECORD* KrJnlStreamRecordGet(KR_JNL_DEVICE_EXTENSION* device, KR_JNL_STREAM_CONTEXT streamContext) {
    auto& slot = device->Streams[streamContext];
    if (!slot) {
        slot = std::make_unique<KR_JNL_STREAM_RECORD>();
        slot->StreamContext = streamContext;
        slot->FileID = KrJnlFileIdCreate(streamContext);
    }
    return slot.get();
}

// Destroys the stream when its last reference is gone; the caller's pointer is then invalid.
void KrJnlStreamRecordUnused(KR_JNL_DEVICE_EXTENSION* device, KR_JNL_STREAM_RECORD* stream) {
    if (stream->RefCount > 0) return;
    if (stream->Flags & KR_JNL_STREAM_FLUSHING) KrJnlStop(device, KR_JNL_STOP_FLUSH_AT_CLOSE);
    device->Streams.erase(stream->StreamContext);
}

// Expects a record without a stream: overwriting record->Stream would leave the former stream's
// RefCount raised for good. The masks are merged, so a stream with 0b10 joined by a record with
// 0b01 ends with 0b11.
void KrJnlStreamRecordJoin(KR_JNL_FILE_RECORD* record, KR_JNL_STREAM_RECORD* stream) {
    ++stream->RefCount;
    stream->Mask |= record->Mask.load();
    if (record->Flags & KR_JNL_FILE_OPEN_FOR_CHANGE) ++stream->OpenWriteCount;
    if (stream->Flags & KR_JNL_STREAM_DELETE_ON_CLOSE) record->Flags |= KR_JNL_FILE_NOT_CAPTURED;
    record->Stream = stream;
}

KR_JNL_STREAM_RECORD* KrJnlStreamRecordAttach(KR_JNL_DEVICE_EXTENSION* device, KR_JNL_FILE_RECORD* record,
                                              KR_JNL_STREAM_CONTEXT streamContext) {
    KR_JNL_STREAM_RECORD* stream = KrJnlStreamRecordGet(device, streamContext);
    KrJnlStreamRecordJoin(record, stream);
    return stream;
}

void KrJnlStreamRecordDetach(KR_JNL_DEVICE_EXTENSION* device, KR_JNL_FILE_RECORD* record) {
    KR_JNL_STREAM_RECORD* stream = record->Stream;
    if (!stream) return;
    // The mask and the FileID are copied back first, because the last call here may destroy the
    // stream.
    record->Mask = stream->Mask.load();
    record->Saved = stream->FileID;
    record->Stream = nullptr;
    --stream->RefCount;
    KrJnlStreamRecordUnused(device, stream);
}

// The designed 16-byte block: the 64-bit tick count, then the stream
// context; the context's second half takes the four bytes that carried
// nothing, so that streams on two devices differ too.
uint32_t KrJnlFileIdCreate(KR_JNL_STREAM_CONTEXT streamContext) {
    uint64_t ticks = 0;
    pidt64BitTimeGet(&ticks);
    uint8_t block[16];
    kr::le::put64(block, ticks);
    kr::le::put32(block + 8, static_cast<uint32_t>(streamContext.Inode));
    // For inode 0x500000007 on device 0x801 the words are 7 and 5 ^ 0x801 = 0x804. An inode below
    // 2^32 leaves the device number unchanged here.
    kr::le::put32(block + 12, static_cast<uint32_t>(streamContext.Inode >> 32) ^ static_cast<uint32_t>(streamContext.Device));
    // The top bit is forced on, so an ID is never 0: a CRC of 0x12345678 becomes 0x92345678. That
    // leaves 31 varying bits, so IDs are not guaranteed to be unique.
    return pickGenCRC32(block, sizeof block) | 0x80000000u;
}
