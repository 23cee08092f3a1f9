/*
 * Puts the console's tape, tape-set, tape-action and rotation interfaces over client library
 * records. Static tables list each interface's members, and registration objects enter them as the
 * program loads. Getters read the record behind the object's pointer and fall back to an empty
 * string, false, 0 or -1 when there is none. Tape, set and action commands do nothing without an
 * object and otherwise run inside axCatch, together with the owner list. Rotation methods first
 * resolve a bin number to one of two settings objects and then work on that object in memory.
 */
#include "axtape.h"

#include "axdispatch.h"
#include "axguard.h"
#include "axtapetext.h"
#include "ob/observer.h"
#include "ob/obtape.h"

using namespace ax;

namespace {

// The leading number is the identity a caller dispatches by, so 6 reads Capacity. Renumbering a
// row breaks callers that hold the number.
const AxMember kTapeMembers[] = {
    {1, "Label", AxKind::PropRO, AxType::String, {}},
    {2, "CreationDate", AxKind::PropRO, AxType::String, {}},
    {3, "LastWriteDate", AxKind::PropRO, AxType::String, {}},
    {4, "LastUsedDate", AxKind::PropRO, AxType::String, {}},
    {5, "TapeType", AxKind::PropRO, AxType::String, {}},
    {6, "Capacity", AxKind::PropRO, AxType::String, {}},
    {7, "IsLost", AxKind::PropRO, AxType::Bool, {}},
    {8, "IsPermanent", AxKind::PropRO, AxType::Bool, {}},
    {9, "LoadCount", AxKind::PropRO, AxType::I4, {}},
    {10, "ErrorCount", AxKind::PropRO, AxType::I4, {}},
    {11, "IsExpired", AxKind::PropRO, AxType::Bool, {}},
    {12, "IsInRotation", AxKind::PropRO, AxType::Bool, {}},
    {13, "Found", AxKind::Method, AxType::Void, {}},
    {14, "Import", AxKind::Method, AxType::Void, {}},
    {15, "Recycle", AxKind::Method, AxType::Void, {}},
    {16, "Lost", AxKind::Method, AxType::Void, {}},
    {17, "Permanent", AxKind::Method, AxType::Void, {}},
};
const AxMember kTapeSetMembers[] = {
    {1, "IsPermanent", AxKind::PropRO, AxType::Bool, {}},
    {2, "Recycle", AxKind::Method, AxType::Void, {}},
    {3, "Permanent", AxKind::Method, AxType::Void, {}},
};
// TapeType is a number here, the record's data type, while the tape interface has a text of that
// name made from the media type.
const AxMember kTapeActionMembers[] = {
    {1, "Details", AxKind::PropRO, AxType::String, {}},
    {2, "SummaryInfo", AxKind::PropRO, AxType::String, {}},
    {3, "Label", AxKind::PropRO, AxType::String, {}},
    {4, "ActionType", AxKind::PropRO, AxType::I4, {}},
    {5, "TapeType", AxKind::PropRO, AxType::I4, {}},
    {6, "Item", AxKind::PropRO, AxType::String, {}},
    {7, "Selected", AxKind::PropRW, AxType::Bool, {}},
    {8, "Execute", AxKind::Method, AxType::Void, {}},
};
// Index arguments come first and, on a put, the new value last: identity 4 with 2 and 30 sets the
// offsite days to 30. The quarter end month and day are read-only on their own because
// SetQuarterEndDate writes them as a pair.
const AxMember kRotationMembers[] = {
    {1, "OverwriteOptions", AxKind::PropRW, AxType::I4, {}},
    {2, "SetQuarterEndDate", AxKind::Method, AxType::Void,
     {{"Bin", AxType::I4}, {"Quarter", AxType::I2}, {"Month", AxType::I2}, {"Day", AxType::I2}}},
    {3, "ExpireType", AxKind::IndexedRW, AxType::I4, {{"Bin", AxType::I4}}},
    {4, "NumDaysToKeep", AxKind::IndexedRW, AxType::I4, {{"Bin", AxType::I4}}},
    {5, "NumMonthsToKeep", AxKind::IndexedRW, AxType::I4, {{"Bin", AxType::I4}}},
    {6, "NumQuartersToKeep", AxKind::IndexedRW, AxType::I4, {{"Bin", AxType::I4}}},
    {7, "QuarterEndMonth", AxKind::IndexedRO, AxType::I2, {{"Bin", AxType::I4}, {"Quarter", AxType::I2}}},
    {8, "QuarterEndDay", AxKind::IndexedRO, AxType::I2, {{"Bin", AxType::I4}, {"Quarter", AxType::I2}}},
    {9, "MonthEndDay", AxKind::IndexedRW, AxType::I2, {{"Bin", AxType::I4}, {"Month", AxType::I2}}},
};

const AxInterface kTape{"IAxTape", "{4D9CA37C-E387-11D1-A3BA-00A0243D4EF5}", kTapeMembers};
const AxInterface kTapeSet{"IAxTapeSet", "{403E2DAF-E8F3-11D1-A3C0-00A0243D4EF5}", kTapeSetMembers};
const AxInterface kTapeAction{"IAxTapeAction", "{EED5F857-0C33-11D2-A3F2-00A0243D4EF5}", kTapeActionMembers};
const AxInterface kRotation{"IAxRotationInfo", "{E77365B4-E42B-11D1-A3BA-00A0243D4EF5}", kRotationMembers};
// Constructed during static initialisation. Objects in one source file initialise in the order
// they are defined, so these must stay below the four interfaces they refer to.
const AxRegisterInterface regTape(kTape), regTapeSet(kTapeSet), regTapeAction(kTapeAction), regRotation(kRotation);

// Record times are seconds since 1970 as a signed 32-bit value.
QString dateOf(uint32_t field) { return axDateText(int32_t(field)); }

// An action or tape may have no library, in which case the name is empty.
QString libraryName(const std::shared_ptr<CObLibrary>& library) {
    return library ? axField(library->m_Record.Name) : QString();
}

} // namespace

