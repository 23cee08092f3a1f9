// The device-type table with its registry overrides, the date records of
// media headers, and the identities of jukeboxes and on-line media that
// consoles hold.
#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "platform/text/krtext.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/ms/msms.h"

namespace {

// The largest uint32_t. It fills the third number of the rows whose medium is not DAT; the DAT
// rows carry 896 there.
constexpr uint32_t kNever = 0xFFFFFFFF;

// The last row ends the table.
const __msmsJBTypeStruct kTypes[] = {
    {u"Korrind_Systems_HP_DAT_Magazine", msHPC1553A, 100, 25, 896, 150, msMediaTypeDAT},
    {u"HP      C1557A", msHPC1553A, 100, 25, 896, 150, msMediaTypeDAT},
    {u"HP      C1553A", msHPC1553A, 100, 25, 896, 150, msMediaTypeDAT},
    {u"DEC_SWXTL-BL_50/100_GB,_5-Cartridge", msJBTZ87X, 1000, 20, kNever, 150, msMediaTypeDLT},
    {u"DEC_SWXTL-BL_70/140_GB,_7-Cartridge", msJBTZ87X, 1000, 20, kNever, 150, msMediaTypeDLT},
    {u"EXABYTE_EXB-10e", msJBExabyte1, 100, 20, kNever, 150, msMediaTypeExabyte},
    {u"ADIC    VLS DLT", msJBAdic1, 1000, 20, kNever, 150, msMediaTypeDLT},
    {u"ADIC    FastStor", msJBAdic1, 1000, 20, kNever, 150, msMediaTypeDLT},
    {u"ADIC    Scalar", msJBAdic1, 1000, 20, kNever, 150, msMediaTypeDLT},
    {u"ADIC    VLS DAT", msJBAdic1, 100, 20, 896, 150, msMediaTypeDAT},
    {u"HP      C5173-7000", msJBHPDLT, 1000, 20, kNever, 150, msMediaTypeDLT},
    {u"HP      C6280-4000", msJBHPDLT, 1000, 20, kNever, 150, msMediaTypeDLT},
    {u"DEFAULT", msJBGeneric, 1000, 20, kNever, 150, msMediaTypeDLT},
};
// Bound by position. A row added below DEFAULT would become the fallback itself, and DEFAULT would
// turn into an ordinary prefix, so new rows belong above it.
const __msmsJBTypeStruct& kDefault = kTypes[std::size(kTypes) - 1];

// Ignores case. The length test must come first, because std::equal reads as many characters of
// `text` as `prefix` has.
bool prefixOf(std::u16string_view prefix, std::u16string_view text) {
    if (prefix.size() > text.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](char16_t a, char16_t b) { return kr::u16upper(a) == kr::u16upper(b); });
}

// Upper case only: "_A" counts as a unit number in __msmsJBTypeNameGet, "_a" does not.
bool hexDigit(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); }

// The kind is stored beside the pointer so that an identity of one kind does not resolve as a
// record of another. The record is not owned: forgetting an identity frees only the map entry.
struct Identity {
    msObjectKind kind;
    void* record;
};
std::mutex identitiesLock;
std::map<uint32_t, Identity> identities;
uint32_t nextIdentity = 1;

}  // namespace

// The row's name must be a prefix of the given name, so "HP      C1557A rev 2" finds the C1557A
// row. The first match in table order wins, so a longer name must stand above a shorter one that
// begins it. Null counts as an empty name and gets the default row.
const __msmsJBTypeStruct* __msmsJBTypeGet(const char16_t* name) {
    const std::u16string_view given(name ? name : u"");
    for (const __msmsJBTypeStruct& row : kTypes) {
        if (&row == &kDefault) break;
        if (prefixOf(row.Name, given)) return &row;
    }
    return &kDefault;
}

std::u16string __msmsJBTypeNameGet(const char16_t* jukeboxName) {
    std::u16string work(jukeboxName ? jukeboxName : u"");
    // "[anything] name": the name two characters after the bracket.
    const std::size_t bracket = work.find(u']');
    // Needs at least one character behind the two that are dropped: "[1] X" becomes "X", while
    // "[1] " stays as it is.
    if (bracket != std::u16string::npos && work.size() - bracket > 2) work.erase(0, bracket + 2);
    // "name_7": a unit number the table does not know.
    const std::size_t underscore = work.rfind(u'_');
    // The table is asked first because its own names hold underscores: "EXABYTE_EXB-10e" has the
    // hex digit E after its last one and would be cut to "EXABYTE". An unknown "Library_7" becomes
    // "Library". Only the first character after the underscore is tested.
    if (__msmsJBTypeGet(work.c_str()) == &kDefault && underscore != std::u16string::npos &&
        underscore + 1 < work.size() && hexDigit(work[underscore + 1]))
        work.resize(underscore);
    return work;
}

