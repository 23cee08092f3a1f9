/*
 * Edits a rule set as plain text and lets the user try paths against it. CDlgRules shows the rules
 * through RulesText, and both OK and Qual run ParseAndCheck, which parses the edit anew into
 * rules_ and tests the rule limit and, when mappings were given, the drive mappings. Qual then
 * makes the match handles and lends them, with the rules, to CDlgQualify, which asks them about
 * one path at a time. CDlgRules frees the handles once that dialog is gone.
 */
#include "workbench/wbrules.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "ob/obconfig.h"
#include "ob/obexception.h"
#include "ob/obpath.h"
#include "terminal/uiseam.h"
#include "workbench/wbapp.h"
#include "workbench/wbids.h"
#include "workbench/wbwidgets.h"

// ---- Rules (134) ----

QString CDlgRules::RulesText(const CObRuleset& rules) {
    QString text;
    for (const auto& rule : rules.m_Rules) {
        const uint32_t flags = rule->GetFlags();
        // Writes the form ParseRules reads: an exclude rule with subdirectories for C:\TEMP\*
        // becomes "ES C:\TEMP\*".
        text += flags & OB_RULE_EXCLUDE ? u'E' : u'I';
        if (flags & OB_RULE_SUBDIRECTORIES) text += u'S';
        text += u' ' + QString::fromStdU16String(rule->GetPath()) + QStringLiteral("\r\n");
    }
    return text;
}

// An empty return means success. The first bad line stops the parse, and the rules read before it
// stay in the set, so the result may be used only after success.
QString CDlgRules::ParseRules(const QString& text, CObRuleset& rules) {
    rules.DeleteAllRules();
    const qsizetype n = text.size();
    // Past the end this gives a null character, which matches no letter, so a text cut off after
    // the flags or the space ends in a message and not in a read out of range.
    auto upper = [&](qsizetype at) { return at < n ? text[at].toUpper() : QChar(); };
    qsizetype at = 0;
    while (at < n) {
        uint32_t flags;
        // Flags may be in either case. A blank line fails here, since its line break is neither
        // letter, but a line break after the last rule is fine because the loop ends there.
        if (upper(at) == u'I')
            flags = 0;
        else if (upper(at) == u'E')
            flags = OB_RULE_EXCLUDE;
        else
            return QStringLiteral("--> Each rule line must start with 'E' or 'I'");
        ++at;
        if (upper(at) == u'S') {
            flags |= OB_RULE_SUBDIRECTORIES;
            ++at;
        }
        if (at >= n || text[at] != u' ') return QStringLiteral("--> Each rule line must have a space betweem the flags and path");
        ++at;
        // The drive letter is tested in upper case, while the path is stored as typed.
        if (upper(at) < u'A' || upper(at) > u'Z') return QStringLiteral("--> Drive letter not A to Z in path");
        if (at + 1 >= n || text[at + 1] != u':') return QStringLiteral("--> Path must be of form d:\\path...");
        const qsizetype lf = text.indexOf(u'\n', at);
        qsizetype end = lf < 0 ? n : lf;
        // For "E C:\A" with CR LF the path starts at 2 and the LF is at 7; end steps back over the
        // CR to 6, which leaves "C:\A", and the next line starts at 8.
        if (lf >= 0 && end > at && text[end - 1] == u'\r') --end;
        rules.m_Rules.push_back(std::make_unique<CObRule>(text.mid(at, end - at).toStdU16String(), flags));
        at = lf < 0 ? n : lf + 1;
    }
    return QString();
}

// The list must not be empty, as its last element is read. Indexes count from 0 and the text from
// 1, which matches the lines of the edit: 0, 2 and 4 give "rules 1, 3, 5".
QString CDlgRules::MissingMappingsText(const std::vector<uint16_t>& missing) {
    if (missing.size() == 1) return QStringLiteral("No mapping exists for rule %1").arg(missing[0] + 1);
    if (missing.size() == 2)
        return QStringLiteral("No mapping exists for rules %1 and %2").arg(missing[0] + 1).arg(missing[1] + 1);
    QString text = QStringLiteral("No mapping exists for rules ");
    for (size_t i = 0; i + 1 < missing.size(); ++i) text += QStringLiteral("%1, ").arg(missing[i] + 1);
    return text + QString::number(missing.back() + 1);
}

CDlgRules::CDlgRules(const QString& title, const CObRuleset& input, const CObRuleset* exclusions,
                     const std::vector<CObDriveMapping>* mappings, QWidget* parent)
    : QDialog(parent), exclusions_(exclusions), mappings_(mappings), rules_(std::make_unique<CObRuleset>()) {
    setWindowTitle(QStringLiteral("Rules"));
    setProperty("templateId", wb::IDD_RULES);
    setObjectName(QString::number(wb::IDD_RULES));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Rules, one per line, as flag[flag] spec, e.g:\n IS C:\\FOO\\*\n E "
                                                "C:\\FOO\\BAR\n[Flags: I=include, E=exclude, S=subdirs]"),
                                 this));
    edit_ = wb::named(new QPlainTextEdit(this), 1025);
    edit_->setLineWrapMode(QPlainTextEdit::NoWrap);
    layout->addWidget(edit_);
    auto* box = new QDialogButtonBox(this);
    QPushButton* ok = wb::named(box->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole), 1);
    ok->setDefault(true);
    wb::named(box->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole), 2);
    // With the action role the button neither accepts nor rejects the dialog, so trying paths
    // leaves it open.
    QPushButton* qualify = wb::named(box->addButton(QStringLiteral("&Qual..."), QDialogButtonBox::ActionRole), 1080);
    layout->addWidget(box);
    connect(box, &QDialogButtonBox::accepted, this, &CDlgRules::OnOk);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(qualify, &QPushButton::clicked, this, &CDlgRules::OnQualify);
    // The edit shows line ends as lines: the text's CR LF become breaks.
    edit_->setPlainText(QString(RulesText(input)).remove(u'\r'));
    setWindowTitle(title);
}

