/*
 * Checks the About box in three steps: the number formatting, the reading of version records and
 * file names, and the dialog itself clicked through its toggle. The first two call functions
 * directly and need no window. The last builds a real box with real libraries and finds its
 * controls by their numeric ids. A scripted message seam stands in for the user interface, so an
 * unexpected message shows up as a failure.
 */
#include "terminal/aboutbox.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>

#include "tests/support/srvterm_app.h"

namespace {

// One of the four libraries is a name that should not load, so the list test also covers a
// component that is skipped.
CAboutBuild terminalBuild() {
    return {QStringLiteral("About RI Devadir Oradiri"),
            QStringLiteral("srvterm version %1.%2.%3.%4%5"),
            {QStringLiteral("libkrbase.so"), QStringLiteral("libQt6Core.so.6"), QStringLiteral("libnosuch.so.1"),
             QStringLiteral("libstdc++.so.6")},
            QStringLiteral("%1 bytes"),
            QStringLiteral("Can't get version information!"),
            {}};
}

TEST(AboutBox, FormatGroupedNumber) {
    // The values sit on the group borders: 999 has no comma, 1000 and 1000000 need zero-filled
    // groups, and the largest 32-bit value has a four-digit first group.
    const std::pair<uint32_t, const char*> cases[] = {{0, "0"},
                                                      {999, "999"},
                                                      {1000, "1,000"},
                                                      {1234567, "1,234,567"},
                                                      {1000000, "1,000,000"},
                                                      {4294967295u, "4294,967,295"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(CAboutBox::FormatGroupedNumber(value), QString::fromLatin1(text));
}

TEST(AboutBox, VersionRecordsAndFileNames) {
    CModuleVersion v;
    // Five little-endian numbers, then two texts. The fifth number is 3, but only its lowest bit
    // is kept, so the expected flag is 1.
    std::vector<uint8_t> block = {2, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 'C', 0, 'D', 'e', 's'};
    CAboutBox::ReadVersionBlock(block, v);
    EXPECT_EQ((std::array<uint32_t, 5>{v.major, v.minor, v.build, v.revision, v.debugFlag}),
              (std::array<uint32_t, 5>{2, 1, 3, 4, 1}));
    EXPECT_EQ(v.copyright, QStringLiteral("C"));
    EXPECT_EQ(v.description, QStringLiteral("Des")) << "a text without its 0 ends with the block";
    CModuleVersion shortBlock;
    // One byte short of the 20 that the numbers need, so nothing may be read although every byte
    // is 1.
    CAboutBox::ReadVersionBlock(std::vector<uint8_t>(19, 1), shortBlock);
    EXPECT_EQ(shortBlock.major, 0u);

    CModuleVersion q;
    EXPECT_TRUE(VersionFromFileName(QStringLiteral("libQt6Core.so.6.4.2"), q));
    // The name carries three numbers after ".so", so the fourth is expected to be 0.
    EXPECT_EQ((std::array<uint32_t, 4>{q.major, q.minor, q.build, q.revision}), (std::array<uint32_t, 4>{6, 4, 2, 0}));
    EXPECT_FALSE(VersionFromFileName(QStringLiteral("libkrbase.so"), q));
    EXPECT_EQ(DirectoryShown(QStringLiteral("/")), QStringLiteral("/"));
    EXPECT_EQ(DirectoryShown(QStringLiteral("/usr/lib/")), QStringLiteral("/usr/lib"));
    // A readable text file without a version record must give no result.
    EXPECT_FALSE(ReadVersionNote("/proc/self/status"));
}

TEST(AboutBox, ExpandCollapseExpandListsTheComponentsOnce) {
    krtest::qtApp();
    krtest::ScriptedSeam seam;
    // Set before the box is built, since the constructor can already show a message while reading
    // the program's version.
    SetUiSeam(&seam);
    {
        // The inner scope destroys the box while the seam is still installed and alive.
        CAboutBox box(terminalBuild());
        // Read before any click: the version line must not depend on expanding.
        const QString version = static_cast<QLabel*>(box.Control(1104))->text();
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^srvterm version \\d+\\.\\d+\\.\\d+\\.\\d+( \\(Debug\\))?$"))
                        .match(version)
                        .hasMatch())
            << version.toStdString();
        EXPECT_EQ(static_cast<QLabel*>(box.Control(1231))->text(),
                  QStringLiteral("Copyright (C) Korrind Systems. All rights reserved."));
        EXPECT_FALSE(box.Control(57670)->isEnabled()) << "there is no help file";
        auto* toggle = static_cast<QPushButton*>(box.Control(1194));
        auto* list = static_cast<QListWidget*>(box.Control(1229));
        EXPECT_FALSE(list->isEnabled());
        // Three clicks in all: expand, collapse, expand. The second expansion refills the list,
        // and the exact comparison below would show any row left from the first.
        toggle->click();
        toggle->click();
        EXPECT_FALSE(box.expanded());
        toggle->click();
        EXPECT_TRUE(box.expanded());
        EXPECT_EQ(toggle->text(), QStringLiteral("<<"));
        QStringList lines;
        // Keeps the part before the tab, so the comparison does not depend on the versions of the
        // installed libraries.
        for (int i = 0; i < list->count(); ++i) lines << list->item(i)->text().section(u'\t', 0, 0);
        // The own module first, then the components that load, in order.
        EXPECT_EQ(lines, (QStringList{QStringLiteral("aboutbox_test"), QStringLiteral("libkrbase"),
                                      QStringLiteral("libQt6Core"), QStringLiteral("libstdc++")}));
        EXPECT_EQ(list->currentRow(), 0);
        EXPECT_EQ(static_cast<QLabel*>(box.Control(1232))->text(), QStringLiteral("About box test"));
        EXPECT_TRUE(static_cast<QLabel*>(box.Control(1233))->text().endsWith(QStringLiteral(" bytes")));
        // Changing the row raises the list's signal, which must refresh the detail labels without
        // another click.
        list->setCurrentRow(2);
        EXPECT_TRUE(list->item(2)->text().startsWith(QStringLiteral("libQt6Core\t6.")));
        // The previous row had a description, so an empty label also shows that the old text was
        // replaced.
        EXPECT_EQ(static_cast<QLabel*>(box.Control(1232))->text(), QString());
        EXPECT_FALSE(static_cast<QLabel*>(box.Control(1236))->text().endsWith(u'/'));
        list->setCurrentRow(1);
        EXPECT_EQ(static_cast<QLabel*>(box.Control(1232))->text(), QStringLiteral("Base service library"));
        EXPECT_TRUE(list->item(1)->text().endsWith(QStringLiteral("\t") + QStringLiteral(KR_PRODUCT_VERSION_NUMBERS)));
    }
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(seam.messages.empty()) << seam.messages.front().toStdString();
    SetUiSeam(nullptr);
}

}  // namespace
