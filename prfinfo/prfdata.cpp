// Decoding and printing what a provider's Collect returned; see prfdata.h.
//
// The bytes come from a loaded library that may be of another build, so
// nothing is read before the record that holds it is known to lie inside
// the object it belongs to, and the object inside the data.
#include "prfinfo/prfdata.h"

#include "base/prf/prf_internal.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"

namespace kr::prfread {

namespace {

// A walk over one object's bytes [from, end) of the data.
struct Reader {
    // This is everything Collect returned, not one object's share. Positions in the walk are
    // absolute offsets into it, kept in 64 bits so that adding a 32-bit length cannot wrap.
    std::span<const uint8_t> data;
    std::string& detail;
    uint32_t number;  // the object's in the data, for the messages

    // Returns false so that a check can end with `return fail(...)`, which stops the whole walk at
    // the first misfit.
    bool fail(std::string what) {
        detail = kr::format8("object %u: %s", number, what);
        return false;
    }
    // Whether [at, at + length) lies inside [.., end).
    static bool inside(uint64_t at, uint64_t length, uint64_t end) { return at <= end && length <= end - at; }

    // One counter block at `at`; the values of `counters` into `values`.
    bool counterBlock(uint64_t at, uint64_t end, const std::vector<CollectedCounter>& counters,
                      std::vector<uint64_t>& values, uint64_t* next) {
        if (!inside(at, 4, end)) return fail(kr::format8("counter block at %I64u is past the object", at));
        const uint32_t length = _prfGet32(data.data() + at);
        // The length counts its own four bytes, so 4 is the smallest valid block, one without
        // counters.
        if (length < 4 || !inside(at, length, end))
            return fail(kr::format8("counter block at %I64u has length %u", at, length));
        for (const CollectedCounter& c : counters) {
            // Offsets count from the block's start, length field included. The sum is widened
            // first: in 32 bits, offset 0xFFFFFFFC plus size 8 would wrap to 4 and pass.
            if (uint64_t(c.Offset) + c.Size > length)
                return fail(kr::format8("counter at offset %u is past its block of %u bytes", c.Offset, length));
            const uint8_t* p = data.data() + at + c.Offset;
            // Size can only be 4 or 8 here, since object() refuses others. Values are pushed in
            // the order of `counters`, and formatCollected pairs the two by position.
            values.push_back(c.Size == 8 ? _prfGet64(p) : _prfGet32(p));
        }
        *next = at + length;
        return true;
    }

    // Takes one instance: its definition with the name inside, then its counter block. `next` is
    // set by counterBlock, so it moves only when both parts fit.
    bool instance(uint64_t at, uint64_t end, CollectedObject& o, uint64_t* next) {
        if (!inside(at, _prfInstanceDefSize, end))
            return fail(kr::format8("instance %zu is past the object", o.Instances.size()));
        const uint8_t* def = data.data() + at;
        const uint32_t length = _prfGet32(def + _prfIdByteLength);
        const uint32_t nameOffset = _prfGet32(def + _prfIdNameOffset);
        const uint32_t nameLength = _prfGet32(def + _prfIdNameLength);
        // The definition's length covers the fixed fields and the name, and the counter block
        // starts right after it, so a wrong length would misplace all that follows.
        if (length < _prfInstanceDefSize || !inside(at, length, end))
            return fail(kr::format8("instance %zu has length %u", o.Instances.size(), length));
        CollectedInstance in{{}, _prfGet32(def + _prfIdUniqueID), _prfGet32(def + _prfIdParentObjectTitleIndex),
                             _prfGet32(def + _prfIdParentObjectInstance), {}};
        if (nameLength > 0) {
            // The name's offset counts from the definition's start and may not reach back into the
            // fixed fields. With length 40 and offset 30 only 10 bytes remain, so a name of 12 is
            // refused. An odd length cannot be whole UTF-16 units.
            if (nameOffset < _prfInstanceDefSize || nameLength % 2 != 0 || !inside(nameOffset, nameLength, length))
                return fail(kr::format8("instance %zu has its name at %u, %u bytes", o.Instances.size(),
                                        nameOffset, nameLength));
            for (uint32_t i = 0; i < nameLength; i += 2) {
                const char16_t c = _prfGet16(def + nameOffset + i);
                // Ends the name at its first 0, which drops a terminator or padding counted in the
                // length. A name without a 0 ends at nameLength.
                if (c == 0) break;
                in.Name += c;
            }
        }
        // The instance is stored only after its values are read, so o.Instances.size() in the
        // messages above is the index of the one being decoded.
        if (!counterBlock(at + length, end, o.Counters, in.Values, next)) return false;
        o.Instances.push_back(std::move(in));
        return true;
    }

