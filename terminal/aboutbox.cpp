/*
 * Builds a dialog that shows the running program's version and, when expanded, a list of its
 * component modules with details of the selected one. The constructor lays out the controls and
 * starts collapsed; expanding refills the list, and each row carries a raw pointer to a record
 * that entries_ owns. A selection change follows that pointer to fill the detail labels. Version
 * data come from a record in the module's file or, failing that, from its file name. The records
 * must therefore live as long as the rows that point to them.
 */
#include "terminal/aboutbox.h"

#include <dlfcn.h>
#include <link.h>

#include <QApplication>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "terminal/uiseam.h"

namespace {

// A nonzero id becomes the object name, which is how Control finds the label later; captions keep
// the default 0 and cannot be looked up.
QLabel* label(const QString& text, QWidget* parent, int id = 0) {
    auto* l = new QLabel(text, parent);
    if (id) l->setObjectName(QString::number(id));
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
}

// The file of a loaded module: the program for null, else the dlopen
// handle's file.
QString modulePath(void* module) {
    if (module) {
        link_map* map = nullptr;
        // The link map belongs to the loader, so its name is copied into a QString while the
        // handle is still open. An empty result tells ReadModuleVersion that no file was found.
        if (dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && map->l_name[0])
            return QString::fromLocal8Bit(map->l_name);
        return QString();
    }
    // The kernel keeps this link pointed at the running executable, so the result does not depend
    // on the working directory or on argv.
    return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
}

}  // namespace

