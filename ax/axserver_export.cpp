// Export of a server's configuration: the server, then the sources and
// targets it reaches, each written once per file. A failure of one
// server, pair, policy or script is reported by the error convention and
// the run goes on with the next one; nothing written is taken back.
#include <vector>

#include "axcatch.h"
#include "axexportfile.h"
#include "axlvwpairs.h"
#include "axserver.h"
#include "axtext.h"
#include "ob/obconfig.h"
#include "ob/observer.h"
#include "terminal/uiseam.h"

using namespace ax;

namespace {

// The first three are compared for equality with a policy's job type; the last is a bit tested in
// its flags.
constexpr uint32_t kExportScriptType = 4;
constexpr uint32_t kExportJanitorType = 5;
constexpr uint32_t kExportTestType = 6;
constexpr uint32_t kExportDisabled = 1;

template <class Open, class Next, class Close>
std::vector<CObPolicy> policies(Open open, Next next, Close close) {
    // Collects all entries before returning, so the find handle is closed before the caller works
    // on any of them. If a step throws, the handle is closed, the partial list is lost and the
    // exception goes on to the caller.
    std::vector<CObPolicy> found;
    void* h = open();
    try {
        CObPolicy policy;
        while (next(h, policy))
            found.push_back(policy);
    } catch (...) {
        close(h);
        throw;
    }
    close(h);
    return found;
}

std::vector<CObPolicy> ownPolicies(CObServer* s) {
    return policies([&] { return s->POFindOpen(); }, [&](void* h, CObPolicy& p) { return s->POFindNext(h, p); },
                    [&](void* h) { s->POFindClose(h); });
}

class Exporter {
public:
    // Only a reference to the file is kept, so the file must outlive the exporter.
    Exporter(AxExportFile& file, QObject* owner) : file_(file), owner_(owner) {}

    void server(CObServer* s) {
        const QString name = axServerName(s);
        file_.setSection(QStringLiteral("Quillbank Servers"));
        // Looks for the name among Server1, Server2 and so on, up to the first empty entry.
        // Finding it ends the visit, and this is what stops the recursion between servers that
        // name each other; otherwise `free` is left at the next unused number.
        int free = 1;
        for (;; ++free) {
            const QString listed = file_.read(QStringLiteral("Server") + QString::number(free));
            if (listed.isEmpty())
                break;
            if (listed == name)
                return;
        }
        axExportProgress(266, {name});
        try {
            // A server that cannot be connected is announced and left out of the list, so another
            // route to it during the same run tries the connection again.
            s->Connect();
        } catch (const CObException&) {
            UiSeam().MessageBox(nullptr, axFormat(264, {name}));
            return;
        }
        // The entry must be written before the body. If A has target B and B has source A, A
        // becomes Server1 and B Server2, and the visit back to A finds its entry and returns.
        // Written afterwards, the two would call each other without end.
        file_.write(QStringLiteral("Server") + QString::number(free), name);
        // A failure in the body is reported here and goes no further, so the server that led to
        // this one carries on with its next pair or target. The list entry stays.
        axCatch(owner_, [&] { serverBody(s); });
    }

private:
    void serverBody(CObServer* s) {
        const QString name = axServerName(s);
        const QString section = name + QStringLiteral(" Server");
        file_.setSection(section);
        file_.write(QStringLiteral("Version"), axQ(s->GetServerVersionString()));
        // Read once and used twice, for the janitor's days and for the scripts.
        const std::vector<CObPolicy> own = ownPolicies(s);
        // Only the janitor's parameters hold the days; the first word of
        // any other policy's would be a flags word.
        for (const CObPolicy& p : own)
            if (p.m_JobParams.jobtype == kExportJanitorType) {
                file_.writeInt(QStringLiteral("DaysToKeepStatus"),
                               long(int32_t(p.m_JobParams.U.janitor.DaysToKeepStatus)));
                break;
            }
        if (file_.flag("-scripts")) {
            axExportProgress(274, {name});
            int n = 0;
            for (const CObPolicy& p : own) {
                if (p.m_JobParams.jobtype != kExportScriptType)
                    continue;
                // Set again in each round because script() moves the file to the script's own
                // section; without it the second script's entry would land in the first one's
                // section.
                file_.setSection(section);
                file_.write(QStringLiteral("Script") + QString::number(++n), axQ(p.m_Name));
                file_.push();
                // The catch sits between push and pop so that a failing script cannot skip the
                // pop. The loops over pairs, targets and policies are built the same way.
                axCatch(owner_, [&] { script(s, p); });
                file_.pop();
            }
        }
        if (file_.flag("-exclusions")) {
            CObRuleset rules;
            // This read has no catch of its own: a failure leaves the whole body, and the sources
            // and targets below are not written for this server.
            s->GetExclusions(rules);
            axExportProgress(272, {name});
            file_.setSection(section);
            file_.writeList(QStringLiteral("Rule"), axRuleTexts(rules));
        }
        const bool sources = file_.flag("-sources");
        if (sources) {
            // The pairs are gathered and the find handle closed before the loop, because the loop
            // recurses into other servers through server().
            std::vector<CObPlatformPair*> pairs;
            void* h = s->PPFindOpen();
            try {
                while (CObPlatformPair* p = s->PPFindNext(h))
                    pairs.push_back(p);
            } catch (...) {
                s->PPFindClose(h);
                throw;
            }
            s->PPFindClose(h);
            int n = 0;
            for (CObPlatformPair* p : pairs) {
                file_.setSection(section);
                file_.write(QStringLiteral("Source") + QString::number(++n), axServerName(p->m_pSource));
                file_.push();
                // The pair is caught separately, so its source server is still visited when the
                // pair fails.
                axCatch(owner_, [&] { pair(p); });
                server(p->m_pSource);
                file_.pop();
            }
        }
        if (file_.flag("-targets")) {
            std::vector<CObServer*> targets;
            void* h = s->DSFindOpen();
            try {
                while (CObServer* t = s->DSFindNext(h))
                    targets.push_back(t);
            } catch (...) {
                s->DSFindClose(h);
                throw;
            }
            s->DSFindClose(h);
            int n = 0;
            for (CObServer* t : targets) {
                // The pair is looked up on the target, with this server as its source. A failed
                // lookup is reported and counts as no pair, and the target is still listed and
                // visited.
                CObPlatformPair* p = axCatchOr(owner_, static_cast<CObPlatformPair*>(nullptr),
                                               [&] { return axFindPairBySource(t, s); });
                file_.setSection(section);
                file_.write(QStringLiteral("Target") + QString::number(++n), axServerName(t));
                file_.push();
                // With "-sources" the pair is left to the target's own visit, which writes it
                // among that server's sources; writing it here as well would repeat it. Without
                // that flag, this is the only place that writes pairs.
                if (!sources && p)
                    axCatch(owner_, [&] { pair(p); });
                server(t);
                file_.pop();
            }
        }
    }

