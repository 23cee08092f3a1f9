// frmExiting: tells the person that the console waits, at exit, for the
// discovery threads of the client object library to end.
#pragma once

#include <QDialog>

#include <functional>

class QLabel;
class QTimer;

class frmExiting : public QDialog {
    Q_OBJECT
public:
    // `okToExit` answers whether the threads have ended (the root
    // control's OkToExit unless a test gives another).
    explicit frmExiting(QWidget* owner, std::function<bool()> okToExit = {});

    QLabel* lblExiting = nullptr;
    QLabel* imgLogo = nullptr;
    QTimer* tmrTimer = nullptr;

protected:
    void reject() override {}

private:
    std::function<bool()> okToExit_;
};
