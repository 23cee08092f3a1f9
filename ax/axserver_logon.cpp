// The log-on members of the server object: they answer the system
// control's AuthRequired event by filling in the credentials record of the
// connection that waits, then AuthGo hands it over. No remote call runs
// here, so nothing follows the error convention.
#include "axserver.h"

#include <algorithm>
#include <iterator>

#include "axcatch.h"
#include "ob/observer.h"
#include "platform/text/krtext.h"

using namespace ax;

namespace {

template <size_t N>
QString fieldText(const char16_t (&field)[N]) {
    return QString::fromUtf16(field, qsizetype(kr::u16nlen(field, N)));
}

// Copies at most N-1 characters and always ends the field; the rest of the
// field is cleared so no earlier, longer entry shows through.
template <size_t N>
void setField(char16_t (&field)[N], const QString& text) {
    const size_t n = std::min<size_t>(size_t(text.size()), N - 1);
    std::fill(std::begin(field), std::end(field), u'\0');
    std::copy_n(reinterpret_cast<const char16_t*>(text.utf16()), n, field);
}

} // namespace

void CAxServer::setAuthSupplied(bool supplied) {
    if (server_)
        server_->GetPtrCredentialsInformation()->Result = supplied ? 1 : 0;
}

bool CAxServer::AuthWaiting() const {
    return server_ && server_->GetPtrCredentialsInformation()->Waiting != 0;
}

QString CAxServer::AuthError() const {
    if (!server_)
        return {};
    const char16_t* prompt = server_->GetPtrCredentialsInformation()->pPrompt;
    return prompt ? QString::fromUtf16(prompt) : QString();
}

QString CAxServer::AuthUser() const {
    return server_ ? fieldText(server_->GetPtrCredentialsInformation()->UserName) : QString();
}

void CAxServer::setAuthUser(const QString& user) {
    if (server_)
        setField(server_->GetPtrCredentialsInformation()->UserName, user);
}

QString CAxServer::AuthDomain() const {
    return server_ ? fieldText(server_->GetPtrCredentialsInformation()->Domain) : QString();
}

void CAxServer::setAuthDomain(const QString& domain) {
    if (server_)
        setField(server_->GetPtrCredentialsInformation()->Domain, domain);
}

void CAxServer::setAuthPassword(const QString& password) {
    if (server_)
        setField(server_->GetPtrCredentialsInformation()->Password, password);
}

int CAxServer::AuthFlags() const {
    return server_ ? int(server_->GetPtrCredentialsInformation()->AuthFlags) : 0;
}

void CAxServer::setAuthFlags(int flags) {
    if (server_)
        server_->GetPtrCredentialsInformation()->SaveFlags = uint32_t(flags);
}

bool CAxServer::IsProtocolBad() const { return server_ && server_->m_bLost; }

// A refusal here reaches the console as a failed call, not a message box.
void CAxServer::AuthGo() {
    if (server_)
        axUncaught([&] { server_->CredentialsGo(); });
}