    void pair(CObPlatformPair* p) {
        const QString target = axServerName(p->m_pTarget), source = axServerName(p->m_pSource);
        axExportProgress(268, {target, source});
        // The target comes first: a pair from ALPHA to BETA gets the section "BETA << ALPHA Pair".
        // Each mapping below is one text of source path, ">" and destination path.
        const QString section = target + QStringLiteral(" << ") + source + QStringLiteral(" Pair");
        file_.setSection(section);
        std::vector<CObDriveMapping> mappings;
        p->GetDriveMappings(mappings);
        QStringList texts;
        for (const CObDriveMapping& m : mappings)
            texts << axQ(m.GetSourcePath()) + u'>' + axQ(m.GetDestPath());
        file_.writeList(QStringLiteral("Mapping"), texts);
        const std::vector<CObPolicy> found =
            policies([&] { return p->POFindOpen(); }, [&](void* h, CObPolicy& o) { return p->POFindNext(h, o); },
                     [&](void* h) { p->POFindClose(h); });
        int n = 0;
        for (const CObPolicy& o : found) {
            // Skipped before the number is raised, so the Policy entries stay consecutive: a test
            // policy between two others leaves Policy1 and Policy2.
            if (o.m_JobParams.jobtype == kExportTestType)
                continue;
            axExportProgress(270, {target, source, axQ(o.m_Name)});
            file_.setSection(section);
            file_.write(QStringLiteral("Policy") + QString::number(++n), axQ(o.m_Name));
            file_.push();
            axCatch(owner_, [&] { policy(p, o); });
            file_.pop();
        }
    }

    void policy(CObPlatformPair* p, const CObPolicy& o) {
        // The schedule is exported first and the section chosen afterwards, so the keys below go
        // to the policy's section wherever the schedule call left the file.
        const bool scheduled = axExportSchedule(file_, p->m_pTarget, o.m_SchedID);
        file_.setSection(axServerName(p->m_pTarget) + QStringLiteral(" << ") + axServerName(p->m_pSource) +
                         QStringLiteral(" Policy ") + axQ(o.m_Name));
        if (scheduled)
            file_.writeInt(QStringLiteral("Schedule"), long(o.m_SchedID));
        // Only a disabled policy gets this key; a missing "Enabled" means the disabled bit was not
        // set.
        if (o.m_Flags & kExportDisabled)
            file_.write(QStringLiteral("Enabled"), QStringLiteral("no"));
        file_.writeInt(QStringLiteral("Priority"), long(o.m_Priority));
        axWriteJobParams(file_, o.m_JobParams);
        // The policy is const here, so the rules are read through a modifiable copy.
        CObPolicy copy = o;
        CObRuleset rules;
        copy.GetRuleset(rules);
        file_.writeList(QStringLiteral("Rule"), axRuleTexts(rules));
    }

    void script(CObServer* s, const CObPolicy& o) {
        // Same order as in policy(): schedule first, then the section, here "ALPHA Script Nightly"
        // for a script Nightly on ALPHA. No rules are written for a script.
        const bool scheduled = axExportSchedule(file_, s, o.m_SchedID);
        file_.setSection(axServerName(s) + QStringLiteral(" Script ") + axQ(o.m_Name));
        if (scheduled)
            file_.writeInt(QStringLiteral("Schedule"), long(o.m_SchedID));
        if (o.m_Flags & kExportDisabled)
            file_.write(QStringLiteral("Enabled"), QStringLiteral("no"));
        axWriteJobParams(file_, o.m_JobParams);
    }

    AxExportFile& file_;
    QObject* owner_;
};

} // namespace

QString CAxServer::Export(const QString& Filename, const QString& Flags) {
    if (!server_)
        return {};
    AxExportFile file(Filename, Flags);
    // One file object serves the whole recursion, which is what lets server() recognise servers
    // already listed. The returned text is empty whether or not parts of the export failed;
    // failures show only through the error convention and the message box.
    Exporter(file, ownerList()).server(server_);
    return {};
}
