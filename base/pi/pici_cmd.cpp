// Console commands of the screens.
#include <string>
#include <vector>

#include "base/cp/cp.h"
#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pici_internal.h"
#include "base/pi/pie.h"
#include "platform/text/krtext.h"

namespace {

// A screen handle typed at the console is used only while it names a
// screen that exists.
BOOLEAN screenIsLive(const void* address) {
    // The layer is tested before the lock, so while the console is down a typed handle is refused
    // without touching the mutex or the list.
    if (!_piciUp()) return FALSE;
    pismMutexGuard lock(_piciMutex());
    // The typed address is compared with the addresses of the list's elements and is not
    // dereferenced here, so a mistyped number cannot fault in this loop. It must equal the start
    // of a screen.
    for (const __piciScreen& s : _piciScreens())
        if (&s == address) return TRUE;
    return FALSE;
}

// The screen named by an optional handle argument (0 or absent: the
// fallback); null when the argument names no screen (a null screen would
// mean "Default Output" to the screen calls).
__piciScreenHandle screenArg(__cpHandle shell, const char16_t* name, __piciScreenHandle fallback) {
    void* handle = nullptr;
    // An absent or zero handle is not an error: it selects the caller's fallback. Callers still
    // have to test the result, since a refused handle comes back as null.
    if (!cpArgGetVOIDP(shell, name, &handle) || !handle) return fallback;
    if (!cpArgGetAddress(shell, name, 0, screenIsLive, u"screen", &handle)) return nullptr;
    return static_cast<__piciScreenHandle>(handle);
}

CP_COMMAND(pauseMode, u"pi\\PauseMode <PauseMode:BOOLEAN> [<ScreenHandle:__piciScreenHandle>]",
           u"PauseMode: Set the pause mode of a screen\n", u"This command sets the pause mode of a screen\n") {
    BOOLEAN mode = FALSE;
    cpArgGetBOOLEAN(shell, u"PauseMode", &mode);
    if (__piciScreenHandle target = screenArg(shell, u"ScreenHandle", screen)) piciPauseModeSet(target, mode);
    return 0;
}

CP_COMMAND(screenGet, u"pi\\ScreenGet:__piciScreenHandle [<ScreenName:CHARPZ>]",
           u"ScreenGet: Return the handle of a screen\n",
           u"This command returns the handle of a screen by its name\n") {
    char16_t name[50] = {};
    // Without a name the command answers with the screen it was typed on, so a script can learn
    // its own handle.
    if (!cpArgGetCHARPZ(shell, u"ScreenName", name, 50) || !name[0]) return reinterpret_cast<uintptr_t>(screen);
    return reinterpret_cast<uintptr_t>(piciScreenGet(name));
}

CP_COMMAND(attributeSet,
           u"pi\\ScreenAttributeSet <AttrNormal:UINT8> <AttrWash:UINT8> [<ScreenHandle:__piciScreenHandle>]",
           u"ScreenAttributeSet: Set the attributes of a screen\n",
           u"This command sets the normal and the wash attribute of a screen\n") {
    // The arguments are declared UINT8 but read into 16-bit variables, and the casts below keep
    // the low 8 bits: 263 (0x107) becomes 7.
    uint16_t normal = 0, wash = 0;
    cpArgGetUINT16(shell, u"AttrNormal", &normal);
    cpArgGetUINT16(shell, u"AttrWash", &wash);
    if (__piciScreenHandle target = screenArg(shell, u"ScreenHandle", screen))
        piciScreenAttributeSet(target, static_cast<uint8_t>(normal), static_cast<uint8_t>(wash));
    return 0;
}

CP_COMMAND(screenCreate, u"pi\\ScreenCreate:__piciScreenHandle <ScreenName:CHARPZ>", u"ScreenCreate: Create a screen\n",
           u"This command creates a screen and returns its handle\n") {
    // The 30 units here stay below PICI_NAME_LENGTH (32), so a name read by this command fits a
    // screen's ScreenName.
    char16_t name[30] = {};
    cpArgGetCHARPZ(shell, u"ScreenName", name, 30);
    return reinterpret_cast<uintptr_t>(piciScreenCreate(name));
}

CP_COMMAND(screenDestroy, u"pi\\ScreenDestroy <ScreenHandle:__piciScreenHandle>", u"ScreenDestroy: Destroy a screen\n",
           u"This command destroys a screen\n") {
    // The fallback is null, unlike in the other commands: leaving the handle out must destroy
    // nothing, not the screen the command was typed on.
    __piciScreenHandle target = screenArg(shell, u"ScreenHandle", nullptr);
    if (target) piciScreenDestroy(target);
    return 0;
}

CP_COMMAND(screenDisplay, u"pi\\ScreenDisplay <ScreenHandle:__piciScreenHandle>", u"ScreenDisplay: Display a screen\n",
           u"This command displays a screen\n") {
    if (__piciScreenHandle target = screenArg(shell, u"ScreenHandle", screen)) piciScreenDisplay(target);
    return 0;
}

// The text of pi\piciPrintF: its own small format language over the
// command's repeated Argument values.
std::u16string printfText(__cpHandle shell, std::u16string_view format) {
    // The loop stops once 513 characters are reached, the most a screen line holds besides its
    // terminator. The last piece added can overshoot, for example 512 characters plus a
    // 99-character argument, so the result is cut again at the end.
    std::u16string out;
    int next = 0;
    for (std::size_t i = 0; i < format.size() && out.size() < 513; ++i) {
        char16_t c = format[i];
        if (c != u'%') {
            out += c;
            continue;
        }
        // A single percent sign at the end of the format has no option letter and is dropped:
        // "50%" gives "50".
        if (++i >= format.size()) break;
        char16_t k = format[i];
        // Options are matched without regard to case, so %D works as %d and %X prints as %x. The
        // unchanged letter is kept for the message about an unknown option.
        char16_t lower = kr::u16lower(k);
        if (k == u'%') {
            out += u'%';
        } else if (lower == u'd' || lower == u'u' || lower == u'x') {
            uint32_t v = 0;
            // The index moves on only when an argument was read, so %% and unknown options use
            // none up. With the one argument 5, "%d and %d" gives "5 and (missing %d argument)".
            if (__cpasArgVGetUINT32(shell, u"Argument", next, &v, u"" __FILE__, __LINE__)) {
                ++next;
                out += kr::format(lower == u'd' ? u"%d" : lower == u'u' ? u"%u" : u"%x", v);
            } else {
                out += lower == u'd' ? u"(missing %d argument)" : lower == u'u' ? u"(missing %%u argument)"
                                                                                 : u"(missing %%x argument)";
            }
        } else if (lower == u's') {
            char16_t text[100] = {};
            if (__cpasArgVGetCHARPZ(shell, u"Argument", next, text, 100, u"" __FILE__, __LINE__)) {
                ++next;
                out += text;
            } else {
                out += u"(missing %%s argument)";
            }
        } else {
            out += kr::format(u"(unknown %%%c option)", k);
        }
    }
    if (out.size() > 513) out.resize(513);
    return out;
}

CP_COMMAND(printfCommand, u"pi\\piciPrintF <OutputScreen:__piciScreenHandle> <FormatString:CHARPZ> %[<Argument>]%",
           u"piciPrintF: Print a formatted text on a screen\n", u"This command prints a formatted text on a screen\n") {
    char16_t format[80] = {};
    cpArgGetCHARPZ(shell, u"FormatString", format, 80);
    std::u16string text = printfText(shell, format);
    void* target = nullptr;
    cpArgGetVOIDP(shell, u"OutputScreen", &target);
    // The OutputScreen number selects one of three modes: 1 to 32 is a screen number and 0 means
    // every screen, both running an output test, while a larger value is taken as a screen handle
    // and prints the text once.
    auto value = reinterpret_cast<uintptr_t>(target);
    if (value >= 1 && value <= 32) {
        __piciScreen* s = nullptr;
        {
            pismMutexGuard lock(_piciMutex());
            s = _piciScreenByNumber(static_cast<uint8_t>(value));
        }
        if (!s) return 0;
        // Each pass prints a numbered line and the text, so one command sends 2000 printfs to the
        // screen.
        for (int i = 0; i < 1000; ++i) {
            piciPrintf(s, u"Output test line: %d\n", i);
            piciPrintf(s, u"%s\n", text);
        }
    } else if (value == 0) {
        int count = 0;
        for (int i = 0; i < 400; ++i) {
            std::vector<__piciScreen*> all;
            {
                // The list is copied under the mutex and printed from after it is released, so
                // other threads can use the console between lines. It is copied anew each round,
                // so a screen created meanwhile joins in the next one.
                pismMutexGuard lock(_piciMutex());
                for (auto& s : _piciScreens()) all.push_back(&s);
            }
            for (__piciScreen* s : all) {
                piciPrintf(s, u"Output test line: %d\n", count++);
                piciPrintf(s, u"%s\n", text);
            }
        }
    } else if (cpArgGetAddress(shell, u"OutputScreen", 0, screenIsLive, u"screen", &target)) {
        // The finished text goes through "%s" so that percent signs in it are not read as options
        // a second time. No newline is added here, unlike in the two test modes.
        piciPrintf(static_cast<__piciScreenHandle>(target), u"%s", text);
    }
    return 0;
}

CP_COMMAND(logCommand,
           u"pi\\piciLog <ScreenToLog:__piciScreenHandle> <FileName:CHARPZ> <AppendFlag:boolean> "
           u"<ActivateFlag:boolean>",
           u"piciLog: Start or stop the log of a screen\n",
           u"This command starts or stops logging a screen to a file\n") {
    __piciScreenHandle target = screenArg(shell, u"ScreenToLog", screen);
    if (!target) return 0;
    char16_t name[20] = {};
    BOOLEAN append = FALSE, activate = FALSE;
    cpArgGetCHARPZ(shell, u"FileName", name, 20);
    cpArgGetBOOLEAN(shell, u"AppendFlag", &append);
    cpArgGetBOOLEAN(shell, u"ActivateFlag", &activate);
    // FileName and AppendFlag matter only when logging is switched on; stopping needs just the
    // screen.
    if (activate) piciLogStart(target, name, append);
    else piciLogStop(target);
    return 0;
}

CP_COMMAND(monoCommand, u"pi\\Mono", u"Mono: Use monochrome attributes\n",
           u"This command makes every screen use monochrome attributes\n") {
    _piciMonoSet();
    return 0;
}

CP_COMMAND(volumeCommand, u"pi\\piciVolumeLevelSet <Level:UINT32>",
           u"piciVolumeLevelSet: Set the console's volume level\n",
           u"This command sets the volume level (0 to 3) of the console\n") {
    uint32_t level = 0;
    cpArgGetUINT32(shell, u"Level", &level);
    // The level is unsigned, so this one comparison covers the whole range 0 to 3. A refused level
    // leaves the old one in force.
    if (level > 3) {
        piciPrintf(screen, u"%d is an invalid volume level\n", level);
        return 0;
    }
    // The message must come before the change, because piciVolumeLevelGet still gives the previous
    // level at this point.
    piciPrintf(screen, u"Volume Level set to %d, previous was %d\n", level, piciVolumeLevelGet());
    piciVolumeLevelSet(level);
    return 0;
}

CP_COMMAND(displayErrors, u"pi\\piciDisplayErrors:UINT32", u"piciDisplayErrors: Show the count of lost printfs\n",
           u"This command shows how many printfs were lost and why the last one was\n") {
    uint32_t last = 0;
    uint32_t lost = _piciLostPrintfsGet(&last);
    piciPrintf(screen, u"printfs lost: %ld\n", lost);
    // The code in last describes a lost printf, so it is explained only when the count is not
    // zero.
    if (lost) gseaErrorStringPrint(u"Last one lost because", last, nullptr, screen);
    return lost;
}

}  // namespace

void _piciCommandsRegister() {
    // A command defined above is known to the shell only once its callback stands in this list, so
    // a new CP_COMMAND needs an entry here too.
    for (cpCallback c : {pauseMode, screenGet, attributeSet, screenCreate, screenDestroy, screenDisplay, printfCommand,
                         logCommand, monoCommand, volumeCommand, displayErrors})
        cpCommandRegister(c);
}
