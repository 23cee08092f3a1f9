// Small modal dialogs that each ask for one value or one small record:
// an "as of" point in time (183), a store path to delete (184), the
// parameters of an import job (181) and of a janitor policy (158).
// Each works on its caller's record and leaves storing to its opener.
#pragma once

#include <QDialog>
#include <QString>

#include <cstdint>
#include <ctime>

#include "service/cs/csrecords.h"

class QLineEdit;
class QPushButton;
class QRadioButton;

class CDlgAsOfTime : public QDialog {
    Q_OBJECT
public:
    // The latest data, as the wire's view time has it.
    static constexpr uint32_t kLatest = 0xFFFFFFFFu;

    CDlgAsOfTime(uint32_t initial, bool allowLatest, QWidget* parent = nullptr);

    // The chosen time, or kLatest; valid after OK.
    uint32_t result() const { return result_; }
    void OnOk();

    // "%m/%d/%Y %H:%M", or "%m/%d/%Y" for midnight, in local time.
    static QString TimeText(time_t t);
    // Parses "mm/dd/yy [hh:mm]" (either half may be left out) against
    // the clock `now`: an empty text and `out` set, or the message.
    // Times stay 32-bit seconds, so 2038 is the last year.
    static QString ParseTime(const QString& text, time_t now, uint32_t& out);

private:
    uint32_t result_;
    QRadioButton* latest_;
    QRadioButton* specify_;
    QLineEdit* edit_;
};

class CDlgEnterStorePath : public QDialog {
    Q_OBJECT
public:
    explicit CDlgEnterStorePath(QWidget* parent = nullptr);
    QString path() const;

private:
    QLineEdit* edit_;
};

class CDlgImportParams : public QDialog {
    Q_OBJECT
public:
    // `params` stays the caller's; OK fills it.
    CDlgImportParams(KRpsImportParams& params, QWidget* parent = nullptr);

    QString jobName() const { return jobName_; }
    void OnOk();

private:
    void choose(int choice);

    KRpsImportParams& params_;
    QString jobName_;
    bool radioChosen_ = false;
    int choice_ = -1;
    QLineEdit* name_;
    QLineEdit* tape_;
    QPushButton* ok_;
};

class CDlgJanitorParams : public QDialog {
    Q_OBJECT
public:
    // `params` stays the caller's; OK sets its days to keep status.
    CDlgJanitorParams(KRpsJobParamsStruct& params, QWidget* parent = nullptr);

    void OnOk();

private:
    KRpsJobParamsStruct& params_;
    QRadioButton* older_;
    QRadioButton* keepAll_;
    QLineEdit* days_;
    QPushButton* ok_;
};
