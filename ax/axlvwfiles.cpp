/*
 * Lists the children of one path, taken from a server, from another server's scan or from the
 * local file system, and gives each row a check state. Fill picks the source; the two server fills
 * compile the rules, if there are any, into a Handles object and pass it with each child to
 * addRow, which works out the state. Clicks then change only the states in the list, and
 * GetItemObject turns a row's path and state into a rule.
 */
#include "axlvwfiles.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

#include "axcatch.h"
#include "axlvw.h"
#include "axpair.h"
#include "axruleset.h"
#include "axserver.h"
#include "axtapetext.h"
#include "ob/obconfig.h"
#include "ob/obexception.h"
#include "ob/obpath.h"
#include "ob/observer.h"
#include "terminal/uiseam.h"

using namespace ax;

namespace {

// Row images of bitmap 214 and the check states of bitmap 233.
constexpr int kDirectory = 2, kVolume = 4, kFile = 11, kDeletedDirectory = 13, kDeletedVolume = 14,
              kDeletedFile = 15;
constexpr int kNotIncluded = 2, kIncluded = 3, kLocked = 4, kExcluded = 5, kPartly = 6;
// Container states of a qualification.
constexpr uint32_t kFullyIncluded = 1, kPartiallyIncluded = 2, kContainerExcluded = 3;

// A path that does not exist, a server that cannot be reached, or a
// directory that cannot be read: the list stays as far as it got.
bool filesQuiet(uint32_t code) { return code == 0x9027190A || code == kAxNotAvailable || code == 0x90271912; }

// Seconds since 1970 of a file time (100 ns steps since 1601).
int64_t secondsOfFileTime(uint64_t time) { return int64_t(time / 10000000) - 11644473600LL; }

const struct FilesRegistration {
    FilesRegistration() {
        for (int usage : {8, 22})
            AxLvwRegisterUsage(usage, [](CAxLvw* control, int usage) { return new CAxLvwFiles(control, usage); });
    }
} filesRegistration;

CObServer* serverOf(QObject* object) {
    auto* server = qobject_cast<CAxServer*>(object);
    return server ? server->server() : nullptr;
}

QObject* serverObject(CObServer* server) {
    return server ? new CAxServer(server, axQ(server->m_DisplayName)) : nullptr;
}

} // namespace

namespace ax {

QString axFileSizeText(uint64_t bytes) {
    // Each unit takes over at ten of it, and the shift drops the remainder: 10239 stays "10239",
    // 10240 becomes "10KB", 10485759 is "10239KB" and 10485760 is "10MB".
    if (bytes < 10240)
        return QString::number(bytes);
    if (bytes < 0xA00000)
        return QString::number(bytes >> 10) + QStringLiteral("KB");
    if (bytes < 0x280000000ULL)
        return QString::number(bytes >> 20) + QStringLiteral("MB");
    return QString::number(bytes >> 30) + QStringLiteral("GB");
}

int axToggledState(int state, bool range, bool* beep) {
    *beep = false;
    // A single click turns a row on or off, with a partly included one going off. A range only
    // adds: included and partly included rows keep their state, so repeating it changes nothing
    // more.
    switch (state) {
    case kNotIncluded: return kIncluded;
    case kIncluded: return range ? kIncluded : kNotIncluded;
    case kLocked: return kIncluded;
    case kExcluded:
        *beep = !range;
        return kExcluded;
    case kPartly: return range ? kPartly : kNotIncluded;
    default: return state;
    }
}

} // namespace ax

// The two compiled qualifications of a fill: A the rules alone, B the
// rules with the exclusions. Freed however the fill ends.
struct CAxLvwFiles::Handles {
    // The set that compiled the handles and has to free them. It may point at ownRules, which is
    // why that set is kept in the same object: the destructor body runs before the members go.
    const CObRuleset* rules = nullptr;
    void* a = nullptr;
    void* b = nullptr;
    CObRuleset ownRules, exclusions;

