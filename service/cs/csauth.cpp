// The client side of the MS RPC interface's procedure 0: a console proves
// its user to a server before it opens a UI session.
#include <string>

#include "base/pi/pie.h"
#include "platform/msrpc/krmsrpc.h"
#include "platform/text/krtext.h"
#include "service/cs/cs_internal.h"
#include "service/cs/csmsrpc.h"
#include "service/cs/cspartnerkey.h"

namespace msrpc = kr::msrpc;

BOOLEAN __csClientAuth(uint32_t partnerAddress, const char16_t* partnerDotted, uint8_t* out) {
    BOOLEAN authorized = FALSE;
    TRY {
        // The local endpoint when the partner is this machine, whatever
        // MSRPCPort says; the binding names this machine by its host name.
        msrpc::Binding binding;
        if (csAddressIsLocal(partnerAddress)) {
            binding = {msrpc::Transport::Local, msrpc::hostName(), std::string(msrpc::kLocalEndpoint)};
        } else {
            binding = {msrpc::Transport::Tcp, kr::toOs(partnerDotted), kr::toOs(__csGlobal.settings.MSRPCPort)};
        }
        const std::string text = msrpc::bindingText(binding);
        if (text.empty()) {
            csLog(1, u"RpcStringBindingCompose: failed 0x%x", EINVAL);
            THROW(csErrorClientAuth);
        }
        msrpc::Binding parsed;
        if (!msrpc::bindingParse(text, parsed)) {
            csLog(1, u"RpcBindingFromStringBinding: failed 0x%x", EINVAL);
            THROW(csErrorClientAuth);
        }
        msrpc::Reply reply;
        const auto timeout = std::chrono::seconds(__csGlobal.settings.rpcNonIdemTimeout);
        const int error = msrpc::call(parsed, msrpc::kServiceInterface, 0, {}, reply, timeout);
        const uint32_t status = error != 0 ? static_cast<uint32_t>(error) : reply.status;
        if (status != csMSRPCAuthorized) {
            csLog(1, u"_csAuth: failed 0x%x", status);
            THROW(csErrorClientAuth);
        }
        if (out != nullptr && !reply.payload.empty()) *out = reply.payload[0];
        authorized = TRUE;
    } CATCH {
        authorized = FALSE;
    } END
    return authorized;
}
