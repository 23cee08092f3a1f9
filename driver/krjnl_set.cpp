// Journal sets: creation and freeing, their rules and the paths they
// cover, set identities, siblings and the multiple-policy report.
//
// A set's rules are the service's flattened rule set (long-name part
// only), checked completely and compiled by the shared rule code, so the
// driver and the stores judge a path alike. Names compare exactly: the
// normalised path keeps its case, only the drive letter is upper-cased.
#include <algorithm>
#include <memory>
#include <new>

#include "base/pi/pie.h"
#include "driver/krjnl_internal.h"
#include "service/store/sf/oq/oq.h"

using namespace kr::nt;

namespace {

constexpr uint32_t kGenerationLimit = 1u << 26;  // the id keeps 6 bits for the journal

struct RulesetFree {
    void operator()(KRoqRuleset r) const { oqRulesetFree(r, FALSE); }
};

// The rules of one create-set request, compiled; null with `status` set
// when they are refused.
oqQualHandle rulesCompile(const KR_JNL_INPUT_SET_INFO& info, std::span<const uint8_t> rules, NTSTATUS& status) {
    status = STATUS_INVALID_PARAMETER;
    if (info.Length > rules.size() || info.ShortOfs > info.Length) return nullptr;
    const uint32_t longPart = info.ShortOfs ? info.ShortOfs : info.Length;
    if (longPart < oqRulesetBufferHeadSize) return nullptr;
    // The block's own size says where its rules end; anything after them
    // in the long part is not rules.
    const uint32_t blockSize = kr::le::get32(rules.data() + 16) + oqRulesetBufferHeadSize;
    if (blockSize < oqRulesetBufferHeadSize || blockSize > longPart) return nullptr;
    oqQualHandle compiled = nullptr;
    TRY {
        std::unique_ptr<KRoqRulesetStruct, RulesetFree> relocated(oqRulesetBufferRelocate(rules.data(), blockSize));
        compiled = oqQualHandleCreate(relocated.get(), FALSE);
        status = STATUS_SUCCESS;
    } CATCH {
        const uint32_t code = CATCH_CODE;
        const bool refused = code == oqErrorBufferSize || (code >= oqErrorNotVolumeRooted && code <= oqErrorNotTerminated);
        status = refused ? STATUS_INVALID_PARAMETER : STATUS_INSUFFICIENT_RESOURCES;
    } END
    return compiled;
}

// The path as the rules see it: the drive letter upper-cased, a ":stream"
// cut, a folder ending in a backslash; empty when it has a wildcard.
std::u16string normalise(std::u16string_view path, bool directory) {
    std::u16string n;
    n.reserve(path.size() + 1);
    for (size_t i = 0; i < path.size() && path[i]; ++i) {
        char16_t c = path[i];
        if (i == 0 && c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
        if (i >= 2 && c == u':') break;
        n += c;
    }
    if (n.find_first_of(u"*?") != std::u16string::npos) return {};
    if (directory && (n.empty() || n.back() != u'\\')) n += u'\\';
    return n;
}

}  // namespace

KR_JNL_CONTEXT* KrJnlSetContextGet(KR_JNL_DEVICE_EXTENSION* d, uint32_t journalSetId) {
    KR_JNL_CONTEXT* c = &d->Journals[journalSetId % KR_JNL_JOURNALS];
    std::lock_guard sets(d->SetsLock);
    return journalSetId / KR_JNL_JOURNALS != 0 && c->JournalSetId == journalSetId ? c : nullptr;
}

NTSTATUS KrJnlSetCreate(KR_JNL_DEVICE_EXTENSION* d, const KR_JNL_INPUT_SET_INFO& info,
                        std::span<const uint8_t> rules, KR_JNL_SET_INFO* out) {
    KR_JNL_CONTEXT* c = nullptr;
    {
        std::lock_guard sets(d->SetsLock);
        if (d->SetsInUse >= KR_JNL_JOURNALS) return STATUS_INSUFFICIENT_RESOURCES;
        for (KR_JNL_CONTEXT& j : d->Journals)
            if (!j.InUse) {
                c = &j;
                break;
            }
    }
    if (!c) return STATUS_ARRAY_BOUNDS_EXCEEDED;
    std::lock_guard context(c->ContextLock);
    if (NTSTATUS s = KrJnlWriterStart(c); s != STATUS_SUCCESS) return s;
    c->LastTick = static_cast<uint32_t>(info.StartingTickCount);
    c->WrapCount = static_cast<uint32_t>(info.StartingTickCount >> 32);

    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    oqQualHandle compiled = nullptr;
    try {
        compiled = rulesCompile(info, rules, status);
    } catch (const std::bad_alloc&) {
    }
    if (!compiled) return status;
    {
        std::unique_lock rulesLock(d->RulesLock);
        if (d->Rules[c->Index].Compiled)
            oqQualHandleFree(d->Rules[c->Index].Compiled);
        else
            ++d->RulesCount;
        d->Rules[c->Index].Compiled = compiled;
    }
    {
        std::lock_guard sets(d->SetsLock);
        c->DestIPAddrs = info.DestIPAddrs;
        c->DestStore = info.DestStore;
        c->OftWritten = false;
        c->Generation = c->Generation % (kGenerationLimit - 1) + 1;
        c->JournalSetId = c->Generation * KR_JNL_JOURNALS + c->Index;
        for (uint32_t m = 0; m < KR_JNL_MAJORS; ++m) c->BytesProcessed[m] = c->IrpsProcessed[m] = 0;
        KR_JNLSET siblings = 0;
        for (KR_JNL_CONTEXT& j : d->Journals) {
            if (&j == c || !j.InUse || j.DestIPAddrs != info.DestIPAddrs || j.DestStore != info.DestStore) continue;
            siblings |= j.OwnBit;
            j.Siblings |= c->OwnBit;
        }
        c->Siblings = siblings;
        c->InUse = true;
        ++d->SetsInUse;
        *out = {c->JournalSetId, c->Index};
    }
    // Files already open for change are captured by the new set from now on.
    auto files = KrJnlFileRecordsLock(d);
    for (auto& [key, f] : d->Files) {
        const uint32_t flags = f->Flags;
        if (f->Name.empty() || !(flags & KR_JNL_FILE_OPEN_FOR_CHANGE) || (flags & KR_JNL_FILE_MARKED_OPEN)) continue;
        KR_JNLSET mask = 0;
        KrJnlPathJournalsGet(d, f->Name, (flags & KR_JNL_FILE_DIRECTORY) != 0, &mask);
        f->Mask |= mask;
        if (f->Stream) f->Stream->Mask |= mask;
    }
    return STATUS_SUCCESS;
}

void KrJnlSetFree(KR_JNL_CONTEXT* c) {
    KR_JNL_DEVICE_EXTENSION* d = c->Device;
    if (!c->InUse) return;
    {
        std::unique_lock rulesLock(d->RulesLock);
        if (d->Rules[c->Index].Compiled) {
            oqQualHandleFree(d->Rules[c->Index].Compiled);
            d->Rules[c->Index].Compiled = nullptr;
            --d->RulesCount;
        }
    }
    {
        std::lock_guard sets(d->SetsLock);
        c->DestStore = c->DestIPAddrs = 0;
        c->Siblings = 0;
        c->InUse = false;
        c->OftWritten = false;
        for (KR_JNL_CONTEXT& j : d->Journals) j.Siblings &= ~c->OwnBit;
        --d->SetsInUse;
    }
    auto files = KrJnlFileRecordsLock(d);
    for (auto& [key, f] : d->Files) {
        f->Mask &= ~c->OwnBit;
        if (f->Stream) f->Stream->Mask &= ~c->OwnBit;
    }
}

void KrJnlRulesFreeAll(KR_JNL_DEVICE_EXTENSION* d) {
    std::unique_lock rulesLock(d->RulesLock);
    for (KR_JNL_RULES_ENTRY& e : d->Rules) {
        oqQualHandleFree(e.Compiled);
        e.Compiled = nullptr;
    }
    d->RulesCount = 0;
}

BOOLEAN KrJnlPathJournalsGet(KR_JNL_DEVICE_EXTENSION* d, std::u16string_view path, BOOLEAN directory,
                             KR_JNLSET* mask) {
    *mask = 0;
    KR_JNLSET covering = 0, unsure = 0;
    {
        std::shared_lock rulesLock(d->RulesLock);
        if (d->RulesCount == 0) return FALSE;
        try {
            if (_KrJnlAllocationFails()) throw std::bad_alloc();
            const std::u16string n = normalise(path, directory);
            if (n.empty()) return FALSE;
            for (uint32_t i = 0; i < KR_JNL_JOURNALS; ++i)
                if (d->Rules[i].Compiled && oqPathQualify(d->Rules[i].Compiled, nullptr, n.c_str(), nullptr, nullptr))
                    covering |= KrJnlSetOf(i);
        } catch (const std::bad_alloc&) {
            // Which sets cover the file is unknown: none of them can be sure
            // to hold its changes any more.
            for (uint32_t i = 0; i < KR_JNL_JOURNALS; ++i)
                if (d->Rules[i].Compiled) unsure |= KrJnlSetOf(i);
        }
    }
    if (unsure) KrJnlJournalsFail(d, unsure);
    *mask = covering;
    return covering ? TRUE : FALSE;
}

void KrJnlMultiplePolicyCheck(KR_JNL_CONTEXT* c, KR_JNL_QUEUE_ITEM* item) {
    if (!item->Record) return;  // create, close, cleanup, rename and the driver's own
    const KR_JNLSET siblings = c->Siblings & item->Mask;
    if (!siblings) return;
    KR_JNL_STREAM_RECORD* stream = item->Record->Stream;
    if (!stream || stream->OpenWriteCount <= 0) return;
    if (stream->Flags.fetch_or(KR_JNL_STREAM_REPORTED) & KR_JNL_STREAM_REPORTED) return;
    KrJnlEventPost(c->Device, KR_EVENT_TYPE_MULTIPLE_POLICY, item->Record->Name, siblings | c->OwnBit);
}
