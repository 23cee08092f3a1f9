// The windows of the server list and the alert routing, registered by
// their names for the verb dispatcher and the start-up switches.
#pragma once

namespace ServerForms {
void RegisterForms();
}  // namespace ServerForms
