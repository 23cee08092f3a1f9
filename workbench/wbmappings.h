// "Drive mappings" (146): where each volume of a pair's source server
// lands on its target server, one destination path per source drive letter
// and one for the registry. Serves an existing pair (read from and stored
// on the target) and a new one (OK creates it).
#pragma once

#include <QDialog>
#include <QString>

#include <array>
#include <cstdint>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class CObDriveMapping;
class CObPlatformPair;

class CDlgDriveMappings : public QDialog {
    Q_OBJECT
public:
    // Slots 0 to 25 are the letters A to Z, 26 the registry; 27 has no
    // default and is listed only when a stored mapping uses it.
    static constexpr int kSlots = 28;
    static constexpr int kRegistry = 26;
    using Paths = std::array<QString, kSlots>;

    // The pair stays the opener's; an existing pair's mappings are read
    // at once.
    CDlgDriveMappings(CObPlatformPair* pair, QWidget* parent = nullptr);
    ~CDlgDriveMappings() override;

    // The slot's line, its path or "<none>".
    static QString LineText(int slot, const QString& path);
    static QString DefaultPath(const QString& prefix, const QString& source, int slot);
    // The slots listed, in order: those with a path, and the source's
    // volumes when they are known (`present` not null). A new pair's
    // source volumes get their default paths first; true when any did.
    static bool ListSlots(Paths& paths, const bool* present, bool isNew, const QString& prefix, const QString& source,
                          std::vector<int>& listed);
    // Why a destination path is refused, or an empty text. Only the
    // first character is checked.
    static QString CheckDestPath(const QString& path, const bool ntfs[26]);
    // The message for the conflicts of slots 0 to 25: each slot's
    // conflicting server's name, empty for none.
    static QString ConflictsText(const Paths& paths, const std::array<QString, 26>& conflicts);

    void OnSelChange();
    // Takes the edit's path for the selected slot; false when refused.
    bool OnSet();
    void OnOk();
    void OnSetPrefix();
    void OnCheckConflicts();

private:
    void InitDialog();
    QString defaultPath(int slot) const;
    QString sourceName() const;

    CObPlatformPair* pair_;
    bool isNew_;
    std::vector<CObDriveMapping> mappings_;
    Paths paths_;
    bool ntfs_[26] = {};
    QLabel* note_;
    QListWidget* list_;
    QComboBox* drives_;
    QLineEdit* path_;
    QPushButton* set_;
    QLineEdit* prefix_;
    QPushButton* ok_;
};
