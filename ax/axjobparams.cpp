/*
 * Exposes one job-parameters record as typed properties, picking for each access the union block
 * that belongs to the record's job type. The type is the state the accessors share, so a caller
 * sets it first and the fields after it. Replication jobs go through one common block and both
 * restore types through another. The two date helpers convert between the record's 32-bit seconds
 * and the console's floating-point dates, and the view time goes through them in both directions.
 */
#include "axjobparams.h"

#include <cstring>
#include <limits>

#include "axcatch.h"
#include "platform/text/krtext.h"

using namespace ax;

namespace {

// The first number is the id passed to axDispatch: a put on id 1 sets the job type and a get on id
// 3 reads the interval. Renumbering an entry changes what existing callers reach.
const AxMember kParamsMembers[] = {
    {1, "jobType", AxKind::PropRW, AxType::I2, {}},
    {2, "Flags", AxKind::PropRW, AxType::I4, {}},
    {3, "interval", AxKind::PropRW, AxType::I4, {}},
    {4, "cmd", AxKind::PropRW, AxType::String, {}},
    {5, "DaysToKeepStatus", AxKind::PropRW, AxType::I4, {}},
    {6, "destStore", AxKind::PropRW, AxType::I4, {}},
    {7, "HoursBetweenCommit", AxKind::PropRW, AxType::I4, {}},
    {8, "XActionSetting", AxKind::PropRW, AxType::I4, {}},
    {9, "NetCapacity", AxKind::PropRW, AxType::I4, {}},
    {10, "NetPercent", AxKind::PropRW, AxType::I4, {}},
    {11, "ViewTime", AxKind::PropRW, AxType::Date, {}},
    {12, "RedirectionPath", AxKind::PropRW, AxType::String, {}},
    {13, "OriginalServer", AxKind::PropRW, AxType::String, {}},
    {14, "RegFlags", AxKind::PropRW, AxType::I4, {}},
};
const AxInterface kParamsInterface{"IAxJobParams", "{E01DEDA1-57A6-11D0-841E-C68DE0000000}", kParamsMembers};
// Objects in one source file are constructed in the order of their definition, so the table and
// the interface must stay above this line.
const AxRegisterInterface kParamsRegistered(kParamsInterface);

// Job types.
constexpr uint32_t kScan = 1, kDynamic = 2, kInterval = 3, kScript = 4, kJanitor = 5, kRestore = 7, kRegistry = 10,
                   kRegRestore = 11;

// Type 10 counts as replication too, so its flags, store and network values come from the common
// block. Accessors that suit only some of these types narrow the set themselves.
bool replication(uint32_t t) { return t == kScan || t == kDynamic || t == kInterval || t == kRegistry; }
bool restore(uint32_t t) { return t == kRestore || t == kRegRestore; }

// The capacity bounds the length search, so a field filled to its last unit is not read beyond its
// end.
QString fieldText(const char16_t* field, size_t capacity) { return axQ({field, kr::u16nlen(field, capacity)}); }

// Cut to the field, always terminated.
void setField(char16_t* field, size_t capacity, const QString& v) { kr::u16copy(field, capacity, axU(v)); }

} // namespace

