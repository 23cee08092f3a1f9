// The journal writer's device as the service reaches it: a connection to
// the kr-jnl daemon's socket ($KR_ROOT/run/KorrindSystemsJournal), with a
// DeviceIoControl-like call. One connection is one open handle of the
// device; the daemon takes the connecting process as its opener.
//
// The wire (all fields little-endian, one SOCK_SEQPACKET message a frame):
//   request: u32 id, u32 code, u32 inLength, u32 outLength, then inLength
//            bytes; IOCTL_KRJNL_JOURNAL_FILE carries the journal file as one
//            SCM_RIGHTS descriptor. Code 0 with a 4-byte input (an id)
//            cancels that pending request.
//   reply:   u32 id, u32 NT status, u32 information, u32 outBytes, then
//            outBytes bytes. Every request frame gets one reply; a pending
//            request's comes when it completes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/krjnlio.h"

inline constexpr uint32_t KR_JNL_FRAME_HEAD = 16;
inline constexpr uint32_t KR_JNL_CANCEL_CODE = 0;
// The largest input and output a request may name.
inline constexpr uint32_t KR_JNL_FRAME_MAXIMUM = 1u << 20;

struct KRJNL_CLIENT;

// The serving side's watch of a connection before it sleeps in a receive:
// up to `watch`, yielding, until there is something to read (or the
// connection has ended). While a client asks one request after another (a
// restore asks once per file) the next one usually comes within a wake-up's
// time, and a serving thread put to sleep and woken for each request costs
// the client more than the request.
void KrJnlSocketWatch(int fd, std::chrono::microseconds watch);
inline constexpr std::chrono::microseconds KR_JNL_SERVE_WATCH{200};

// The socket's path under the installation root.
std::string KrJnlDevicePath();

// Connects; 0 or an errno.
int KrJnlClientOpen(const std::string& socketPath, KRJNL_CLIENT** client);
// Closes the connection (the daemon cancels its pending requests) and
// frees the client; calls still waiting return STATUS_INVALID_HANDLE.
void KrJnlClientClose(KRJNL_CLIENT* client);

// Sends a request; its id, or 0 when it could not be sent. `journalFile`
// (-1: none) travels as a descriptor; the caller keeps its own.
uint32_t KrJnlClientSend(KRJNL_CLIENT* client, uint32_t code, const void* input, uint32_t inputLength,
                         uint32_t outputLength, int journalFile = -1);
// Waits for the answer of request `id`: its status; `output` receives the
// bytes returned (`returned` of them). STATUS_INVALID_HANDLE when the
// connection is gone, STATUS_PENDING when `timeout` passed first (the
// request is still out: wait again or cancel it).
NTSTATUS KrJnlClientWait(KRJNL_CLIENT* client, uint32_t id, void* output, uint32_t outputLength, uint32_t* returned,
                         std::chrono::milliseconds timeout = std::chrono::hours(24 * 365));
// Cancels a pending request (it answers STATUS_CANCELLED); the status of
// the cancel itself.
NTSTATUS KrJnlClientCancel(KRJNL_CLIENT* client, uint32_t id);

// One request answered in full. With a journal file, the descriptor is
// closed once the daemon has taken it (the request answered success or,
// having been taken, was cancelled), as the designed device closes the
// caller's handle; a refused one stays the caller's.
NTSTATUS KrJnlDeviceIoControl(KRJNL_CLIENT* client, uint32_t code, const void* input, uint32_t inputLength,
                              void* output, uint32_t outputLength, uint32_t* returned, int journalFile = -1);
