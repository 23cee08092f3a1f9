// frmPauseWait: the small modal window that sends one long request to
// Holdfast::CurrentServer (a report, or pausing or resuming the tape
// libraries) and polls the flags the root control's events set until the
// answer has come, an RPC error was reported or the user cancels. Closing
// it undoes a request left unanswered, once.
#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;
class QTimer;

namespace Holdfast {
// "report", "report KR", "tapes" or "tapes resume"; set by the caller.
inline QString PauseWaitMode;
}  // namespace Holdfast

class frmPauseWait : public QDialog {
    Q_OBJECT
public:
    // Loads the window: the request is sent before it is first drawn.
    explicit frmPauseWait(QWidget* owner = nullptr);
    // Shows the window modally for the mode the caller has set.
    static void Show(QWidget* owner);

    void tmrPauseWait_Timer();
    void cmdCancel_Click();

    QLabel* lblCaption = nullptr;
    QPushButton* cmdCancel = nullptr;
    QTimer* tmrPauseWait = nullptr;

protected:
    void done(int result) override;

private:
    bool Answered() const;
    void Form_Unload();

    QString entry_;
    bool closed_ = false;
};
