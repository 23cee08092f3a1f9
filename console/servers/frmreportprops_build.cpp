// The controls of the report settings dialog and their events.
#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "console/holdfast.h"
#include "console/policies/formbuild.h"
#include "console/servers/frmreportprops.h"
#include "console/servers/proppages.h"

namespace {

using FormBuild::named;

// Push buttons in a dialog are auto-default unless told otherwise. Turning that off keeps Enter
// from pressing a page button merely because it has the focus or comes first.
QPushButton* button(QWidget* parent, const char* name, const QString& text) {
    auto* b = named(new QPushButton(text, parent), QString::fromLatin1(name));
    b->setAutoDefault(false);
    return b;
}

// For values that are changed through a dialog of their own: the user can select and copy the text
// but not type, so no format check is needed here.
QLineEdit* readOnly(QWidget* parent, const char* name) {
    auto* box = named(new QLineEdit(parent), QString::fromLatin1(name));
    box->setReadOnly(true);
    return box;
}

QCheckBox* check(QWidget* parent, const char* name, const QString& text) {
    return named(new QCheckBox(text, parent), QString::fromLatin1(name));
}

// Wrapping lets the long explanations follow the page width instead of forcing the dialog wide.
// The name is a QString, not a char pointer, as in the other helpers.
QLabel* wrapped(QWidget* parent, const QString& name, const QString& text) {
    auto* l = named(new QLabel(text, parent), name);
    l->setWordWrap(true);
    return l;
}

}  // namespace

// Creates the controls in dependency order: the client frame first, because both pages are its
// children, then the pages, then the frame layout with the OK, Cancel and Apply buttons. No stored
// values are read here; Form_Load does that once all controls exist.
void frmReportProps::build() {
    TabStrip1 = named(new CPageTabs(this), QStringLiteral("TabStrip1"));
    TabStrip1->addTab(QStringLiteral("Send and Save"));
    TabStrip1->addTab(QStringLiteral("Contents"));
    auto* frame = named(new QFrame(this), QStringLiteral("picClient"));
    frame->setFrameShape(QFrame::StyledPanel);
    client = frame;
    // The order must match the addTab calls above: TabStrip1_Click uses the tab's number directly
    // as an index into this array.
    fraArray = {buildSendAndSave(), buildContents()};
    for (size_t i = 0; i < fraArray.size(); ++i) fraArray[i]->setObjectName(QStringLiteral("fraArray(%1)").arg(i));
    // Installed after the pages exist, because the filter answers a resize of the client by
    // placing them.
    client->installEventFilter(this);

    // Qt's parent ownership covers the widgets; the members merely keep pointers for connections
    // and later access.
    const PropPages::Buttons buttons = PropPages::Frame(this, TabStrip1, client);
    cmdOk = buttons.ok;
    cmdCancel = buttons.cancel;
    cmdApply = buttons.apply;
    resize(470, 470);

    // True lets the tab change go ahead. Cancelling is tested first, so a user who is leaving the
    // dialog gets no message about an incomplete page.
    TabStrip1->BeforeClick = [this] { return Cancelling || ValidateTab(CurrentTab); };
    // Connected after the tabs were added, since adding the first tab to an empty bar already
    // emits currentChanged.
    connect(TabStrip1, &QTabBar::currentChanged, this, &frmReportProps::TabStrip1_Click);
    connect(cmdOk, &QPushButton::clicked, this, &frmReportProps::cmdOk_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &frmReportProps::cmdCancel_Click);
    connect(cmdApply, &QPushButton::clicked, this, &frmReportProps::cmdApply_Click);
    new QShortcut(QKeySequence(Qt::Key_F1), this, [this] { Holdfast::ShowFormHelp(this); });
}

