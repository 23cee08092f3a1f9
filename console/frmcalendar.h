// frmCalendar: the date and time picker that opens below a caller's text
// box and edits the value the box keeps in its Tag: seconds after
// midnight (a Tag shorter than 11 characters) or a date and time as
// "yyyy-MM-dd hh:mm:ss". The box's display follows every change; Cancel
// puts the Tag back.
#pragma once

#include <QDialog>

class CAxCal;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QToolButton;

class frmCalendar : public QDialog {
    Q_OBJECT
public:
    explicit frmCalendar(QLineEdit* target, QWidget* parent = nullptr);
    ~frmCalendar() override;
    // The caller's protocol: DialogOK is set when the user pressed OK.
    static void Pick(QLineEdit* target);

    void SendDateTime();
    void PrepareTime();
    void GetTime();

    void KRCal_Click();
    void cmdBefore_Click();
    void cmdAfter_Click();
    // The month buttons' auto-repeat; positions in twips.
    void MonthButton_MouseDown(QPushButton* button, double x, double y);
    void MonthButton_MouseMove(QPushButton* button, double x);
    void MonthButton_MouseUp();
    void tmrTimer_Timer();
    void cmdNow_Click();
    void txtTime_Click();
    void txtTime_GotFocus();
    void txtTime_LostFocus();
    void updTime_UpClick();
    void updTime_DownClick();
    void updTime_Change();
    void cmdOk_Click();
    void cmdCancel_Click();
    // A press at that position of the picker (twips); outside it cancels.
    void Form_MouseDown(double x, double y);
    bool TimeOfDay() const;

    QLineEdit* TargetBox = nullptr;
    QString InitialTag;
    bool TimeChanged = false;
    QPushButton* RepeatButton = nullptr;
    double PressX = 0;
    double PressY = 0;

    CAxCal* KRCal = nullptr;
    QLabel* lblMonth = nullptr;
    QPushButton* cmdBefore = nullptr;
    QPushButton* cmdAfter = nullptr;
    QTimer* tmrTimer = nullptr;
    QPushButton* cmdNow = nullptr;
    QLineEdit* txtTime = nullptr;
    QWidget* updTime = nullptr;
    QToolButton* updTimeUp = nullptr;
    QToolButton* updTimeDown = nullptr;
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdCancel = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void step(int direction);
};
