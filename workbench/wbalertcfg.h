// How a server routes its alerts: every alert kind with the redirections
// switched on for it (162, "Alert Configuration"), the recipient lists
// as text (166 mail, 167 NET SEND), the copy of another server's routing
// (165) and the server's mail sender (218).
#pragma once

#include <QDialog>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QListWidget;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class CObAlertConfiguration;
class CObAlertItem;
class CObServer;

class CDlgAlertConfig : public QDialog {
    Q_OBJECT
public:
    CDlgAlertConfig(CObServer* server, QWidget* parent = nullptr);
    ~CDlgAlertConfig() override;

    // The marks of a redirection mask ("x  "/"o  " mail, SNMP, NET SEND)
    // and the kind's description.
    static QString ItemLine(uint32_t mask, const QString& description);
    // "Redirection(s) not available:" and the missing ones, or empty.
    static QString AvailabilityNote(uint32_t possible);

    void OnSelChange();
    void OnToggle(uint32_t bit, bool on);
    void OnMailTo();
    void OnSendTo();
    void OnCopy();
    void OnOk();
    void OnCancel();

private:
    bool Fill();
    CObAlertItem* selectedItem() const;
    void rebuildSelectedLine();

    CObServer* server_;
    CObAlertConfiguration* config_ = nullptr;
    QListWidget* list_;
    QCheckBox* snmp_;
    QCheckBox* mail_;
    QCheckBox* netSend_;
    QPushButton* mailTo_;
    QPushButton* sendTo_;
    QLabel* mailNames_;
    QLabel* netNames_;
    QLabel* note_;
    QPushButton* ok_;
};

// One recipient list as text, one name a line; edits the caller's list.
class CDlgRecipientList : public QDialog {
    Q_OBJECT
public:
    // `mail` chooses the mail list (166), else the NET SEND list (167).
    CDlgRecipientList(bool mail, std::vector<std::u16string>& names, QWidget* parent = nullptr);
    // The names of a text: cut at each CR LF, trimmed, empties dropped.
    static std::vector<std::u16string> SplitNames(const QString& text);
    void OnOk();

private:
    std::vector<std::u16string>& names_;
    QPlainTextEdit* edit_;
};

class CDlgEmailList : public CDlgRecipientList {
    Q_OBJECT
public:
    CDlgEmailList(std::vector<std::u16string>& names, QWidget* parent = nullptr)
        : CDlgRecipientList(true, names, parent) {}
};

class CDlgNetSendList : public CDlgRecipientList {
    Q_OBJECT
public:
    CDlgNetSendList(std::vector<std::u16string>& names, QWidget* parent = nullptr)
        : CDlgRecipientList(false, names, parent) {}
};

class CDlgCopySettings : public QDialog {
    Q_OBJECT
public:
    CDlgCopySettings(CObServer* server, QWidget* parent = nullptr);
    CObServer* chosen() const { return chosen_; }
    void OnOk();

private:
    CObServer* server_;
    CObServer* chosen_ = nullptr;
    QListWidget* list_;
};

class CDlgMailSender : public QDialog {
    Q_OBJECT
public:
    CDlgMailSender(CObServer* server, QWidget* parent = nullptr);
    void OnOk();

private:
    CObServer* server_;
    QLineEdit* service_;
    QLineEdit* sender_;
};
