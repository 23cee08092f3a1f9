// The shared routines of krhealth's forms, the program-wide values, and
// the seam through which the forms talk to a person (message boxes with
// titles and help, help pages, beeps), replaced in batch mode and tests.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QVariant>

class QComboBox;
class QObject;
class QWidget;

inline constexpr const char* khAppTitle = "Korrind Systems Health Check";
inline constexpr const char* khHelpFile = "krhealth.hlp";
inline constexpr const char* khPromptHelpFile = "qbHealth.hlp";

// The values the whole program shares.
struct KhProgram {
    bool advanced = false;
    int progress = 0;
    int phase = -1;
};
KhProgram& khProgram();
// Advanced mode: "advanced" anywhere in the lower-cased command line.
bool khAdvancedMode(const QString& commandLine);

// The control, made by its ProgID the first time a form asks for it;
// khControlSet puts another in its place (the caller keeps it).
QObject* khControl();
void khControlSet(QObject* control);
// A call through the control's dispatch; a failed call is reported on
// standard error and answers an empty value.
QVariant khCall(int dispid, QVariantList args = {});
QVariant khCallRef(int dispid, QVariantList& args);
void khPut(int dispid, const QVariant& value);

struct KhBox {
    QMessageBox::Icon icon = QMessageBox::Information;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    QMessageBox::StandardButton defaultButton = QMessageBox::Ok;
    QString helpFile;  // empty: no Help button
    int helpContext = 0;
};

// A plain box with the program's title and an OK button.
KhBox khNote(QMessageBox::Icon icon, const QString& text);

class KhSeam {
public:
    virtual ~KhSeam() = default;
    // The box stays open across its Help button.
    virtual QMessageBox::StandardButton Box(QWidget* parent, const KhBox& box);
    // Opens the local page of a help topic; false when none is installed.
    virtual bool Help(const QString& file, int context);
    virtual void Beep();
};

// Message boxes to standard error as `msgbox ICON "TITLE" TEXT -> BUTTON`,
// answered with their default button; help is never installed.
class KhBatchSeam : public KhSeam {
public:
    QMessageBox::StandardButton Box(QWidget* parent, const KhBox& box) override;
    bool Help(const QString& file, int context) override;
    void Beep() override {}
};

KhSeam& khSeam();
void khSeamSet(KhSeam* seam);
QString khBoxLine(const KhBox& box, QMessageBox::StandardButton answer);
QString khButtonName(QMessageBox::StandardButton button);

// The screen's twips per pixel (1440 / logical DPI).
double TwipsPerPixel(const QWidget* form);
void CenterForm(QWidget* form);
void FillCombo(QComboBox* combo, const QString& list, QChar separator);
bool KeepMinSize(QWidget* form, int minWidthTwips, int minHeightTwips);
// The key code passes, or becomes 0 after a beep.
void DigitsOnly(int& key);
// The form's help context is its "helpContext" property (0: none).
void ShowHelp(QWidget* form);
