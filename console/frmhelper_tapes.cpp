// frmHelper's tape actions: each step that changes a tape or a tape set
// is confirmed first with its fixed text; the view is refreshed only
// after a Yes or an OK.
#include <QVariant>

#include "ax/axlvw.h"
#include "console/consoleseam.h"
#include "console/frmhelper.h"
#include "console/frmshell.h"
#include "console/frmtree.h"
#include "console/holdfast.h"

namespace {

// Carries out one verb on the selected tape or tape set, and opens the tape forms. TapesAction
// first asks ActiveUsage which list is in view: usages 15 and 20 hold tapes, and any other usage
// is tried as a list of tape sets. The selected object must then be of the matching type, or
// nothing happens. Each verb asks its question, calls the object's method on a Yes and leaves the
// answer in one variable, which decides about the refresh at the end.
constexpr short kTapesUsage = 15;
constexpr short kUnexpiredTapesUsage = 20;

// Brings the main window back to the front after a form; does nothing when there is no shell.
void focusMain() {
    if (frmShell* shell = frmShell::Instance()) shell->activateWindow();
}

// Calls a method without arguments by its name. The result is dropped, so callers do not learn
// whether the call was made.
void call(QObject* object, const char* method) { QMetaObject::invokeMethod(object, method); }

}  // namespace

// UsageSource, when set, takes the place of the view. Without it, a view that is no tree or has no
// list gives 0, which TapesAction handles in its tape set branch.
short frmHelper::ActiveUsage() {
    if (UsageSource) return UsageSource();
    auto* tree = qobject_cast<frmTree*>(ActiveView.data());
    return tree && tree->KR ? tree->KR->Usage() : 0;
}

