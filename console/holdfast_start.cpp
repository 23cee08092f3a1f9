// Start-up: the switches, the tables, the font faces and the discovery of
// the servers behind the splash.
#include <QApplication>
#include <QFont>
#include <QScreen>

#include <cmath>
#include <memory>

#include "ax/axlvw.h"
#include "ax/axsys.h"
#include "console/frmhelper.h"
#include "console/frmwait.h"
#include "console/holdfast.h"

namespace Holdfast {

// Switches are found in any letter case and anywhere in the line, even inside a longer word. A new
// switch that contains an old one, such as one starting with "-j", would set both. Returns the
// line in lower case.
QString ParseSwitches(const QString& commandLine) {
    const QString cmd = commandLine.toLower();
    auto given = [&](const char* text) { return cmd.contains(QLatin1String(text)); };
    SwitchNoTrap = given("-notrap");
    SwitchDemo = given("-demo");
    SwitchTSList = given("-tslist");
    SwitchNoSizer = given("-nosizer");
    WideFontMode = given("-unicode") || given("-j");
    SwitchImport = given("-import") ? QStringLiteral("True") : QStringLiteral("False");
    SwitchFastRestore = given("-fastrestore");
    return cmd;
}

void InitTables(const QScreen* screen) {
    // An inch has 1440 twips, so 96 dpi gives 15 per pixel and 144 dpi gives 10. Without a screen
    // 96 is assumed. The placement routines scale by these ratios, so set them first.
    const double dpiX = screen ? screen->logicalDotsPerInchX() : 96.0;
    const double dpiY = screen ? screen->logicalDotsPerInchY() : 96.0;
    TwipsPerPixelX = int16_t(RoundEven(1440.0 / dpiX));
    TwipsPerPixelY = int16_t(RoundEven(1440.0 / dpiY));
    // The number is the speed in Kbps: 1.544Mbps is 1544, and 9600bps is rounded up to 10.
    LinkSpeedTable = {{{QStringLiteral("9600bps"), 10},
                       {QStringLiteral("56Kbps"), 56},
                       {QStringLiteral("128Kbps"), 128},
                       {QStringLiteral("512Kbps"), 512},
                       {QStringLiteral("1.544Mbps"), 1544},
                       {QStringLiteral("3Mbps"), 3000},
                       {QStringLiteral("10Mbps"), 10000},
                       {QStringLiteral("45Mbps"), 45000},
                       {QStringLiteral("100Mbps"), 100000},
                       {QStringLiteral("155Mbps"), 155000},
                       {QStringLiteral("1Gbps"), 1000000}}};
}

void MapFonts() {
    // Qt turns to a substitute only when the named face is not installed.
    for (const char* face : {"Tahoma", "Verdana", "Lucida Sans Unicode"})
        QFont::insertSubstitution(QString::fromLatin1(face), QStringLiteral("DejaVu Sans"));
    for (const char* face : {"Courier New", "Lucida Console"})
        QFont::insertSubstitution(QString::fromLatin1(face), QStringLiteral("DejaVu Sans Mono"));
}

void DiscoverServers(bool showWait) {
    ShowBusy(true);
    frmHelper& helper = frmHelper::Get();
    const QString list = helper.KRSys->StringSetting(QStringLiteral("TSList"));
    if (!SwitchDemo) {
        if (!list.isEmpty()) LogMsg(QStringLiteral("Connecting to: ") + list);
        std::unique_ptr<frmWait> wait;
        if (showWait) {
            wait = std::make_unique<frmWait>();
            wait->show();
            // Lets the wait window paint before ConnectAll holds up this thread.
            QApplication::processEvents();
        }
        LogMsgNoEol(QStringLiteral("Discovery underway..."));
        helper.KRSys->ConnectAll(list);
        LogMsg(QStringLiteral("done."));
    }
    // Done in demo mode too, where connecting is skipped.
    helper.KRTS->setUsage(2);
    ShowBusy(false);
}

}  // namespace Holdfast
