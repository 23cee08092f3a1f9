// The queue types and their arbitration values: the compiled-in table,
// the registry values over it, the write side's elevation while an
// initial synchronisation floods the cache, the HSM elevation after long
// waits, and the msq\ArbValGet and msq\ArbValSet commands.
#include <ctime>
#include <string>

#include "base/cp/cp.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/q/msq_internal.h"

namespace {

constexpr uint32_t kUnusedMaxDefault = 5;
constexpr uint32_t kHSMElevateDelayDefault = 7200;
// A full value name is one of these prefixes, the type's number in decimal and the field's name,
// so the normal and the elevated setting of one field are separate registry values.
constexpr char16_t kNormal[] = u"msARBVAL";
constexpr char16_t kElevated[] = u"msARBELEVATEVAL";

// The inner braces fill the struct by position: a field added or moved in its declaration shifts
// the numbers in each row below.
struct TypeRow {
    const char16_t* name;
    __msqArbValueStruct values;
};
constexpr uint8_t H = __msqRunPrefHighest, O = __msqRunPrefOldest;
constexpr uint8_t Ab = __msqAIActionAbort, In = __msqAIActionInterupt, No = __msqAIActionNone;
// Indexed by queue type, so the order of the rows has to follow the queue type constants. The
// index also goes into the registry names, so a row moved here would pair another type's defaults
// with those names.
const TypeRow kTypes[msqQueueTypeCount] = {
    {u"msq user inventory", {H, In, 0, 65535, 0, 0, 0, {}}},
    {u"msq dss recovery", {H, Ab, 0, 65535, 0, 0, 0, {}}},
    {u"msq cat recovery", {O, No, 120, 30, 0, 0, 0, {}}},
    {u"msq hsm", {O, No, 3, 60, 15, 0, 1, {}}},
    {u"msq restore", {H, In, 5, 30, 60, 0, 1, {}}},
    {u"msq high active", {H, In, 5, 120, 10, 120, 1, {}}},
    {u"msq high offsite", {H, In, 15, 120, 10, 600, 1, {}}},
    {u"msq online", {O, No, 120, 20, 120, 0, 1, {}}},
    {u"msq offsite", {O, No, 240, 40, 120, 0, 1, {}}},
    {u"msq compaction", {O, No, 720, 30, 0, 0, 0, {}}},
    {u"msq migrate in", {O, No, 10, 10, 60, 1, 0, {}}},
    {u"msq eom compare", {O, No, 20, 20, 0, 0, 1, {}}},
    {u"msq int inventory", {O, No, 65535, 2, 0, 7200, 0, {}}},
    {u"msq recommit active", {O, No, 1440, 30, 0, 0, 0, {}}},
    {u"msq recommit offsite", {O, No, 1440, 30, 0, 0, 0, {}}},
};

// One value "<prefix><type><NAME>": 32 bits in the registry, the default
// when it is missing.
uint32_t value(const char16_t* prefix, uint32_t type, const char16_t* name, uint32_t def) {
    // Nothing separates the parts: type 12 with MTKL under the normal prefix reads msARBVAL12MTKL.
    const std::u16string full = prefix + kr::format(u"%u", type) + name;
    return ms::regU32(full.c_str(), def);
}

// The seven values of a type, each defaulting to `def`'s.
__msqArbValueStruct valuesRead(uint32_t type, const __msqArbValueStruct& def) {
    // Starting from a copy keeps any field that is not read below. The casts keep just the low
    // bits of the 32-bit registry value: 65537 in a 16-bit field is stored as 1.
    __msqArbValueStruct v = def;
    v.RunPref = uint8_t(value(kNormal, type, u"RUNPREF", def.RunPref));
    v.AIAction = uint8_t(value(kNormal, type, u"AIACTION", def.AIAction));
    v.MTBL = uint16_t(value(kNormal, type, u"MTBL", def.MTBL));
    v.MTKL = uint16_t(value(kNormal, type, u"MTKL", def.MTKL));
    v.KeepLoadedTime = uint16_t(value(kNormal, type, u"KEEPLOADEDTIME", def.KeepLoadedTime));
    v.Delay = uint16_t(value(kNormal, type, u"DELAYTIME", def.Delay));
    v.KeepInDrive = uint8_t(value(kNormal, type, u"KEEPINDRIVE", def.KeepInDrive));
    return v;
}

// `ok` is false both for an argument that could not be read and for a type out of range. Callers
// test it before they index the table with the result.
uint32_t typeArg(__cpHandle shell, __piciScreenHandle screen, bool& ok) {
    uint32_t type = 0;
    ok = cpArgGetUINT32(shell, u"QueueType", &type);
    // The table has one entry per type 0 to 14: another type would read or
    // write past it.
    if (ok && type >= msqQueueTypeCount) {
        piciPrintf(screen, u"Queue type %u is not a queue type of the arbitration table (0 to 14)\n", type);
        ok = false;
    }
    return type;
}

// The result is the address of the live table entry, not a copy, so later loads and sets show
// through it. A bad type or absent global data gives 0.
CP_COMMAND(cmdArbValGet, u"msq\\ArbValGet:__msqArbValue * <QueueType:UINT32>",
           u"msq\\ArbValGet: Get the arbitration value for a queue type\n",
           u"Returns the arbitration-table entry of QueueType (0 to 14).\n") {
    bool ok = false;
    const uint32_t type = typeArg(shell, screen, ok);
    _msMigrationHandle g = msGlobalFind();
    if (!ok || !g) return 0;
    msMutexGuard lock(g);
    return reinterpret_cast<uintptr_t>(&g->ArbTable[type]);
}

CP_COMMAND(cmdArbValSet,
           u"msq\\ArbValSet <QueueType:UINT32> <RunPref:UINT32> <AIAction:UINT32> <MTBL:UINT16> <MTKL:UINT16> "
           u"<KeepLoadedTime:UINT16> <Delay:UINT16> <KeepInDrive:boolean>",
           u"msq\\ArbValSet: Set the arbitration value for a queue type\n",
           u"Sets the seven values of QueueType (0 to 14) until they are next loaded from the registry.\n") {
    bool ok = false;
    const uint32_t type = typeArg(shell, screen, ok);
    uint32_t runPref = 0, aiAction = 0;
    uint16_t mtbl = 0, mtkl = 0, keep = 0, delay = 0;
    BOOLEAN inDrive = FALSE;
    // All the arguments are read before the table is touched, so one that fails leaves the entry
    // as it was.
    if (!ok || !cpArgGetUINT32(shell, u"RunPref", &runPref) || !cpArgGetUINT32(shell, u"AIAction", &aiAction) ||
        !cpArgGetUINT16(shell, u"MTBL", &mtbl) || !cpArgGetUINT16(shell, u"MTKL", &mtkl) ||
        !cpArgGetUINT16(shell, u"KeepLoadedTime", &keep) || !cpArgGetUINT16(shell, u"Delay", &delay) ||
        !cpArgGetBOOLEAN(shell, u"KeepInDrive", &inDrive))
        return 0;
    _msMigrationHandle g = msGlobalFind();
    if (!g) return 0;
    // One hold of the mutex covers all seven stores, so nobody else who takes it finds an entry
    // half old and half new.
    msMutexGuard lock(g);
    __msqArbValueStruct& v = g->ArbTable[type];
    v.RunPref = uint8_t(runPref);
    v.AIAction = uint8_t(aiAction);
    v.MTBL = mtbl;
    v.MTKL = mtkl;
    v.KeepLoadedTime = keep;
    v.Delay = delay;
    v.KeepInDrive = inDrive;
    return 0;
}

// Compares addresses and never dereferences `p`, so a stale or made-up pointer from the command
// line can be tested here.
BOOLEAN jukeBoxQueueIsLive(const void* p) {
    _msMigrationHandle g = msGlobalFind();
    if (!g) return FALSE;
    msMutexGuard lock(g);
    if (!g->ListOfJukeBoxQueues) return FALSE;
    for (auto& q : g->ListOfJukeBoxQueues->Queues)
        if (q.get() == p) return TRUE;
    return FALSE;
}

CP_COMMAND(cmdJBQScan, u"msq\\JBQScan:__msqJukeBoxQueue <LastJukeBox:__msqJukeBoxQueue>",
           u"JBQScan: Get the next juke box queue\n",
           u"Returns the juke box queue after LastJukeBox, the first for 0, and 0 after the last.\n") {
    void* last = nullptr;
    if (!cpArgGetVOIDP(shell, u"LastJukeBox", &last)) return 0;
    // 0 starts the walk and needs no check; with queues A and B the results run A, B, 0.
    if (last && !cpArgGetAddress(shell, u"LastJukeBox", 0, jukeBoxQueueIsLive, u"juke box queue of msq\\JBQScan",
                                 &last))
        return 0;
    _msMigrationHandle g = msGlobalFind();
    if (!g) return 0;
    msMutexGuard lock(g);
    if (!g->ListOfJukeBoxQueues) return 0;
    auto& queues = g->ListOfJukeBoxQueues->Queues;
    auto it = queues.begin();
    // The search is repeated under this lock because the queue may have gone since the check
    // above. It then ends at the end of the list, and the answer is 0, as after the last queue.
    if (last) {
        while (it != queues.end() && it->get() != last) ++it;
        if (it != queues.end()) ++it;
    }
    if (it == queues.end()) return 0;
    piciPrintf(screen, u"Juke Box Associated with the Queue = 0x%x\n", (*it)->JukeBox ? (*it)->JukeBox->Public.ObjectId : 0);
    return reinterpret_cast<uintptr_t>(it->get());
}

}  // namespace