    // Decodes one object in order: type record, counter definitions, then values. `next` becomes
    // the object's end by TotalByteLength, so bytes left after its last counter block are skipped.
    bool object(uint64_t at, CollectedObject& o, uint64_t* next) {
        if (!inside(at, _prfObjectTypeSize, data.size())) return fail("its type record is past the data");
        const uint8_t* ot = data.data() + at;
        o.TotalBytes = _prfGet32(ot + _prfOtTotalByteLength);
        const uint32_t definition = _prfGet32(ot + _prfOtDefinitionLength);
        const uint32_t header = _prfGet32(ot + _prfOtHeaderLength);
        const uint32_t counters = _prfGet32(ot + _prfOtNumCounters);
        o.NameIndex = _prfGet32(ot + _prfOtObjectNameTitleIndex);
        // The cast turns 0xFFFFFFFF into -1; NumInstances below relies on the same for an object
        // without instances.
        o.DefaultCounter = int32_t(_prfGet32(ot + _prfOtDefaultCounter));
        o.NumInstances = int32_t(_prfGet32(ot + _prfOtNumInstances));
        if (!inside(at, o.TotalBytes, data.size()))
            return fail(kr::format8("TotalByteLength %u is past the data", o.TotalBytes));
        // Establishes type record <= header <= definitions <= total. The sums below therefore stay
        // inside the object, and each object moves the walk on by at least a type record.
        if (header < _prfObjectTypeSize || definition < header || definition > o.TotalBytes)
            return fail(kr::format8("HeaderLength %u, DefinitionLength %u, TotalByteLength %u", header, definition,
                                    o.TotalBytes));
        const uint64_t end = at + o.TotalBytes;
        uint64_t def = at + header;
        // The count is not checked beforehand. Each definition takes at least _prfCounterDefSize
        // bytes, so too large a count fails at DefinitionLength after few rounds.
        for (uint32_t i = 0; i < counters; ++i) {
            if (!inside(def, _prfCounterDefSize, at + definition))
                return fail(kr::format8("counter definition %u is past DefinitionLength", i));
            const uint8_t* cd = data.data() + def;
            const uint32_t length = _prfGet32(cd + _prfCdByteLength);
            const uint32_t size = _prfGet32(cd + _prfCdCounterSize);
            if (length < _prfCounterDefSize || (size != 4 && size != 8))
                return fail(kr::format8("counter definition %u has length %u, size %u", i, length, size));
            o.Counters.push_back({_prfGet32(cd + _prfCdCounterNameTitleIndex), _prfGet32(cd + _prfCdCounterType), size,
                                  _prfGet32(cd + _prfCdCounterOffset)});
            // Steps by the stated length, so a definition longer than the fields read here is
            // passed over whole.
            def += length;
        }
        // Values start at DefinitionLength, not where the last counter definition ended, so a gap
        // between the two is allowed.
        uint64_t cursor = at + definition;
        // Any negative count means one counter block for the object itself. With a count of 0 no
        // block is read, and both Values and Instances stay empty.
        if (o.NumInstances < 0) {
            if (!counterBlock(cursor, end, o.Counters, o.Values, &cursor)) return false;
        } else {
            // Each instance takes at least its definition and a counter
            // block's length, so the walk ends at the object's end.
            for (int32_t k = 0; k < o.NumInstances; ++k)
                if (!instance(cursor, end, o, &cursor)) return false;
        }
        *next = end;
        return true;
    }
};

std::u16string nameOf(const std::map<uint32_t, std::u16string>& names, uint32_t index) {
    const auto it = names.find(index);
    return it != names.end() ? it->second : kr::format(u"#%u", index);
}

}  // namespace

bool decodeCollected(std::span<const uint8_t> data, uint32_t objects, std::vector<CollectedObject>& out,
                     std::string& detail) {
    // After a failure `out` still holds the objects decoded before the bad one.
    out.clear();
    uint64_t at = 0;
    for (uint32_t j = 0; j < objects; ++j) {
        Reader reader{data, detail, j};
        CollectedObject o{};
        // `at` goes in by value and comes back through the pointer, so the start stays fixed while
        // the object is read.
        if (!reader.object(at, o, &at)) return false;
        out.push_back(std::move(o));
    }
    // Leftover bytes mean that the object count and the data disagree. No objects and no bytes is
    // a valid collect.
    if (at != data.size()) {
        detail = kr::format8("the objects take %I64u bytes, the collect returned %zu", at, data.size());
        return false;
    }
    return true;
}

std::map<uint32_t, std::u16string> titleNames(const kr::reg::Hive& hive) {
    std::map<uint32_t, std::u16string> names;
    kr::reg::Value v;
    if (hive.getValue(_prfPerflibTextKey, u"Counter", v) != kr::reg::Status::Ok || v.type != kr::reg::Type::MultiSz)
        return names;
    // The strings alternate index and name. A last index without a name is dropped: five strings
    // give two pairs.
    for (std::size_t i = 0; i + 1 < v.strings.size(); i += 2) {
        std::size_t end = 0;
        const uint32_t index = kr::u16toul(v.strings[i], 10, &end);
        // Takes an index only when the whole string is a number, so "12x" is skipped. emplace
        // keeps the first name of a repeated index.
        if (end == v.strings[i].size() && end > 0) names.emplace(index, v.strings[i + 1]);
    }
    return names;
}

std::string formatCollected(std::u16string_view value, uint32_t bytes, const std::vector<CollectedObject>& objects,
                            const std::map<uint32_t, std::u16string>& names) {
    std::string text =
        kr::format8("Collect \"%s\": %zu objects, %u bytes\n", std::u16string(value), objects.size(), bytes);
    // Prints nothing for an object with instances when given its own Values, which are then empty.
    auto values = [&](const CollectedObject& o, const std::vector<uint64_t>& v, const char* indent) {
        for (std::size_t i = 0; i < o.Counters.size() && i < v.size(); ++i)
            text += kr::format8("%s%s = %I64u\n", indent, nameOf(names, o.Counters[i].NameIndex), v[i]);
    };
    for (const CollectedObject& o : objects) {
        text += kr::format8("%s (name index %u, %u bytes", nameOf(names, o.NameIndex), o.NameIndex, o.TotalBytes);
        if (o.NumInstances >= 0) text += kr::format8(", %d instances", o.NumInstances);
        text += ")\n";
        values(o, o.Values, "  ");
        for (const CollectedInstance& in : o.Instances) {
            // An empty name with the unique ID UINT32_MAX, which stands for no ID, is printed as
            // "".
            text += in.Name.empty() && in.UniqueId != UINT32_MAX ? kr::format8("  unique ID %u", in.UniqueId)
                                                                  : kr::format8("  \"%s\"", in.Name);
            if (in.ParentIndex != 0)
                text += kr::format8(" (parent %s, instance %u)", nameOf(names, in.ParentIndex), in.ParentInstance);
            text += "\n";
            values(o, in.Values, "    ");
        }
    }
    return text;
}

}  // namespace kr::prfread
