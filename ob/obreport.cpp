// Disaster recovery, reports, version scans, catalogs, and the two
// questions about the registry and the offsite tape.
#include "ob/obreport.h"

#include <algorithm>
#include <cstring>

#include "ob/obconfig.h"
#include "ob/obexception.h"
#include "ob/obfind.h"
#include "ob/oblocal.h"
#include "ob/obops.h"
#include "ob/obpath.h"
#include "ob/observer.h"
#include "ob/obtape.h"
#include "platform/text/krtext.h"

namespace {

// Passes requests to the server and reads the replies through bounded parsers, which refuse or cut
// what does not fit. When Retried reports a lost session, a command throws through notDone, while
// a query carries on without a reply. Reports and version scans store their callbacks before the
// server is asked to start, and RecoveryEvent later hands the server's events to them. The
// callbacks and the catalog list are shared between callers and events, so both sides take
// m_pInfo->lock to touch them.
uint32_t reportWord(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
// The index counts characters, not bytes, so the caller must keep 2 * index + 1 inside the buffer.
// The low byte comes first: 0x61 0x00 reads as 'a'.
char16_t charAt(const uint8_t* buffer, uint32_t index) {
    return static_cast<char16_t>(buffer[2 * index] | buffer[2 * index + 1] << 8);
}

// Both the size of the batch vector and the count asked of the server, so the server is never
// asked for more rows than the vector holds.
constexpr uint32_t kDatasetsAsked = 20;
constexpr uint32_t kCatalogAsked = 32768, kCatalogBuffer = 65536;
// Half of OB_REPORT_BUFFER. A reply must stay below it, so one that fills all 64000 bytes is
// refused.
constexpr uint32_t kReportChars = 32000;

}  // namespace

// ---- the readers ----

std::u16string obReportTextParse(const uint8_t* buffer, uint32_t bytes, bool more) {
    // A reply marked as having more must be exactly as long as was asked for; a shorter one
    // contradicts its mark.
    if (more && bytes != OB_REPORT_ASKED) throw CObLibException(40016);
    uint32_t chars = bytes / 2;
    // 63998 bytes are 31999 characters, of which 31998 are kept.
    if (more) --chars;  // the last character is cut
    if (bytes / 2 >= kReportChars) throw CObLibException(40016);
    std::u16string text;
    for (uint32_t i = 0; i < chars; ++i) text += charAt(buffer, i);
    return text;
}

std::vector<std::u16string> obRecipientsParse(const uint8_t* buffer, uint32_t bytes) {
    std::vector<std::u16string> names;
    // This must come before the check of the last character: with no whole character, chars - 1
    // would wrap round to a huge index.
    if (bytes <= 1) return names;
    const uint32_t chars = bytes / 2;
    if (bytes % 2 != 0 || charAt(buffer, chars - 1) != 0) throw CObLibException(40017);
    std::u16string name;
    // The final character is left out, as it is already known to be zero.
    for (uint32_t i = 0; i + 1 < chars; ++i) {
        const char16_t c = charAt(buffer, i);
        if (c != 0) {
            name += c;
            continue;
        }
        // An empty name ends the list, and whatever follows it is ignored.
        if (name.empty()) break;
        names.push_back(std::move(name));
        // A moved-from string has no guaranteed content, so it is emptied before the next name is
        // gathered.
        name.clear();
    }
    // Takes a name whose own zero was the final character. For "ann" and a single zero the loop
    // sees only the three letters, and the name is stored here.
    if (!name.empty()) names.push_back(std::move(name));
    return names;
}

void obReportConfigTake(const KRtiReportParametersStruct& parameters, const uint8_t* buffer, uint32_t bytes,
                        CObReportConfig& config) {
    if (parameters.RunMinute >= OB_MINUTES_A_DAY) throw CObLibException(40017);
    // Parsed into a local first because the parser can throw; config is touched only once both
    // checks have passed.
    std::vector<std::u16string> recipients = obRecipientsParse(buffer, bytes);
    config.m_Parameters = parameters;
    config.m_Recipients = std::move(recipients);
}

// Writes the form obRecipientsParse reads: a zero after each name and one more at the end. "ann"
// and "bo" take 4 + 3 + 1 characters, 16 bytes. Recipients must not be empty strings, since an
// empty name reads back as the end of the list.
std::vector<uint8_t> obRecipientsBuild(const std::vector<std::u16string>& recipients) {
    std::vector<uint8_t> b;
    auto put = [&b](char16_t c) {
        b.push_back(static_cast<uint8_t>(c));
        b.push_back(static_cast<uint8_t>(c >> 8));
    };
    for (const std::u16string& r : recipients) {
        for (char16_t c : r) put(c);
        put(0);
    }
    // For an empty list this zero is the whole result, so ReportConfigSet still has two bytes to
    // send rather than a null pointer.
    put(0);
    return b;
}

// More lenient than obRecipientsParse: a missing final zero is accepted, and an odd last byte is
// dropped by the division.
std::vector<std::u16string> obCatalogNamesParse(const uint8_t* buffer, uint32_t bytes) {
    std::vector<std::u16string> names;
    std::u16string name;
    for (uint32_t i = 0; i < bytes / 2; ++i) {
        const char16_t c = charAt(buffer, i);
        if (c != 0) {
            name += c;
            continue;
        }
        if (name.empty()) return names;
        names.push_back(std::move(name));
        name.clear();
    }
    // Not ended by an empty name: what came within the bytes received.
    if (!name.empty()) names.push_back(std::move(name));
    return names;
}

// ---- disaster recovery ----

namespace {
// A command's second session failure: it was never carried out.
[[noreturn]] void notDone(CObServer* server) {
    throw obConnectionException(OB_TEXT_SESSION_LOST, server->m_DisplayName);
}
}  // namespace

void CObServer::DRStart(uint32_t type, uint32_t enable) {
    if (Retried([&](KRcsHandle s, __gseaInfo* e) { return objkDRStart(s, type, enable, e); })) notDone(this);
}

void CObServer::DRScanProgressGet(uint32_t* scanned, uint32_t* total, int* done) {
    // The reply goes into locals so that the caller's values stay as they were when the session is
    // lost.
    uint32_t a = 0, b = 0, d = 0;
    if (Retried([&](KRcsHandle s, __gseaInfo* e) { return objkDRScanProgressGet(s, &a, &b, &d, e); })) return;
    *scanned = a;
    *total = b;
    *done = d ? 1 : 0;
}

void CObServer::DRRestoreProgressGet(uint16_t* tape, uint32_t* stage) {
    uint16_t t = 0;
    uint32_t st = 0;
    if (Retried([&](KRcsHandle s, __gseaInfo* e) { return objkDRRestoreProgressGet(s, &t, &st, e); })) return;
    *tape = t;
    *stage = st;
}

void CObServer::DRGetDatasets(std::vector<KRpmdrDatasetObjectStruct>& datasets) {
    // Cleared at once and filled only at the end, so a lost session or an exception leaves an
    // empty list, never a partial one.
    datasets.clear();
    std::vector<KRpmdrDatasetObjectStruct> batch(kDatasetsAsked), read;
    uint32_t handle = 0;
    // The bound stops a server that keeps returning a non-zero handle from holding the loop for
    // ever; the rows read by then are returned.
    for (int round = 0; round < OB_BATCH_BOUND; ++round) {
        uint32_t count = 0;
        uint32_t code;
        // The handle is zero only in the first round, which can be tried again from the start.
        // Later rounds continue from the handle of the round before, so they go through Call, and
        // a lost session there throws.
        if (handle == 0) {
            code = Retried([&](KRcsHandle s, __gseaInfo* e) {
                return objkDRDatasetsEnum(s, &handle, kDatasetsAsked, &count, batch.data(), e);
            });
            if (code) return;
        } else {
            __gseaInfo eas;
            code = Call([&](KRcsHandle s, __gseaInfo* e) {
                return objkDRDatasetsEnum(s, &handle, kDatasetsAsked, &count, batch.data(), e);
            }, eas);
            if (obIsSessionCode(code)) notDone(this);
            if (code) throw CObKRException(code, &eas);
        }
        // The count is the server's claim and is held to the batch size: a claim of 25 still
        // copies 20 rows.
        read.insert(read.end(), batch.begin(), batch.begin() + std::min(count, kDatasetsAsked));
        if (handle == 0) break;
    }
    datasets = std::move(read);
}

void CObServer::DRRestoreSpecific(const KRpmdrDatasetObjectStruct* dataset) {
    if (Retried([&](KRcsHandle s, __gseaInfo* e) { return objkDRRestoreSpecific(s, dataset, e); })) notDone(this);
}

void CObServer::DRCancel() {
    if (Retried([&](KRcsHandle s, __gseaInfo* e) { return objkDRCancel(s, e); })) notDone(this);
}

// A lost session also gives 0 and leaves type unwritten, so the caller should set it beforehand. A
// null type is allowed.
int CObServer::DRPrevResults(uint32_t* type) {
    uint32_t result = 0, t = 0;
    if (Retried([&](KRcsHandle s, __gseaInfo* e) { return objkDRPrevResults(s, &result, &t, e); })) return 0;
    if (type) *type = t;
    return static_cast<int>(result);
}

void CObServer::DRSetSlotScanCallback(DRSlotScan callback, uintptr_t context) {
    // Callback and context change together under the lock, so RecoveryEvent cannot pair a new
    // callback with an old context. The three setters below work the same way.
    std::lock_guard lock(m_pInfo->lock);
    m_pfnDRSlotScan = callback;
    m_DRSlotScanContext = context;
}
void CObServer::DRSetRestoreProgressCallback(DRRestoreProgress callback, uintptr_t context) {
    std::lock_guard lock(m_pInfo->lock);
    m_pfnDRRestoreProgress = callback;
    m_DRRestoreProgressContext = context;
}
void CObServer::DRSetRestoreCompleteCallback(ServerDone callback, uintptr_t context) {
    std::lock_guard lock(m_pInfo->lock);
    m_pfnDRRestoreComplete = callback;
    m_DRRestoreCompleteContext = context;
}
void CObServer::DRSetStateChangeCallback(DRState callback, uintptr_t context) {
    std::lock_guard lock(m_pInfo->lock);
    m_pfnDRStateChange = callback;
    m_DRStateChangeContext = context;
}

// ---- reports ----

void CObServer::ReportRun(uint32_t flags, std::u16string_view text, ServerDone done, uintptr_t context) {
    {
        // Stored before the request is sent, because the completion event may arrive before the
        // call returns.
        std::lock_guard lock(m_pInfo->lock);
        m_pfnReportDone = done;
        m_ReportContext = context;
    }
    // A string_view need not end in a zero, and the call takes a zero-terminated pointer.
    const std::u16string t(text);
    auto drop = [this] {
        std::lock_guard lock(m_pInfo->lock);
        m_pfnReportDone = nullptr;
    };
    try {
        if (Retried([&](KRcsHandle s, __gseaInfo* e) { return objkReportRun(s, flags, t.c_str(), e); })) {
            // Dropped before notDone throws, so this path does not rely on the handler below.
            // Dropping twice changes nothing.
            drop();
            notDone(this);
        }
    } catch (const CObKRException&) {
        drop();
        throw;
    }
}

void CObServer::ReportCancel() {
    // Nothing is sent to the server. The report's completion event may still come, and then finds
    // no callback.
    std::lock_guard lock(m_pInfo->lock);
    m_pfnReportDone = nullptr;
}

void CObServer::ReportRead(std::u16string& text) {
    std::vector<uint8_t> buffer(OB_REPORT_BUFFER);
    uint32_t more = 0, bytes = 0;
    if (Retried([&](KRcsHandle s, __gseaInfo* e) {
            return objkReportRead(s, &more, OB_REPORT_ASKED, &bytes, buffer.data(), e);
        }))
        return;
    // The parser is not told the size of the buffer, so the claimed length has to be checked here
    // before it reads.
    if (bytes > OB_REPORT_BUFFER) throw CObLibException(40016);
    text = obReportTextParse(buffer.data(), bytes, more != 0);
}

void CObServer::ReportConfigGet(CObReportConfig& config) {
    KRtiReportParametersStruct parameters{};
    std::vector<uint8_t> buffer(OB_REPORT_CONFIG_BUFFER);
    uint32_t bytes = 0;
    if (Retried([&](KRcsHandle s, __gseaInfo* e) {
            return objkReportConfigGet(s, &parameters, OB_REPORT_CONFIG_BUFFER, &bytes, buffer.data(), e);
        }))
        return;
    if (bytes > OB_REPORT_CONFIG_BUFFER) throw CObLibException(40017);
    obReportConfigTake(parameters, buffer.data(), bytes, config);
}

void CObServer::ReportConfigSet(CObReportConfig& config) {
    // Without the changed mark the buffer stays as it is, normally empty after the last store, and
    // the call then carries size 0 and a null pointer.
    if (config.m_bRecipientsChanged) config.m_RecipientsBuffer = obRecipientsBuild(config.m_Recipients);
    struct Release {
        CObReportConfig& c;
        // Runs on failure too, so a caller that stores again after an exception must set the mark
        // again for the recipients to be sent.
        ~Release() {
            c.m_RecipientsBuffer.clear();
            c.m_bRecipientsChanged = 0;
        }
    } release{config};
    const uint32_t size = static_cast<uint32_t>(config.m_RecipientsBuffer.size());
    const uint8_t* data = size ? config.m_RecipientsBuffer.data() : nullptr;
    if (Retried([&](KRcsHandle s, __gseaInfo* e) {
            return objkReportConfigSet(s, &config.m_Parameters, size, data, e);
        }))
        notDone(this);
}

// ---- version scans ----

void CObServer::VersionScanRun(int registry, CObHXStorePath* path, const CObRuleset* rules, long start, long end,
                               unsigned long minutes, int deleted, ScanFiles files, ScanVersions versions,
                               uintptr_t context) {
    // Done before the callbacks are stored, so an exception from it leaves none behind.
    Connect();
    {
        std::lock_guard lock(m_pInfo->lock);
        m_pfnScanFiles = files;
        m_pfnScanVersions = versions;
        m_ScanFilesContext = m_ScanVersionsContext = context;
    }
    auto clear = [this] {
        std::lock_guard lock(m_pInfo->lock);
        m_pfnScanFiles = nullptr;
        m_pfnScanVersions = nullptr;
        m_ScanFilesContext = m_ScanVersionsContext = 0;
    };
    try {
        // Owns the wire form of the path, which is freed through objkStorePathFree on every way
        // out.
        std::unique_ptr<KRsfStorePathStruct, void (*)(KRsfStorePathStruct*)> wire(
            path->GetSystemRootedStorePath(), [](KRsfStorePathStruct* p) { objkStorePathFree(p, nullptr); });
        std::unique_ptr<ObWireRuleset> set;
        if (rules) set = std::make_unique<ObWireRuleset>(*rules, false);
        if (Retried([&](KRcsHandle s, __gseaInfo* e) {
                // The second argument selects the work: 2 for the registry, 1 for the given path
                // otherwise, and 3 in VersionScanCancel to stop a scan.
                return objkHistoricVersionScanRun(s, registry ? 2 : 1, wire.get(), set ? set->get() : nullptr,
                                                  static_cast<uint32_t>(start), static_cast<uint32_t>(end),
                                                  static_cast<uint32_t>(minutes), static_cast<uint8_t>(deleted ? 1 : 0),
                                                  e);
            }))
            notDone(this);
    } catch (...) {
        // Covers failures in building the path or rules as well as in the call, so a scan that did
        // not start keeps no callbacks.
        clear();
        throw;
    }
}

void CObServer::VersionScanCancel() {
    {
        // The callbacks go first, so events still on their way are ignored even if the request
        // below fails.
        std::lock_guard lock(m_pInfo->lock);
        m_pfnScanFiles = nullptr;
        m_pfnScanVersions = nullptr;
        m_ScanFilesContext = m_ScanVersionsContext = 0;
    }
    // No session is opened merely to cancel.
    if (!IsConnected()) return;
    __gseaInfo eas;
    const uint32_t code = Call([&](KRcsHandle s, __gseaInfo* e) {
        return objkHistoricVersionScanRun(s, 3, nullptr, nullptr, 0, 0, 0, 0, e);
    }, eas);
    if (code && !obIsSessionCode(code)) throw CObKRException(code, &eas);
}

// ---- catalogs ----

void CObServer::GetCatalogServers(std::vector<CObNormalizedString>& servers) {
    bool known;
    {
        // The lock is released before the server is asked, so events and other callers are not
        // held up by the call.
        std::lock_guard lock(m_pInfo->lock);
        known = m_bCatalogKnown;
    }
    if (!known) {
        // The vector starts as zeros, so whatever the server leaves unwritten reads as an empty
        // name and ends the list.
        std::vector<uint8_t> buffer(kCatalogBuffer);
        uint32_t first = 0, second = 0;
        if (Retried([&](KRcsHandle s, __gseaInfo* e) {
                return objkCatalogServersGet(s, kCatalogAsked, &first, &second, buffer.data(), e);
            }) == 0 &&
            first != 0) {
            // The reply is read within the buffer, whatever it claims.
            const std::vector<std::u16string> names = obCatalogNamesParse(buffer.data(), kCatalogBuffer);
            std::lock_guard lock(m_pInfo->lock);
            // Looked at again because another thread may have filled the list during the call;
            // appending twice would duplicate the names.
            if (!m_bCatalogKnown) {
                m_CatalogServers.insert(m_CatalogServers.end(), names.begin(), names.end());
                m_bCatalogKnown = true;
            }
        }
    }
    servers.clear();
    std::lock_guard lock(m_pInfo->lock);
    for (const std::u16string& n : m_CatalogServers) servers.emplace_back(n);
}

void CObServer::ForgetCatalogServers() {
    std::lock_guard lock(m_pInfo->lock);
    // The next GetCatalogServers asks the server again.
    m_CatalogServers.clear();
    m_bCatalogKnown = false;
}

void CObServer::CatalogDelete(CObHXStorePath* path) {
    std::unique_ptr<KRsfStorePathStruct, void (*)(KRsfStorePathStruct*)> wire(
        path->GetSystemRootedStorePath(), [](KRsfStorePathStruct* p) { objkStorePathFree(p, nullptr); });
    Guarded([&](KRcsHandle s, __gseaInfo* e) { return objkCatalogDelete(s, wire.get(), e); });
}

// ---- questions ----

int CObServer::IsRegistryAvailableForRestore(std::u16string_view name) {
    // At most 127 characters, which leaves room for the ending zero in 128.
    if (name.size() >= 128) throw CObLibException(40018);
    const std::u16string n(name);
    uint32_t result = 0;
    if (Retried([&](KRcsHandle s, __gseaInfo* e) { return objkIsRegistryAvailableForRestore(s, n.c_str(), &result, e); }))
        return 0;
    return result ? 1 : 0;
}

int CObServer::IsCurrentlyFillingOffsiteTape(CObTape& tape) {
    KRmsMediaSetStruct set{};
    KRmsOLMStruct olm{};
    uint32_t library = 0;
    __gseaInfo eas;
    const uint32_t code = Call([&](KRcsHandle s, __gseaInfo* e) { return objkMediasetGet(s, &set, &olm, &library, e); }, eas);
    // Unlike the question above, a lost session throws here, so a return of 0 rests on an actual
    // reply. The tape is assigned only when 1 is returned.
    if (obIsSessionCode(code)) notDone(this);
    if (code) throw CObKRException(code, &eas);
    if (library == 0 || set.CurOffsite == 65535) return 0;
    GetNumberOfLibraries();
    std::shared_ptr<CObLibrary> lib = LibraryOf(library);
    if (!lib) throw CObLibException(40020);
    tape = CObTape(this, lib, olm);
    return 1;
}

// ---- events 10 to 15 and 17 to 19 ----

void CObServer::RecoveryEvent(uint32_t type, const uint8_t* e, uint32_t n) {
    // Held while the callbacks run, so a slow callback delays everything else that needs this
    // lock.
    std::lock_guard lock(m_pInfo->lock);
    switch (type) {
        case 10:
            if (ServerDone done = m_pfnReportDone) {
                // Emptied before the call, so a registration is told once. The other callbacks
                // stay in place for further events.
                m_pfnReportDone = nullptr;
                done(m_ReportContext, this, e[8] ? 1 : 0);
            }
            return;
        case 11:
            if (m_pfnScanFiles) m_pfnScanFiles(m_ScanFilesContext, reportWord(e + 8));
            return;
        case 12: {
            if (!m_pfnScanVersions) return;
            // The times the record holds, whatever count it claims.
            const uint32_t count = std::min(reportWord(e + 8), (n - 12) / 4);
            std::vector<uint32_t> times(count);
            for (uint32_t i = 0; i < count; ++i) times[i] = reportWord(e + 12 + 4 * i);
            m_pfnScanVersions(m_ScanVersionsContext, count, times.data());
            return;
        }
        case 13:
            if (m_pfnDRSlotScan) m_pfnDRSlotScan(m_DRSlotScanContext, this, reportWord(e + 8), reportWord(e + 12));
            return;
        case 14:
            if (m_pfnDRRestoreProgress)
                m_pfnDRRestoreProgress(m_DRRestoreProgressContext, this, static_cast<uint16_t>(e[8] | e[9] << 8),
                                       reportWord(e + 12));
            return;
        case 15:
            if (m_pfnDRRestoreComplete) m_pfnDRRestoreComplete(m_DRRestoreCompleteContext, this, e[8] ? 1 : 0);
            return;
        case 17:
            // Kept even when no callback is set.
            m_DRState = reportWord(e + 8);
            if (m_pfnDRStateChange) m_pfnDRStateChange(m_DRStateChangeContext, this, m_DRState);
            return;
        case 18:
        case 19: {
            // Until the list has been fetched, changes are ignored: the fetch appends its names,
            // and one added here could then appear twice.
            if (!m_bCatalogKnown) return;
            char16_t name[128] = {};
            std::memcpy(name, e + 8, sizeof name);
            // The bound of 128 allows a name that fills the field without an ending zero.
            const std::u16string server(name, kr::u16nlen(name, 128));
            auto it = std::find(m_CatalogServers.begin(), m_CatalogServers.end(), server);
            // Adding a known name or removing an absent one does nothing, so repeated events are
            // harmless.
            if (type == 18 && it == m_CatalogServers.end()) m_CatalogServers.push_back(server);
            if (type == 19 && it != m_CatalogServers.end()) m_CatalogServers.erase(it);
            return;
        }
        default:
            return;
    }
}
