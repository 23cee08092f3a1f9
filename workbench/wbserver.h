// A server window: its document (`CTDoc`), which holds the connected
// server it shows, and its view (`CTView`, form 101) with the server's
// platform pairs and the selected pair's identifier and state. The server
// belongs to the application's server set; closing the window leaves it
// connected.
#pragma once

#include <QObject>
#include <QString>
#include <QWidget>

class QLabel;
class QListWidget;
class QPushButton;
class CObServer;
class CObPlatformPair;
class CWorkbenchApp;

class CTDoc : public QObject {
    Q_OBJECT
public:
    CTDoc() = default;

    // Keeps the server in place of a path; true.
    bool OnOpenDocument(CObServer* server);
    // The window's title: "Server: " and the server's name.
    QString title() const { return title_; }
    CObServer* server() const { return server_; }
    // No empty server window can be made.
    static bool OnNewDocument() { return false; }

private:
    CObServer* server_ = nullptr;
    QString title_;
};

class CTView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kForm = 101;

    CTView(CWorkbenchApp* app, CTDoc* doc, QWidget* parent = nullptr);
    ~CTView() override;

    // Lists the server's pairs and selects the first (a failure is the
    // library's exception, for the caller to report).
    void OnInitialUpdate();
    void RefreshPairDetails();
    // A pair was added, changed or deleted (on the window thread).
    void OnPairChanged(CObPlatformPair* pair);

    CTDoc* document() const { return doc_; }
    QListWidget* pairList() const { return pairs_; }
    QString pairIdText() const;
    QString pairStateText() const;

    // "Unregistered", "Up", "Down", else "Unknown".
    static QString PairStateName(uint32_t state);

private:
    CWorkbenchApp* app_;
    CTDoc* doc_;
    QListWidget* pairs_;
    QLabel* pairId_;
    QLabel* pairState_;
    QPushButton* ppPolicies_;
    QPushButton* configurePP_;
    int selectedPair_ = -1;
    bool pairNotify_ = false;
};
