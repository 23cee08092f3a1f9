// Error frames: TRY, CATCH, END, THROW and THROW_LAST.
//
// Every failure of the system is thrown: the failing code attaches typed
// fields to the thread's error information (gsea.h) and throws a 32-bit
// error code to the innermost open TRY frame of the thread. A TRY block is
// written
//
//     TRY {
//         ...body...
//     } CATCH {
//         ...clean-up, reads CATCH_CODE...
//         THROW_LAST;            // optional: hand the error outwards
//     } END
//
// The frame lives on the stack and is chained per thread. Frames are built
// on C++ exceptions: a throw travels as __pieThrowSignal naming the frame
// that is to take it, so destructors run and locks held by RAII objects are
// released on the way. Only the TRY macros catch that type; any other
// catch (...) must rethrow it.
//
// END runs the designed steps (catch level back to 0 and the thread's error
// information cleared, when this frame may do so) on every normal way out
// of the block, a `return` from the body or the CATCH code included. A
// frame that is merely unwound by an error travelling to an outer frame
// only makes its outer frame the innermost one again, so the travelling
// error keeps its information.
#pragma once

#include <exception>

#include "base/krtypes.h"

struct __pieErrorHandlerStruct {
    __pieErrorHandlerStruct* Last;  // next outer frame of the thread
    uint32_t ErrorCode;             // set by a throw to this frame
    uint16_t NestedLevel;           // 1 for the outermost frame
    uint16_t Reserved;
};
typedef __pieErrorHandlerStruct* __pieErrorHandler;

// The travelling error: the frame that is to take it. A null target means
// that the thread had no frame at all.
struct __pieThrowSignal {
    __pieErrorHandlerStruct* Target;
};

enum pitBreakpointTypeEnum {
    pitBreakpointNoStackTrace = 0,
    pitBreakpointStackTrace = 1,
    pitBreakpointDebugOnly = 2,
};
typedef pitBreakpointTypeEnum pitBreakpointType;

__pieErrorHandler pieThreadErrorFrameGet();
void pieThreadErrorFrameSet(__pieErrorHandler frame);
uint16_t pieCurrentCatchLevelGet();
void pieCurrentCatchLevelSet(uint16_t level);
BOOLEAN pieAllowEASAttach();
BOOLEAN __pieAllowThrow(__pieErrorHandler frame);

// Throws `code` to the innermost frame (see the designed algorithm). Never
// returns.
[[noreturn]] void __pieErrorThrow(uint32_t code, int line, const char* file);

// Rethrows the error of the running CATCH block to the next outer frame.
// Returns only when there is no outer frame (the error is then reported as
// unhandled and the CATCH block goes on).
void __pieErrorThrowLast();

void __pieUnhandledException();

// The assertion routine: event-log entry, debug break, core dump, as the
// "Error Management" settings say.
void pitBreakpointNT(const char* file, int line, pitBreakpointType type);
void pitDebugBreak();
int _pitNTCoreDumpSave();
void piUnhandledExceptionFilterSet();
void pitProductNameSet(const char16_t* name);
const char16_t* pitProductNameGet();
void pieInitialize();

// Reads the "Error Management" switches (called by thread start-up).
void _pieBreakpointSettingsRead();

// The report path computed by piUnhandledExceptionFilterSet (empty when no
// report can be written); for tests and the fault report of threads.
const char* _pieCrashReportPathGet();

// The frame object behind the TRY macros.
class __pieFrame : public __pieErrorHandlerStruct {
public:
    __pieFrame();
    ~__pieFrame();
    __pieFrame(const __pieFrame&) = delete;
    __pieFrame& operator=(const __pieFrame&) = delete;

    // Entry of the CATCH code: false when the error is meant for an outer
    // frame (the caller rethrows it).
    bool Catch(const __pieThrowSignal& signal);
    // END: the designed end steps; runs once.
    void End();

private:
    int uncaught_;
    bool ended_ = false;
};

#define TRY                          \
    {                                \
        __pieFrame __pieHandler;     \
        try {
#define CATCH                                          \
        }                                              \
        catch (const __pieThrowSignal& __pieSignal) {  \
            if (!__pieHandler.Catch(__pieSignal)) throw;
#define END                  \
        }                            \
        __pieHandler.End();  \
    }

// The code of the error being handled, inside a CATCH block.
#define CATCH_CODE (__pieHandler.ErrorCode)

#define THROW(code) __pieErrorThrow((code), __LINE__, __FILE__)
#define THROW_LAST __pieErrorThrowLast()

#define pitBreakpoint(type) pitBreakpointNT(__FILE__, __LINE__, (type))

// Source file of the caller as wide text, for interfaces that take one.
#define KR_WFILE (u"" __FILE__)
