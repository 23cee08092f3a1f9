// What the console hands to the desktop instead of doing it itself: help
// requests (file, command, context), web addresses, and the modal forms
// that later parts of the console provide, found by their designed names.
// Tests replace the desktop seam and register stand-in forms.
#pragma once

#include <QString>
#include <QUrl>

#include <functional>

class QWidget;

class CDesktopSeam {
public:
    virtual ~CDesktopSeam() = default;
    // Opens the local page of a help file when one is installed.
    virtual void Help(QWidget* owner, const QString& file, int command, int context);
    // Whether the desktop has a handler for web addresses.
    virtual bool HasBrowser();
    virtual bool OpenUrl(const QUrl& url);
};

// The seam in use; nullptr goes back to the real one (the caller keeps
// ownership).
CDesktopSeam& DesktopSeam();
void SetDesktopSeam(CDesktopSeam* seam);

// The help commands the console asks for.
inline constexpr int kHelpContext = 1;
inline constexpr int kHelpQuit = 2;
inline constexpr int kHelpContents = 3;
inline const QString kHelpFile = QStringLiteral("QBADMIN.HLP");

namespace Holdfast {

// A modal form shown by its designed name ("frmProtWiz", "frmTSList" ...),
// owned by `owner`; it leaves its outcome in DialogOK and the other
// console-wide values.
using FormRunner = std::function<void(QWidget* owner)>;
void RegisterForm(const QString& name, FormRunner runner);
void ForgetForms();
// Shows the form; one nobody registered is logged and counts as cancelled
// (DialogOK false). False in that case.
bool ShowForm(const QString& name, QWidget* owner);

}  // namespace Holdfast