// ---- one tape ----

QString CAxTape::Label() const { return tape_ ? axField(tape_->m_Record.Media.LabelName) : QString(); }
QString CAxTape::CreationDate() const { return tape_ ? dateOf(tape_->m_Record.Media.CreationDateTime) : QString(); }
QString CAxTape::LastWriteDate() const { return tape_ ? dateOf(tape_->m_Record.Media.LastWriteDateTime) : QString(); }
QString CAxTape::LastUsedDate() const { return tape_ ? dateOf(tape_->m_Record.Media.LastUsedDateTime) : QString(); }
QString CAxTape::TapeType() const { return tape_ ? axTapeMediaText(tape_->m_Record.Media.MediaType) : QString(); }
QString CAxTape::Capacity() const { return tape_ ? axCapacityText(tape_->m_Record.Media.KBytesWritten) : QString(); }
bool CAxTape::IsLost() const { return tape_ && tape_->m_Record.Media.Unavailable; }
bool CAxTape::IsPermanent() const { return tape_ && tape_->m_Record.Media.Permanent; }
int CAxTape::LoadCount() const { return tape_ ? int(tape_->m_Record.Media.LoadCount) : 0; }
int CAxTape::ErrorCount() const { return tape_ ? int(tape_->m_Record.Media.ErrorCount) : 0; }
// Expiry is one value of the data type, not a flag of its own, so an expired tape shows no other
// data type at the same time.
bool CAxTape::IsExpired() const { return tape_ && tape_->m_Record.Media.DataType == 5; }
// Either of the two low bits is enough: values 1, 2 and 3 give true, while 4 gives false.
bool CAxTape::IsInRotation() const { return tape_ && (tape_->m_Record.Media.RotBins & 3) != 0; }

// Like the other commands, this returns nothing. The client library call goes through axCatch so
// that a refusal is reported by the error convention instead of being thrown at the caller.
void CAxTape::Found() {
    if (tape_)
        axCatch(owner_, [&] { tape_->Found(); });
}
void CAxTape::Import() {
    if (tape_)
        axCatch(owner_, [&] { tape_->Import(); });
}
void CAxTape::Recycle() {
    if (tape_)
        axCatch(owner_, [&] { tape_->Recycle(); });
}
void CAxTape::Lost() {
    if (tape_)
        axCatch(owner_, [&] { tape_->Lost(); });
}
// A toggle: a permanent tape passes 0 and any other passes 1. The flag is taken from the record at
// the moment of the call, so a second call reverses the first only if the record already carries
// the new flag.
void CAxTape::Permanent() {
    if (tape_)
        axCatch(owner_, [&] { tape_->Permanent(tape_->m_Record.Media.Permanent ? 0 : 1); });
}

// ---- one tape set ----

