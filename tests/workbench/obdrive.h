// What obdrive's files share: its output, its steps, and the dialog seam that
// answers or opens the dialogs and message boxes (see obdrive.cpp).
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTimer>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "terminal/uiseam.h"
#include "workbench/wbdialogs.h"
#include "workbench/wbrecoverydlg.h"
#include "workbench/wbids.h"
#include "workbench/wbversionscan.h"

class CWorkbenchApp;

namespace obdrive {

inline void line(const QString& text) {
    std::printf("%s\n", text.toUtf8().constData());
    std::fflush(stdout);
}

struct Step {
    QString name;
    QStringList args;
};

inline constexpr int kWaitMs = 60000;

// The standard button a caption names ("OK", "Yes" ...), or NoButton.
QMessageBox::StandardButton buttonNamed(const QString& caption);
// A standard button's caption ("OK" ...), "none" for NoButton.
QString buttonCaption(QMessageBox::StandardButton button);
// "none", "information", "warning", "critical" or "question".
QString iconName(QMessageBox::Icon icon);

class DriverSeam : public CUiSeam {
public:
    // Prints "msgbox ICON \"TITLE\" TEXT -> BUTTON".
    QMessageBox::StandardButton MessageBox(QWidget*, const QString& text, QMessageBox::Icon icon,
                                           QMessageBox::StandardButtons buttons,
                                           QMessageBox::StandardButton defaultButton) override {
        QMessageBox::StandardButton answer = defaultButton;
        if (!buttonAnswers.empty()) {
            const QMessageBox::StandardButton chosen = buttonNamed(buttonAnswers.front());
            buttonAnswers.pop_front();
            if (buttons.testFlag(chosen)) answer = chosen;
        }
        line(QStringLiteral("msgbox %1 \"%2\" %3 -> %4")
                 .arg(iconName(icon), QApplication::applicationName(), text, buttonCaption(answer)));
        return answer;
    }
    void Beep(int, int) override {}
    int RunDialog(QDialog& dialog) override {
        line(QStringLiteral("dialog ") + dialog.windowTitle());
        // The version scan ends by itself when the server says so.
        if (auto* scan = qobject_cast<CDlgVersionScan*>(&dialog)) {
            const int result = scan->exec();
            line(QStringLiteral("scan %1 [%2]")
                     .arg(result == QDialog::Accepted ? QStringLiteral("ended") : QStringLiteral("cancelled"),
                          scan->statusText()));
            return result;
        }
        // The progress and wait dialogs end by themselves when the server
        // moves on; the restore progress prints each status it shows.
        if (qobject_cast<CDlgDismounting*>(&dialog) || qobject_cast<CDlgInventoryProgress*>(&dialog) ||
            qobject_cast<CDlgDatabaseRestoreProgress*>(&dialog)) {
            QTimer poll;
            QString last;
            if (auto* restore = qobject_cast<CDlgDatabaseRestoreProgress*>(&dialog))
                QObject::connect(&poll, &QTimer::timeout, &dialog, [restore, &last] {
                    if (restore->statusText() == last) return;
                    last = restore->statusText();
                    line(QStringLiteral("status [%1]").arg(last));
                });
            poll.start(50);
            const int result = dialog.exec();
            line(QStringLiteral("selfclose %1 %2")
                     .arg(dialog.windowTitle(),
                          result == QDialog::Accepted ? QStringLiteral("accepted") : QStringLiteral("cancelled")));
            return result;
        }
        const int id = dialog.property("templateId").toInt();
        if (auto p = pictures.find(id); p != pictures.end()) {
            dialog.show();
            QApplication::processEvents();
            dialog.grab().save(p->second, "PNG");
            dialog.hide();
            pictures.erase(p);
        }
        if (auto p = presets.find(id); p != presets.end()) {
            for (const auto& [control, text] : p->second) {
                if (auto* edit = dialog.findChild<QLineEdit*>(control)) edit->setText(text);
                if (auto* box = dialog.findChild<QAbstractButton*>(control); box && box->isCheckable())
                    box->setChecked(text == QStringLiteral("1"));
            }
            presets.erase(p);
        }
        if (auto a = answers.find(id); a != answers.end() && !a->second.empty()) {
            const QStringList answer = a->second.front();
            a->second.pop_front();
            if (auto* edit = dialog.findChild<QLineEdit*>(answer[0])) edit->setText(answer[1]);
            if (auto* text = dialog.findChild<QPlainTextEdit*>(answer[0])) text->setPlainText(answer[1]);
            if (auto* button = dialog.findChild<QAbstractButton*>(answer[2])) button->click();
            return dialog.result();
        }
        if (auto p = peeks.find(id); p != peeks.end() && !p->second.empty()) {
            const QString edit = p->second.front();
            p->second.pop_front();
            QString text;
            if (auto* single = dialog.findChild<QLineEdit*>(edit)) text = single->text();
            if (auto* plain = dialog.findChild<QPlainTextEdit*>(edit)) text = plain->toPlainText();
            line(QStringLiteral("peek %1 [%2]").arg(id).arg(text));
            return QDialog::Rejected;
        }
        if (id == wb::IDD_SERVER_LIST && !picks.empty()) {
            const QString name = picks.front();
            picks.pop_front();
            auto* list = dialog.findChild<QListWidget*>(QStringLiteral("1000"));
            const auto found = list->findItems(name, Qt::MatchExactly);
            if (found.isEmpty()) {
                line(QStringLiteral("no server ") + name);
                return QDialog::Rejected;
            }
            list->setCurrentItem(found.front());
            static_cast<CDlgServerList&>(dialog).OnOk();
            return dialog.result();
        }
        if (id == wb::IDD_CREDENTIALS && !accounts.empty()) {
            const std::pair<QString, QString> account = accounts.front();
            accounts.pop_front();
            if (account.first.isNull()) return QDialog::Rejected;
            dialog.findChild<QLineEdit*>(QStringLiteral("1139"))->setText(account.first);
            dialog.findChild<QLineEdit*>(QStringLiteral("1141"))->setText(account.second);
            dialog.accept();
            return dialog.result();
        }
        if (inside)
            if (const int result = inside(dialog); result >= 0) return result;
        return QDialog::Rejected;
    }
    QString SaveFileName(QWidget*, const QString&) override { return {}; }
    bool ChooseFont(QWidget*, QFont&) override { return false; }