void frmHelper::TapesAction(const QString& verb) {
    Holdfast::LogMsg(QStringLiteral("TapesAction(") + verb + u')');
    const QString crlf = QStringLiteral("\r\n");
    // Starts as No, so a verb that no branch knows, such as "lost" for a tape set, ends without a
    // call and without a refresh.
    int answer = Holdfast::kAnswerNo;
    const short usage = ActiveUsage();
    // Owns the selected object until the method returns. The set and tape pointers below only
    // borrow it and must not be stored or deleted.
    const std::unique_ptr<QObject> selected(SelectedObject());
    if (usage != kTapesUsage && usage != kUnexpiredTapesUsage) {
        // The usage alone does not prove what is selected, so the type is tested as well; an empty
        // selection ends here too.
        QObject* set = Holdfast::AxIs(selected.get(), "IAxTapeSet") ? selected.get() : nullptr;
        if (!set) return;
        if (verb == QStringLiteral("permanent")) {
            answer = Holdfast::MsgBox(this,
                                      QStringLiteral("This action prevents the set from ever expiring") + crlf +
                                          QStringLiteral("and prevents the reuse of its tapes. Are you sure you want to do this?"),
                                      36, QStringLiteral("Never Expire?"));
            if (answer == Holdfast::kAnswerYes) call(set, "Permanent");
        } else if (verb == QStringLiteral("recycle")) {
            answer = Holdfast::MsgBox(this,
                                      QStringLiteral("Expiring a set will allow its tapes to be reused, erasing all") + crlf +
                                          QStringLiteral("information currently on those tapes. Are you sure you") + crlf +
                                          QStringLiteral("want to do this?"),
                                      292, QStringLiteral("Expire Now?"));
            if (answer == Holdfast::kAnswerYes) {
                // Permanent on a permanent set clears that state.
                if (set->property("IsPermanent").toBool()) call(set, "Permanent");
                // Comes after the permanent state has been cleared, so the set is no longer
                // permanent when it is recycled.
                call(set, "Recycle");
            }
        }
    } else {
        QObject* tape = Holdfast::AxIs(selected.get(), "IAxTape") ? selected.get() : nullptr;
        if (!tape) return;
        if (verb == QStringLiteral("found")) {
            answer = Holdfast::MsgBox(this,
                                      QStringLiteral("Indicating that a tape as found will allow the Quillbank service") + crlf +
                                          QStringLiteral("to request that it be inserted into the library when") + crlf +
                                          QStringLiteral("it is needed. Are you sure you want to do this?"),
                                      292, QStringLiteral("Mark as Found?"));
            if (answer == Holdfast::kAnswerYes) call(tape, "Found");
        } else if (verb == QStringLiteral("tape import")) {
            // Only a tape that has not expired gets this extra question. A No leaves at once;
            // otherwise the next question overwrites the answer, so the import and the refresh
            // depend on that one alone.
            if (!tape->property("IsExpired").toBool()) {
                answer = Holdfast::MsgBox(this,
                                          QStringLiteral("Because this tape has not expired, all of its information is") + crlf +
                                              QStringLiteral("already contained in the Quillbank catalog. Do you want to continue?"),
                                          292, QStringLiteral("Continue?"));
                if (answer == Holdfast::kAnswerNo) return;
            }
            answer = Holdfast::MsgBox(
                this,
                QStringLiteral("To import the tape into the Quillbank catalog:") + crlf + QStringLiteral("1. Click OK") + crlf +
                    QStringLiteral("2. If the tape is not in the autoloader, run the Tape Library Manager. It will") + crlf +
                    QStringLiteral("prompt you to insert the tape into the tape library.") + crlf + crlf +
                    QStringLiteral("Tip: The tape will be marked as permanent so that") + crlf +
                    QStringLiteral("it will not automatically expire during the import job."),
                36, QStringLiteral("Import Tape?"));
            if (answer == Holdfast::kAnswerYes) call(tape, "Import");
        } else if (verb == QStringLiteral("permanent")) {
            answer = Holdfast::MsgBox(this,
                                      QStringLiteral("This action prevents the tape from ever expiring") + crlf +
                                          QStringLiteral("and prevents its reuse. Are you sure you want to do this?"),
                                      36, QStringLiteral("Never Expire?"));
            if (answer == Holdfast::kAnswerYes) call(tape, "Permanent");
        } else if (verb == QStringLiteral("recycle")) {
            answer = Holdfast::MsgBox(this,
                                      QStringLiteral("Expiring a tape will allow it to be reused, erasing all") + crlf +
                                          QStringLiteral("information currently on the tape. Are you sure you") + crlf +
                                          QStringLiteral("want to do this?"),
                                      292, QStringLiteral("Expire Now?"));
            if (answer == Holdfast::kAnswerYes) {
                // Same order as for a set: a permanent tape first loses that state through
                // Permanent, then Recycle runs. A tape that is not permanent must skip the first
                // call, which would make it permanent.
                if (tape->property("IsPermanent").toBool()) call(tape, "Permanent");
                call(tape, "Recycle");
            }
        } else if (verb == QStringLiteral("lost")) {
            answer = Holdfast::MsgBox(this,
                                      QStringLiteral("Indicating that a tape is lost will prevent further use by") + crlf +
                                          QStringLiteral("the Quillbank service until you mark it as found. Are you") + crlf +
                                          QStringLiteral("sure you want to do this?"),
                                      36, QStringLiteral("Mark as Lost?"));
            if (answer == Holdfast::kAnswerYes) call(tape, "Lost");
        }
    }
    // Reached by every verb that did not return early. It tests the answer and not the outcome of
    // the call, so the list is reloaded after a Yes even if the method changed nothing.
    if (answer == Holdfast::kAnswerOK || answer == Holdfast::kAnswerYes) RefreshView();
}

// Needs no selected tape, and does not refresh the view afterwards.
void frmHelper::OpenTapePolicy() {
    Holdfast::ShowForm(QStringLiteral("frmTapePolicy"), this);
    focusMain();
}

void frmHelper::OpenTapeProperties() {
    QObject* selected = SelectedObject();
    // An object of another type is still owned here and has to be deleted. CurrentTape then keeps
    // its earlier value; deleting null does no harm.
    if (!Holdfast::AxIs(selected, "IAxTape")) {
        delete selected;
        return;
    }
    // Takes ownership and releases the tape held before. It must happen before the form opens,
    // since ShowForm is given only a form name and a parent.
    Holdfast::CurrentTape.reset(selected);
    Holdfast::ShowForm(QStringLiteral("frmTapeProps"), this);
    focusMain();
}
