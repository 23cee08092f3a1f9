// QBREINIT's messages, as the tool has always printed them.
#include <cstdio>
#include <string>

#include "tools/qbreinit/reinit.h"

namespace reinit {

// Gives the message for an id, or an empty string for an unknown one. Texts holding %s are
// templates that only sayError fills in; say and sayName would print the %s as it stands.
const char* text(int id) {
    switch (id) {
    case 40000: return "Usage: QBREINIT [<size of each tape in Megabytes> - at least 100]";
    case 40001: return "Missing or corrupt DUREDER.INI, please reinstall the Quillbank Evaluation software";
    case 40002:
        return "Quillbank registry information not found - the Quillbank Evaluation software is not properly "
               "installed";
    case 40003:
        return "Bad tape length found in DUREDER.INI - file appears corrupt; please reinstall the Quillbank "
               "Evaluation software";
    case 40004:
        return "The Quillbank Service appears to be running.  Please make sure it is stopped before running "
               "QBREINIT.";
    case 40005: return "Failed to access the NT Service Controller";
    case 40006: return "Failed to open a handle to the Quillbank service (KRSVC)";
    case 40007:
        return "The Quillbank service KRSVC does not appear to be installed.  Please make sure you have installed "
               "the the Quillbank Evaluation software before running QBREINIT.";
    case 40008: return "Failed to update the DUREDER.INI file in the Windows directory";
    case 40009:
        return "DUREDER.INI error: missing FileName for a tape please reinstall the Quillbank Evaulation "
               "software.";
    case 40010: return "Cannot delete '%s'";
    case 40011: return "Cannot find '%s'";
    case 40012: return "Cannot delete directory '%s'";
    case 40013: return "Unable to query the status of service KRSVC";
    case 40014: return "The service KRSVC is not stopped.  Please NET STOP KRSVC before running QBREINIT.";
    default: return "";
    }
}

void say(int id) { std::printf("%s\n", text(id)); }

void sayName(int id, const std::string& name) { std::printf("%s: %s\n", text(id), name.c_str()); }

// Puts the path in place of the first %s and appends the error number: id 40010 with path /t/A and
// error 13 prints Cannot delete '/t/A', NT error 13. A text without %s drops the path, so callers
// pass an empty one there.
void sayError(int id, const std::string& path, int error) {
    std::string t = text(id);
    if (const auto at = t.find("%s"); at != std::string::npos) t.replace(at, 2, path);
    // The finished text is an argument, not the format, so a percent sign in a path prints
    // unchanged.
    std::printf("%s, NT error %d\n", t.c_str(), error);
}

}  // namespace reinit