const char16_t* msqQueueTypeName(uint32_t type) { return type < msqQueueTypeCount ? kTypes[type].name : nullptr; }

// Numbers outside the table fall to the default and count as not writing, as compaction does.
BOOLEAN msqQueueTypeIsWrite(uint32_t type) {
    switch (type) {
    case msqQueueTypeHighActive:
    case msqQueueTypeHighOffsite:
    case msqQueueTypeActive:
    case msqQueueTypeOffsite:
    case msqQueueTypeRecommitActive:
    case msqQueueTypeRecommitOffsite: return TRUE;
    default: return FALSE;
    }
}

BOOLEAN msqQueueTypeIsCacheRead(uint32_t type) {
    return type == msqQueueTypeHSM || type == msqQueueTypeUserRestore || type == msqQueueTypeMigrateIn;
}

// Gives the compiled-in values, whatever the registry or a command has put in the live table; an
// unknown type gets a zeroed struct.
__msqArbValueStruct msqArbitrationDefault(uint32_t type) {
    return type < msqQueueTypeCount ? kTypes[type].values : __msqArbValueStruct{};
}

// The mutex stays held while dispatchStart waits for its thread to report itself running, so that
// thread must not need the mutex before it has reported. The commands are registered last, once
// the table and the queues they read are set up.
void msqInitialize() {
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    for (uint32_t type = 0; type < msqQueueTypeCount; ++type) g->ArbTable[type] = valuesRead(type, kTypes[type].values);
    g->UnusedMax = uint16_t(ms::regU32(u"UNUSEDMAX", kUnusedMaxDefault));
    g->HSMElevateDelay = ms::regU32(u"HSMElevateDelay", kHSMElevateDelayDefault);
    // The loop above loaded the HSM row with its normal values, and the flag has to agree with
    // them.
    g->HSMElevated = FALSE;
    msq::jukeBoxQueuesStart(g);
    msq::dispatchStart(g);
    cpCommandRegister(cmdArbValGet);
    cpCommandRegister(cmdArbValSet);
    cpCommandRegister(cmdJBQScan);
}