// Builds the page with time, file and mail settings. The signals are connected at the end because
// SetEnables touches controls from both the file and the mail group, all of which must exist by
// then.
QWidget* frmReportProps::buildSendAndSave() {
    auto* page = new QWidget(client);
    auto* column = new QVBoxLayout(page);

    fraReportTime = named(new QGroupBox(QStringLiteral("Create Report"), page), QStringLiteral("fraReportTime"));
    auto* time = new QGridLayout(fraReportTime);
    time->addWidget(named(new QLabel(QStringLiteral("Daily at:"), fraReportTime), QStringLiteral("Label15")), 0, 0);
    // The text is for display; the value that gets stored sits in the box's Tag property.
    txtTimeOfDay = readOnly(fraReportTime, "txtTimeOfDay");
    txtTimeOfDay->setFixedWidth(110);
    time->addWidget(txtTimeOfDay, 0, 1);
    cmdTime = button(fraReportTime, "cmdTime", QStringLiteral("Se&t"));
    time->addWidget(cmdTime, 0, 2);
    // The empty fourth column takes the spare width, which keeps the time and its button at the
    // left. The check box below spans all four columns.
    time->setColumnStretch(3, 1);
    chkFilter = check(fraReportTime, "chkFilter", QStringLiteral("&Create report only when the system needs attention"));
    time->addWidget(chkFilter, 1, 0, 1, 4);
    column->addWidget(fraReportTime);

    chkFileReports =
        check(page, "chkFileReports", QStringLiteral("&Save daily status reports to file report.txt in this directory path"));
    column->addWidget(chkFileReports);
    // The frame is more than an indent: radio buttons exclude one another among children of the
    // same parent, so both options must stay inside it.
    fraFile = named(new QFrame(page), QStringLiteral("fraFile"));
    auto* file = new QGridLayout(fraFile);
    file->setContentsMargins(20, 0, 0, 0);
    file->addWidget(named(new QLabel(QStringLiteral("Path:"), fraFile), QStringLiteral("Label11")), 0, 0);
    txtReportPath = readOnly(fraFile, "txtReportPath");
    file->addWidget(txtReportPath, 0, 1, 1, 3);
    cmdBrowse = button(fraFile, "cmdBrowse", QStringLiteral("B&rowse..."));
    // Matches the unchecked box at the start; from then on SetEnables decides.
    cmdBrowse->setEnabled(false);
    file->addWidget(cmdBrowse, 0, 4);
    // Index 1 means insert and index 0 overwrite, and the loading and saving code relies on these
    // numbers. Insert is created first because it stands higher on the page and the tab order
    // follows creation.
    optOverwrite[1] = named(new QRadioButton(QStringLiteral("&Insert report at the beginning of report.txt"), fraFile),
                            QStringLiteral("optOverwrite(1)"));
    optOverwrite[0] = named(new QRadioButton(QStringLiteral("&Overwrite report.txt each day"), fraFile),
                            QStringLiteral("optOverwrite(0)"));
    file->addWidget(optOverwrite[1], 1, 0, 1, 5);
    auto* sizeLabel = named(new QLabel(QStringLiteral("Maximum file size &before overwriting:"), fraFile), QStringLiteral("Label1"));
    // This starting value remains in the box when the stored mode is overwrite, since
    // GetInformation fills in a size just for insertion.
    txtMaxSize = named(new QLineEdit(QStringLiteral("100"), fraFile), QStringLiteral("txtMaxSize"));
    // Every value of nine digits fits the server's 32-bit size.
    txtMaxSize->setMaxLength(9);
    txtMaxSize->setAlignment(Qt::AlignRight);
    txtMaxSize->setFixedWidth(90);
    // A label cannot take the focus, so its Alt+B shortcut moves to the size box.
    sizeLabel->setBuddy(txtMaxSize);
    auto* sizeRow = new QHBoxLayout;
    sizeRow->addSpacing(20);
    sizeRow->addWidget(sizeLabel);
    sizeRow->addWidget(txtMaxSize);
    sizeRow->addWidget(named(new QLabel(QStringLiteral("KB"), fraFile), QStringLiteral("Label2")));
    sizeRow->addStretch();
    // Row 2 lies between the two options, so the size stands directly under the insert option it
    // belongs to.
    file->addLayout(sizeRow, 2, 0, 1, 5);
    file->addWidget(optOverwrite[0], 3, 0, 1, 5);
    file->setColumnStretch(1, 1);
    column->addWidget(fraFile);

    chkMailReports = check(page, "chkMailReports", QStringLiteral("&Mail daily status reports to"));
    column->addWidget(chkMailReports);
    fraMail = named(new QFrame(page), QStringLiteral("fraMail"));
    auto* mail = new QHBoxLayout(fraMail);
    mail->setContentsMargins(20, 0, 0, 0);
    txtEmailTo = readOnly(fraMail, "txtEmailTo");
    cmdReportTo = button(fraMail, "cmdReportTo", QStringLiteral("&Edit..."));
    mail->addWidget(txtEmailTo, 1);
    mail->addWidget(cmdReportTo);
    column->addWidget(fraMail);
    column->addStretch();

    connect(cmdTime, &QPushButton::clicked, this, &frmReportProps::cmdTime_Click);
    connect(cmdBrowse, &QPushButton::clicked, this, &frmReportProps::cmdBrowse_Click);
    connect(cmdReportTo, &QPushButton::clicked, this, &frmReportProps::cmdReportTo_Click);
    // toggled also fires when code changes the box, so the setChecked(false) after an empty path
    // or recipient list updates the enabled controls and the dirty flag by this same route.
    for (QCheckBox* box : {chkFileReports, chkMailReports})
        connect(box, &QCheckBox::toggled, this, [this] {
            SetEnables();
            changed();
        });
    // Switching options emits toggled twice, off for the old one and on for the new. Ignoring the
    // off signal handles each switch once, when the new choice is in place.
    for (QRadioButton* option : optOverwrite)
        connect(option, &QRadioButton::toggled, this, [this](bool on) {
            if (!on) return;
            SetEnables();
            changed();
        });
    // The filter enables or disables nothing, so marking the change is enough.
    connect(chkFilter, &QCheckBox::toggled, this, &frmReportProps::changed);
    connect(txtMaxSize, &QLineEdit::textChanged, this, &frmReportProps::changed);
    // textChanged, unlike textEdited, also reports setText. This box is read-only, so without it a
    // browsed folder would not count as a change.
    connect(txtReportPath, &QLineEdit::textChanged, this, &frmReportProps::changed);
    // The filter selects the whole number on focus and refuses characters that are not digits.
    txtMaxSize->installEventFilter(this);
    return page;
}