    // The exclusions have to be filled in first, and one object takes one call, since a second
    // would overwrite handles not yet freed. If the second compile throws, the first handle is
    // already stored and the destructor frees it.
    void compile(const CObRuleset& set) {
        rules = &set;
        a = set.GetQualHandle(nullptr);
        b = set.GetQualHandle(&exclusions);
    }
    ~Handles() {
        for (void* h : {a, b}) {
            if (!h)
                continue;
            try {
                rules->FreeQualHandle(h);
            } catch (const CObException&) {
                // Nothing is left to tell the user about a handle going away.
            }
        }
    }
};

CAxLvwFiles::CAxLvwFiles(CAxLvw* control, int usage) : CAxLvwUsage(control), usage_(usage) {}

CAxLvwFiles::~CAxLvwFiles() = default;

// Contexts add up: a server drops the pair, a pair also brings its source as the server, and a
// rule set leaves both alone. Null or an object of another class changes nothing here.
void CAxLvwFiles::SetContext(QObject* context) {
    if (auto* server = qobject_cast<CAxServer*>(context)) {
        server_ = server->server();
        pair_ = nullptr;
    } else if (auto* pair = qobject_cast<CAxPlatformPair*>(context)) {
        pair_ = pair->pair();
        if (pair_)
            server_ = pair_->m_pSource;
    } else if (auto* set = qobject_cast<CAxRuleset*>(context)) {
        rules_ = set->rules();
    }
}

QObject* CAxLvwFiles::GetContext() { return serverObject(server_); }
void CAxLvwFiles::SetServer(QObject* server) { server_ = serverOf(server); }
QObject* CAxLvwFiles::GetServer() { return serverObject(server_); }
void CAxLvwFiles::SetHoldfastServer(QObject* server) { exclusionsServer_ = serverOf(server); }
QObject* CAxLvwFiles::GetHoldfastServer() { return serverObject(exclusionsServer_); }

void CAxLvwFiles::InsertColumns() {
    CAxLvw* lvw = control();
    lvw->SetListStyle((lvw->ListStyle() & ~uint32_t(CAxLvw::kViewMask | CAxLvw::kSingleSel)) | CAxLvw::kReport |
                      CAxLvw::kShowSelAlways);
    lvw->InsertColumn(0, QStringLiteral("Name"), 160);
    lvw->InsertColumn(1, QStringLiteral("Size"), 80, Qt::AlignRight);
    lvw->InsertColumn(2, QStringLiteral("Modified"), 120);
}

void CAxLvwFiles::SetImageLists() {
    control()->SetImages(CAxLvw::kSmallImages, AxBitmapImages(214, 16));
    control()->SetImages(CAxLvw::kStateImages, AxBitmapImages(233, 16));
}

void CAxLvwFiles::Fill(int) {
    // Row numbers from the previous fill mean nothing now, so a Shift click must not extend from
    // one.
    anchor_ = -1;
    if (!control()->UserMode() || axSwitch("-demo")) {
        fillLocal();
        return;
    }
    try {
        // The usage given at construction decides, not the argument. Both fills close their scans
        // before a failure gets here, and its code is recorded even when filesQuiet keeps it from
        // being shown.
        if (usage_ == 22)
            fillHoldfast();
        else
            fillServer();
    } catch (const CObException& e) {
        const uint32_t code = e.GetErrorCode();
        control()->setLastError(int32_t(code));
        if (!filesQuiet(code))
            axReportError(control(), int32_t(code), axQ(e.GetErrorMessage()));
    } catch (const std::exception&) {
    }
}

void CAxLvwFiles::fillServer() {
    if (!server_)
        return;
    Handles handles;
    CAxLvw* lvw = control();
    // A pair's policy comes before a rule set from the context. Without either, no handles are
    // compiled and addRow gives each row kNotIncluded.
    if (pair_ && lvw->ID() != 0) {
        CObPolicy policy;
        pair_->POLookup(uint32_t(lvw->ID()), policy);
        policy.GetRuleset(handles.ownRules);
        pair_->m_pTarget->GetExclusions(handles.exclusions);
        handles.compile(handles.ownRules);
    } else if (rules_) {
        if (exclusionsServer_)
            exclusionsServer_->GetExclusions(handles.exclusions);
        handles.compile(rules_->set);
    }
    const QString path = lvw->Path();
    const bool root = path.isEmpty();
    std::unique_ptr<CObStorePath> parent =
        root ? server_->GetServerStorePath() : std::make_unique<CObStorePath>(axU(path));
    int row = 0;
    for (const bool directories : {true, false}) {
        // Below the root only: the root's children are its volumes.
        if (!directories && (root || lvw->FillCancelled()))
            break;
        void* scan = server_->ChildScanOpen(parent.get(), directories, !directories);
        try {
            CObStorePath* next = nullptr;
            while (!lvw->FillCancelled() && server_->ChildScanNext(scan, &next)) {
                std::unique_ptr<CObStorePath> child(next);
                addRow(row++, child.get(), directories ? (root ? kVolume : kDirectory) : kFile, handles);
            }
        } catch (...) {
            server_->ChildScanClose(scan);
            throw;
        }
        server_->ChildScanClose(scan);
    }
}