// The build texts are moved into build_, so the body must read build_; the parameter is already
// emptied.
CAboutBox::CAboutBox(CAboutBuild build, QWidget* parent) : QDialog(parent), build_(std::move(build)) {
    setWindowTitle(build_.caption);
    setProperty("templateId", kTemplate);
    setObjectName(QString::number(kTemplate));
    auto* layout = new QVBoxLayout(this);
    auto* top = new QGridLayout;
    auto* icon = new QLabel(this);
    icon->setPixmap(QApplication::style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(32, 32));
    top->addWidget(icon, 0, 0, 3, 1, Qt::AlignTop);
    version_ = label(QString(), this, 1104);
    copyright_ = label(QString(), this, 1231);
    top->addWidget(version_, 0, 1);
    top->addWidget(copyright_, 1, 1);
    int row = 2;
    for (const QString& text : build_.extraTexts) top->addWidget(label(text, this), row++, 1);
    auto* buttons = new QVBoxLayout;
    auto* ok = new QPushButton(tr("OK"), this);
    ok->setObjectName(QStringLiteral("1"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    // There is no help file.
    auto* help = new QPushButton(tr("Help"), this);
    help->setObjectName(QStringLiteral("57670"));
    help->setEnabled(false);
    buttons->addWidget(ok);
    buttons->addWidget(help);
    buttons->addStretch();
    // The button column spans as many rows as the texts took: row is 2 with no extra texts and 4
    // with two of them.
    top->addLayout(buttons, 0, 2, row, 1);
    layout->addLayout(top);

    auto* componentRow = new QHBoxLayout;
    componentRow->addWidget(label(QStringLiteral("Component &Version information:"), this));
    componentRow->addStretch();
    toggle_ = new QPushButton(QStringLiteral(">>"), this);
    toggle_->setObjectName(QStringLiteral("1194"));
    connect(toggle_, &QPushButton::clicked, this, &CAboutBox::OnToggleDetails);
    componentRow->addWidget(toggle_);
    layout->addLayout(componentRow);

    details_ = new QWidget(this);
    auto* grid = new QGridLayout(details_);
    grid->setContentsMargins(0, 0, 0, 0);
    list_ = new QListWidget(details_);
    list_->setObjectName(QStringLiteral("1229"));
    connect(list_, &QListWidget::currentRowChanged, this, &CAboutBox::OnComponentSelChange);
    grid->addWidget(list_, 0, 0, 1, 2);
    struct Detail {
        const char* caption;
        int id;
        // Points at the member that receives the new label, so one loop can create the five value
        // labels and store each in its own field.
        QLabel** field;
    };
    const Detail detailRows[] = {{"Description:", 1232, &description_},
                                 {"Directory:", 1236, &directory_},
                                 {"Size:", 1233, &size_},
                                 {"Date/time:", 1234, &date_},
                                 {"Copyright:", 1235, &componentCopyright_}};
    int line = 1;
    for (const Detail& d : detailRows) {
        grid->addWidget(label(QString::fromLatin1(d.caption), details_), line, 0);
        *d.field = label(QString(), details_, d.id);
        grid->addWidget(*d.field, line++, 1);
    }
    layout->addWidget(details_);

    // The version line of the program itself.
    CModuleVersion own;
    // Runs before any expansion, so the version line is there even if the list is never opened.
    if (ReadModuleVersion(nullptr, own)) {
        version_->setText(build_.versionFormat.arg(own.major)
                              .arg(own.minor)
                              .arg(own.build)
                              .arg(own.revision)
                              .arg(own.debugFlag & 1 ? QStringLiteral(" (Debug)") : QString()));
        copyright_->setText(own.copyright);
    } else {
        version_->setText(QStringLiteral("** Version failure **"));
    }
    // Must come last, since it uses details_, toggle_ and list_. Called from a constructor, it
    // runs this class's version even when a derived class overrides it.
    Collapse();
}

CAboutBox::~CAboutBox() { DestroyEntries(); }

// Searches all descendants for the decimal object name, so 1229 finds the list; null when no
// control has that id.
QWidget* CAboutBox::Control(int id) const { return findChild<QWidget*>(QString::number(id)); }

void CAboutBox::Collapse() {
    expanded_ = false;
    details_->hide();
    toggle_->setText(QStringLiteral(">>"));
    list_->setEnabled(false);
    adjustSize();
}

// Opens the details before filling them. If the program's own version cannot be read, the box
// closes again before the message appears.
void CAboutBox::Expand() {
    expanded_ = true;
    details_->show();
    toggle_->setText(QStringLiteral("<<"));
    list_->setEnabled(true);
    adjustSize();
    if (FillComponentList()) {
        list_->setCurrentRow(0);
        // Called directly as well, so the details are filled even if setting row 0 signals no
        // change.
        OnComponentSelChange();
    } else {
        Collapse();
        ShowMessage(build_.listFailure, this);
    }
}

void CAboutBox::OnToggleDetails() {
    if (expanded_)
        Collapse();
    else
        Expand();
}

// The program comes first and is required: failing to read it gives false. The components follow
// in the order of build_.components, and none of them can make the result false.
bool CAboutBox::FillComponentList() {
    list_->clear();
    auto own = std::make_unique<CModuleEntry>();
    own->version = std::make_unique<CModuleVersion>();
    if (!ReadModuleVersion(nullptr, *own->version) || !AddComponentLine(own.get())) return false;
    // Moving the unique_ptr does not move the record itself, so the pointer the row has just
    // stored stays valid.
    entries_.push_back(std::move(own));
    for (const QString& name : build_.components) {
        void* module = dlopen(name.toLocal8Bit().constData(), RTLD_LAZY);
        // A component that does not load is left out of the list without a message.
        if (!module) continue;
        auto entry = std::make_unique<CModuleEntry>();
        entry->version = std::make_unique<CModuleVersion>();
        ReadModuleVersion(module, *entry->version);
        // The handle is needed until the module's path has been read; after that the record holds
        // its own copies and the module can be released.
        dlclose(module);
        AddComponentLine(entry.get());
        entries_.push_back(std::move(entry));
    }
    return true;
}

bool CAboutBox::AddComponentLine(CModuleEntry* entry) {
    const CModuleVersion& v = *entry->version;
    auto* item = new QListWidgetItem(QStringLiteral("%1\t%2.%3.%4.%5")
                                         .arg(v.baseName)
                                         .arg(v.major)
                                         .arg(v.minor)
                                         .arg(v.build)
                                         .arg(v.revision));
    // The row borrows the record and never deletes it. The cast to void* must match the one in
    // OnComponentSelChange.
    item->setData(Qt::UserRole, QVariant::fromValue(static_cast<void*>(entry)));
    list_->addItem(item);
    return true;
}

void CAboutBox::DestroyEntries() { entries_.clear(); }

void CAboutBox::OnComponentSelChange() {
    // With no current row there is no record to follow, so the labels are emptied.
    QListWidgetItem* item = list_->currentItem();
    if (!item) {
        ClearComponentDetails();
        return;
    }
    ShowComponentDetails(static_cast<const CModuleEntry*>(item->data(Qt::UserRole).value<void*>()));
}

void CAboutBox::ShowComponentDetails(const CModuleEntry* entry) {
    const CModuleVersion& v = *entry->version;
    description_->setText(v.description);
    componentCopyright_->setText(v.copyright);
    directory_->setText(DirectoryShown(v.directory));
    // directory keeps its trailing slash in the record, so joining the two parts gives the full
    // path; only the displayed text goes through DirectoryShown.
    QFileInfo file(v.directory + v.fileName);
    // The size is formatted as a 32-bit number, so a file above 4,294,967,295 bytes shows neither
    // size nor date, just like one that is missing.
    if (file.exists() && file.size() >= 0 && file.size() <= 0xFFFFFFFFll) {
        size_->setText(build_.sizeFormat.arg(FormatGroupedNumber(static_cast<uint32_t>(file.size()))));
        QDateTime when = file.lastModified();
        QLocale locale;
        date_->setText(QStringLiteral("%1 %2").arg(locale.toString(when.date(), QLocale::ShortFormat),
                                                    locale.toString(when.time(), QLocale::ShortFormat)));
    } else {
        size_->clear();
        date_->clear();
    }
}

void CAboutBox::ClearComponentDetails() {
    for (QLabel* l : {description_, date_, componentCopyright_, directory_, size_}) l->clear();
}

// Splits the value into millions, thousands and units: 1002003 gives 1, 2 and 3, and the zero
// padding makes "1,002,003". Leading groups that are zero are dropped, so 5007 gives "5,007".
QString CAboutBox::FormatGroupedNumber(uint32_t value) {
    const uint32_t m = value / 1000000;
    const uint32_t t = value % 1000000 / 1000;
    const uint32_t u = value % 1000;
    if (m) return QString::asprintf("%u,%03u,%03u", m, t, u);
    if (t) return QString::asprintf("%u,%03u", t, u);
    return QString::number(u);
}

bool CAboutBox::ReadModuleVersion(void* module, CModuleVersion& version) {
    QString path = modulePath(module);
    if (path.isEmpty()) {
        ShowMessage(QStringLiteral("** Error 1 **"));
        return false;
    }
    // Resolving links matters for the fallback below: "libQt6Core.so.6" may lead to
    // "libQt6Core.so.6.4.2", whose name holds more of the version. canonicalFilePath is empty for
    // a file that does not exist, and then the path is kept as it came.
    QFileInfo real(QFileInfo(path).canonicalFilePath().isEmpty() ? path : QFileInfo(path).canonicalFilePath());
    QString full = real.filePath();
    int slash = full.lastIndexOf(u'/');
    if (slash >= 0) {
        version.directory = full.left(slash + 1);
        version.fileName = full.mid(slash + 1);
        // Cuts at the first dot, so "libQt6Core.so.6.4.2" becomes "libQt6Core".
        int dot = version.fileName.indexOf(u'.');
        version.baseName = dot < 0 ? version.fileName : version.fileName.left(dot);
    }
    // The file name is tried only when the file has no version record. If neither gives a version
    // a message appears, yet the result stays true because the path fields are filled.
    if (auto block = ReadVersionNote(full.toStdString())) {
        ReadVersionBlock(*block, version);
    } else if (!VersionFromFileName(version.fileName, version)) {
        ShowMessage(QStringLiteral("** Error 2 **"));
    }
    return true;
}

void CAboutBox::ReadVersionBlock(const std::vector<uint8_t>& block, CModuleVersion& version) {
    // Five 4-byte numbers take 20 bytes; a shorter block leaves the record untouched.
    if (block.size() < 20) return;
    auto number = [&](std::size_t at) {
        // Reads little-endian. The top byte is widened to unsigned before the shift, because as an
        // int a value of 128 or more would reach the sign bit.
        return static_cast<uint32_t>(block[at] | block[at + 1] << 8 | block[at + 2] << 16 |
                                     static_cast<uint32_t>(block[at + 3]) << 24);
    };
    version.major = number(0);
    version.minor = number(4);
    version.build = number(8);
    version.revision = number(12);
    version.debugFlag = number(16) & 1;
    // The two texts, each ending at its 0 or at the block's end.
    std::size_t at = 20;
    // Each call moves `at` past the text it read, so the two calls below must keep their order.
    // Once `at` reaches the block's end, a further call gives an empty string.
    auto text = [&]() {
        std::size_t end = at;
        while (end < block.size() && block[end] != 0) ++end;
        QString s = QString::fromUtf8(reinterpret_cast<const char*>(block.data() + at), static_cast<qsizetype>(end - at));
        at = end < block.size() ? end + 1 : end;
        return s;
    };
    version.copyright = text();
    version.description = text();
}
