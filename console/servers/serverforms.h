// The windows of the server list, the alert routing, the server and
// report settings and the support contact, registered by
// their names for the verb dispatcher and the start-up switches.
#pragma once

namespace ServerForms {
void RegisterForms();
}  // namespace ServerForms