bool CAxTapeSet::IsPermanent() const { return set_ && set_->m_Record.Bin.Permanent; }
void CAxTapeSet::Recycle() {
    if (set_)
        axCatch(owner_, [&] { set_->Recycle(); });
}
// Toggles as the single tape does, but from the flag in the set's bin record.
void CAxTapeSet::Permanent() {
    if (set_)
        axCatch(owner_, [&] { set_->Permanent(set_->m_Record.Bin.Permanent ? 0 : 1); });
}

// ---- one tape action ----

void CAxTapeAction::forgetStaleLibraries() {
    if (server_ && server_->ShouldForgetLibraries())
        server_->ForgetLibraries();
}

namespace {
// Copies what the text builder needs into plain values. The slot and library are those of the
// action, not those of the tape, and Item replaces both. Takes a reference, so callers test the
// pointer first.
AxTapeActionFacts factsOf(const CObTapeAction& a) {
    AxTapeActionFacts f;
    f.type = a.m_Type;
    f.tapeNumber = a.m_Tape.m_Record.Media.Id;
    // The data type, not the media type that the tape's own TapeType text is made from.
    f.tapeType = a.m_Tape.m_Record.Media.DataType;
    f.slot = a.m_Slot;
    f.library = libraryName(a.m_pLibrary);
    f.jobName = axQ(a.m_JobName);
    f.insertReason = a.m_InsertReason;
    f.removeReason = a.m_RemoveReason;
    return f;
}
} // namespace

QString CAxTapeAction::Details() {
    forgetStaleLibraries();
    return action_ ? TapeActionText(AxTapeActionPart::Details, factsOf(*action_)) : QString();
}

QString CAxTapeAction::SummaryInfo() {
    forgetStaleLibraries();
    return action_ ? TapeActionText(AxTapeActionPart::Instruction, factsOf(*action_)) : QString();
}

QString CAxTapeAction::Label() {
    forgetStaleLibraries();
    if (!action_)
        return {};
    const KRmsOLMStruct& r = action_->m_Tape.m_Record;
    QString label = axField(r.Media.LabelName);
    const QString from = axField(r.ServerName);
    // The suffix is added only for a tape whose record names a server; otherwise the label stands
    // alone. The name goes in by text replacement, not as a format argument, so a percent sign
    // inside the label is left alone.
    if (!from.isEmpty())
        label += axString(260).replace(QLatin1String("%s"), from);
    return label;
}

// A removal reads 2; -1 means there is no action behind the object.
int CAxTapeAction::ActionType() {
    forgetStaleLibraries();
    return action_ ? int(action_->m_Type) : -1;
}

int CAxTapeAction::TapeType() {
    forgetStaleLibraries();
    return action_ ? int(action_->m_Tape.m_Record.Media.DataType) : -1;
}

// The row text of the action's tape where it sits: its home slot in its
// own library.
QString CAxTapeAction::Item() {
    forgetStaleLibraries();
    if (!action_)
        return {};
    AxTapeActionFacts f = factsOf(*action_);
    // Both overrides are needed together, or the text would pair one place's slot with another's
    // library. A removal of a tape whose home slot is 4 ends in " - slot 4" whatever slot the
    // action itself carries.
    f.slot = action_->m_Tape.m_Record.HomeSlotNumber;
    f.library = libraryName(action_->m_Tape.m_pLibrary);
    return TapeActionText(AxTapeActionPart::Short, f);
}

// The mark is kept in the client library's action, so it outlives this object and shows through
// any other object over the same action. Any nonzero word counts as selected. No library data is
// involved, so the stale check is left out.
bool CAxTapeAction::Selected() const { return action_ && action_->m_Word2 != 0; }

void CAxTapeAction::setSelected(bool selected) {
    if (action_)
        action_->m_Word2 = selected ? 1 : 0;
}

// Returns no result: a removal tried while the library is not open and paused shows up only as a
// reported error.
void CAxTapeAction::Execute() {
    forgetStaleLibraries();
    if (action_)
        axCatch(owner_, [&] { action_->Execute(); });
}

// ---- rotation settings ----

CAxRotationInfo::CAxRotationInfo() = default;

// Offsite comes first although its bin number is the higher one. Both parameters have the same
// type, so swapped arguments would still compile and exchange the two bins.
CAxRotationInfo::CAxRotationInfo(std::unique_ptr<CObRotationInfo> offsite, std::unique_ptr<CObRotationInfo> legacy,
                                 uint32_t options)
    : offsite_(std::move(offsite)), legacy_(std::move(legacy)), options_(options) {}

