// A server's tape details window: a scrolling page of what its tape
// libraries need from the operator, rebuilt whenever the server reports
// new tape details. The page's lines lead with a style character.
#pragma once

#include <QFont>
#include <QObject>
#include <QScrollArea>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

#include "ob/obtape.h"
#include "workbench/wbhandles.h"

class CObServer;
class CWorkbenchApp;

class CTDDoc : public QObject {
    Q_OBJECT
public:
    explicit CTDDoc(CObServer* server) : server_(server) {}
    CObServer* server() const { return server_; }
    QString title() const;
    QStringList page;

signals:
    void updated();

public:
    void UpdateAllViews() { emit updated(); }

private:
    CObServer* server_;
};

class CTDView : public QScrollArea {
    Q_OBJECT
public:
    // The tab stops, in pixels.
    static constexpr int kTabStops[4] = {60, 150, 300, 400};

    CTDView(CWorkbenchApp* app, CTDDoc* doc, QWidget* parent = nullptr);
    ~CTDView() override;
    // Shows the gathering line and registers for the server's reports.
    void OnInitialUpdate();
    // A report of new tape details with the tape system's status.
    void OnTapeDetails(uint32_t status);
    CTDDoc* document() const { return doc_; }
    // The font of a line's style character.
    const QFont& FontOf(QChar style) const;
    // How far a line (without its style character) reaches with the tab
    // stops, in pixels.
    int LineWidth(const QString& line) const;

private:
    friend class CTDPage;
    void OnUpdate();
    static void Notify(uintptr_t context, CObServer* server, uint32_t status);

    CWorkbenchApp* app_;
    CTDDoc* doc_;
    QFont normal_, headingFont_, bold_;
    std::vector<CObTapeDetail> records_;
    wb::WindowHandle handle_;
    bool registered_ = false;
};