// Without the media-services mutex: the threads it waits for take it.
void msqDeinitialize() {
    // ShutDown has to be set by the time dispatchStop runs: it waits for the dispatch thread,
    // whose loop ends on that flag alone. The dispatch list goes last, so completions queued while
    // the juke box queues stop still have a place and are run by its forced pass.
    _msMigrationHandle g = msGlobalGet();
    msq::jukeBoxQueuesStop(g);
    msq::dispatchStop(g);
}

// Rewrites just the nine values that differ under elevation, including any set by command; the
// rest of the table stays. The HSM row is not among them, so the two elevations do not disturb
// each other.
void msqArbitrationValuesLoad(BOOLEAN elevated) {
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    const char16_t* prefix = elevated ? kElevated : kNormal;
    __msqArbValueStruct* t = g->ArbTable;
    // Chooses the fallback to match the prefix. Without registry values, an elevated load gives
    // offsite an MTBL of 15, and a normal load puts the table's own value back.
    const auto pick = [&](uint32_t type, const char16_t* name, uint32_t raised, uint32_t normal) {
        return value(prefix, type, name, elevated ? raised : normal);
    };
    const __msqArbValueStruct& offsite = kTypes[msqQueueTypeOffsite].values;
    t[msqQueueTypeOffsite].MTBL = uint16_t(pick(msqQueueTypeOffsite, u"MTBL", 15, offsite.MTBL));
    t[msqQueueTypeOffsite].MTKL = uint16_t(pick(msqQueueTypeOffsite, u"MTKL", 120, offsite.MTKL));
    t[msqQueueTypeOffsite].Delay = uint16_t(pick(msqQueueTypeOffsite, u"DELAYTIME", 10, offsite.Delay));
    t[msqQueueTypeActive].MTKL =
        uint16_t(pick(msqQueueTypeActive, u"MTKL", 60, kTypes[msqQueueTypeActive].values.MTKL));
    // Elevation lowers these two: they lose their highest preference and their interrupting, and
    // run oldest first like the ordinary write types.
    for (uint32_t type : {msqQueueTypeHighActive, msqQueueTypeHighOffsite}) {
        const __msqArbValueStruct& d = kTypes[type].values;
        t[type].RunPref = uint8_t(pick(type, u"RUNPREF", __msqRunPrefOldest, d.RunPref));
        t[type].AIAction = uint8_t(pick(type, u"AIACTION", __msqAIActionNone, d.AIAction));
    }
    // 65535 is the largest delay the 16-bit field can hold.
    t[msqQueueTypeCompaction].Delay =
        uint16_t(pick(msqQueueTypeCompaction, u"DELAYTIME", 65535, kTypes[msqQueueTypeCompaction].values.Delay));
}

