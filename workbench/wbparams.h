// Two small dialogs of a server window: the free space Holdfast leaves on
// its cache volume (179), and the look-up of a platform pair by its
// identifier (152). Each works on its server itself.
#pragma once

#include <QDialog>
#include <QString>

#include <cstdint>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class CObServer;
class CWorkbenchApp;

class CDlgCacheFree : public QDialog {
    Q_OBJECT
public:
    CDlgCacheFree(CWorkbenchApp* app, CObServer* server, QWidget* parent = nullptr);

    // True when the current value could not be read (the dialog then
    // closes itself).
    bool readFailed() const { return readFailed_; }
    void OnOk();
    // The megabytes of a text: leading blanks, then its leading digits
    // (0 without any); nothing beyond 0xFFFFFFFF.
    static std::optional<uint32_t> Megabytes(const QString& text);

private:
    CWorkbenchApp* app_;
    CObServer* server_;
    bool readFailed_ = false;
    QLabel* current_;
    QLineEdit* edit_;
    QPushButton* ok_;
};

class CDlgLookupPP : public QDialog {
    Q_OBJECT
public:
    CDlgLookupPP(CWorkbenchApp* app, CObServer* server, QWidget* parent = nullptr);

    void OnLookup();
    // The identifier of the text, 0 when it is not a decimal number.
    static uint32_t Identifier(const QString& text);

private:
    CWorkbenchApp* app_;
    CObServer* server_;
    QLineEdit* id_;
    QPushButton* lookup_;
};