void CAxLvwFiles::fillHoldfast() {
    CAxLvw* lvw = control();
    if (!exclusionsServer_ || lvw->ServerName().isEmpty())
        return;
    Handles handles;
    // No exclusions are loaded for this list, so the second handle is compiled with an empty set.
    // Without rules the rows all stay kNotIncluded.
    if (rules_)
        handles.compile(rules_->set);
    const QString path = lvw->Path();
    const bool root = path.isEmpty();
    CObHXStorePath parent(axU(QStringLiteral("\\\\") + lvw->ServerName() + u'\\' + path));
    int row = 0;
    for (const bool directories : {true, false}) {
        // Unlike fillServer, this runs the second scan at the root as well; what it finds there
        // gets a volume image and so no size.
        if (!directories && lvw->FillCancelled())
            break;
        void* scan = exclusionsServer_->HXScanOpen(&parent, long(lvw->AsOfSeconds()), directories, !directories,
                                                   lvw->ShowDeleted());
        try {
            CObHXStorePath* next = nullptr;
            while (!lvw->FillCancelled() && exclusionsServer_->HXScanNext(scan, &next)) {
                std::unique_ptr<CObHXStorePath> child(next);
                const bool deleted = child->IsDeleted() != 0;
                int image = directories ? (deleted ? kDeletedDirectory : kDirectory) : (deleted ? kDeletedFile : kFile);
                if (root)
                    image = deleted ? kDeletedVolume : kVolume;
                addRow(row++, child.get(), image, handles);
            }
        } catch (...) {
            exclusionsServer_->HXScanClose(scan);
            throw;
        }
        exclusionsServer_->HXScanClose(scan);
    }
}

void CAxLvwFiles::addRow(int row, CObStorePath* child, int image, const Handles& h) {
    int state = kNotIncluded;
    if (h.a) {
        int fA = 0, fB = 0;
        if (image == kFile) {
            const bool a = h.rules->QualifyObject(h.a, child, &fA) != 0;
            const bool b = h.b ? h.rules->QualifyObject(h.b, child, &fB) != 0 : false;
            // fA and fB are what the two passes report besides their verdict. The row is excluded
            // when only the pass with exclusions sets its value, or when that pass turns down what
            // the rules alone include: a true, b false and fB set give kExcluded, while a and b
            // both true with fA set give kIncluded.
            if (fB && (fA == 0 || (!b && a)))
                state = kExcluded;
            else if (a)
                state = kIncluded;
        } else {
            const uint32_t sA = h.rules->QualifyContainer(h.a, child, &fA);
            uint32_t sB = sA;
            fB = fA;
            if (h.b)
                sB = h.rules->QualifyContainer(h.b, child, &fB);
            // Full inclusion by the rules alone (1) against exclusion in the second pass (3), with
            // fB set, gives kExcluded. If both say 3 and fA is set, the row stays kNotIncluded,
            // because the rules had left it out already.
            if (fB && (fA == 0 || (sB == kContainerExcluded && sA != kContainerExcluded)))
                state = kExcluded;
            else if (sA == kFullyIncluded)
                state = kIncluded;
            else if (sA == kPartiallyIncluded)
                state = kPartly;
        }
    }
    CAxLvw* lvw = control();
    row = lvw->InsertRow(row, axQ(child->GetFileName()), image, nullptr, state);
    if (row < 0)
        return;
    if (image == kFile || image == kDeletedFile)
        lvw->SetRowText(row, 1, axFileSizeText(child->GetFileSize()));
    lvw->SetRowText(row, 2, axDateText(secondsOfFileTime(child->GetLastWriteTime())));
}

