// The connection and the object functions: the interface list, connecting
// and releasing, object information and listings from DUREDER.INI, the
// reservation table, moves and tape alerts.
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "sdbridge/sdb_internal.h"

namespace sdb {
namespace {

// Default for the ID, ParentID and Tape keys. A key set to 65535 therefore reads the same as a
// missing one, and for Tape it means that no tape is there.
constexpr int32_t kNone = 65535;

// Negative settings wrap instead of failing: -1 becomes 0xFFFFFFFF.
uint32_t u(int32_t v) { return static_cast<uint32_t>(v); }

// The SCSI address of a changer, drive or magazine section.
Tuple address(const std::u16string& section) {
    // A section that names none of these keys has the address (1,0,4,0), and that is also what a
    // reservation tuple has to equal to admit it.
    return {u(iniInt(section, u"PORT", 1)), u(iniInt(section, u"BUS", 0)), u(iniInt(section, u"SCSIID", 4)),
            u(iniInt(section, u"LUN", 0))};
}

// A template because the changer and device records are separate types that share these four field
// names.
template <class Record>
void addressFill(Record& r, const std::u16string& section) {
    const Tuple a = address(section);
    r.Port = a.port;
    r.SCSIBus = a.bus;
    r.SCSIID = a.scsiId;
    r.LUN = a.lun;
}

// Serves both as the test for a known type, where 0 means unknown, and as the stride of the
// caller's array in the listings. A new object type needs a case here as well as in fillRecord.
std::size_t recordSize(uint32_t type) {
    switch (type) {
    case smsObjectChanger: return sizeof(NWSMSD_CHANGER_INFO);
    case smsObjectDevice: return sizeof(NWSMSD_DEVICE_INFO);
    case smsObjectMagazine: return sizeof(NWSMSD_MAGAZINE_INFO);
    case smsObjectMedium: return sizeof(NWSMSD_MEDIA_INFO);
    default: return 0;
    }
}

// Fills the record of `type` from `section`; fields not named keep what
// the caller put there. `parent` replaces ParentID when given.
void fillRecord(uint32_t type, const std::u16string& section, void* record, const uint32_t* parent) {
    // Numeric keys are read through this helper, so a missing key gives the default written beside
    // it.
    const auto get = [&](std::u16string_view key, int32_t def) { return u(iniInt(section, key, def)); };
    // Each record is accessed first through the common object information, then through its own
    // type. The caller must supply recordSize(type) bytes, since nothing here can check the room.
    auto& head = *static_cast<NWSMSD_OBJECT_INFO*>(record);
    head.uniqueID = get(u"ID", kNone);
    head.objectType = type;
    head.location.parentUniqueID = parent ? *parent : get(u"ParentID", kNone);
    head.location.elementType = type;
    kr::u16copy(head.name, std::size(head.name), iniString(section, u"Name", u"Unnamed", 64));
    switch (type) {
    case smsObjectChanger: {
        auto& r = *static_cast<NWSMSD_CHANGER_INFO*>(record);
        // A changer or magazine uses its own identifier as element number, while drives and media
        // take theirs from the ElementNumber key.
        head.location.elementNumber = head.uniqueID;
        r.numberOfDevices = get(u"Devices", 0);
        r.numberOfSlots = get(u"Slots", 0);
        r.numberOfMailSlots = get(u"MailSlots", 0);
        addressFill(r, section);
        break;
    }
    case smsObjectDevice: {
        auto& r = *static_cast<NWSMSD_DEVICE_INFO*>(record);
        head.location.elementNumber = get(u"ElementNumber", 0);
        r.deviceType = get(u"TapeType", 9);
        r.capacity = {3, get(u"Capacity", 4000)};
        r.unitSize = get(u"BlkSize", 4096);
        r.relationship = get(u"Relationship", 0);
        addressFill(r, section);
        break;
    }
    case smsObjectMagazine: {
        auto& r = *static_cast<NWSMSD_MAGAZINE_INFO*>(record);
        head.location.elementNumber = head.uniqueID;
        r.numberOfSlots = get(u"Slots", 0);
        r.magazineStatus.magazineMountStatus = 1;
        break;
    }
    case smsObjectMedium: {
        auto& r = *static_cast<NWSMSD_MEDIA_INFO*>(record);
        head.location.elementNumber = get(u"ElementNumber", 0);
        r.number = 1;
        r.unitSize = get(u"BlkSize", 4096);
        r.mediaType = get(u"TapeType", 9);
        break;
    }
    }
}

// Number 7 names the section "TAPE7".
std::u16string tapeSection(int32_t number) { return u"TAPE" + kr::u16(std::to_string(number)); }

// The tape sections of the slots of a changer or magazine.
void slotTapes(const std::u16string& section, std::vector<std::u16string>& out) {
    // Each slot has a section of its own, named by the base and the slot number counted from 0,
    // whose Tape key gives the tape's number. Empty slots are dropped, so a position in out is not
    // a slot number.
    const std::u16string base = iniString(section, u"SlotBase", u"Slots");
    const uint32_t slots = iniCount(section, u"Slots");
    for (uint32_t n = 0; n < slots; ++n) {
        const int32_t tape = iniInt(base + text(n), u"Tape", kNone);
        if (tape != kNone) out.push_back(tapeSection(tape));
    }
}

// Unlike slotTapes, this names the child sections directly and does not look into them. A count
// larger than the sections present yields names whose records are filled from defaults.
void numbered(const std::u16string& section, std::u16string_view countKey, std::u16string_view baseKey,
              std::u16string_view baseDefault, std::vector<std::u16string>& out) {
    const std::u16string base = iniString(section, baseKey, baseDefault);
    const uint32_t count = iniCount(section, countKey);
    for (uint32_t n = 0; n < count; ++n) out.push_back(base + text(n));
}

// The sections of a parent's children of `type`; false for a combination
// that lists nothing. A drive lists its tape only for the medium type: its
// record would not fit an array laid out for another type.
bool children(const std::u16string& parent, uint32_t type, std::vector<std::u16string>& out) {
    // A section without a Type key reads as 255 and so lists nothing.
    switch (iniInt(parent, u"Type", 255)) {
    case smsObjectChanger:
        if (type == smsObjectDevice) numbered(parent, u"Devices", u"DeviceBase", u"Devices", out);
        else if (type == smsObjectMedium) slotTapes(parent, out);
        else return false;
        return true;
    case smsObjectDevice:
        if (type == smsObjectMagazine) {
            numbered(parent, u"Magazines", u"MagazineBase", u"Magazines", out);
        } else if (type == smsObjectMedium) {
            const int32_t tape = iniInt(parent, u"Tape", kNone);
            // A drive holds at most one tape. An empty drive still returns true with nothing
            // added, so the listing succeeds with a count of 0.
            if (tape != kNone) out.push_back(tapeSection(tape));
        } else {
            return false;
        }
        return true;
    case smsObjectMagazine:
        if (type != smsObjectMedium) return false;
        slotTapes(parent, out);
        return true;
    default:
        return false;
    }
}

bool reservationAllows(const std::vector<Tuple>& tuples, const std::u16string& section) {
    // No tuples means no restriction, which is also the state after connecting without a usable
    // reservation value.
    if (tuples.empty()) return true;
    const Tuple t = address(section);
    for (const Tuple& r : tuples)
        if (r == t) return true;
    return false;
}

// Walks the identifiers in ascending order. The total counts every match, even those beyond
// maxCount or with no array given, so a caller can learn the needed size from a first call.
uint32_t listAll(uint32_t type, NWSMSD_OBJECT_LIST& list) {
    std::vector<Tuple> tuples;
    {
        // The tuples are copied so that the lock is not held while the settings are read for up to
        // 500 identifiers.
        std::lock_guard guard(lib().lock);
        tuples = lib().reservations;
    }
    const std::size_t size = recordSize(type);
    uint32_t total = 0, written = 0;
    // A type without a record size skips the loop and reports zero objects.
    for (uint32_t id = 0; id < kObjects && size; ++id) {
        const std::u16string section = iniString(u"IDS", u"ID" + text(id));
        // The "LAST ID" marker ends the whole walk, whereas an empty or "NONE" entry is a gap and
        // the walk continues after it.
        if (isLastId(section)) break;
        if (section.empty() || kr::u16iequal(section, u"NONE")) continue;
        if (u(iniInt(section, u"Type", 255)) != type) continue;
        // Reservations filter changers and magazines. Drives and media are listed whatever their
        // address.
        if ((type == smsObjectChanger || type == smsObjectMagazine) && !reservationAllows(tuples, section)) continue;
        // The written count advances only when a record is filled, so the array is packed: with
        // three matches and room for two, the counts end as total 3 and response 2.
        if (written < list.maxCount && list.objectInfoStructArray)
            fillRecord(type, section, static_cast<std::byte*>(list.objectInfoStructArray) + written++ * size, nullptr);
        ++total;
    }
    list.totalCount = total;
    list.responseCount = written;
    return 0;
}

uint32_t listChildren(uint32_t type, uint32_t parent, NWSMSD_OBJECT_LIST& list) {
    if (parent >= kObjects) return smsResultUnknownObject;
    const std::optional<std::u16string> section = sectionOf(parent);
    std::vector<std::u16string> found;
    if (!section || !children(*section, type, found)) return 0;
    const std::size_t size = recordSize(type);
    uint32_t written = 0;
    for (const std::u16string& child : found) {
        // Filling stops when the array is full or absent, but the total below still counts every
        // child found.
        if (written >= list.maxCount || !list.objectInfoStructArray) break;
        // The identifier asked for is passed as parent, so the record names it even if the child's
        // ParentID key says otherwise.
        fillRecord(type, child, static_cast<std::byte*>(list.objectInfoStructArray) + written++ * size, &parent);
    }
    list.totalCount = static_cast<uint32_t>(found.size());
    list.responseCount = written;
    return 0;
}

// "1(port,bus,id,lun)(…)…": tuples only when the text starts with "1".
std::vector<Tuple> parseReservation(std::u16string_view text) {
    std::vector<Tuple> out;
    // Without the leading 1 the tuples are ignored: "0(1,0,4,0)" gives an empty list and thus no
    // restriction.
    if (text.empty() || text[0] != u'1') return out;
    std::size_t at = 1;
    // Reads one decimal number and the separator that must follow it, leaving the position after
    // the separator. The digit test refuses signs, blanks and empty fields before the conversion
    // sees them.
    const auto number = [&](uint32_t& value, char16_t end) {
        std::size_t used = 0;
        const std::u16string_view rest = text.substr(at);
        if (rest.empty() || rest[0] < u'0' || rest[0] > u'9') return false;
        value = kr::u16toul(rest, 10, &used);
        at += used;
        if (at >= text.size() || text[at] != end) return false;
        ++at;
        return true;
    };
    // "1(1,0,4,0)(1,0,5,0)" gives two tuples. Text between tuples is skipped by the search for the
    // next parenthesis. A malformed tuple ends the parse, and those before it are kept.
    while (true) {
        at = text.find(u'(', at);
        if (at == std::u16string_view::npos) break;
        ++at;
        Tuple t{};
        if (!number(t.port, u',') || !number(t.bus, u',') || !number(t.scsiId, u',') || !number(t.lun, u')')) break;
        out.push_back(t);
        if (at >= text.size()) break;
    }
    return out;
}

std::vector<Tuple> readReservation(const char16_t* key) {
    // A missing key, an unreadable value or one that is not a string all give an empty list, which
    // reservationAllows treats as unrestricted.
    if (!key) return {};
    std::u16string path(key);
    while (!path.empty() && path.front() == u'\\') path.erase(0, 1);
    kr::reg::Value value;
    if (kr::reg::Hive(kr::reg::Root::LocalMachine).getValue(path, u"LibraryReservation", value) != kr::reg::Status::Ok)
        return {};
    if (value.type != kr::reg::Type::Sz && value.type != kr::reg::Type::ExpandSz) return {};
    // The limit is 200 two-byte units. A tuple cut off by it lacks its closing parenthesis and is
    // dropped by the parser.
    return parseReservation(std::u16string_view(value.text).substr(0, 200));  // at most 400 bytes
}

// A single static entry that callers of NWSMListSDIs receive by pointer; it is not allocated per
// call.
NWSM_NAME_LIST interfaceList{nullptr, u"Media Manager 4.0 Interface", nullptr};

}  // namespace
}  // namespace sdb

