// "Schedule" (145): a policy's weekly time schedule as seven lines of
// text, Sunday first, each 48 characters '0' (off) or '1' (on) for the
// half hours of the day from midnight.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

#include <cstdint>

class QLabel;
class QLineEdit;

class CDlgSchedule : public QDialog {
    Q_OBJECT
public:
    static constexpr int kDays = 7;
    static constexpr int kHalfHours = 48;

    explicit CDlgSchedule(QWidget* parent = nullptr);

    void setPolicyName(const QString& name);
    void setLines(const QStringList& lines);
    QStringList lines() const;
    void OnOk();

    // The day lines of the stored marks (48 bytes a day, Sunday first).
    static QStringList LinesFromMarks(const uint8_t marks[kDays * kHalfHours]);
    // The marks of checked lines: the low byte of each line's first 48
    // characters.
    static void MarksFromLines(const QStringList& lines, uint8_t marks[kDays * kHalfHours]);
    // True when each line's first 48 characters are '0' or '1'.
    static bool LinesValid(const QStringList& lines);

private:
    QLabel* policy_;
    QLineEdit* days_[kDays];
};
