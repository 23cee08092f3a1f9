// Registry helpers over the machine hive of platform/registry.
#include "service/ws/wsreg.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"

namespace {

using kr::reg::Status;

constexpr uint32_t kExpandedMax = 520;  // bytes of an unexpanded REG_EXPAND_SZ

// Callers that take several steps make one hive object and pass it to the helpers below.
kr::reg::Hive machine() { return kr::reg::Hive(kr::reg::Root::LocalMachine); }

// A null key or value name becomes an empty one; for a key, the empty path means the root of the
// machine hive.
std::u16string_view path(const char16_t* key) { return key ? std::u16string_view(key) : std::u16string_view(); }

// The errno that stands for a store status; IoError keeps the errno the
// store left behind.
uint64_t errnoOf(Status status, int saved) {
    switch (status) {
    case Status::KeyNotFound:
    case Status::ValueNotFound:
        return ENOENT;
    case Status::InvalidArgument:
        return EINVAL;
    case Status::HasSubkeys:
        return ENOTEMPTY;
    case Status::Corrupt:
        return EBADMSG;
    default:
        // Zero would make fail() leave out the number, so EIO stands in when the store left no
        // errno.
        return saved ? saved : EIO;
    }
}

[[noreturn]] void fail(uint32_t code, uint64_t error, const char16_t* key, const char16_t* value) {
    // Everything is attached before the throw. An error of 0 means there is no errno to report, as
    // when a value merely has the wrong type.
    if (error) gseaAttachNumber(KRgseaNTError, error);
    if (key) gseaAttachText(KRgseaRegistryKey, path(key));
    if (value) gseaAttachText(KRgseaRegistryValue, path(value));
    THROW(code);
    __builtin_unreachable();
}

[[noreturn]] void keyFail(Status s, int saved, const char16_t* key) {
    // A null key is attached as an empty text, because fail() leaves out null pointers and the
    // exception would not say that a key was concerned.
    fail(wsErrorKeyOpen, errnoOf(s, saved), key ? key : u"", nullptr);
}

[[noreturn]] void valueFail(uint32_t code, uint64_t error, const char16_t* value) {
    fail(code, error, nullptr, value ? value : u"");
}

void keyOpen(const kr::reg::Hive& hive, const char16_t* key) {
    Status s = hive.openKey(path(key));
    if (s != Status::Ok) keyFail(s, errno, key);
}

void keyMake(const kr::reg::Hive& hive, const char16_t* key) {
    Status s = hive.createKey(path(key));
    if (s != Status::Ok) keyFail(s, errno, key);
}

kr::reg::Value valueRead(const kr::reg::Hive& hive, const char16_t* key, const char16_t* value) {
    // The key is checked first so that the two failures stay apart: a missing key throws
    // wsErrorKeyOpen with the key's path, a missing value wsErrorValueRead with the value's name.
    keyOpen(hive, key);
    kr::reg::Value v;
    Status s = hive.getValue(path(key), path(value), v);
    if (s != Status::Ok) valueFail(wsErrorValueRead, errnoOf(s, errno), value);
    return v;
}

void valueWrite(const kr::reg::Hive& hive, const char16_t* key, const char16_t* value, const kr::reg::Value& v,
                uint32_t code = wsErrorValueWrite) {
    Status s = hive.setValue(path(key), path(value), v);
    if (s == Status::Ok) return;
    // With this code the exception names both the key and the value. wsRegValueCopy uses it for a
    // failed write to its destination.
    if (code == wsErrorKeyOpen) fail(code, errnoOf(s, errno), key, value);
    valueFail(code, errnoOf(s, errno), value);
}

kr::reg::Value multiFrom(const char16_t* const* strings, uint32_t count) {
    std::vector<std::u16string> list;
    // Null and empty strings are left out, so "a", null, "", "b" with a count of 4 gives the list
    // a, b. A null array gives an empty list.
    for (uint32_t i = 0; strings && i < count; ++i)
        if (strings[i] && *strings[i]) list.emplace_back(strings[i]);  // an empty text would end the list
    return kr::reg::Value::multiSz(std::move(list));
}

bool contains(const std::vector<std::u16string>& list, std::u16string_view s) {
    for (const auto& item : list)
        if (kr::u16iequal(item, s)) return true;
    return false;
}

// The multi-string after `option` applied to the stored list.
kr::reg::Value multiChanged(const kr::reg::Hive& hive, const char16_t* key, const char16_t* value,
                            wsMultiOptionEnum option, const char16_t* const* strings, uint32_t count) {
    kr::reg::Value given = multiFrom(strings, count);
    // Replacing needs no stored value. Adding and removing do: when the value does not exist yet,
    // valueRead throws wsErrorValueRead with ENOENT.
    if (option == MultiReplace) return given;
    kr::reg::Value stored = valueRead(hive, key, value);
    if (stored.type != kr::reg::Type::MultiSz) valueFail(wsErrorValueType, 0, value);
    if (kr::reg::toBytes(stored).size() > wsRegDataMax) valueFail(wsErrorValueRead, EOVERFLOW, value);
    // `list` refers into `stored`, so the changes below are made to the value that is returned.
    auto& list = stored.strings;
    for (const auto& s : given.strings) {
        // The comparison ignores case and sees strings added in earlier rounds: adding "A" and "a"
        // to an empty list stores only "A". MultiUnused takes neither branch and returns the
        // stored list unchanged.
        if (option == MultiAdd && !contains(list, s)) list.push_back(s);
        if (option == MultiRemove)
            std::erase_if(list, [&](const std::u16string& item) { return kr::u16iequal(item, s); });
    }
    return stored;
}

}  // namespace

