// "Scanning Holdfast..." (197): runs a server's search for the older
// versions of the chosen files and shows how far it got, until the
// server reports the end. The server's reports may come from another
// thread; they reach the dialog through its window handle as copies.
#pragma once

#include <QDialog>

#include <cstdint>
#include <vector>

#include "workbench/wbhandles.h"
#include "workbench/wbrestore.h"

class QLabel;

class CDlgVersionScan : public QDialog {
    Q_OBJECT
public:
    static constexpr int kTemplate = 197;
    static constexpr uint32_t kEndMarker = 0xFFFFFFFFu;

    CDlgVersionScan(const CVersionScanParams& params, QWidget* parent);
    ~CDlgVersionScan() override;

    QString statusText() const;
    // The server's reports, as the window thread takes them.
    void OnFilesLocated(uint32_t count);
    void OnVersionsFound(const std::vector<uint32_t>& values);
    void reject() override;

    wb::WindowHandle handle() const { return handle_; }

protected:
    // The server's scan and its cancel; tests replace them.
    virtual void RunRequest();
    virtual void CancelRequest();
    void showEvent(QShowEvent* event) override;

    CVersionScanParams params_;

private:
    static void FilesCallback(uintptr_t context, uint32_t items);
    static void VersionsCallback(uintptr_t context, uint32_t count, const uint32_t* times);
    void Begin();
    void ShowStatus();

    wb::WindowHandle handle_;
    QLabel* status_;
    uint32_t files_ = 0;
    bool begun_ = false;
    bool inside_ = false;
    bool early_ = false;
    bool ended_ = false;
};
