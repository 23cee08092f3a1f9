// The reader's copy and decoding of a counter block; see prfreader.h.
#include "prfinfo/prfreader.h"

#include <cerrno>
#include <cstring>

#include "base/prf/prf_internal.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"

namespace kr::prfread {

namespace {

// Compares one field; on a mismatch tells which.
struct Checker {
    // Holds a reference to the caller's detail string and writes it on the first mismatch alone,
    // so a decode without mismatches leaves that string as it was.
    std::string& detail;
    bool ok = true;
    // Once ok is false later calls return at once, so the text keeps describing the first
    // mismatch. A negative index means the field belongs to the object as a whole and is reported
    // without a position.
    void expect(uint32_t got, uint32_t want, const char* field, uint32_t objectId, int64_t index = -1) {
        if (!ok || got == want) return;
        ok = false;
        detail = index < 0 ? kr::format8("object %u: %s is %u, expected %u", objectId, field, got, want)
                           : kr::format8("object %u: %s of %I64d is %u, expected %u", objectId, field, index, got, want);
    }
};

// The counter block opens with its own 4-byte length, and 64-bit values follow it without padding:
// value 2 is read at byte 4 + 8 * 2 = 20. This is the position decode demands of CounterOffset, so
// change both together.
std::vector<uint64_t> valuesAt(const uint8_t* block, uint32_t count) {
    std::vector<uint64_t> values(count);
    for (uint32_t i = 0; i < count; ++i) values[i] = _prfGet64(block + 4 + 8 * i);
    return values;
}

}  // namespace

int take(std::u16string_view service, std::vector<uint8_t>& copy, uint32_t* ownerPid) {
    _prfSharedBlock block;
    if (int err = block.attach(service); err != 0) return err;
    // A block of another size is refused before its lock is taken or a byte of it is copied.
    if (block.size() != _prfLayoutGet().BlockSize) return EPROTO;
    _prfBlockLock lock(block);
    if (!lock.ok()) return lock.error();
    // The whole block is copied while the lock is held. Decoding then works on this private copy
    // after the lock is gone, so slow decoding does not hold up the block's owner.
    copy.assign(block.data(), block.data() + block.size());
    if (ownerPid) *ownerPid = block.ownerPid();
    return 0;
}

// On failure out is not restored: it keeps the objects decoded before the mismatch, and callers
// must disregard it.
bool decode(std::span<const uint8_t> copy, Snapshot& out, std::string& detail) {
    const _prfLayout& layout = _prfLayoutGet();
    const prfDataEntry* table = layout.Table;
    // Every offset used below comes from this build's layout and none from the block, so this size
    // test is what keeps the later reads inside the copy.
    if (copy.size() != layout.BlockSize) {
        detail = kr::format8("the block has %zu bytes, this build's counter definitions %u", copy.size(),
                             layout.BlockSize);
        return false;
    }
    out.BlockSize = layout.BlockSize;
    out.Objects.clear();
    Checker check{detail};
    for (const _prfObjectLayout& o : layout.Objects) {
        const uint8_t* obj = copy.data() + o.Offset;
        check.expect(_prfGet32(obj + _prfOtHeaderLength), _prfObjectTypeSize, "HeaderLength", o.Id);
        check.expect(_prfGet32(obj + _prfOtDefinitionLength), o.definitionLength(), "DefinitionLength", o.Id);
        check.expect(_prfGet32(obj + _prfOtNumCounters), o.NumCounters, "NumCounters", o.Id);
        // MaxInstances is -1 for an object without instances, which the cast turns into
        // 0xFFFFFFFF, the value expected in the block.
        check.expect(_prfGet32(obj + _prfOtNumInstances), uint32_t(o.MaxInstances), "NumInstances", o.Id);
        Object object{o.Id,
                      table[o.Entry].Name,
                      _prfGet32(obj + _prfOtObjectNameTitleIndex),
                      _prfGet32(obj + _prfOtObjectHelpTitleIndex),
                      int32_t(_prfGet32(obj + _prfOtDefaultCounter)),
                      o.MaxInstances,
                      {},
                      {},
                      {}};
        // Counter definitions follow the object header back to back, in the order of the
        // definition table, so position i pairs with table entry FirstCounter + i.
        for (uint32_t i = 0; i < o.NumCounters; ++i) {
            const uint8_t* def = obj + _prfObjectTypeSize + _prfCounterDefSize * i;
            check.expect(_prfGet32(def + _prfCdByteLength), _prfCounterDefSize, "counter ByteLength", o.Id, i);
            check.expect(_prfGet32(def + _prfCdCounterSize), 8, "CounterSize", o.Id, i);
            // The third counter (i = 2) must give 20, the place valuesAt reads it from.
            check.expect(_prfGet32(def + _prfCdCounterOffset), 4 + 8 * i, "CounterOffset", o.Id, i);
            const prfDataEntry& e = table[o.FirstCounter + i];
            object.Counters.push_back({e.Id, e.Name, _prfGet32(def + _prfCdCounterNameTitleIndex),
                                       _prfGet32(def + _prfCdCounterHelpTitleIndex),
                                       _prfGet32(def + _prfCdCounterType),
                                       int32_t(_prfGet32(def + _prfCdDefaultScale))});
        }
        if (o.MaxInstances < 0) {
            check.expect(_prfGet32(obj + o.counterBlock(0)), o.counterBlockLength(), "counter block length", o.Id);
            object.Values = valuesAt(obj + o.counterBlock(0), o.NumCounters);
        }
        for (uint32_t k = 0; k < o.slots(); ++k) {
            const uint8_t* name = obj + o.nameSlot(k);
            // A first character of 0 marks a free slot. Skipped slots are not renumbered, so
            // Instance::Slot can have gaps.
            if (_prfGet16(name) == 0) continue;
            const uint8_t* def = obj + o.instanceDefinition(k);
            check.expect(_prfGet32(obj + o.counterBlock(k)), o.counterBlockLength(), "counter block length", o.Id, k);
            Instance instance{k, _prfGet32(def + _prfIdUniqueID), {}, valuesAt(obj + o.counterBlock(k), o.NumCounters)};
            // A zero name offset marks an instance added by ID. Its Name stays empty, and format
            // then prints the unique ID instead.
            if (_prfGet32(def + _prfIdNameOffset) != 0) {
                // Up to the first 0 within the slot; the slot bounds it, not
                // the stored length.
                for (uint32_t i = 0; i < o.NameLength; ++i) {
                    const char16_t c = _prfGet16(name + 2 * i);
                    if (c == 0) break;
                    instance.Name += c;
                }
            }
            object.Instances.push_back(std::move(instance));
        }
        // The checks of one object all run before this test. Reading on after a mismatch stays in
        // bounds because the positions do not depend on the checked fields, and the faulty object
        // is never appended.
        if (!check.ok) return false;
        out.Objects.push_back(std::move(object));
    }
    return true;
}

// Service and OwnerPid are filled in after decoding succeeds. An EPROTO can come from either step;
// detail tells them apart.
int read(std::u16string_view service, Snapshot& out, std::string& detail) {
    std::vector<uint8_t> copy;
    uint32_t owner = 0;
    if (int err = take(service, copy, &owner); err != 0) {
        detail = err == EPROTO ? "its lock block or its size is another build's" : std::strerror(err);
        return err;
    }
    if (!decode(copy, out, detail)) return EPROTO;
    out.Service = service;
    out.OwnerPid = owner;
    return 0;
}

std::string format(const Snapshot& s) {
    std::string text = kr::format8("Counter block of \"%s\" (%u bytes, made by process %u)\n", s.Service,
                                   s.BlockSize, s.OwnerPid);
    auto values = [&text](const std::vector<Counter>& counters, const std::vector<uint64_t>& v,
                          const char* indent) {
        // Stops at the shorter list. An object with instances has no Values of its own, so the
        // call for the object prints nothing and its numbers appear under each instance.
        for (std::size_t i = 0; i < counters.size() && i < v.size(); ++i)
            text += kr::format8("%s%s = %I64u\n", indent, counters[i].Name, v[i]);
    };
    for (const Object& o : s.Objects) {
        text += kr::format8("%s (object %u, name index %u, help index %u", o.Name, o.Id, o.NameIndex, o.HelpIndex);
        if (o.MaxInstances >= 0)
            text += kr::format8(", %zu of %d instances", o.Instances.size(), o.MaxInstances);
        text += ")\n";
        values(o.Counters, o.Values, "  ");
        for (const Instance& in : o.Instances) {
            if (in.Name.empty())
                text += kr::format8("  [%u] unique ID %u\n", in.Slot, in.UniqueId);
            else
                text += kr::format8("  [%u] \"%s\"\n", in.Slot, in.Name);
            values(o.Counters, in.Values, "    ");
        }
    }
    return text;
}

}  // namespace kr::prfread