void CAxLvwFiles::fillLocal() {
    CAxLvw* lvw = control();
    const QDir dir(lvw->Path());
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    int row = 0;
    for (const QFileInfo& entry : entries) {
        const bool directory = entry.isDir();
        // Read-only is the file's own mark (its owner may not write), whoever
        // looks; hidden is a leading dot.
        const bool locked = !(entry.permissions() & QFileDevice::WriteOwner) || entry.fileName().startsWith(u'.');
        row = lvw->InsertRow(row, entry.fileName(), directory ? kDirectory : kFile, nullptr,
                             locked ? kLocked : kNotIncluded);
        if (row < 0)
            return;
        if (!directory)
            lvw->SetRowText(row, 1, QString::number(uint32_t(entry.size())));
        lvw->SetRowText(row, 2, axDateText(entry.lastModified().toSecsSinceEpoch()));
        ++row;
    }
}

void CAxLvwFiles::SetItemStateImage(int row, int state) {
    // Excluded rows are refused here, whoever asks, so a caller need not check first.
    if (control()->RowState(row) == kExcluded) {
        UiSeam().Beep(0, 0);
        return;
    }
    CAxLvwUsage::SetItemStateImage(row, state);
    control()->update();
}

intptr_t CAxLvwFiles::OnClick(int row, int code) {
    CAxLvw* lvw = control();
    if (code == -5 || row < 0 || row >= lvw->ItemCount())
        return 0;
    // A left click (-2) counts only on the state image, while a double click (-3) toggles from
    // anywhere in the row.
    if (code == -2 && !lvw->ClickOnStateImage())
        return 0;
    const int from = code == -3 ? -1 : anchor_;
    anchor_ = row;
    if (from >= 0 && from != row && lvw->ClickWithShift()) {
        toggle(row, true);
        // The walk goes from the clicked row back towards the anchor and stops short of it, as
        // that row was toggled by its own click: anchor 2 and row 5 toggle 5, 4 and 3.
        const int step = row >= from ? -1 : 1;
        for (int r = row + step; r != from; r += step)
            toggle(r, true);
    } else {
        toggle(row, false);
    }
    return 0;
}

void CAxLvwFiles::toggle(int row, bool range) {
    bool beep = false;
    const int state = control()->RowState(row);
    const int next = axToggledState(state, range, &beep);
    // A range passes over the rows the exclusions hold without a sound.
    if (state == kExcluded && range)
        return;
    SetItemStateImage(row, next);
}

QObject* CAxLvwFiles::GetItemObject(int row) {
    CAxLvw* lvw = control();
    if (row < 0 || row >= lvw->ItemCount())
        return nullptr;
    const int image = lvw->RowImage(row);
    // Nothing is put between the two parts, so the list's path has to end with its separator.
    QString path = lvw->Path() + lvw->RowText(row, 0, 260);
    // An unchecked row yields an excluding rule; the other states leave the flag off.
    uint32_t flags = lvw->RowState(row) == kNotIncluded ? OB_RULE_EXCLUDE : 0;
    if (image == kDirectory || image == kVolume || image == kDeletedDirectory || image == kDeletedVolume) {
        // A folder stands for everything in it: its path, a backslash and "*".
        if (!path.endsWith(u'\\'))
            path += u'\\';
        path += u'*';
        flags |= OB_RULE_SUBDIRECTORIES | OB_RULE_WILDCARD;
    }
    return axCatchOr(control(), static_cast<QObject*>(nullptr), [&]() -> QObject* {
        // The handler keeps one copy of the rule until it is replaced by a later call, and the
        // returned object gets its own, so that call does not change an object given out earlier.
        itemRule_ = std::make_unique<CObRule>(axU(path), flags);
        auto rules = std::make_shared<AxRules>();
        rules->set.m_Rules.push_back(std::make_unique<CObRule>(*itemRule_));
        // The raw pointer leads into rules, so the shared set is handed over together with it.
        auto* rule = new CAxRule(rules, rules->set.m_Rules.back().get());
        rule->setOwnerList(control());
        return rule;
    });
}