using namespace sdb;

KRSMS_API uint32_t NWSMListSDIs(const char*, NWSM_NAME_LIST** list) {
    const uint32_t code = inject(u"NWSMListSDIs");
    // The list is handed out even when an injected code is returned.
    if (list) *list = &interfaceList;
    return code;
}

KRSMS_API uint32_t NWSMSDConnectToSDI(const char16_t*, uint32_t* connection, const char16_t* registryKey) {
    const uint32_t code = inject(u"NWSMSDConnectToSDI");
    // The registry is read before the lock is taken, so other callers do not wait for it.
    std::vector<Tuple> tuples = readReservation(registryKey);
    {
        std::lock_guard guard(lib().lock);
        // Connecting again replaces the earlier reservations rather than adding to them, and
        // clears the released mark left by NWSMSDReleaseSDI.
        lib().reservations = std::move(tuples);
        lib().released = false;
    }
    if (connection) *connection = smsConnectionWord;
    return code;
}

KRSMS_API uint32_t NWSMSDGetObjectInfo(uint32_t, uint32_t uniqueID, uint32_t, void* info) {
    // Uses inject and not enter, so the connection word is not checked and the call works without
    // a connection.
    if (uint32_t code = inject(u"NWSMSDGetObjectInfo")) return code;
    if (!info) return smsResultBadArgument;
    const std::optional<std::u16string> section = sectionOf(uniqueID);
    if (!section) {
        report("DUREDER: No object info for object = 0x%x \n", uniqueID);
        return smsResultUnknownObject;
    }
    const uint32_t type = u(iniInt(*section, u"Type", 255));
    // A section of an unknown type still returns 0, with the caller's record untouched.
    if (recordSize(type)) fillRecord(type, *section, info, nullptr);
    return 0;
}

