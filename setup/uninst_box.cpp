// The uninstall library's texts, its message boxes and its silent mode.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/text/krtext.h"
#include "setup/uninst.h"
#include "setup/uninst_steps.h"

namespace {

// Null means that no caller's box is set. uninstBox loads the pointer once and calls that copy, so
// a change made meanwhile by another thread cannot turn it null between the test and the call.
std::atomic<uninstMessageBoxFn> callerBox{nullptr};

}  // namespace

// A %s in these texts is filled in by uninstWithName, not by printf. Id 131 is a registry key
// path, not a message.
std::string uninstString(int id) {
    switch (id) {
    case 101: return "Quillbank UnInstallation";
    case 102: return "Failure to Open Service Manager";
    case 103: return "Could not get the Windows NT System directory.\nUnInstall will try to continue.\n";
    case 104: return "Error attempting to get status for service %s.\nDo you wish to continue Uninstalling?\n";
    case 105: return "Error attempting to stop service %s.\nDo you wish to continue Uninstalling?\n";
    case 106: return "You must reboot for the uninstallation to complete.\nDo you wish to continue Uninstalling?\n";
    case 107:
        return "Do you want to delete the Quillbank Databases?\n\nIf you choose to delete them, you will lose "
               "configured policies and  information\nabout any Quillbank jobs run previously from this system.\n\n"
               "Deleting this data may take several minutes.\n";
    case 108: return "Problem deleting Database files.\nNot all Database files were deleted.\n";
    case 119:
        return "Could not find the installed location of the Quillbank Journal directory\n\nDo you wish to continue "
               "Uninstalling?\n";
    case 120: return "Problem deleting Quillbank Journal files.\nNot all Journal files were deleted.\n";
    case 121: return "Error in requesting System Shutdown.\n";
    case 122: return "\nPlease reboot your system manually.\n";
    case 123: return "Error Opening %s service.\n";
    case 124: return "\nDo you wish to continue Uninstalling?\n";
    case 125: return "Error attemping to delete %s service.\n";
    case 126: return "Error attemping to delete %s service.\n";
    case 127: return "Could not find the installed location of the Quillbank data files.\n";
    case 128: return "Could not find the installed location of the Quillbank Journal directory.\n";
    case 129: return "Error trying to open key %s.\n";
    case 130: return "Error trying to delete the path\n%s.\n\\Do you wish to continue Uninstalling?\n";
    case 131: return "SOFTWARE\\Korrind Systems\\Quillbank\\2.0";
    case 33000: return "Quillbank";
    case 33001: return "Eval";
    default: return "";
    }
}

void uninstMessageBoxSet(uninstMessageBoxFn box) { callerBox.store(box); }

int uninstBox(const std::string& text, uint32_t type) {
    const std::string caption = uninstString(101);
    if (uninstMessageBoxFn box = callerBox.load()) {
        // The converted texts live in locals because the box receives bare pointers, which must
        // hold until it returns.
        const std::u16string c = kr::u16(caption), t = kr::u16(text);
        return box(c.c_str(), t.c_str(), type);
    }
    // Nobody to ask: the box is shown on standard error and answered with
    // its default button.
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    // The low four bits of the type hold the button set. Type 0x34 is Yes/No with an icon: 0x34 &
    // 0xF is 4, so the answer is Yes, or No when 0x100 makes the second button the default.
    if ((type & 0xF) != uninstMbYesNo) return uninstIdOk;
    return (type & uninstMbDefButton2) ? uninstIdNo : uninstIdYes;
}

// Replaces the first %s alone, as plain text, so percent signs in the name have no effect. A text
// without %s comes back unchanged.
std::string uninstWithName(int id, const std::string& name) {
    std::string t = uninstString(id);
    if (const auto at = t.find("%s"); at != std::string::npos) t.replace(at, 2, name);
    return t;
}

// An error of 0 leaves out the system's error text. True means carry on; as the type sets no
// second default button, the answer without a caller's box is Yes.
bool uninstQuestion(int id, const std::string& name, int error) {
    std::string text = uninstWithName(id, name);
    if (error) text += std::string(std::strerror(error)) + "\n";
    text += uninstString(124);
    return uninstBox(text, uninstMbYesNo | uninstMbIconExclamation) == uninstIdYes;
}

// A library has no argv of its own, so the process's command line is read from /proc. A dash
// followed by a or A counts when it stands after the first blank and outside double quotes: "-a",
// "-Auto" and "--all" all match. When the line cannot be read the answer is false.
bool uninstSilent() {
    const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string line;
    char buffer[4096];
    // Reading stops once about 1 MiB has been gathered, which bounds the memory used.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0 && line.size() < (1u << 20);)
        line.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    // The kernel separates the arguments by NULs. Turned into blanks, they give one line whose
    // first blank ends the program's name.
    for (char& c : line)
        if (c == '\0') c = ' ';
    const auto blank = line.find(' ');
    if (blank == std::string::npos) return false;
    bool quoted = false;
    for (std::size_t i = blank + 1; i < line.size(); ++i) {
        if (line[i] == '"') {
            quoted = !quoted;
        } else if (!quoted && line[i] == '-' && i + 1 < line.size() &&
                   std::tolower(static_cast<unsigned char>(line[i + 1])) == 'a') {
            return true;
        }
    }
    return false;
}
