// The library's one application object: it owns the process's one
// CObServerIterator (made by the first ConnectAll, gone at ExitInstance)
// and keeps the console's profile in the registry store.
#pragma once

#include <QString>

#include <memory>

class CObServerIterator;
class CAppProfile;

class CAxApp {
public:
    // The profile's company key and application name.
    static constexpr const char* kRegistryKey = "Korrind Systems";
    static constexpr const char* kAppName = "Management Console";
    static constexpr const char* kSettings = "Settings";

    CAxApp();
    ~CAxApp();
    CAxApp(const CAxApp&) = delete;
    CAxApp& operator=(const CAxApp&) = delete;

    // Writes "Version" = "2.0" into "Settings" when it is missing or
    // empty; run when the library loads. True on success.
    bool InitInstance();
    // Drops every session without telling the servers, removes the
    // state-change callback and stops the client object library. The
    // program calls it before it ends; the library's unload does it too.
    int ExitInstance();
    // Makes the server iterator (which starts the client object library)
    // when there is none.
    void EnsureIterator();
    // Null before the first ConnectAll.
    CObServerIterator* iterator() const { return iterator_.get(); }
    const CAppProfile& profile() const { return *profile_; }

private:
    std::unique_ptr<CAppProfile> profile_;
    std::unique_ptr<CObServerIterator> iterator_;
};

// The application object.
CAxApp& axApp();