void wsRegValueGet(const char16_t* key, const char16_t* value, void* buffer, uint32_t* size) {
    std::vector<uint8_t> bytes = kr::reg::toBytes(valueRead(machine(), key, value));
    // A value that does not fit is refused, never cut. The check comes before any output is
    // written, so a failed call leaves `buffer` and `size` as they were.
    if (!size || bytes.size() > *size || (!buffer && !bytes.empty())) valueFail(wsErrorValueRead, EOVERFLOW, value);
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
    *size = static_cast<uint32_t>(bytes.size());
}

void wsRegValueGetAlloc(const char16_t* key, const char16_t* value, void** out, uint32_t* size) {
    std::vector<uint8_t> bytes = kr::reg::toBytes(valueRead(machine(), key, value));
    // The block has at least 2048 bytes even for a small value: a number gives a 2048-byte block
    // and a size of 4. The bytes after the value are not set here. The outputs are assigned only
    // after the read has succeeded.
    void* block = pimMalloc(bytes.size() > 2048 ? bytes.size() : 2048);
    if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
    *out = block;
    *size = static_cast<uint32_t>(bytes.size());
}

void wsRegValueGetDefault(const char16_t* key, const char16_t* value, void* buffer, uint32_t* size,
                          const void* def, uint32_t defSize) {
    // The room is kept aside because `size` is also the output of the attempt below.
    uint32_t room = *size;
    bool failed = false;
    TRY {
        wsRegValueGet(key, value, buffer, size);
    } CATCH {
        failed = true;
    } END
    if (!failed) return;
    // Without a default the caller gets a size of 0 and an untouched buffer.
    if (!def) {
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        *size = 0;
        return;
    }
    // The default is cut to the room, unlike a stored value: 10 bytes offered for a room of 4 copy
    // 4, and `size` becomes 4. A stored value that is too large counts as a failure and ends here
    // too.
    uint32_t n = defSize < room ? defSize : room;
    std::memcpy(buffer, def, n);
    *size = n;
}

void wsRegValueGetExpanded(const char16_t* key, const char16_t* value, void* buffer, uint32_t* size) {
    kr::reg::Value v = valueRead(machine(), key, value);
    if (v.type != kr::reg::Type::ExpandSz) valueFail(wsErrorValueType, 0, value);
    // The limit applies to the stored text before expansion; the expanded text is limited only by
    // the caller's room.
    if (kr::reg::toBytes(v).size() > kExpandedMax) valueFail(wsErrorValueRead, EOVERFLOW, value);
    std::u16string text = kr::reg::expandEnvironment(v.text);
    // The terminator is counted: "abc" needs 8 bytes. The room is rounded down to whole
    // characters, so a size of 9 counts as 8 and still takes it.
    uint32_t need = static_cast<uint32_t>((text.size() + 1) * sizeof(char16_t));
    // An expansion that does not fit is refused rather than cut short.
    if (need > (*size / 2) * 2) valueFail(wsErrorValueRead, EOVERFLOW, value);
    std::memcpy(buffer, text.c_str(), need);
    *size = need;
}

