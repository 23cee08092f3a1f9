// Import of a server's configuration from an export file: the server, then
// the sources and targets the file names for it. Every imported policy
// and script starts disabled. A failure of one server, pair, policy or
// script is reported by the error convention and the run goes on with
// the next one; nothing created is taken back.
#include <functional>
#include <vector>

#include "axcatch.h"
#include "axexportfile.h"
#include "axlvwpairs.h"
#include "axserver.h"
#include "axstate.h"
#include "axtext.h"
#include "ob/obconfig.h"
#include "ob/obiter.h"
#include "ob/observer.h"
#include "terminal/uiseam.h"

using namespace ax;

namespace {

// Rebuilds a server's settings, scripts, pairs and policies from the sections of an export file,
// walking from the starting server to the sources and targets listed for it. The walk is
// recursive, and the visited list both ends cycles and supplies the text that Import returns. The
// file's current section is shared state: a reader sets the section it needs before reading, and
// callers put push and pop around nested work. Failures are caught around single items, so the
// loops go on.
constexpr uint32_t kImportScriptType = 4;
constexpr uint32_t kImportJanitorType = 5;
constexpr uint32_t kImportDisabled = 1;

// Shown after the failure of a policy's creation when -overwrite had
// deleted the policy of that name before: the old one is gone.
const char kDeletedNotMade[] = "Policy \"%1\" was deleted and could not be created anew.";

// The servers the current import visited, and how deep it is: one import
// at a time per process.
std::vector<CObServer*> importVisited;
// Zero marks the outermost call of server(), which then clears the visited list. A return from
// server() after the increment has to undo it, or a later outermost call would keep old entries.
int importDepth = 0;

// The policy of that exact name among those `open` enumerates, deleted;
// false when there is none.
bool deleteNamed(const std::u16string& name, const std::function<void*()>& open,
                 const std::function<int(void*, CObPolicy&)>& next, const std::function<void(void*)>& close,
                 bool erase) {
    // A copy is kept because p is the buffer the enumeration fills.
    CObPolicy found;
    bool exists = false;
    void* h = open();
    try {
        CObPolicy p;
        while (!exists && next(h, p))
            if (p.m_Name == name) {
                found = p;
                exists = true;
            }
    } catch (...) {
        // The handle is closed on the failure path too, before the exception travels on.
        close(h);
        throw;
    }
    close(h);
    // Deletion waits until the enumeration is closed. The result tells whether the name existed,
    // even when erase is false and nothing was deleted.
    if (exists && erase)
        found.Delete();
    return exists;
}

// Finds a server by exact display name, or gives null when there is no iterator or no match. The
// loop runs to the end of the enumeration even after a match; testing found first keeps the
// earliest of several equal names.
CObServer* knownServer(const QString& name) {
    CObServerIterator* it = axServerIterator();
    if (!it)
        return nullptr;
    const std::u16string wanted = name.toStdU16String();
    CObServer* found = nullptr;
    void* h = it->SVFindOpen(0);
    while (CObServer* s = it->SVFindNext(h))
        if (!found && s->m_DisplayName == wanted)
            found = s;
    it->SVFindClose(h);
    return found;
}

// Carries the export file and the error owner through the recursion. It owns neither, so both must
// outlive the run.
class Importer {
public:
    Importer(AxExportFile& file, QObject* owner) : file_(file), owner_(owner) {}