namespace ax {

double axDateOfTime(int64_t seconds) {
    // All negative times collapse to one value: -5 gives -1.0, which axTimeOfDate turns back into
    // -1 and not -5.
    if (seconds < 0)
        return -1.0;
    if (seconds == 0)
        return 0.0;
    return axDateFromTime(seconds);
}

int32_t axTimeOfDate(double date) {
    // Exact comparison works here because -1.0 and 0.0 have exact floating-point forms; both are
    // settled before the general conversion.
    if (date == -1.0)
        return -1;
    if (date == 0.0)
        return 0;
    // The result stays in 64 bits until the range is checked. A time of 3000000000 seconds becomes
    // 2147483647, where a plain cast would wrap to -1294967296.
    const int64_t t = axTimeFromDate(date);
    // A date the record's 32 bits cannot hold keeps to their range.
    if (t < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    if (t > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    return int32_t(t);
}

} // namespace ax

CAxJobParams::CAxJobParams(const KRpsJobParamsStruct* record) {
    // The bytes are copied, so later changes to the caller's record do not show here. With null
    // the zeros remain, and type 0 matches none of the blocks.
    if (record)
        std::memcpy(&record_, record, sizeof record_);
}

short CAxJobParams::jobType() const { return short(record_.jobtype & 0xFFFF); }
// The type is sign-extended, so -1 is stored as 0xFFFFFFFF and reads back as -1. The union is not
// cleared: fields of the new type start with whatever bytes the former type left there.
void CAxJobParams::setjobType(short type) { record_.jobtype = uint32_t(int32_t(type)); }

int CAxJobParams::Flags() const {
    const uint32_t t = record_.jobtype;
    if (replication(t))
        return int(record_.U.scanRep.common.Flags);
    if (t == kScript)
        return int(record_.U.script.Flags);
    if (restore(t))
        return int(record_.U.restore.Flags);
    return 0;
}
void CAxJobParams::setFlags(int v) {
    const uint32_t t = record_.jobtype;
    if (replication(t))
        record_.U.scanRep.common.Flags = uint32_t(v);
    else if (t == kScript)
        record_.U.script.Flags = uint32_t(v);
    else if (restore(t))
        record_.U.restore.Flags = uint32_t(v);
}

int CAxJobParams::interval() const {
    const uint32_t t = record_.jobtype;
    // The unsigned field is handed out as signed: a stored 0xFFFFFFFF reads as -1, and putting -1
    // stores the same bits again.
    return t == kInterval || t == kRegistry ? int(record_.U.scanIntRep.interval) : 0;
}
void CAxJobParams::setinterval(int v) {
    const uint32_t t = record_.jobtype;
    if (t == kInterval || t == kRegistry)
        record_.U.scanIntRep.interval = uint32_t(v);
}

QString CAxJobParams::cmd() const {
    // The capacity 260 must agree with the one in setcmd and with the field itself.
    return record_.jobtype == kScript ? fieldText(record_.U.script.cmd, 260) : QString();
}
void CAxJobParams::setcmd(const QString& v) {
    if (record_.jobtype == kScript)
        setField(record_.U.script.cmd, 260, v);
}

int CAxJobParams::DaysToKeepStatus() const {
    return record_.jobtype == kJanitor ? int(record_.U.janitor.DaysToKeepStatus) : 0;
}
void CAxJobParams::setDaysToKeepStatus(int v) {
    if (record_.jobtype == kJanitor)
        record_.U.janitor.DaysToKeepStatus = uint32_t(v);
}

int CAxJobParams::destStore() const {
    return replication(record_.jobtype) ? int(record_.U.scanRep.common.DestStore) : 0;
}
void CAxJobParams::setdestStore(int v) {
    if (replication(record_.jobtype))
        record_.U.scanRep.common.DestStore = uint32_t(v);
}

int CAxJobParams::HoursBetweenCommit() const {
    const uint32_t t = record_.jobtype;
    // Type 10 passes the replication test but is excluded here, so it reads 0 and ignores a put.
    return replication(t) && t != kRegistry ? int(record_.U.scanRep.common.hoursBetweenCommit) : 0;
}
void CAxJobParams::setHoursBetweenCommit(int v) {
    const uint32_t t = record_.jobtype;
    if (replication(t) && t != kRegistry)
        record_.U.scanRep.common.hoursBetweenCommit = uint32_t(v);
}

int CAxJobParams::XActionSetting() const {
    // The default is -1 and not 0, so a caller can tell a type without this setting from a stored
    // 0. The two network values follow the same rule.
    return replication(record_.jobtype) ? int(record_.U.scanRep.common.setting) : -1;
}
void CAxJobParams::setXActionSetting(int v) {
    if (replication(record_.jobtype))
        record_.U.scanRep.common.setting = uint32_t(v);
}

int CAxJobParams::NetCapacity() const {
    const uint32_t t = record_.jobtype;
    if (replication(t))
        return int(record_.U.scanRep.common.netCapacity);
    return restore(t) ? int(record_.U.restore.netCapacity) : -1;
}
void CAxJobParams::setNetCapacity(int v) {
    const uint32_t t = record_.jobtype;
    if (replication(t))
        record_.U.scanRep.common.netCapacity = uint32_t(v);
    else if (restore(t))
        record_.U.restore.netCapacity = uint32_t(v);
}

int CAxJobParams::NetPercent() const {
    const uint32_t t = record_.jobtype;
    if (replication(t))
        return int(record_.U.scanRep.common.netPercent);
    return restore(t) ? int(record_.U.restore.netPercent) : -1;
}
void CAxJobParams::setNetPercent(int v) {
    const uint32_t t = record_.jobtype;
    if (replication(t))
        record_.U.scanRep.common.netPercent = uint32_t(v);
    else if (restore(t))
        record_.U.restore.netPercent = uint32_t(v);
}

double CAxJobParams::ViewTime() const {
    // The cast to int32_t restores the sign before widening. A stored 0xFFFFFFFF thus becomes -1
    // and reads as -1.0; widened directly it would be 4294967295, a real date.
    return restore(record_.jobtype) ? axDateOfTime(int32_t(record_.U.restore.ViewTime)) : 0.0;
}
void CAxJobParams::setViewTime(double v) {
    if (restore(record_.jobtype))
        record_.U.restore.ViewTime = uint32_t(axTimeOfDate(v));
}

QString CAxJobParams::RedirectionPath() const {
    return restore(record_.jobtype) ? fieldText(record_.U.restore.RedirectionPath, 260) : QString();
}
void CAxJobParams::setRedirectionPath(const QString& v) {
    if (restore(record_.jobtype))
        setField(record_.U.restore.RedirectionPath, 260, v);
}

QString CAxJobParams::OriginalServer() const {
    return restore(record_.jobtype) ? fieldText(record_.U.restore.OriginalServer, 128) : QString();
}
void CAxJobParams::setOriginalServer(const QString& v) {
    if (restore(record_.jobtype))
        setField(record_.U.restore.OriginalServer, 128, v);
}

int CAxJobParams::RegFlags() const {
    // Narrower than the other restore fields: type 7 has the restore block but reads 0 here.
    return record_.jobtype == kRegRestore ? int(record_.U.regRestore.RegFlags) : 0;
}
void CAxJobParams::setRegFlags(int v) {
    if (record_.jobtype == kRegRestore)
        record_.U.regRestore.RegFlags = uint32_t(v);
}