void __msmsJBTypeSet(_msJBHandle jukebox) {
    const std::u16string type(
        __msmsJBTypeNameGet(std::u16string(ms::fieldText(jukebox->Public.Name, std::size(jukebox->Public.Name))).c_str()));
    const __msmsJBTypeStruct& row = *__msmsJBTypeGet(type.c_str());
    // The registry names are built from the cleaned jukebox name, not from the row's name. A
    // library that matches only the default row can therefore still have values of its own, such
    // as "Library Load Count".
    const auto value = [&](const char16_t* suffix, uint32_t def) { return ms::regU32((type + suffix).c_str(), def); };
    const uint32_t model = value(u"", row.Model);
    // A model of 0 leaves the model the jukebox already has; the other settings are overwritten
    // whatever their value.
    if (model) jukebox->Public.Model = model;
    jukebox->LoadCount = value(u" Load Count", row.LoadCount);
    jukebox->CleanLoadCount = value(u" Clean Load Count", row.CleanLoadCount);
    jukebox->HeadCleanConstant = value(u" Clean Const", row.CleanConstant);
    jukebox->CleanMinXferRate = value(u" Min Xfer Rate", row.MinXferRate);
    jukebox->Public.MediaType = value(u" Media", row.MediaType);
}

// Breaks the seconds down as UTC: 86400 gives 1970-01-02 00:00:00. As timegm undoes gmtime_r,
// `back` equals `seconds`, the minutes of offset are 0 and typeAndTimeZone is 0x1000.
void msmsTimeToDate(uint32_t seconds, ECMATime* date) {
    const time_t t = time_t(seconds);
    struct tm fields {};
    gmtime_r(&t, &fields);
    const int64_t back = int64_t(timegm(&fields));
    *date = {};
    date->typeAndTimeZone = uint16_t(0x1000 | (((back - int64_t(seconds)) / 60) & 0xFFF));
    date->year = int16_t(fields.tm_year + 1900);
    date->month = uint8_t(fields.tm_mon + 1);
    date->day = uint8_t(fields.tm_mday);
    date->hour = uint8_t(fields.tm_hour);
    date->minute = uint8_t(fields.tm_min);
    date->second = uint8_t(fields.tm_sec);
}

// Reads the fields as UTC and ignores typeAndTimeZone, which makes it the inverse of
// msmsTimeToDate. struct tm counts years from 1900 and months from 0, hence the two subtractions.
uint32_t msmsDateToTime(const ECMATime* date) {
    struct tm fields {};
    fields.tm_year = date->year - 1900;
    fields.tm_mon = date->month - 1;
    fields.tm_mday = date->day;
    fields.tm_hour = date->hour;
    fields.tm_min = date->minute;
    fields.tm_sec = date->second;
    return uint32_t(timegm(&fields));
}

uint32_t _msmsObjectIdNew(msObjectKind kind, void* record) {
    // When the counter wraps, the loop passes over 0 and over identities still in use, so 0 is not
    // given out and no live entry is overwritten.
    std::lock_guard lock(identitiesLock);
    while (nextIdentity == 0 || identities.count(nextIdentity)) ++nextIdentity;
    const uint32_t id = nextIdentity++;
    identities[id] = {kind, record};
    return id;
}

// Must run before the record is freed, or _msmsObjectIdFind would go on handing out its pointer.
// An unknown id is ignored. The number is not used again until the counter has gone all the way
// round, so an old id finds nothing rather than a newer record.
void _msmsObjectIdForget(uint32_t id) {
    std::lock_guard lock(identitiesLock);
    identities.erase(id);
}

// Null for an unknown id as well as for one of another kind. The lock ends with the call, so the
// caller must have its own means of keeping the record alive.
void* _msmsObjectIdFind(msObjectKind kind, uint32_t id) {
    std::lock_guard lock(identitiesLock);
    const auto it = identities.find(id);
    return it != identities.end() && it->second.kind == kind ? it->second.record : nullptr;
}
