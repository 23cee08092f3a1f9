// The console's tape windows: the tape policy with its rotation dates,
// the tape properties, the tape library manager and its explanation of
// where tape settings live. Registered by their names for the verb
// dispatcher; the values they exchange with their openers are here.
#pragma once

#include <QString>

#include <memory>

class QObject;

namespace Holdfast {
// The rotation settings (an IAxRotationInfo) of CurrentServer, read when
// the tape policy dialog loads; the rotation dates dialog edits the same
// object while the tape policy dialog is open. Nothing when the read
// gave nothing.
inline std::shared_ptr<QObject> RotationSettings;
}  // namespace Holdfast

namespace TapeForms {

void RegisterForms();

// Hands a server back to the opener through Holdfast::ShowServer; the
// object is kept here until the next one, so ShowServer never points at
// a released object.
void ShowMe(std::shared_ptr<QObject> server);

}  // namespace TapeForms