// Defined where CObRuleset is a complete type, as destroying rules_ needs.
CDlgRules::~CDlgRules() = default;

// Mappings are looked at only after a clean parse, so one message is shown at a time. After a
// message the focus returns to the edit; a library exception is reported and also counts as
// failure.
bool CDlgRules::ParseAndCheck() {
    QString error;
    try {
        error = ParseRules(edit_->toPlainText(), *rules_);
        if (error.isEmpty()) rules_->CheckTooManyRules();
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
        return false;
    }
    if (error.isEmpty() && mappings_) {
        std::vector<uint16_t> missing;
        if (!rules_->DoAllRulesHaveMappings(*mappings_, missing) && !missing.empty()) error = MissingMappingsText(missing);
    }
    if (error.isEmpty()) return true;
    ShowMessage(error, this);
    edit_->setFocus();
    return false;
}

void CDlgRules::OnOk() {
    if (ParseAndCheck()) accept();
}

void CDlgRules::OnQualify() {
    if (!ParseAndCheck()) return;
    // Declared outside the try block so that a handle already made is freed even when making the
    // second one throws. The dialog is local to the block and so is destroyed before its handles.
    void* plain = nullptr;
    void* withExclusions = nullptr;
    try {
        plain = rules_->GetQualHandle(nullptr);
        if (exclusions_) withExclusions = rules_->GetQualHandle(exclusions_);
        CDlgQualify dialog(*rules_, withExclusions, plain, this);
        UiSeam().RunDialog(dialog);
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
    }
    if (plain) rules_->FreeQualHandle(plain);
    if (withExclusions) rules_->FreeQualHandle(withExclusions);
}

// ---- Qualify (147) ----

QString CDlgQualify::ContainerStateText(uint32_t state) {
    switch (state) {
    case 0: return QStringLiteral("Wicked excluded");
    case 1: return QStringLiteral("Fully included");
    case 2: return QStringLiteral("Partially included");
    case 3: return QStringLiteral("Excluded");
    case 4: return QStringLiteral("Not included");
    // An unknown state is shown as a signed number: 0xFFFFFFFF reads as -1.
    default: return QStringLiteral("Undefined state: %1").arg(static_cast<int32_t>(state));
    }
}

// Rules and handles are borrowed from the caller and must outlive the dialog. A null
// withExclusions means there are no exclusions to test against.
CDlgQualify::CDlgQualify(const CObRuleset& rules, void* withExclusions, void* plain, QWidget* parent)
    : QDialog(parent), rules_(rules), withExclusions_(withExclusions), plain_(plain) {
    setWindowTitle(QStringLiteral("Qualify"));
    setProperty("templateId", wb::IDD_QUALIFY);
    setObjectName(QString::number(wb::IDD_QUALIFY));
    auto* layout = new QVBoxLayout(this);
    path_ = wb::named(new QLineEdit(this), 1051);
    layout->addWidget(path_);
    auto* type = new QGroupBox(QStringLiteral("Path Type"), this);
    auto* typeLayout = new QHBoxLayout(type);
    directory_ = wb::named(new QRadioButton(QStringLiteral("&Directory"), type), 1082);
    file_ = wb::named(new QRadioButton(QStringLiteral("&File"), type), 1083);
    directory_->setChecked(true);
    typeLayout->addWidget(directory_);
    typeLayout->addWidget(file_);
    layout->addWidget(type);
    wicked_ = wb::named(new QCheckBox(QStringLiteral("Wicked Excludes, too"), this), 1081);
    layout->addWidget(wicked_);
    // The hidden box stays clear, so OnQualify then uses the plain handle.
    if (!withExclusions_) {
        wicked_->setEnabled(false);
        wicked_->hide();
    }
    tested_ = wb::named(new QLabel(this), 1084);
    result_ = wb::named(new QLabel(this), 1085);
    layout->addWidget(tested_);
    layout->addWidget(result_);
    auto* box = new QDialogButtonBox(this);
    QPushButton* qualify = wb::named(box->addButton(QStringLiteral("Qualify"), QDialogButtonBox::ActionRole), 1086);
    qualify->setDefault(true);
    wb::named(box->addButton(QStringLiteral("Close"), QDialogButtonBox::RejectRole), 2);
    layout->addWidget(box);
    connect(qualify, &QPushButton::clicked, this, &CDlgQualify::OnQualify);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void CDlgQualify::OnQualify() {
    void* handle = wicked_->isChecked() && withExclusions_ ? withExclusions_ : plain_;
    const bool isFile = file_->isChecked();
    try {
        // Built inside the try block so that a library exception from the path is reported too.
        // The labels are set last, so after an exception they still show the previous test.
        CObStorePath path(path_->text().toStdU16String());
        int matched = 0;
        QString result;
        if (isFile)
            result = rules_.QualifyObject(handle, &path, &matched) ? QStringLiteral("YES") : QStringLiteral("NO");
        else
            result = ContainerStateText(rules_.QualifyContainer(handle, &path, &matched));
        tested_->setText((isFile ? QStringLiteral("File: ") : QStringLiteral("Dir: ")) + path_->text());
        // The query sets matched through its pointer, so it must run first. A directory can read
        // "Fully included [rule]".
        result_->setText(result + (matched ? QStringLiteral(" [rule]") : QStringLiteral(" [no rule]")));
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
    }
}
