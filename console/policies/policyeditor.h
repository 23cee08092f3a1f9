// PolicyEditor: what the policy windows share. Its procedures take the
// host window and reach the host's controls by their names (a member of
// a control array by its name and index, "cmdNav(2)"), so that every host
// behaves alike; a control the host lacks is an error the caller sees.
// Also the console-wide job settings the protection wizard collects.
#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>
#include <stdexcept>

namespace PolicyEditor {

// The job settings of the policy the wizard builds.
struct CWizardOptions {
    int16_t JobType = 0;
    int32_t Interval = 0;  // minutes
    int32_t Flags = 0;
    int32_t NetCapacity = 0;  // kbps
    int32_t NetPercent = 0;
    int32_t HoursBetweenCommit = 0;
    bool Disabled = false;
    int16_t DestStore = 0;
};
inline CWizardOptions WizardOptions;
// A schedule grid's interval count (-1: every hour of the week), the
// change-detection choice last accepted and the guard that keeps option
// clicks made from code from asking the user.
inline int16_t SchedIntervals = 0;
inline int16_t LastDetection = 0;
inline bool DetectionGuard = false;

// "NAME(INDEX)": the object name of a control array's member.
QString ArrayName(const QString& name, int index);

// The host's control of that name and kind; throws when there is none.
template <class T = QWidget>
T* Control(QWidget* host, const QString& name) {
    T* found = nullptr;
    if (host) {
        if (host->objectName() == name) found = qobject_cast<T*>(host);
        if (!found) found = host->findChild<T*>(name);
    }
    if (!found)
        throw std::runtime_error(("Control " + name + " not found on " + (host ? host->objectName() : QStringLiteral("(none)")))
                                     .toStdString());
    return found;
}
template <class T = QWidget>
T* Control(QWidget* host, const QString& name, int index) {
    return Control<T>(host, ArrayName(name, index));
}

// Whether a click of that kind may run now: false while a directory
// listing runs (the click is replayed when it has stopped). No listing
// runs in this console yet, so the answer is always true.
bool StopListing(const QString& kind, QWidget* form, QWidget* control);

// The splitter between the tree pane (picTree) and the file pane
// (picFiles): imgSplitter's left is the split, picSplitter the bar shown
// while it is dragged. Positions and widths are twips; the setting holds
// pixels.
void LoadSplitter(QWidget* form, const QString& setting);
void SaveSplitter(QWidget* form, const QString& setting);
void LayoutSplitter(QWidget* form, int32_t width);
void SplitterDown(QWidget* form, int32_t x, int32_t y);
void SplitterMove(QWidget* form, int32_t width, int32_t x, int32_t y);
void SplitterUp(QWidget* form, int32_t x, int32_t y);

// Registers the policy windows in the console's forms registry.
void RegisterForms();

}  // namespace PolicyEditor
