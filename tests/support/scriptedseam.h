// Test support: a scripted person for the windowed programs: message
// boxes recorded and answered with their default button, dialogs answered
// by their template number (a dialog without an answer is cancelled).
#pragma once

#include <QDialog>
#include <QFont>
#include <QString>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "terminal/uiseam.h"

namespace krtest {

class ScriptedSeam : public CUiSeam {
public:
    using Answer = std::function<int(QDialog&)>;

    QMessageBox::StandardButton MessageBox(QWidget*, const QString& text, QMessageBox::Icon icon,
                                           QMessageBox::StandardButtons,
                                           QMessageBox::StandardButton defaultButton) override {
        messages.push_back(text);
        icons.push_back(icon);
        return defaultButton;
    }
    void Beep(int, int) override { ++beeps; }
    // A dialog without an answer is cancelled.
    int RunDialog(QDialog& dialog) override {
        captions.push_back(dialog.windowTitle());
        auto it = answers.find(dialog.property("templateId").toInt());
        if (it == answers.end()) return QDialog::Rejected;
        Answer answer = it->second;
        return answer(dialog);
    }
    QString SaveFileName(QWidget*, const QString&) override { return saveFile; }
    bool ChooseFont(QWidget*, QFont& font) override {
        if (!chooseFont) return false;
        font = *chooseFont;
        return true;
    }

    bool said(const QString& text) const { return std::find(messages.begin(), messages.end(), text) != messages.end(); }

    std::vector<QString> messages;
    std::vector<QMessageBox::Icon> icons;  // one per message
    std::vector<QString> captions;
    int beeps = 0;
    std::map<int, Answer> answers;
    QString saveFile;
    std::optional<QFont> chooseFont;
};

// Accepts a dialog after `fill` has set its controls, as OK would.
inline ScriptedSeam::Answer acceptAfter(std::function<void(QDialog&)> fill) {
    return [fill](QDialog& d) {
        fill(d);
        d.accept();
        return d.result();
    };
}

template <class T>
T* control(QDialog& d, int id) {
    return d.findChild<T*>(QString::number(id));
}

}  // namespace krtest
