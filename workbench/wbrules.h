// The rule text editor (134, "Rules", retitled by its opener): a rule set
// as plain text, one rule a line ("I" or "E", optionally "S", one blank,
// a path that begins with a drive), checked before it is accepted; and
// the qualification test (147, "Qualify") that shows how a typed path
// fares under the rules.
#pragma once

#include <QDialog>
#include <QString>

#include <memory>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QRadioButton;
class CObRuleset;
class CObDriveMapping;

class CDlgRules : public QDialog {
    Q_OBJECT
public:
    // The sets and mappings stay the opener's; exclusions and mappings may
    // be null.
    CDlgRules(const QString& title, const CObRuleset& input, const CObRuleset* exclusions,
              const std::vector<CObDriveMapping>* mappings, QWidget* parent = nullptr);
    ~CDlgRules() override;

    // The parsed rules, valid after OK.
    CObRuleset& rules() { return *rules_; }
    // The text of a rule set, one "flags path" line each, CR LF ended.
    static QString RulesText(const CObRuleset& rules);
    // Parses `text` into `rules`: an empty text when it is well formed,
    // else the first error's text.
    static QString ParseRules(const QString& text, CObRuleset& rules);
    // The message naming the rules (0-based) that have no mapping.
    static QString MissingMappingsText(const std::vector<uint16_t>& missing);

    // Parses and checks the text; false (after its message) to refuse.
    bool ParseAndCheck();
    void OnOk();
    void OnQualify();

private:
    const CObRuleset* exclusions_;
    const std::vector<CObDriveMapping>* mappings_;
    std::unique_ptr<CObRuleset> rules_;
    QPlainTextEdit* edit_;
};

class CDlgQualify : public QDialog {
    Q_OBJECT
public:
    // The handles stay the opener's; the one with exclusions may be null.
    CDlgQualify(const CObRuleset& rules, void* withExclusions, void* plain, QWidget* parent = nullptr);

    void OnQualify();
    // "Wicked excluded" … "Not included", else "Undefined state: %ld".
    static QString ContainerStateText(uint32_t state);

private:
    const CObRuleset& rules_;
    void* withExclusions_;
    void* plain_;
    QLineEdit* path_;
    QRadioButton* directory_;
    QRadioButton* file_;
    QCheckBox* wicked_;
    QLabel* tested_;
    QLabel* result_;
};
