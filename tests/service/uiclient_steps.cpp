// csuiclient's steps that ask the server about itself: its description and
// volumes, store scans by handle, the destination servers, the cache
// setting and the retired procedures; and the steps that pace a session
// against a test (mark, wait).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/krtext.h"
#include "service/cs/csprocs.h"
#include "service/ti/tiwire.h"
#include "tests/service/uiclient.h"

namespace uiclient {

namespace {

// Base 0 takes the notation from the text: "16", "0x10" and "020" are all 16. A leading zero
// therefore means octal.
uint32_t numberOf(const std::string& t) { return static_cast<uint32_t>(std::stoul(t, nullptr, 0)); }

// The handle the last store scan returned ("more last").
uint32_t lastHandle = 0;

// Chooses the root type by the beginning of the text: "\\SYS\x" gets type 0, "C:\x" and everything
// else type 1. The lengths count the terminator, so the 4 units of "C:\x" are stored as 5.
KRsfStorePathStruct storePath(const std::string& text) {
    KRsfStorePathStruct p{};
    const std::u16string name = kr::u16(text);
    p.Type = name.rfind(u"\\\\", 0) == 0 ? 0u : 1u;
    kr::u16copy(p.Name, KRsfStorePathWireChars, name);
    p.NameLength = p.MaximumLength = static_cast<uint16_t>(name.size() + 1);
    return p;
}

// A batch of store entries, parsed by nBytes.
void entriesPrint(const std::string& name, uint32_t handle, uint32_t entries, uint32_t bytes,
                  const std::vector<uint8_t>& buffer) {
    // Lines are held back because the summary with the parse verdict is printed before them, and
    // the verdict is known only after the walk.
    std::vector<std::string> lines;
    uint32_t at = 0, seen = 0;
    bool ok = true;
    while (at < bytes) {
        const uint32_t n = le32(buffer.data() + at);
        // A length below the head, off the 8-byte grid or beyond the remaining bytes gives no
        // usable next position, so the walk stops here. Entries already read are still printed,
        // under "parse bad".
        if (n < tiStoreEntryHead || n % 8 || n > bytes - at) {
            ok = false;
            break;
        }
        const uint8_t* e = buffer.data() + at;
        const uint32_t nameLength = e[28] | e[29] << 8;
        // The length must be exactly head plus name, rounded up to 8. A mismatch spoils the
        // verdict but does not stop the walk, because n has passed the checks above and still
        // leads to the next entry.
        if (tiRound8(tiStoreEntryHead + 2 * nameLength) != n) ok = false;
        const std::vector<std::string> t = texts(e + tiStoreEntryHead, e + tiStoreEntryHead + 2 * nameLength);
        uint64_t size = le32(e + 8) | uint64_t{le32(e + 12)} << 32;
        lines.push_back("entry " + hex(le32(e + 4)) + " " + std::to_string(size) + " " + (t.empty() ? "" : t[0]));
        at += n;
        ++seen;
    }
    // The verdict also needs the walk to end exactly at the byte count and to have met as many
    // entries as the server stated. If 3 are stated and 2 found, the result is "bad" even when
    // both are well formed.
    ok = ok && at == bytes && seen == entries;
    line(name + " 0x00000000 handle " + std::to_string(handle) + " entries " + std::to_string(entries) + " bytes " +
         std::to_string(bytes) + " parse " + (ok ? "ok" : "bad"));
    for (const std::string& l : lines) line(l);
}

// Passes on the server's description in a single line. The structure starts out zeroed, and
// nothing is printed when the call fails.
void global(KRcsHandle session, const std::string& step, const Arg&, std::string& f) {
    KRtiGlobalInfoStruct g{};
    f = attempt(step, [&] { KRtiGlobalInfoGet_c(session, &g); });
    if (f.empty())
        line("global 0x00000000 version " + kr::toOs(g.szVersion) + " server " + kr::toOs(g.ServerName) + " volumes " +
             std::to_string(g.JournalVolume) + " " + std::to_string(g.CacheVolume) + " " +
             std::to_string(g.ProtectedDatasetVolume) + " " + std::to_string(g.UnprotectedDatasetVolume) +
             " drstate " + std::to_string(g.DRState) + " checksum " + hex(g.lRpcChecksum) + " os " +
             std::to_string(g.OSMajorVersion) + "." + std::to_string(g.OSMinorVersion) + "." +
             std::to_string(g.OSBuildNumber));
}

void volumes(KRcsHandle session, const std::string& step, const Arg&, std::string& f) {
    uint8_t table[26] = {};
    f = attempt(step, [&] { KRtiVolumesTypeInformation_c(session, table); });
    std::string digits;
    // to_string receives the byte as an integer and so writes its number, not a character. The
    // position in the row is the index in the table, which holds as long as the values have one
    // digit.
    for (uint8_t v : table) digits += std::to_string(v);
    if (f.empty()) line("volumes 0x00000000 " + digits);
}

// Serves both "store" and "more", told apart by the step's name. "store" opens a scan from a path,
// "more" continues one by its handle; both then share the printing and the stored handle.
void store(KRcsHandle session, const std::string& step, const Arg& arg, std::string& f) {
    uint32_t handle = 0, entries = 0, bytes = 0;
    std::vector<uint8_t> buffer;
    if (step == "store") {
        const KRsfStorePathStruct path = storePath(arg());
        // Arguments are taken in the order of the step's usage text, one arg() per declarator, so
        // reordering these names would swap their values.
        const uint32_t flags = numberOf(arg()), count = numberOf(arg()), size = numberOf(arg());
        // The buffer gets exactly the size announced to the server, so a test can choose a small
        // SIZE and see how the batches are cut.
        buffer.resize(size);
        uint8_t option = 0;
        f = attempt(step, [&] {
            handle = KRtiStoreEnum_c(session, &path, flags, count, size, &option, &bytes, &entries, buffer.data());
        });
    } else {
        const std::string which = arg();
        // "last" saves a test from having to know the handle, which is different in each run; a
        // number instead lets it send any handle on purpose.
        const uint32_t given = which == "last" ? lastHandle : numberOf(which);
        const uint32_t count = numberOf(arg()), size = numberOf(arg());
        buffer.resize(size);
        f = attempt(step, [&] {
            handle = KRtiStoreEnumMore_c(session, given, count, size, &bytes, &entries, buffer.data());
        });
    }
    if (f.empty()) {
        // Stored only on success: after a failed "more" the earlier handle is still there for
        // another "more last".
        lastHandle = handle;
        entriesPrint(step, handle, entries, bytes, buffer);
    }
}

void dests(KRcsHandle session, const std::string& step, const Arg&, std::string& f) {
    uint32_t count = 0;
    csName128 names[10] = {};
    f = attempt(step, [&] { KRtiDestsGet_c(session, &count, names); });
    std::string all;
    // The printed count is the server's, but names are limited to the ten slots of the array: a
    // count of 12 shows "count 12" followed by ten names.
    for (uint32_t n = 0; n < count && n < 10; ++n) all += " [" + kr::toOs(names[n].text) + "]";
    if (f.empty()) line("dests 0x00000000 count " + std::to_string(count) + all);
}

void dests2(KRcsHandle session, const std::string& step, const Arg& arg, std::string& f) {
    const uint32_t size = numberOf(arg());
    // One byte more than announced, so that SIZE 0 still passes a real pointer.
    std::vector<uint8_t> buffer(size + 1);
    uint32_t count = 0, bytes = 0;
    f = attempt(step, [&] { KRtiDestsGet2_c(session, size, &count, &bytes, buffer.data()); });
    if (f.empty()) line("dests2 0x00000000 count " + std::to_string(count) + " bytes " + std::to_string(bytes));
}

void destChange(KRcsHandle session, const std::string& step, const Arg& arg, std::string& f) {
    const std::u16string name = kr::u16(arg());
    // The call gets the whole field, so it is zeroed first and what follows the name is defined.
    char16_t field[128] = {};
    kr::u16copy(field, 128, name);
    f = attempt(step, [&] {
        if (step == "destadd")
            KRtiDestAdd_c(session, field);
        else
            KRtiDestRemove_c(session, field);
    });
    if (f.empty()) line(step + " 0x00000000");
}

void cachefree(KRcsHandle session, const std::string& step, const Arg&, std::string& f) {
    uint32_t mb = 0;
    f = attempt(step, [&] { KRtiHXCacheFreeGet_c(session, &mb); });
    if (f.empty()) line("cachefree 0x00000000 " + std::to_string(mb));
}

void cachefreeset(KRcsHandle session, const std::string& step, const Arg& arg, std::string& f) {
    const uint32_t mb = numberOf(arg());
    f = attempt(step, [&] { KRtiHXCacheFreeSet_c(session, mb); });
    if (f.empty()) line("cachefreeset 0x00000000");
}

// Calls one procedure by its number with minimal arguments: zeroed structures and a 16-byte buffer
// whose size is passed along. The number is part of the name given to attempt, so a failure also
// tells which procedure it was.
void retired(KRcsHandle session, const std::string&, const Arg& arg, std::string& f) {
    const uint32_t which = numberOf(arg());
    const std::string name = "retired " + std::to_string(which);
    KRpsPlatformPairStruct pair{};
    uint32_t n = 0;
    uint8_t bytes[16] = {};
    std::vector<char16_t> text(csOutTextMax + 1);
    f = attempt(name, [&] {
        if (which == 2003) KRtiPPModify_c(session, &pair);
        if (which == 2070) KRtiMapiSenderConfigGet_c(session, 16, &n, bytes);
        if (which == 2071) KRtiMapiSenderConfigSet_c(session, 16, bytes);
        if (which == 2074) KRtiMapiProfilesGet_c(session, 16, &n, bytes, text.data());
        if (which == 2075) KRtiMapiProfileGet_c(session, text.data());
        if (which == 2076) KRtiMapiProfileSet_c(session, u"profile");
    });
    if (f.empty()) line(name + " 0x00000000");
}

// Works without the session: the code is looked up locally, with an information record that is
// empty but for its stated buffer size.
void codetext(KRcsHandle, const std::string&, const Arg& arg, std::string&) {
    const uint32_t code = static_cast<uint32_t>(std::stoul(arg(), nullptr, 0));
    __gseaInfo none{};
    none.AttachedBufferSize = GSEA_AREA_SIZE;
    line("codetext " + hex(code) + " " + codeText(code, &none));
}

void mark(KRcsHandle, const std::string&, const Arg& arg, std::string&) {
    // The stream is a temporary, closed at the end of this statement. The file is therefore
    // complete before "mark" is printed, and a test that sees the line can rely on it. An existing
    // file is overwritten.
    std::ofstream(arg()) << "mark\n";
    line("mark");
}

// Checks for the file every 100 ms, 1200 times at most. Only existence counts, so a file left from
// an earlier step ends the wait at once; a timeout is printed and does not fail the step.
void wait(KRcsHandle, const std::string&, const Arg& arg, std::string&) {
    const std::string file = arg();
    bool there = false;
    for (int w = 0; w < 1200 && !there; ++w) {
        there = std::filesystem::exists(file);
        if (!there) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    line(there ? "waited" : "wait timeout");
}

const Step kSessionSteps[] = {
    {"global", "", "\"global 0x0 version V server S volumes J C P U drstate D checksum 0x... os A.B.C\"", global},
    {"volumes", "", "\"volumes 0x0\" and the 26 volume types' digits", volumes},
    {"store", "PATH FLAGS COUNT SIZE",
     "\"store 0x0 handle H entries N bytes B parse ok|bad\" and \"entry FLAGS SIZE NAME\" per entry (a path "
     "\"C:\\...\" is volume-rooted, \"\\\\...\" system-rooted)",
     store},
    {"more", "HANDLE COUNT SIZE", "the same for the scan's next batch; HANDLE \"last\" is the last handle returned",
     store},
    {"dests", "", "\"dests 0x0 count N [NAME]...\": the destination servers", dests},
    {"dests2", "SIZE", "\"dests2 0x0 count N bytes B\": the same in a buffer of SIZE bytes", dests2},
    {"destadd", "NAME", "adds a destination server", destChange},
    {"destremove", "NAME", "removes a destination server", destChange},
    {"cachefree", "", "\"cachefree 0x0 MB\": the disk cache's free-space setting", cachefree},
    {"cachefreeset", "MB", "sets it", cachefreeset},
    {"retired", "NUMBER", "calls one of the retired procedures (2003, 2070, 2071, 2074, 2075, 2076)", retired},
    {"codetext", "CODE", "\"codetext 0x... TEXT\": the catalog's text of the code, no field filled", codetext},
    {"mark", "FILE", "creates the file", mark},
    {"wait", "FILE", "waits (at most 120 s) until the file exists: \"waited\" or \"wait timeout\"", wait},
};

}  // namespace

// The table is static, so the span may be kept for as long as the program runs.
std::span<const Step> sessionSteps() { return kSessionSteps; }

}  // namespace uiclient