KRSMS_API uint32_t NWSMSDListObjects(uint32_t connection, uint32_t objectType, uint32_t parentID, uint32_t,
                                     uint32_t, NWSMSD_OBJECT_LIST* list, uint32_t* status) {
    if (uint32_t code = enter(u"NWSMSDListObjects", connection)) return done(status, code);
    if (!list) return done(status, smsResultBadArgument);
    // Parent 0 asks for all objects of the type, so it never reaches listChildren as an
    // identifier.
    return done(status, parentID == 0 ? listAll(objectType, *list) : listChildren(objectType, parentID, *list));
}

KRSMS_API uint32_t NWSMSDMoveObject(uint32_t connection, uint32_t object, uint32_t,
                                    const NWSMSD_OBJECT_LOCATION* destination, uint32_t* status) {
    if (uint32_t code = enter(u"NWSMSDMoveObject", connection)) return done(status, code);
    if (!destination) return done(status, smsResultBadArgument);
    // Both the object and the parent it moves to must be reserved. The two checks share one
    // refusal code, so the caller cannot tell from it which one failed.
    if (uint32_t code = reservedOrCode(object, smsResultNotMounted)) return done(status, code);
    if (uint32_t code = reservedOrCode(destination->parentUniqueID, smsResultNotMounted)) return done(status, code);
    // The move consists of this wait: neither the settings nor the reservation table change, and
    // later listings show the object where it was.
    delay(u"MoveDelay", 20);
    return done(status, 0);
}

