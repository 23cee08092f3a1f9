/*
 * Routes help, browser and dialog requests through replaceable hooks, so a caller can put its own
 * behaviour in their place. DesktopSeam hands out the object given to SetDesktopSeam, or the real
 * one after null. Forms are looked up by name when ShowForm runs, and their answer comes back
 * through DialogOK.
 */
#include "console/consoleseam.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QStandardPaths>

#include <map>

#include "console/holdfast.h"

namespace {

CDesktopSeam realSeam;
CDesktopSeam* current = nullptr;

std::map<QString, Holdfast::FormRunner>& forms() {
    static std::map<QString, Holdfast::FormRunner> registered;
    return registered;
}

}  // namespace

void CDesktopSeam::Help(QWidget*, const QString& file, int command, int) {
    if (command == kHelpQuit) return;
    // The help of a file is its page among the installed documents, when
    // there is one; nothing opens otherwise.
    const QString page = QCoreApplication::applicationDirPath() + QStringLiteral("/../share/doc/qbadmin/") +
                         QFileInfo(file).completeBaseName().toLower() + QStringLiteral(".html");
    if (QFileInfo::exists(page)) QDesktopServices::openUrl(QUrl::fromLocalFile(page));
}

bool CDesktopSeam::HasBrowser() { return !QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty(); }

bool CDesktopSeam::OpenUrl(const QUrl& url) { return QDesktopServices::openUrl(url); }

CDesktopSeam& DesktopSeam() { return current ? *current : realSeam; }

void SetDesktopSeam(CDesktopSeam* seam) { current = seam; }

namespace Holdfast {

void RegisterForm(const QString& name, FormRunner runner) { forms()[name] = std::move(runner); }

void ForgetForms() { forms().clear(); }

bool ShowForm(const QString& name, QWidget* owner) {
    // A missing form then reads as cancelled, not as the previous answer.
    DialogOK = false;
    auto it = forms().find(name);
    if (it == forms().end()) {
        LogMsg(QStringLiteral("*** ") + name + QStringLiteral(" is not available"));
        return false;
    }
    // Copied out of the map, so a runner that registers its own name again or calls ForgetForms
    // does not destroy itself while running.
    const FormRunner runner = it->second;
    runner(owner);
    return true;
}

}  // namespace Holdfast