    void server(CObServer* s) {
        if (importDepth == 0)
            importVisited.clear();
        for (CObServer* v : importVisited)
            if (v == s)
                return;
        // Entered before the question and the connection, so a server that is declined or cannot
        // be reached is not tried again through another path, and it still appears in Import's
        // result.
        importVisited.push_back(s);
        ++importDepth;
        const QString name = axServerName(s);
        // The question is asked only with -confirm. Answering No skips this server alone; the
        // caller continues with its next entry.
        if (file_.flag("-confirm") &&
            UiSeam().MessageBox(nullptr, axFormat(277, {name}), QMessageBox::Question,
                                QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) == QMessageBox::No) {
            --importDepth;
            return;
        }
        axExportProgress(265, {name});
        try {
            s->Connect();
        } catch (const CObException&) {
            UiSeam().MessageBox(nullptr, axFormat(263, {name}));
            --importDepth;
            return;
        }
        // The body runs inside axCatch so that a failure it absorbs still reaches the decrement
        // below.
        axCatch(owner_, [&] { serverBody(s); });
        --importDepth;
    }

private:
    void serverBody(CObServer* s) {
        const QString name = axServerName(s);
        const QString section = name + QStringLiteral(" Server");
        file_.setSection(section);
        // The janitor's days, when the file gives them: written into no
        // other policy, whose first word is a flags word.
        if (!file_.read(QStringLiteral("DaysToKeepStatus")).isEmpty()) {
            void* h = s->POFindOpen();
            CObPolicy janitor;
            bool found = false;
            try {
                // The janitor is recognised by job type, not by name. Testing found before
                // POFindNext stops the walk while the buffer still holds the matching policy,
                // which is then modified.
                while (!found && s->POFindNext(h, janitor))
                    found = janitor.m_JobParams.jobtype == kImportJanitorType;
            } catch (...) {
                s->POFindClose(h);
                throw;
            }
            s->POFindClose(h);
            if (found) {
                const int days = file_.readInt(QStringLiteral("DaysToKeepStatus"), -1);
                janitor.m_JobParams.U.janitor.DaysToKeepStatus = uint32_t(days);
                janitor.Modify();
            }
        }
        if (file_.flag("-scripts")) {
            axExportProgress(273, {name});
            for (const QString& script : file_.readList(QStringLiteral("Script"))) {
                // importScript moves the file to the script's own section. With axCatch between
                // push and pop, a reported failure does not leave the two unbalanced.
                file_.push();
                axCatch(owner_, [&] { importScript(s, script); });
                file_.pop();
            }
            // The Rule, Source and Target lists below belong to the server's section, so it is
            // selected again after the scripts.
            file_.setSection(section);
        }
        if (file_.flag("-exclusions")) {
            axExportProgress(271, {name});
            CObRuleset rules;
            axRulesFromTexts(file_.readList(QStringLiteral("Rule")), rules);
            s->SetExclusions(&rules);
        }
        // Both lists are read before either loop starts, because the nested server() calls select
        // other sections.
        const QStringList sources = file_.flag("-sources") ? file_.readList(QStringLiteral("Source")) : QStringList();
        const QStringList targets = file_.flag("-targets") ? file_.readList(QStringLiteral("Target")) : QStringList();
        for (const QString& sourceName : sources) {
            // A name the server iterator does not know is skipped without a message.
            CObServer* source = knownServer(sourceName);
            if (!source)
                continue;
            file_.push();
            // The source's own data comes before the pair. If the source was visited already this
            // returns at once, and the pair is still imported.
            server(source);
            axCatch(owner_, [&] {
                CObPlatformPair* p = axFindPairBySource(s, source);
                if (p) {
                    pair(p);
                    return;
                }
                // A missing pair is created and the source is told of its new target. PairOf then
                // looks up the server's own object for that ID; failing that, the local one
                // serves, which lives until this lambda ends.
                CObPlatformPair made(s, source);
                made.Create({});
                source->DSAdd(s->m_DisplayName);
                CObPlatformPair* kept = s->PairOf(made.m_ID);
                pair(kept ? kept : &made);
            });
            file_.pop();
        }
        for (const QString& targetName : targets) {
            // Only the target itself is imported here. Its pair with this server is handled when
            // the target's own Source list names this server, which needs -sources.
            if (CObServer* target = knownServer(targetName)) {
                file_.push();
                server(target);
                file_.pop();
            }
        }
    }

    // Returns false when a policy of that name stays (no -overwrite);
    // `deleted` tells whether one was deleted to make room.
    bool makeRoom(const std::u16string& name, const std::function<void*()>& open,
                  const std::function<int(void*, CObPolicy&)>& next, const std::function<void(void*)>& close,
                  bool& deleted) {
        const bool overwrite = file_.flag("-overwrite");
        // Without -overwrite an existing policy gives false and stays. With it, the policy is
        // erased, deleted becomes true and the result is true. A name not in use gives true with
        // deleted false.
        const bool exists = deleteNamed(name, open, next, close, overwrite);
        deleted = exists && overwrite;
        return !exists || overwrite;
    }

    // With nothing deleted, a failure passes to the caller's axCatch. After a deletion, a
    // CObException is reported here with the extra line and not rethrown, so it is reported once.
    void create(CObPolicy& policy, const CObRuleset* rules, bool deleted) {
        if (!deleted) {
            policy.Create(rules);
            return;
        }
        try {
            policy.Create(rules);
        } catch (const CObException& e) {
            const QString gone = QString::fromUtf8(kDeletedNotMade).arg(axQ(policy.m_Name));
            axReportError(owner_, int32_t(e.GetErrorCode()), axQ(e.GetErrorMessage()) + u'\n' + gone);
        }
    }