void wsRegValueSet(const char16_t* key, const char16_t* value, wsValueTypeEnum type, wsMultiOptionEnum option,
                   const void* data, uint32_t size) {
    auto hive = machine();
    // The key is created before the data is checked, so a call refused further down can leave a
    // new, empty key behind.
    keyMake(hive, key);
    kr::reg::Value v;
    switch (type) {
    case TypeDWord: {
        if (!data || size != sizeof(uint32_t)) valueFail(wsErrorValueWrite, EINVAL, value);
        uint32_t number;
        std::memcpy(&number, data, sizeof number);
        v = kr::reg::Value::dword(number);
        break;
    }
    case TypeString: {
        // `data` is the address of a string pointer and not the string itself. A null at either
        // level stores an empty string.
        const char16_t* text = data ? *static_cast<const char16_t* const*>(data) : nullptr;
        v = kr::reg::Value::sz(text ? text : u"");
        break;
    }
    case TypeBinary: {
        const uint8_t* bytes = data ? *static_cast<const uint8_t* const*>(data) : nullptr;
        // Null bytes are accepted only with a size of 0, which stores an empty binary value.
        if (!bytes && size) valueFail(wsErrorValueWrite, EINVAL, value);
        v = kr::reg::Value::binary(std::vector<uint8_t>(bytes, bytes + size));
        break;
    }
    case TypeNone:
        v = kr::reg::Value::none();
        break;
    case TypeMultiString:
        // Here `size` counts strings, not bytes. This is the only type for which `option` matters.
        v = multiChanged(hive, key, value, option, static_cast<const char16_t* const*>(data), size);
        // The list is built in a 2000-byte work area: a longer one is
        // refused and the stored value stays as it was.
        if (kr::reg::toBytes(v).size() > wsRegDataMax) valueFail(wsErrorValueWrite, E2BIG, value);
        break;
    default:
        valueFail(wsErrorValueWrite, EINVAL, value);
    }
    // The value is written once, after all checks, so a refused call leaves the old value in
    // place.
    valueWrite(hive, key, value, v);
}

void wsRegKeyCreate(const char16_t* key) { keyMake(machine(), key); }

void wsRegValueCopy(const char16_t* srcKey, const char16_t* srcValue, const char16_t* dstKey,
                    const char16_t* dstValue) {
    auto hive = machine();
    // The source is read and measured before the destination key is made, so a missing or
    // oversized source does not leave an empty key behind.
    kr::reg::Value v = valueRead(hive, srcKey, srcValue);
    if (kr::reg::toBytes(v).size() > wsRegDataMax) valueFail(wsErrorValueRead, EOVERFLOW, srcValue);
    keyMake(hive, dstKey);
    valueWrite(hive, dstKey, dstValue, v, wsErrorKeyOpen);
}

void wsRegKeyCopy(const char16_t* srcKey, const char16_t* dstKey, BOOLEAN recursive) {
    auto hive = machine();
    // Opening the source first makes a missing source key fail before the destination is created.
    // The handle is released by its owner when the function returns.
    std::unique_ptr<wsRegHandleStruct, void (*)(wsRegHandle)> handle(wsRegHandleOpen(srcKey, nullptr),
                                                                     wsRegHandleClose);
    keyMake(hive, dstKey);
    for (;;) {
        uint32_t result = wsRegHandleNext(handle.get());
        // A value too large to copy would otherwise be dropped silently.
        if (result == wsRegMoreData) valueFail(wsErrorValueRead, EOVERFLOW, handle->Value);
        if (result != wsRegItemOk) break;
        if (!handle->IsSubKey) {
            kr::reg::Value v;
            auto& item = handle->ValueOrKey.Val;
            Status s = kr::reg::fromBytes(static_cast<kr::reg::Type>(item.Type),
                                          std::span<const uint8_t>(item.Data, handle->ValueSize), v);
            // Only the status is known here, so 0 is passed for the saved errno and an unlisted
            // status is reported as EIO.
            if (s != Status::Ok) valueFail(wsErrorValueRead, errnoOf(s, 0), handle->Value);
            valueWrite(hive, dstKey, handle->Value, v);
            continue;
        }
        // The handle gives the values first and then the subkeys, so a copy that is not recursive
        // has all values by the time it skips the subkeys.
        if (!recursive) continue;
        // For the key "A" with a subkey "B" this gives "A\B". The limit of 500 includes the
        // terminator, so a path of 499 characters is the longest accepted.
        std::u16string from = std::u16string(path(srcKey)) + u"\\" + handle->Value;
        std::u16string to = std::u16string(path(dstKey)) + u"\\" + handle->Value;
        // Paths are formed in areas of 500 characters.
        if (from.size() >= wsRegPathMax) fail(wsErrorKeyOpen, ENAMETOOLONG, from.c_str(), nullptr);
        if (to.size() >= wsRegPathMax) fail(wsErrorKeyOpen, ENAMETOOLONG, to.c_str(), nullptr);
        // The nested call opens its own handle and creates its own destination key, so subkeys
        // without any values are copied as well.
        wsRegKeyCopy(from.c_str(), to.c_str(), TRUE);
    }
}

void wsRegDelete(const char16_t* key, const char16_t* value, BOOLEAN recursive) {
    auto hive = machine();
    // The key must exist even when only a value is to be deleted; otherwise wsErrorKeyOpen is
    // thrown.
    keyOpen(hive, key);
    if (value) {
        hive.deleteValue(path(key), path(value));
        return;
    }
    Status s = hive.deleteKey(path(key), recursive == TRUE);
    if (recursive && s != Status::Ok) keyFail(s, errno, key);
}

