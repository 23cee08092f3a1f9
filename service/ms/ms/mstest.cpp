// The media-services screens and the ms\ console commands.
#include "base/cp/cp.h"
#include "base/pi/pici.h"
#include "platform/text/krtext.h"
#include "service/ms/ms/ms.h"
#include "service/ms/ms/msms.h"

namespace {

// Opens (with its pause mode and log) or closes one screen; under the
// media-services mutex.
void screenControl(__piciScreenHandle& screen, const char16_t* name, BOOLEAN activate, BOOLEAN pauseMode,
                   BOOLEAN logMode, const char16_t* logFile) {
    msMutexGuard lock(msGlobalGet());
    // The handle is nulled after the destroy, so closing twice does nothing and the next
    // activation makes a new screen. The pause and log arguments are not looked at here.
    if (!activate) {
        if (screen) piciScreenDestroy(screen);
        screen = nullptr;
        return;
    }
    // The attributes are set only when the screen is made. Activating one that is already open
    // keeps it and just applies the new pause and log modes.
    if (!screen) {
        screen = piciScreenCreate(name);
        piciScreenAttributeSet(screen, 18, 16);
    }
    piciPauseModeSet(screen, pauseMode);
    // Applied on each activation, so repeating the command without LogMode stops a log that an
    // earlier call started.
    if (logMode)
        piciLogStart(screen, logFile, TRUE);
    else
        piciLogStop(screen);
}

// The arguments of both screen commands; the log file defaults to
// `defaultLog` in the installation's log folder.
template <class Control>
uintptr_t screenCommand(__cpHandle shell, const char16_t* defaultLog, Control control) {
    BOOLEAN activate = FALSE, pauseMode = FALSE, logMode = FALSE;
    // Both arguments are required, and a missing one ends the command before any screen is
    // touched. The return value is 0 either way, so it does not tell success from failure.
    if (!cpArgGetBOOLEAN(shell, u"Activate", &activate) || !cpArgGetBOOLEAN(shell, u"PauseMode", &pauseMode)) return 0;
    char16_t file[64] = {};
    // Set again after a failed read, so the default does not depend on what the failed call left
    // in the variable.
    if (!cpArgGetBOOLEAN(shell, u"LogMode", &logMode)) logMode = FALSE;
    // An absent name and an empty one both fall back to the default, so `ms\ErrorScreen` with
    // LogMode but no FileName logs to MSERROR.LOG. The name is filled in even when logging is off;
    // screenControl then leaves it unused.
    if (!cpArgGetCHARPZ(shell, u"FileName", file, 64) || !file[0]) kr::u16copy(file, 64, defaultLog);
    // `file` lives in this stack frame, so the pointer handed on is good only until `control`
    // returns.
    control(activate, pauseMode, logMode, file);
    return 0;
}

CP_COMMAND(cmdErrorScreen, u"ms\\ErrorScreen <Activate:BOOLEAN> <PauseMode:BOOLEAN> [<LogMode:BOOLEAN> <FileName:CHARPZ>]",
           u"ErrorScreen: Activate/Deactivate the error screen\n",
           u"ErrorScreen: Activate/Deactive the migration services error screen.\n") {
    return screenCommand(shell, u"MSERROR.LOG", msErrorScreenControl);
}

CP_COMMAND(cmdInfoScreen, u"ms\\InfoScreen <Activate:BOOLEAN> <PauseMode:BOOLEAN> [<LogMode:BOOLEAN> <FileName:CHARPZ>]",
           u"InfoScreen: Activate/Deactivate the info screen\n",
           u"InfoScreen: Activate/Deactive the migration services info screen.\n") {
    return screenCommand(shell, u"MSINFO.LOG", msInfoScreenControl);
}

CP_COMMAND(cmdQueueScreen, u"ms\\QueueScreen <Activate:BOOLEAN> <PauseMode:BOOLEAN> [<FileQueues:BOOLEAN>]",
           u"QueueScreen: Activate/Deactivate the queue screen\n",
           u"QueueScreen: Activate/Deactive the migration services queue screen.\n") {
    // The file queues are shown unless the argument says otherwise, whereas LogMode of the other
    // screens defaults to FALSE. The third argument differs and there is no log file, so this
    // command does not go through screenCommand.
    BOOLEAN activate = FALSE, pauseMode = FALSE, fileQueues = TRUE;
    if (!cpArgGetBOOLEAN(shell, u"Activate", &activate) || !cpArgGetBOOLEAN(shell, u"PauseMode", &pauseMode)) return 0;
    if (!cpArgGetBOOLEAN(shell, u"FileQueues", &fileQueues)) fileQueues = TRUE;
    msQueueScreenControl(activate, pauseMode, fileQueues);
    return 0;
}

CP_COMMAND(cmdMigrationHandleGet, u"ms\\MigrationHandleGet:_msMigrationHandle",
           u"ms\\MigrationHandleGet: Return the global migration information.\n",
           u"Return the global migration information\n") {
    return reinterpret_cast<uintptr_t>(msGlobalGet());
}

}  // namespace

void msErrorScreenControl(BOOLEAN activate, BOOLEAN pauseMode, BOOLEAN logMode, const char16_t* logFile) {
    // The handle is passed by reference, so screenControl stores the new screen, or null after
    // closing, straight into the global record. The global record must therefore exist before this
    // call.
    screenControl(msGlobalGet()->ErrorScreen, u"msErrorScreen", activate, pauseMode, logMode, logFile);
}

void msInfoScreenControl(BOOLEAN activate, BOOLEAN pauseMode, BOOLEAN logMode, const char16_t* logFile) {
    screenControl(msGlobalGet()->InfoScreen, u"msInfoScreen", activate, pauseMode, logMode, logFile);
}

void msCommandRegister() {
    cpCommandRegister(cmdErrorScreen);
    cpCommandRegister(cmdInfoScreen);
    cpCommandRegister(cmdQueueScreen);
    cpCommandRegister(cmdMigrationHandleGet);
    // The walks of the libraries answer (with nothing) while media
    // services are down.
    msmsCommandRegister();
}

void msTestInit() {}