    std::deque<QString> picks;
    std::deque<std::pair<QString, QString>> accounts;  // a null user: cancel
    std::map<int, QString> pictures;
    std::map<int, std::deque<QStringList>> answers;  // edit, text, button
    std::map<int, std::deque<QString>> peeks;        // edit
    std::map<int, std::vector<std::pair<QString, QString>>> presets;  // control, text
    std::deque<QString> buttonAnswers;  // the next message boxes' buttons
    // Runs the steps that act on an open dialog while it shows; null or
    // -1: no such step comes next (the dialog is cancelled).
    std::function<int(QDialog&)> inside;
};

// Whether `step` acts on an open dialog: one of them next opens the dialog
// for the steps instead of cancelling it.
bool actsOnDialog(const Step& step, const QDialog& dialog);
// Selects the first entry of list or combo box `id` in `root` holding
// `text`.
void selectIn(QWidget* root, const QString& id, const QString& text);
// Runs the steps that act on a window (`target`: the open dialog, else
// the active child window; `dialog`: the open dialog or null): true when
// `step` was one.
bool designedStep(const Step& step, QWidget* target, QDialog* dialog, CWorkbenchApp& app, DriverSeam& seam);
// The selected policy of an open "Policies" dialog: "policy ID FLAGS type
// T" and a "params ..." line of the fields its dialogs edit; its rules:
// "rules N" and a "rule FLAGS PATH" line each. "policy none" or "rules
// none" without one.
QStringList PolicyLines(QDialog* dialog);
QStringList RulesLines(QDialog* dialog);

}  // namespace obdrive