KRSMS_API uint32_t NWSMSDReleaseObject(uint32_t connection, const uint32_t* handle) {
    if (uint32_t code = enter(u"NWSMSDReleaseObject", connection)) return code;
    // The handle is the identifier itself. Releasing nothing, an identifier out of range or an
    // object that is not reserved succeeds without effect.
    if (!handle || *handle >= kObjects) return 0;
    std::shared_ptr<Medium> medium;
    {
        std::lock_guard guard(lib().lock);
        Slot& slot = lib().table[*handle];
        if (!slot.reserved) return 0;
        // Unlinking and clearing the slot happen under one lock, so no other caller finds the slot
        // free while its medium is still in the list.
        medium = unlinkLocked(*handle);
        slot = {};
    }
    // Closed after the lock is released, since it saves settings and closes the image. The shared
    // pointer keeps the medium alive until then, and the result of closing is not passed on.
    if (medium) closeMedium(*medium);
    return 0;
}

KRSMS_API uint32_t NWSMSDReleaseSDI(uint32_t* connection) {
    const uint32_t code = inject(u"NWSMSDReleaseSDI");
    if (connection) *connection = 0;
    std::lock_guard guard(lib().lock);
    // Marks the library as released but leaves the reservation table and mounted media as they
    // are.
    lib().released = true;
    return code;
}

