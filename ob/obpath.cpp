// Store path objects and normalised server names.
#include "ob/obpath.h"

#include <memory>
#include <vector>

#include "base/pi/pisc.h"
#include "ob/obexception.h"
#include "ob/oblocal.h"
#include "ob/observer.h"
#include "platform/text/krtext.h"

namespace {

// Builds and completes wire store paths. Path texts go through create, which turns a refusal by
// the stores layer into a CObKRException. A child starts as a leaf name; GetStorePath(1) walks up
// its parents, joins their texts and keeps the result, so later calls reuse it. Holdfast paths
// carry a server name in front, which their GetVolumeRootedPath cuts off again. Parents are
// borrowed pointers and must outlive their children.
KRsfStorePathStruct* create(uint32_t type, const std::u16string& text) {
    KRsfStorePathStruct* path = nullptr;
    __gseaInfo eas;
    obEASInfoInit(eas);
    if (uint32_t code = objkStorePathCreate(type, text.c_str(), &path, &eas)) throw CObKRException(code, &eas);
    return path;
}

// The name of a wire path, never past its counted characters (a record
// from a server may lack the terminator).
std::u16string nameOf(const KRsfStorePathStruct* path) {
    if (!path) return {};
    return std::u16string(path->Name, kr::u16nlen(path->Name, path->NameLength));
}

constexpr char16_t kBackslash = u'\\';

}  // namespace

CObStorePath::CObStorePath(std::u16string_view path)
    : m_pStorePath(create(1, std::u16string(path))), m_Kind(KIND_COMPLETE) {}

CObStorePath::CObStorePath(CObStorePath* parent, const KRsfStorePathStruct* source, uint32_t kind,
                           const uint64_t* lastWriteTime, const uint64_t* fileSize)
    : m_Kind(kind), m_pParent(parent) {
    if (source->Type == 1) m_Kind |= KIND_COMPLETE;
    if (source->Type == 0) m_Kind |= KIND_SYSTEM_ROOTED;
    m_pStorePath = create(source->Type, nameOf(source));
    if (lastWriteTime) m_LastWriteTime = *lastWriteTime;
    if (fileSize) m_FileSize = *fileSize;
}

CObStorePath::~CObStorePath() {
    // Null for the all-servers root, and when a derived constructor throws before a path is
    // stored.
    if (m_pStorePath) objkStorePathFree(m_pStorePath, nullptr);
}

std::u16string CObStorePath::StoredName() const { return nameOf(m_pStorePath); }

void CObStorePath::Replace(uint32_t type, const std::u16string& text) {
    // The new path is made before the old one is freed: if create throws, the object keeps a valid
    // path. Pointers handed out earlier by GetStorePath are dead afterwards.
    KRsfStorePathStruct* path = create(type, text);
    if (m_pStorePath) objkStorePathFree(m_pStorePath, nullptr);
    m_pStorePath = path;
}

KRsfStorePathStruct* CObStorePath::GetStorePath(int complete) {
    if (complete && !(m_Kind & (KIND_COMPLETE | KIND_SYSTEM_ROOTED)) && m_pParent) {
        // Below the all-servers root (which has no path) the full text
        // starts with the two backslashes of every system-rooted name.
        std::u16string text = (m_pParent->m_Kind & KIND_ALL_SERVERS) ? u"\\\\" : nameOf(m_pParent->GetStorePath(1));
        text += StoredName();
        if (m_Kind & KIND_CONTAINER) text += kBackslash;
        Replace(1, text);
        // Set last, so a failed replacement can be tried again; without the flag the next call
        // would prepend the parent's text a second time.
        m_Kind |= KIND_COMPLETE;
    }
    return m_pStorePath;
}

std::u16string CObStorePath::GetVolumeRootedPath() { return nameOf(GetStorePath(1)); }

std::u16string CObStorePath::GetFileName() {
    if (!(m_Kind & KIND_COMPLETE)) return StoredName();
    std::u16string text = GetVolumeRootedPath();
    if ((m_Kind & KIND_CONTAINER) && !text.empty()) text.pop_back();
    const std::size_t at = text.rfind(kBackslash);
    return at == std::u16string::npos ? text : text.substr(at + 1);
}

// ---- the Holdfast store ----

CObHXStorePath::CObHXStorePath(std::u16string_view path) {
    if (path.empty()) {
        m_Kind = KIND_ALL_SERVERS;
        return;
    }
    m_Kind = KIND_SYSTEM_ROOTED;
    if (path.size() < 2 || path[0] != kBackslash || path[1] != kBackslash) throw CObLibException(40015);
    m_pStorePath = create(0, std::u16string(path));
}

std::u16string CObHXStorePath::GetSystemRootedString() {
    if (m_Kind & KIND_ALL_SERVERS) return {};
    // A completed child holds its full text already.
    if (!m_pParent || (m_Kind & KIND_COMPLETE)) return StoredName();
    // Joins the chain without changing this object, unlike GetStorePath(1).
    std::u16string text;
    if (m_pParent->GetKind() & KIND_ALL_SERVERS)
        text = u"\\\\";
    else if (auto* parent = dynamic_cast<CObHXStorePath*>(m_pParent))
        text = parent->GetSystemRootedString();
    else
        text = nameOf(m_pParent->GetStorePath(1));
    text += StoredName();
    if (m_Kind & KIND_CONTAINER) text += kBackslash;
    return text;
}

KRsfStorePathStruct* CObHXStorePath::GetSystemRootedStorePath() { return create(0, GetSystemRootedString()); }

std::u16string CObHXStorePath::GetVolumeRootedPath() {
    const std::u16string name = nameOf(GetStorePath(1));
    if (name.size() < 2 || name[0] != kBackslash || name[1] != kBackslash) throw CObLibException(40024);
    const std::size_t at = name.find(kBackslash, 2);
    if (at == std::u16string::npos || at + 1 >= name.size()) throw CObLibException(40024);
    return name.substr(at + 1);
}

// ---- names ----

std::u16string CObNormalizedString::GetNormString() const {
    // piscNameNormalize edits the buffer in place, so it gets a terminated copy; the return reads
    // up to the new terminator.
    std::vector<char16_t> name(m_FullName.begin(), m_FullName.end());
    name.push_back(0);
    piscNameNormalize(name.data());
    return name.data();
}

std::unique_ptr<CObStorePath> CObServer::GetServerStorePath() {
    // root is only a template: the constructor copies its type and name, so it can be freed on
    // return. Type 0 supplies the system-rooted kind.
    std::unique_ptr<KRsfStorePathStruct, void (*)(KRsfStorePathStruct*)> root(
        create(0, u"\\\\.\\"), [](KRsfStorePathStruct* p) { objkStorePathFree(p, nullptr); });
    return std::make_unique<CObStorePath>(nullptr, root.get(), 0, nullptr, nullptr);
}