// Builds the explanatory page with one stored setting, chkTechnical, and two buttons that act at
// once instead of waiting for Apply. The labels are kept in Label3 from top to bottom.
QWidget* frmReportProps::buildContents() {
    auto* page = new QWidget(client);
    auto* column = new QVBoxLayout(page);
    Label3[0] = wrapped(page, QStringLiteral("Label3(0)"),
                        QStringLiteral("The standard report contains information for tape operators including what tapes to "
                                       "insert and remove from the tape libraries."));
    column->addWidget(Label3[0]);
    column->addSpacing(8);
    // Loaded from and saved to the kTapeQueueStatus bit of Flags.
    chkTechnical = check(page, "chkTechnical", QStringLiteral("&Include detailed information in the report"));
    column->addWidget(chkTechnical);
    Label3[1] = wrapped(page, QStringLiteral("Label3(1)"),
                        QStringLiteral("You can optionally enable more detailed technical information about tape library "
                                       "operations. This information can be difficult to understand and normally should be "
                                       "enabled only when recommended by Technical Support."));
    column->addWidget(Label3[1]);
    column->addSpacing(8);
    Label3[2] = wrapped(page, QStringLiteral("Label3(2)"),
                        QStringLiteral("If requested by Technical Support you can automatically e-mail a technical report to "
                                       "Korrind Systems. To use this option you must have first configured your \"Send from\" "
                                       "e-mail address."));
    column->addWidget(Label3[2]);
    // Stands before the e-mail button because that one refuses to work until the server has a
    // sending host name.
    cmdSetupSendFrom = button(page, "cmdSetupSendFrom", QStringLiteral("&Setup \"Send from\"..."));
    cmdEmailReport = button(page, "cmdEmailReport", QStringLiteral("&E-mail Report to Support"));
    auto* row = new QHBoxLayout;
    row->addWidget(cmdSetupSendFrom);
    row->addWidget(cmdEmailReport);
    row->addStretch();
    column->addLayout(row);
    column->addStretch();
    // No SetEnables here: no other control depends on this box.
    connect(chkTechnical, &QCheckBox::toggled, this, &frmReportProps::changed);
    connect(cmdSetupSendFrom, &QPushButton::clicked, this, &frmReportProps::cmdSetupSendFrom_Click);
    connect(cmdEmailReport, &QPushButton::clicked, this, &frmReportProps::cmdEmailReport_Click);
    return page;
}