void msqArbitrationElevationCheck() {
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    const int64_t now = int64_t(std::time(nullptr));
    // An oldest request of 0 means none is waiting, so elevation ends when the last one goes. With
    // a delay of 7200 and an oldest request at 1000, it is due from 8200 on, not yet at 8199.
    const bool due = g->OldestHSMRequest != 0 && now - g->OldestHSMRequest >= int64_t(g->HSMElevateDelay);
    // Acts on a change of state alone: repeated calls skip the registry, and values set by command
    // last until the next change.
    if (due == bool(g->HSMElevated)) return;
    const __msqArbValueStruct& d = kTypes[msqQueueTypeHSM].values;
    const char16_t* prefix = due ? kElevated : kNormal;
    __msqArbValueStruct& hsm = g->ArbTable[msqQueueTypeHSM];
    // On the way back the fallbacks are the table's own values, which together with the normal
    // prefix undoes the elevation.
    const uint32_t runPref = due ? uint32_t(__msqRunPrefHighest) : d.RunPref;
    const uint32_t aiAction = due ? uint32_t(__msqAIActionInterupt) : d.AIAction;
    hsm.RunPref = uint8_t(value(prefix, msqQueueTypeHSM, u"RUNPREF", runPref));
    hsm.AIAction = uint8_t(value(prefix, msqQueueTypeHSM, u"AIACTION", aiAction));
    g->HSMElevated = due ? TRUE : FALSE;
}
