// The test controller's ten commands.
#include <iterator>
#include <string>
#include <utility>

#include "base/cp/cp.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/tc/tc_internal.h"

namespace {

using Action = uintptr_t (*)(__piciScreenHandle screen, __cpHandle shell);

// A row of the command table. handler gives the syntax and both help texts to cpCommandDescribe
// for every operation other than Execute; `execute` is called only for Execute, and only while the
// controller is started.
struct Command {
    const char16_t* syntax;
    const char16_t* helpShort;
    // An initializer_list does not own its strings: it refers to a backing array that lives as
    // long as the object it was initialized in. That holds for the static kCommands rows, but a
    // copy of a Command must not outlive the row it came from.
    std::initializer_list<const char16_t*> helpLong;
    Action execute;
};

// A CHARPZ argument of up to `maximum` characters; false when it is
// missing or of another type.
bool textGet(__cpHandle shell, const char16_t* name, int32_t index, std::size_t maximum, std::u16string& out) {
    // The extra character leaves room for the terminating zero, so a maximum of 50 gives a buffer
    // of 51.
    std::u16string buffer(maximum + 1, u'\0');
    if (!__cpasArgVGetCHARPZ(shell, name, index, buffer.data(), static_cast<uint32_t>(buffer.size()), KR_WFILE,
                             __LINE__))
        return false;
    // Assigning from c_str() stops at the first zero character; `out` gets the text's own length,
    // not the size of the buffer. A failed fetch returns before this and leaves `out` as it was.
    out.assign(buffer.c_str());
    return true;
}

// The shell's saved error information (what its last CATCH kept), or null
// when it holds none. The command processor's stand-in keeps none.
__gseaInfo* savedErrorOf(__cpHandle) { return nullptr; }

// Both arguments are needed. When either one is missing the command returns before _tcStart, so no
// banner is written and the previous test's state stands.
uintptr_t start(__piciScreenHandle, __cpHandle shell) {
    std::u16string name, description;
    if (!textGet(shell, u"TestName", 0, 50, name) || !textGet(shell, u"TestDescription", 0, 100, description))
        return 0;
    _tcStart(name, description);
    return 0;
}

uintptr_t success(__piciScreenHandle, __cpHandle) {
    _tcEnd(true);
    return 0;
}

uintptr_t failure(__piciScreenHandle, __cpHandle) {
    _tcEnd(false);
    return 0;
}

uintptr_t reset(__piciScreenHandle, __cpHandle) {
    _tcReset();
    return 0;
}

// The result of the format fetch is ignored on purpose of flow: without a FormatString `format`
// stays empty, and an entry with empty text is still logged.
uintptr_t message(__piciScreenHandle, __cpHandle shell) {
    std::u16string format;
    textGet(shell, u"FormatString", 0, 100, format);
    // `index` picks one value of the repeated Argument. A false return tells _tcMessageCompose
    // that the value is missing or not a number; the composer then puts "<?>" in its place.
    auto number = [shell](int32_t index, uint32_t& value) {
        return __cpasArgVGetUINT32(shell, u"Argument", index, &value, KR_WFILE, __LINE__) != FALSE;
    };
    auto text = [shell](int32_t index, std::u16string& value) {
        return textGet(shell, u"Argument", index, tcArgumentMaximum, value);
    };
    _tcLogWrite(_tcMessageCompose(format, number, text));
    return 0;
}

uintptr_t attach(__piciScreenHandle, __cpHandle shell) {
    std::u16string fileName;
    if (textGet(shell, u"FileName", 0, 100, fileName)) _tcAttach(fileName);
    return 0;
}

// ErrorCode and Description are both required, and nothing is logged if one is missing.
// savedErrorOf yields null, so _tcEASLog writes the description followed by the bare code.
uintptr_t eas(__piciScreenHandle, __cpHandle shell) {
    uint32_t code = 0;
    std::u16string description;
    if (!cpArgGetUINT32(shell, u"ErrorCode", &code) || !textGet(shell, u"Description", 0, 100, description))
        return 0;
    _tcEASLog(description, code, savedErrorOf(shell));
    return 0;
}

// Touches neither the log nor the state: after a failed test, tc/IsFailure still gives TRUE when
// this has run.
uintptr_t working(__piciScreenHandle, __cpHandle) { return 0; }

// FALSE does not mean passed; it also covers a running test and no test at all.
uintptr_t isFailure(__piciScreenHandle, __cpHandle) { return _tcStateGet() == tcFailed ? TRUE : FALSE; }

uintptr_t isRunning(__piciScreenHandle, __cpHandle) { return _tcStateGet() == tcRunning ? TRUE : FALSE; }

// The position of a row is the N of its handler. Registration takes its count from this array, so
// a new row needs no change elsewhere.
const Command kCommands[] = {
    {u"tc/Start <TestName:CHARPZ> <TestDescription:CHARPZ>",
     u"Start: Defines the start of a test\n",
     {u"This test command writes the start banner, the test name and description and\n",
      u"the start time into the test log, and marks the test as running.\n"},
     start},
    {u"tc/Success",
     u"Success: Defines a test as having completed successfully\n",
     {u"This test command writes the passed banner into the test log and marks the\n",
      u"current test as passed.\n"},
     success},
    {u"tc/Failure",
     u"Failure: Defines a test as having completed with a failure (test failed)\n",
     {u"This test command writes the failed banner into the test log and marks the\n",
      u"current test as failed.\n"},
     failure},
    {u"tc/Reset",
     u"Reset: Reset the current test log file\n",
     {u"This test command deletes the test log file; the next entry starts a new one.\n"},
     reset},
    {u"tc/Message <FormatString:CHARPZ> %[<Argument>]%",
     u"Message: Log a message into the test log file\n",
     {u"This test command writes one line into the test log, composed from the format\n",
      u"string and the arguments: %d, %u and %x take a number, %s a string, %% is\n",
      u"a percent sign.\n"},
     message},
    {u"tc/Attach <FileName:CHARPZ>",
     u"Attach: Attaches a disk file to the test log file\n",
     {u"This test command copies a text file into the test log, each line prefixed\n",
      u"with \"** \".\n"},
     attach},
    {u"tc/EAS <ErrorCode:UINT32> <Description:CHARPZ>",
     u"EAS: Attaches the EAS data from the last error to the test log file\n",
     {u"This test command writes the description and the error information that the\n",
      u"script kept from its last error into the test log, or the error code alone\n",
      u"when it kept none.\n"},
     eas},
    {u"tc/Working",
     u"Working: Identifies the current test as still execution to avoid automatic test failure\n",
     {u"This test command tells that the current test is still working.\n"},
     working},
    {u"tc/IsFailure:BOOLEAN",
     u"IsFailure: Returns TRUE if the test has failed\n",
     {u"This test command returns TRUE when the current test has failed.\n"},
     isFailure},
    {u"tc/IsRunning:BOOLEAN",
     u"IsRunning: Returns TRUE if the test is still running\n",
     {u"This test command returns TRUE when a test has started and not yet ended.\n"},
     isRunning},
};

// The registered callback is a plain function with no parameter for a row, so each row gets its
// own instance with the index N fixed at compile time. Descriptions and help are answered even
// while the controller is down; only execution depends on _tcStarted.
template <std::size_t N>
uintptr_t handler(__piciScreenHandle screen, cpOperationEnum operation, __cpHandle shell) {
    const Command& command = kCommands[N];
    if (operation != Execute)
        return cpCommandDescribe(screen, operation, command.syntax, command.helpShort, command.helpLong);
    // The commands outlive the controller in the command table.
    return _tcStarted() ? command.execute(screen, shell) : 0;
}

// The fold over the comma operator makes one cpCommandRegister call per index, from left to right,
// and so in table order.
template <std::size_t... N>
void registerAll(std::index_sequence<N...>) {
    (cpCommandRegister(handler<N>), ...);
}

}  // namespace

// The sequence runs from 0 to the row count less one, here 0 to 9.
void _tcCommandRegister() { registerAll(std::make_index_sequence<std::size(kCommands)>()); }