KRSMS_API uint32_t NWSMSDReserveObject(uint32_t connection, const NWSMSD_OBJECT_INFO* object, uint32_t* handle,
                                       uint32_t* status) {
    // The injection name differs from the function's, so an injected error for reserving has to be
    // set under NWSMSDSubjugateObject.
    if (uint32_t code = enter(u"NWSMSDSubjugateObject", connection)) return done(status, code);
    if (!object) return done(status, smsResultBadArgument);
    const uint32_t id = object->uniqueID;
    std::optional<std::u16string> section = sectionOf(id);
    if (!section) return done(status, smsResultUnknownObject);
    {
        std::lock_guard guard(lib().lock);
        // sectionOf has already refused identifiers outside 0 to 499, so the index is in range.
        // Reserving an object again succeeds and replaces the stored section.
        lib().table[id] = {true, std::move(*section)};
    }
    if (handle) *handle = id;
    return done(status, 0);
}

KRSMS_API uint32_t NWSMSDTapeAlertsGet(uint32_t connection, uint32_t changer, uint64_t* changerAlerts,
                                       uint32_t device, uint64_t* deviceAlerts) {
    // Cleared before the checks, so a refused call reports no alerts instead of stale values.
    if (changerAlerts) *changerAlerts = 0;
    if (deviceAlerts) *deviceAlerts = 0;
    if (uint32_t code = enter(u"NWSMSDTapeAlertsGet", connection)) return code;
    if (uint32_t code = reservedOrCode(changer, smsResultChangerNotReserved)) return code;
    if (uint32_t code = reservedOrCode(device, smsResultFirstNotReserved)) return code;
    const auto word = [](const char16_t* high, const char16_t* low) {
        // Both halves pass through u before they are joined. With high 1 and low -1 the result is
        // 0x1FFFFFFFF; without the conversion, sign extension of the low half would set all the
        // upper bits.
        return uint64_t(u(iniInt(u"INIT", high, 0))) << 32 | u(iniInt(u"INIT", low, 0));
    };
    if (changerAlerts) *changerAlerts = word(u"ChangerTapeAlertHighDword", u"ChangerTapeAlertLowDword");
    if (deviceAlerts) *deviceAlerts = word(u"DriveTapeAlertHighDword", u"DriveTapeAlertLowDword");
    return 0;
}