    void importScript(CObServer* s, const QString& script) {
        const std::u16string name = script.toStdU16String();
        bool deleted = false;
        if (!makeRoom(name, [&] { return s->POFindOpen(); },
                      [&](void* h, CObPolicy& p) { return s->POFindNext(h, p); }, [&](void* h) { s->POFindClose(h); },
                      deleted)) {
            axExportProgress(276, {script, axServerName(s)});
            return;
        }
        CObPolicy policy;
        policy.m_pServer = s;
        policy.m_Name = name;
        policy.m_Flags = kImportDisabled;
        // Set before axReadJobParams receives the record. importPolicy presets no type.
        policy.m_JobParams.jobtype = kImportScriptType;
        file_.setSection(axServerName(s) + QStringLiteral(" Script ") + script);
        const int schedule = file_.readInt(QStringLiteral("Schedule"), -1);
        policy.m_SchedID = axImportSchedule(file_, s, schedule);
        axReadJobParams(file_, policy.m_JobParams);
        create(policy, nullptr, deleted);
    }

    void pair(CObPlatformPair* p) {
        const QString target = axServerName(p->m_pTarget), source = axServerName(p->m_pSource);
        axExportProgress(267, {target, source});
        file_.setSection(target + QStringLiteral(" << ") + source + QStringLiteral(" Pair"));
        std::vector<CObDriveMapping> mappings;
        for (const QString& text : file_.readList(QStringLiteral("Mapping"))) {
            // Splits at the first '>': "C>D" gives from "C" and to "D", and "a>b>c" gives "a" and
            // "b>c". Text without '>' becomes from, with an empty to.
            const qsizetype arrow = text.indexOf(u'>');
            const QString from = arrow < 0 ? text : text.left(arrow);
            const QString to = arrow < 0 ? QString() : text.mid(arrow + 1);
            mappings.emplace_back(from.toStdU16String(), to.toStdU16String());
        }
        p->SetDriveMappings(mappings);
        for (const QString& name : file_.readList(QStringLiteral("Policy"))) {
            axExportProgress(269, {target, source, name});
            file_.push();
            axCatch(owner_, [&] { importPolicy(p, name); });
            file_.pop();
        }
    }

    void importPolicy(CObPlatformPair* p, const QString& text) {
        const QString target = axServerName(p->m_pTarget), source = axServerName(p->m_pSource);
        const std::u16string name = text.toStdU16String();
        bool deleted = false;
        if (!makeRoom(name, [&] { return p->POFindOpen(); },
                      [&](void* h, CObPolicy& o) { return p->POFindNext(h, o); }, [&](void* h) { p->POFindClose(h); },
                      deleted)) {
            axExportProgress(275, {text, target, source});
            return;
        }
        CObPolicy policy;
        policy.m_pPair = p;
        // The policy belongs to the pair's target, which is also the server its schedule is
        // imported to.
        policy.m_pServer = p->m_pTarget;
        policy.m_Name = name;
        policy.m_Flags = kImportDisabled;
        file_.setSection(target + QStringLiteral(" << ") + source + QStringLiteral(" Policy ") + text);
        const int schedule = file_.readInt(QStringLiteral("Schedule"), -1);
        policy.m_SchedID = axImportSchedule(file_, p->m_pTarget, schedule);
        axReadJobParams(file_, policy.m_JobParams);
        // The Rule list is read without selecting the section again, so the schedule and parameter
        // readers above must leave the file at this policy's section.
        CObRuleset rules;
        axRulesFromTexts(file_.readList(QStringLiteral("Rule")), rules);
        create(policy, &rules, deleted);
    }

    AxExportFile& file_;
    QObject* owner_;
};

} // namespace

QString CAxServer::Import(const QString& Filename, const QString& Flags) {
    if (!server_)
        return {};
    // Imports do not nest across calls: a run that ended abnormally
    // leaves no depth behind for the next one.
    importDepth = 0;
    AxExportFile file(Filename, Flags);
    Importer(file, ownerList()).server(server_);
    QString result;
    // Names follow in visiting order, each with a leading space and a closing semicolon: servers A
    // and B give " A; B;".
    for (const CObServer* s : importVisited)
        result += u' ' + axServerName(s) + u';';
    return result;
}