// Defined here because destroying the unique pointers needs the complete settings type, which the
// header only declares.
CAxRotationInfo::~CAxRotationInfo() = default;

// An unknown number and a bin without settings both give null, so callers need a single test.
CObRotationInfo* CAxRotationInfo::bin(int which) const {
    if (which == kLegacy)
        return legacy_.get();
    if (which == kOffsite)
        return offsite_.get();
    return nullptr;
}

namespace {
// The end dates hold twelve months and four quarters; any other number
// selects nothing (a get is -1, a put does nothing).
KRpmmsRotationEndDateStruct* monthOf(CObRotationInfo* r, int month) {
    // The range is tested before the array is indexed: month 12 gives element 11, while 0 and 13
    // give null. The pointer leads into the settings themselves, so writing through it changes
    // them.
    return r && month >= 1 && month <= 12 ? &r->m_Info.Month[month - 1] : nullptr;
}
KRpmmsRotationEndDateStruct* quarterOf(CObRotationInfo* r, int quarter) {
    return r && quarter >= 1 && quarter <= 4 ? &r->m_Info.Quarter[quarter - 1] : nullptr;
}
} // namespace

// Bin 1, quarter 2, month 6, day 30 makes the legacy second quarter end on 30 June. This changes
// memory only; the settings reach the server when they are passed to SetRotationInfo.
void CAxRotationInfo::SetQuarterEndDate(int Bin, short Quarter, short Month, short Day) {
    if (KRpmmsRotationEndDateStruct* d = quarterOf(bin(Bin), Quarter)) {
        d->Month = uint16_t(Month);
        d->Day = uint16_t(Day);
    }
}

int CAxRotationInfo::ExpireType(int Bin) const {
    const CObRotationInfo* r = bin(Bin);
    return r ? int(r->m_Info.ExpireType) : -1;
}
// A put of -1 reads back as -1, the same answer as for a bin without settings.
void CAxRotationInfo::setExpireType(int Bin, int value) {
    if (CObRotationInfo* r = bin(Bin))
        r->m_Info.ExpireType = uint32_t(value);
}
int CAxRotationInfo::NumDaysToKeep(int Bin) const {
    const CObRotationInfo* r = bin(Bin);
    return r ? int(r->m_Info.Daily) : -1;
}
void CAxRotationInfo::setNumDaysToKeep(int Bin, int value) {
    if (CObRotationInfo* r = bin(Bin))
        r->m_Info.Daily = uint32_t(value);
}
int CAxRotationInfo::NumMonthsToKeep(int Bin) const {
    const CObRotationInfo* r = bin(Bin);
    return r ? int(r->m_Info.Monthly) : -1;
}
void CAxRotationInfo::setNumMonthsToKeep(int Bin, int value) {
    if (CObRotationInfo* r = bin(Bin))
        r->m_Info.Monthly = uint32_t(value);
}
int CAxRotationInfo::NumQuartersToKeep(int Bin) const {
    const CObRotationInfo* r = bin(Bin);
    return r ? int(r->m_Info.Quarterly) : -1;
}
void CAxRotationInfo::setNumQuartersToKeep(int Bin, int value) {
    if (CObRotationInfo* r = bin(Bin))
        r->m_Info.Quarterly = uint32_t(value);
}
short CAxRotationInfo::QuarterEndMonth(int Bin, short Quarter) const {
    const KRpmmsRotationEndDateStruct* d = quarterOf(bin(Bin), Quarter);
    return d ? short(d->Month) : short(-1);
}
short CAxRotationInfo::QuarterEndDay(int Bin, short Quarter) const {
    const KRpmmsRotationEndDateStruct* d = quarterOf(bin(Bin), Quarter);
    return d ? short(d->Day) : short(-1);
}
short CAxRotationInfo::MonthEndDay(int Bin, short Month) const {
    const KRpmmsRotationEndDateStruct* d = monthOf(bin(Bin), Month);
    return d ? short(d->Day) : short(-1);
}
// Writes the day alone and leaves the entry's month field as it was, unlike SetQuarterEndDate,
// which fills both.
void CAxRotationInfo::setMonthEndDay(int Bin, short Month, short value) {
    if (KRpmmsRotationEndDateStruct* d = monthOf(bin(Bin), Month))
        d->Day = uint16_t(value);
}
