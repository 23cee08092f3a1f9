// Store path objects: a path of a server's file system, or of a storage
// server's Holdfast store, in the stores layer's wire form, either whole
// or as a leaf name below a parent object (the browses build trees of
// them). Server names kept with their normalised form for comparisons.
#pragma once

#include <cstdint>
#include <string>

#include "service/cs/csrecords.h"

class CObStorePath {
public:
    // The kind flags.
    static constexpr uint32_t KIND_COMPLETE = 0x01;       // the full path, not only a leaf name
    static constexpr uint32_t KIND_CONTAINER = 0x04;      // a directory: its full text ends with a backslash
    static constexpr uint32_t KIND_SYSTEM_ROOTED = 0x08;  // store path type 0
    static constexpr uint32_t KIND_ALL_SERVERS = 0x10;    // the Holdfast root above every server (no store path)
    static constexpr uint32_t KIND_DELETED = 0x20;        // a deleted Holdfast object version

    // A volume-rooted path text; a text the stores layer refuses throws
    // CObKRException.
    explicit CObStorePath(std::u16string_view path);
    // A child of `parent` (not owned: it must outlive this object) named
    // by `source` (its type and name are copied); time and size when
    // given, else 0.
    CObStorePath(CObStorePath* parent, const KRsfStorePathStruct* source, uint32_t kind,
                 const uint64_t* lastWriteTime, const uint64_t* fileSize);
    virtual ~CObStorePath();
    CObStorePath(const CObStorePath&) = delete;
    CObStorePath& operator=(const CObStorePath&) = delete;

    std::u16string GetFileName();
    virtual std::u16string GetVolumeRootedPath();
    // The wire path; with `complete` a leaf-only path is first replaced by
    // the full one (once). Null for the all-servers root.
    KRsfStorePathStruct* GetStorePath(int complete);

    uint32_t GetKind() const { return m_Kind; }
    CObStorePath* GetParent() const { return m_pParent; }
    uint64_t GetLastWriteTime() const { return m_LastWriteTime; }
    uint64_t GetFileSize() const { return m_FileSize; }

protected:
    CObStorePath() = default;
    // The stored name (without its terminator); empty without a path.
    std::u16string StoredName() const;
    void Replace(uint32_t type, const std::u16string& text);

    KRsfStorePathStruct* m_pStorePath = nullptr;
    uint32_t m_Kind = 0;
    CObStorePath* m_pParent = nullptr;
    uint64_t m_LastWriteTime = 0;  // as the server's store entry gives it
    uint64_t m_FileSize = 0;
};

// A path of the Holdfast store: two backslashes, a server name, a
// backslash, then the volume-rooted path.
class CObHXStorePath : public CObStorePath {
public:
    // A system-rooted text, or empty for the all-servers root; a text
    // without the two leading backslashes throws CObLibException 40015.
    explicit CObHXStorePath(std::u16string_view path);
    CObHXStorePath(CObStorePath* parent, const KRsfStorePathStruct* source, uint32_t kind,
                   const uint64_t* lastWriteTime, const uint64_t* fileSize)
        : CObStorePath(parent, source, kind, lastWriteTime, fileSize) {}

    std::u16string GetSystemRootedString();
    // The part after the server name; CObLibException 40024 when there is
    // none.
    std::u16string GetVolumeRootedPath() override;
    // A new system-rooted wire path; the caller frees it (objkStorePathFree).
    KRsfStorePathStruct* GetSystemRootedStorePath();
    int IsAllServers() const { return (m_Kind & KIND_ALL_SERVERS) != 0; }
    int IsDeleted() const { return (m_Kind & KIND_DELETED) != 0; }
};

class CObNormalizedString {
public:
    explicit CObNormalizedString(std::u16string name = {}) : m_FullName(std::move(name)) {}
    CObNormalizedString& operator=(const std::u16string& name) {
        m_FullName = name;
        return *this;
    }
    CObNormalizedString(const CObNormalizedString&) = default;
    CObNormalizedString& operator=(const CObNormalizedString&) = default;
    const std::u16string& GetFullString() const { return m_FullName; }
    // The name without the local domain suffix.
    std::u16string GetNormString() const;

private:
    std::u16string m_FullName;
};

// A version record that holds nothing yet.
class CObHistory {
public:
    explicit CObHistory(const CObStorePath&) {}
    int GetIsContainer() const { return 0; }
    long GetTimeLastModified() const { return 0; }
    uint64_t GetFileSize() const { return 0; }
};
