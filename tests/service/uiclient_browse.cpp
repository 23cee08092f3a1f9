// csuiclient's steps that browse a storage server's Holdfast store: the
// systems in its catalog, a folder's entries at a point in time, and a
// historic-version scan whose instance times arrive as events 12 (printed
// "instances T DATE..." as they come; -1 ends the scan).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/pi/pisc.h"
#include "platform/text/krtext.h"
#include "service/cs/csprocs.h"
#include "service/store/sf/sfsp.h"
#include "service/ti/tiwire.h"
#include "tests/service/uiclient.h"

namespace uiclient {

namespace {

// Used both as the buffer size and as the limit given to the server, for catalog lists and for
// entry batches alike.
constexpr uint32_t kListBytes = 8192;
constexpr uint32_t kBatch = 20;
constexpr uint32_t kFilesAndFolders = tiStoreFiles | tiStoreDirectories;

// Cleared by historicscan, set by browseEventPrint, polled by awaitscan. It is atomic because
// awaitscan only sleeps and looks: the event that sets it has to be handled on another thread.
std::atomic<bool> scanEnded{false};

// A system-rooted store path record (the wire's size) for `text`.
std::vector<uint8_t> pathOf(const std::string& text) {
    // The whole record is zeroed at its full size, so the unused part of Name goes out as zeros
    // and not as stray memory.
    std::vector<uint8_t> block(sizeof(KRsfStorePathStruct), 0);
    auto* p = reinterpret_cast<KRsfStorePathStruct*>(block.data());
    const std::u16string name = kr::u16(text);
    p->Type = NTSystemRooted;
    kr::u16copy(p->Name, KRsfStorePathWireChars, name);
    // Both lengths count the terminator: "\\SYS\" has 6 units and is stored as 7.
    p->NameLength = static_cast<uint16_t>(name.size() + 1);
    p->MaximumLength = static_cast<uint16_t>(name.size() + 1);
    return block;
}
// Only a view into the block. The vector has to outlive the call that gets the pointer, which is
// why callers keep pathOf's result in a named local.
const KRsfStorePathStruct* asPath(const std::vector<uint8_t>& block) {
    return reinterpret_cast<const KRsfStorePathStruct*>(block.data());
}

// The text of `chars` units, up to a terminator among them.
std::string utf16At(const uint8_t* at, uint32_t chars) {
    std::u16string text;
    // Units are put together from single bytes, low byte first, so the text may start at any
    // address.
    for (uint32_t i = 0; i < chars && (at[2 * i] | at[2 * i + 1]); ++i)
        text += static_cast<char16_t>(at[2 * i] | at[2 * i + 1] << 8);
    return kr::toOs(text);
}

}  // namespace

// Prints the times of an instance report: their count stands at byte 8 and the times follow from
// byte 12, 4 bytes each. Other event types and records too short to hold the count are ignored.
void browseEventPrint(uint32_t type, const uint8_t* record, uint32_t length) {
    if (type != KRtiEventInstanceReport || length < 12) return;
    const uint32_t n = le32(record + 8);
    std::string text = "instances";
    // Both the stated count and the real length limit the loop. A record of 20 bytes that claims 3
    // times yields 2, since the third would end at byte 24.
    for (uint32_t i = 0; i < n && 12 + 4 * i + 4 <= length; ++i) {
        const auto t = static_cast<int32_t>(le32(record + 12 + 4 * i));
        // -1 ends the scan: no time.
        text += " " + (t == -1 ? std::string("-1") : timeText(t));
        if (t == -1) scanEnded = true;
    }
    line(text);
}

namespace {

// Prints the catalog's names from one buffer in which each name ends with a zero unit and an empty
// name ends the list.
void catalogservers(KRcsHandle s, const std::string& step, const Arg&, std::string& failed) {
    std::vector<uint8_t> out(kListBytes);
    uint32_t count = 0, bytes = 0;
    failed = attempt(step, [&] { KRtiCatalogServersGet_c(s, kListBytes, &count, &bytes, out.data()); });
    if (!failed.empty()) return;
    line("catalogservers 0x00000000 count " + std::to_string(count));
    for (uint32_t at = 0; at + 1 < bytes && (out[at] | out[at + 1]);) {
        uint32_t chars = 0;
        while (at + 2 * chars + 1 < bytes && (out[at + 2 * chars] | out[at + 2 * chars + 1])) ++chars;
        line("system " + utf16At(out.data() + at, chars));
        // Steps over the name and its terminator: "AB" at offset 0 has 2 units, so the next name
        // starts at byte 6.
        at += 2 * (chars + 1);
    }
}

// Lists a folder batch by batch. The first call opens the scan and returns a handle; while that is
// not 0, KRtiStoreEnumMore_c refills the same buffer and returns the handle for the next round.
// Entries are printed after the last batch, because their number goes in front.
void hxenum(KRcsHandle s, const std::string& step, const Arg& arg, std::string& failed) {
    const std::vector<uint8_t> path = pathOf(arg());
    const std::string view = arg();
    const uint32_t viewTime = view == "latest" ? 0xFFFFFFFF : static_cast<uint32_t>(std::stoul(view));
    std::vector<std::string> lines;
    failed = attempt(step, [&] {
        std::vector<uint8_t> out(kListBytes);
        uint32_t bytes = 0, entries = 0;
        uint32_t handle = KRtiHXStoreEnum_c(s, asPath(path), kFilesAndFolders, viewTime, kBatch, kListBytes,
                                            &bytes, &entries, out.data());
        // A batch is parsed before the handle is looked at, since the last batch comes with handle
        // 0 and still holds entries. The limit of 1000 rounds ends a scan whose handle never
        // becomes 0.
        for (int call = 0; call < 1000; ++call) {
            for (uint32_t at = 0; at + tiStoreEntryHead <= bytes;) {
                const uint32_t n = le32(out.data() + at);
                const uint32_t chars = out[at + 28] | out[at + 29] << 8;
                // An entry shorter than its head would not move the walk forward properly, and a
                // length of 0 would loop for ever; one longer than the rest of the batch, or with
                // a name longer than itself, would be read past its end. Such an entry ends this
                // batch only.
                if (n < tiStoreEntryHead || n > bytes - at || tiStoreEntryHead + 2 * chars > n) break;
                // The size comes as two 32-bit halves, low half first: low 0 and high 1 give
                // 4294967296.
                const uint64_t size = le32(out.data() + at + 8) | uint64_t{le32(out.data() + at + 12)} << 32;
                lines.push_back("entry " + utf16At(out.data() + at + tiStoreEntryHead, chars) + " size " +
                                std::to_string(size));
                at += n;
            }
            if (handle == 0) break;
            handle = KRtiStoreEnumMore_c(s, handle, kBatch, kListBytes, &bytes, &entries, out.data());
        }
    });
    if (!failed.empty()) return;
    line("hxenum 0x00000000 entries " + std::to_string(lines.size()));
    for (const std::string& l : lines) line(l);
}

void historicscan(KRcsHandle s, const std::string& step, const Arg& arg, std::string& failed) {
    const uint32_t type = static_cast<uint32_t>(std::stoul(arg()));
    const std::vector<uint8_t> path = pathOf(arg());
    // Cleared before the call and not after it: the scan's events may arrive while the call is
    // still running, and a later reset would wipe out an end already reported.
    scanEnded = false;
    // No "at most one version every ..." limit: every version with the
    // time its records carry.
    failed = attempt(step, [&] {
        KRtiHistoricVersionScanRun_c(s, type, asPath(path), nullptr, 0, 0xFFFFFFFF, 0, 0);
    });
    if (failed.empty()) line("historicscan 0x00000000");
}

// Looks 600 times at intervals of 100 ms, so 60 s at most. Running out of time is printed and does
// not fail the step. The flag stays set after an end, so a second awaitscan returns at once until
// historicscan clears it.
void awaitscan(KRcsHandle, const std::string&, const Arg&, std::string&) {
    for (int i = 0; i < 600 && !scanEnded; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    line(scanEnded ? "awaitscan ended" : "awaitscan timeout");
}

// The systems of the store's catalog as the console's catalog dialog
// lists them: each full name, its normalized name and its volumes (the
// entries under "\\SYSTEM\" now, joined).
void catalog(KRcsHandle s, const std::string& step, const Arg&, std::string& failed) {
    std::vector<std::u16string> systems;
    failed = attempt(step, [&] {
        std::vector<uint8_t> out(kListBytes);
        uint32_t count = 0, bytes = 0;
        KRtiCatalogServersGet_c(s, kListBytes, &count, &bytes, out.data());
        // The byte count is cut to the buffer's size, so the walk below stays inside it whatever
        // the server reports.
        bytes = std::min<uint32_t>(bytes, kListBytes);
        for (uint32_t at = 0; at + 1 < bytes && (out[at] | out[at + 1]);) {
            std::u16string name;
            while (at + 1 < bytes && (out[at] | out[at + 1])) {
                name += static_cast<char16_t>(out[at] | out[at + 1] << 8);
                at += 2;
            }
            at += 2;
            systems.push_back(name);
        }
    });
    if (!failed.empty()) return;
    std::vector<std::string> lines;
    for (const std::u16string& full : systems) {
        // piscNameNormalize works in place on terminated text, so it gets a copy with a zero
        // added; the full name is still needed for the path and the output.
        std::vector<char16_t> norm(full.begin(), full.end());
        norm.push_back(0);
        piscNameNormalize(norm.data());
        std::string volumes;
        // One scan per system, in the same rounds as hxenum. The first system that fails ends the
        // step, and nothing has been printed by then.
        failed = attempt(step, [&] {
            const std::vector<uint8_t> path = pathOf("\\\\" + kr::toOs(full) + "\\");
            std::vector<uint8_t> out(kListBytes);
            uint32_t bytes = 0, entries = 0;
            uint32_t handle = KRtiHXStoreEnum_c(s, asPath(path), kFilesAndFolders, 0xFFFFFFFF, kBatch, kListBytes,
                                                &bytes, &entries, out.data());
            for (int call = 0; call < 1000; ++call) {
                for (uint32_t at = 0; at + tiStoreEntryHead <= bytes;) {
                    const uint32_t n = le32(out.data() + at);
                    const uint32_t chars = out[at + 28] | out[at + 29] << 8;
                    if (n < tiStoreEntryHead || n > bytes - at || tiStoreEntryHead + 2 * chars > n) break;
                    // Names are joined with nothing between them: entries "A" and "B" give "AB".
                    volumes += utf16At(out.data() + at + tiStoreEntryHead, chars);
                    at += n;
                }
                if (handle == 0) break;
                handle = KRtiStoreEnumMore_c(s, handle, kBatch, kListBytes, &bytes, &entries, out.data());
            }
        });
        if (!failed.empty()) return;
        lines.push_back("system " + kr::toOs(full) + " " + kr::toOs(std::u16string(norm.data())) + " volumes " + volumes);
    }
    line("catalog 0x00000000 count " + std::to_string(lines.size()));
    for (const std::string& l : lines) line(l);
}

const Step kBrowseSteps[] = {
    {"catalogservers", "", "\"catalogservers 0x0 count N\" and \"system NAME\" per system in the store's catalog",
     catalogservers},
    {"hxenum", "PATH VIEWTIME",
     "the folder's files and folders at VIEWTIME (time_t; \"latest\": now): \"hxenum 0x0 entries N\" and \"entry "
     "NAME size S\" per entry",
     hxenum},
    {"historicscan", "TYPE PATH",
     "a historic-version scan (2: registry, needs no rules; 3 cancels): \"historicscan 0x0\"; its instance times "
     "arrive as \"instances T DATE... -1\" (-1 ends the scan)",
     historicscan},
    {"awaitscan", "", "the running historic scan's end (at most 60 s): \"awaitscan ended|timeout\"", awaitscan},
    {"catalog", "",
     "\"catalog 0x0 count N\" and \"system FULLNAME NORMNAME volumes TEXT\" per system of the store's catalog, its "
     "volumes joined",
     catalog},
};

}  // namespace

std::span<const Step> browseSteps() { return kBrowseSteps; }

}  // namespace uiclient