wsRegHandle wsRegHandleOpen(const char16_t* key, const char16_t* value) {
    auto hive = machine();
    keyOpen(hive, key);
    // Lengths are checked before the handle is allocated, so a refusal has nothing to free. The
    // name of a single value is not looked up here: if it is missing, wsRegHandleNext reports
    // wsRegFileNotFound.
    if (path(key).size() >= wsRegPathMax) fail(wsErrorKeyOpen, ENAMETOOLONG, key, nullptr);
    if (value && path(value).size() >= wsRegPathMax) fail(wsErrorKeyOpen, ENAMETOOLONG, key, value);
    // The braces zero the whole structure, so Index starts at 0 and the flags not set below are
    // FALSE.
    auto* h = new wsRegHandleStruct{};
    kr::u16copy(h->Key, wsRegPathMax, path(key));
    if (value) {
        kr::u16copy(h->Value, wsRegPathMax, path(value));
        h->SingleValueOnly = TRUE;
    }
    h->EnumValues = TRUE;
    return h;
}

namespace {

uint32_t resultOf(Status s) {
    switch (s) {
    case Status::Ok:
        return wsRegItemOk;
    case Status::KeyNotFound:
    case Status::ValueNotFound:
        return wsRegFileNotFound;
    case Status::Corrupt:
        return 1009;  // the registry's "database is corrupt"
    default:
        return 1;
    }
}

uint32_t itemFill(wsRegHandle h, const kr::reg::Value& v) {
    std::vector<uint8_t> bytes = kr::reg::toBytes(v);
    // The true size is stored before the limit is checked. With wsRegMoreData the caller can
    // therefore see how large the value is, while Type and Data stay zero.
    h->ValueSize = static_cast<uint32_t>(bytes.size());
    if (bytes.size() > wsRegDataMax) return wsRegMoreData;
    h->ValueOrKey.Val.Type = static_cast<uint32_t>(v.type);
    if (!bytes.empty()) std::memcpy(h->ValueOrKey.Val.Data, bytes.data(), bytes.size());
    return wsRegItemOk;
}

}  // namespace

uint32_t wsRegHandleNext(wsRegHandle h) {
    // The results of the previous call are wiped first, so a call that ends early does not show
    // old data. A caller must use or copy an item before asking for the next.
    std::memset(&h->ValueOrKey, 0, sizeof h->ValueOrKey);
    h->ValueSize = 0;
    h->IsSubKey = FALSE;
    auto hive = machine();
    if (h->SingleValueOnly) {
        if (h->SingleValueDone) return wsRegNoMoreItems;
        // The flag is set before the read, so a single value is tried once: whatever the first
        // call returns, the next gives wsRegNoMoreItems.
        h->SingleValueDone = TRUE;
        kr::reg::Value v;
        Status s = hive.getValue(h->Key, h->Value, v);
        return s == Status::Ok ? itemFill(h, v) : resultOf(s);
    }
    // Values come first, then subkeys, with Index counting in both lists. Two values and one
    // subkey give value, value, subkey, wsRegNoMoreItems. The list is fetched anew on each call
    // and Index is only a position in it, so adding or deleting entries during a walk can skip or
    // repeat some.
    if (h->EnumValues) {
        std::vector<kr::reg::NamedValue> values;
        Status s = hive.values(h->Key, values);
        if (s != Status::Ok) return resultOf(s);
        if (h->Index < values.size()) {
            // Index moves on before the item is examined, so after wsRegMoreData the next call
            // continues with the following value and does not meet the same one again.
            const auto& item = values[h->Index++];
            std::memset(h->Value, 0, sizeof h->Value);
            if (item.name.size() >= wsRegPathMax) return wsRegMoreData;
            kr::u16copy(h->Value, wsRegPathMax, item.name);
            return itemFill(h, item.value);
        }
        // When the values run out, the same call goes on to the subkeys, and Index starts again at
        // 0 for the new list.
        h->EnumValues = FALSE;
        h->Index = 0;
    }
    std::vector<std::u16string> names;
    Status s = hive.subkeys(h->Key, names);
    if (s != Status::Ok) return resultOf(s);
    if (h->Index >= names.size()) return wsRegNoMoreItems;
    kr::u16copy(h->Value, wsRegPathMax, names[h->Index++]);
    h->IsSubKey = TRUE;
    return wsRegItemOk;
}

// The handle owns no other resource, and a null handle is accepted because delete ignores it.
void wsRegHandleClose(wsRegHandle handle) { delete handle; }
