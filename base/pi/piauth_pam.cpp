// The PAM back end of console authorization.
//
// The password travels to PAM only through the conversation function,
// which answers the password prompts from memory. Nothing here logs or
// shows it.
#include <security/pam_appl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/pi/piauth_internal.h"

namespace {

struct Conversation {
    const char* password;
    unsigned delayUsec;  // the failure delay that the stack asked for
};

void repliesDiscard(pam_response* replies, int count) {
    for (int i = 0; i < count; ++i) {
        if (!replies[i].resp) continue;
        explicit_bzero(replies[i].resp, strlen(replies[i].resp));
        free(replies[i].resp);
    }
    free(replies);
}

// Called by PAM (C code): uses nothing that throws.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) noexcept {
    if (count <= 0 || count > PAM_MAX_NUM_MSG || !messages || !responses || !data) return PAM_CONV_ERR;
    const auto* conversation = static_cast<const Conversation*>(data);
    auto* replies = static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (!replies) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        if (!messages[i]) {
            repliesDiscard(replies, count);
            return PAM_CONV_ERR;
        }
        switch (messages[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
            replies[i].resp = strdup(conversation->password);
            if (!replies[i].resp) {
                repliesDiscard(replies, count);
                return PAM_BUF_ERR;
            }
            break;
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO:
            break;
        default:
            // A question other than the password (the user name is given
            // at pam_start): nobody is there to answer it.
            repliesDiscard(replies, count);
            return PAM_CONV_ERR;
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

// Instead of sleeping inside the transaction (and so under pamMutex), the
// delay is noted and slept after the mutex is released.
void delayNote(int, unsigned usec, void* data) noexcept {
    if (data) static_cast<Conversation*>(data)->delayUsec = usec;
}

// Modules of a stack need not be thread-safe: one transaction at a time.
std::mutex pamMutex;

constexpr auto kDelayMax = std::chrono::seconds(10);

}  // namespace

const char* _piAuthPamServiceGet() {
    for (const char* path : {"/etc/pam.d/krsvc", "/usr/lib/pam.d/krsvc"})
        if (access(path, F_OK) == 0) return "krsvc";
    return "other";
}

int _piAuthPamCheck(const char* user, const char* password) {
    if (!user || !password) return PAM_AUTH_ERR;
    Conversation conversation{password, 0};
    const pam_conv conv{&converse, &conversation};
    int rc;
    {
        std::lock_guard lock(pamMutex);
        pam_handle_t* handle = nullptr;
        rc = pam_start(_piAuthPamServiceGet(), user, &conv, &handle);
        if (rc != PAM_SUCCESS) return rc;
        void (*delay)(int, unsigned, void*) = &delayNote;
        pam_set_item(handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(delay));
        constexpr int flags = PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK;
        rc = pam_authenticate(handle, flags);
        if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(handle, flags);
        pam_end(handle, rc);
    }
    if (rc != PAM_SUCCESS && conversation.delayUsec > 0)
        std::this_thread::sleep_for(std::min<std::chrono::microseconds>(
            std::chrono::microseconds(conversation.delayUsec), kDelayMax));
    return rc;
}
