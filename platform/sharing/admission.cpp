#include "admission.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "platform/config/config.h"
#include "secrets.h"

namespace sharing {
namespace {

// Process-wide like the identity it protects: one request at a time.
const AdmissionScope* g_scope = nullptr;

// How long a remembered admission stands, the change counter unmoved: a
// bound for what the counter cannot see (a clock set back).
constexpr auto kRecentFor = std::chrono::seconds(1);
// Links remembered at once; past that all are forgotten (a crawl of many
// links costs its reads, no memory).
constexpr size_t kMaxRecent = 1024;

bool StillAdmitted(const LinkRecord& record, int64_t now) {
    const int64_t expires = record.info.GetExpiresAt();
    return (expires == 0 || now < expires) && (record.sessionExpiresAt == 0 || now < record.sessionExpiresAt);
}

}  // namespace

AdmissionScope::AdmissionScope() {
    g_scope = this;
}

AdmissionScope::AdmissionScope(std::string linkId, std::string sessionId, ZEDA::LinkInfo link)
    : m_admitted(true), m_linkId(std::move(linkId)), m_sessionId(std::move(sessionId)), m_link(std::move(link)) {
    g_scope = this;
}

AdmissionScope::AdmissionScope(std::string linkId, std::string sessionId, ZEDA::LinkInfo link,
                               cfg::SharedFolder folder)
    : AdmissionScope(std::move(linkId), std::move(sessionId), std::move(link)) {
    cfg::InstallFolders({std::move(folder)});
}

AdmissionScope::~AdmissionScope() {
    g_scope = nullptr;
}

const AdmissionScope* AdmissionScope::Current() {
    return g_scope;
}

bool AdmissionScope::Admits(const std::string& linkId, const std::string& sessionId, int64_t now,
                            ZEDA::LinkInfo& link) const {
    bool expired = m_link.GetExpiresAt() != 0 && now >= m_link.GetExpiresAt();
    if (!m_admitted || expired || linkId != m_linkId || sessionId != m_sessionId) {
        return false;
    }
    link = m_link;
    return true;
}

bool LinkAdmission::CheckedRecently() const {
    return m_store && m_counter >= 0 && std::chrono::steady_clock::now() < m_checkedUntil;
}

bool LinkAdmission::Reach(const cfg::Config& config) {
    if (CheckedRecently()) {
        return true;
    }
    if (!config.store.url.empty()) {
        if (m_store && (m_where != config.store.url || m_store->Db().Broken())) {
            m_store.reset();
        }
        if (!m_store) {
            // A server that does not answer costs each try its connect
            // timeout: while it is down, requests are refused at once.
            const auto now = std::chrono::steady_clock::now();
            if (now < m_nextTry) {
                return false;
            }
            std::string error;
            m_store = LinkStore::OpenUrl(config.store.url, error);
            if (!m_store) {
                m_nextTry = now + std::chrono::seconds(1);
                syslog(LOG_ERR, "sharing: store unavailable: %s", error.c_str());
                return false;
            }
            m_where = config.store.url;
            m_generation = -1;
            Forget();
        }
        return true;
    }
    // A store that does not exist yet holds no link; it is not created here.
    const std::string path = config.DatabasePath();
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) {
        m_store.reset();
        if (errno == ENOENT) {
            return false;
        }
    } else if (m_store && (path != m_where || file.st_dev != m_device || file.st_ino != m_inode)) {
        m_store.reset();
    }
    if (!m_store) {
        std::string error;
        m_store = LinkStore::Open(path, m_mode, error);
        if (!m_store) {
            syslog(LOG_ERR, "sharing: link store unavailable: %s", error.c_str());
            return false;
        }
        m_where = path;
        m_device = file.st_dev;
        m_inode = file.st_ino;
        m_generation = -1;
        Forget();
    }
    return true;
}

bool LinkAdmission::FoldersAt(int64_t generation) {
    if (generation == m_generation) {
        return true;
    }
    std::string error;
    int64_t read = 0;
    if (!m_store->ReadFolders(m_folders, read, error)) {
        syslog(LOG_ERR, "sharing: cannot read the shared folders: %s", error.c_str());
        m_generation = -1;
        return false;
    }
    // A change between the two reads shows at the next request.
    m_generation = read == generation ? read : -1;
    return true;
}

bool LinkAdmission::Admit(const std::string& linkId, const std::string& sessionId, int64_t now,
                          ZEDA::LinkInfo& link) {
    cfg::SharedFolder ignored;
    return Admit(linkId, sessionId, now, link, ignored);
}

bool LinkAdmission::Admit(const std::string& linkId, const std::string& sessionId, int64_t now, ZEDA::LinkInfo& link,
                          cfg::SharedFolder& folder) {
    if (!IsWellFormedLinkId(linkId) || !Reach(cfg::CurrentConfig())) {
        return false;
    }
    LinkRecord record;
    bool rememberable = false;
    if (!AdmitInStore(linkId, sessionId, now, record, rememberable) || !FoldersAt(record.foldersGeneration)) {
        return false;
    }
    const cfg::SharedFolder* found = nullptr;
    // The user database file is looked at as seldom as the store's place.
    const auto steadyNow = std::chrono::steady_clock::now();
    const bool seenMomentsAgo = steadyNow < m_usersCheckedUntil;
    if (!seenMomentsAgo) {
        m_usersCheckedUntil = steadyNow + m_recheckEvery;
    }
    std::optional<int64_t> uid = m_uids.Lookup(record.info.GetOwner(), now * 1000, seenMomentsAgo);
    if (StandingOf(record.info, record.ownerUid, m_folders, uid, &found) != Standing::Good) {
        return false;
    }
    // Only a link that stands is remembered: one refused for its folder or
    // grant would keep that generation of the folders, and be refused again
    // after the operator gave them back, until the counter is read.
    if (rememberable) {
        Remember(linkId + '\n' + sessionId, record);
    }
    link = std::move(record.info);
    folder = *found;
    return true;
}

bool LinkAdmission::AdmitInStore(const std::string& linkId, const std::string& sessionId, int64_t now,
                                 LinkRecord& record, bool& rememberable) {
    rememberable = false;
    const bool counted = CounterRead();
    if (counted && Recall(linkId + '\n' + sessionId, now, record)) {
        return true;
    }
    bool admitted = m_store->Admit(linkId, sessionId, now, record);
    // A connection lost since the last request (the database server was
    // restarted): once more on a new one, rather than a refusal.
    if (!admitted && m_store->Db().Broken()) {
        m_store.reset();
        Forget();
        return Reach(cfg::CurrentConfig()) && m_store->Admit(linkId, sessionId, now, record);
    }
    // Read after the counter: what is remembered is never older than it.
    rememberable = admitted && counted;
    return admitted;
}

bool LinkAdmission::CounterRead() {
    if (CheckedRecently()) {
        return true;
    }
    int64_t counter = 0;
    if (!m_store->ChangeCounter(counter)) {
        Forget();
        return false;
    }
    if (counter != m_counter) {
        m_recent.clear();
        m_counter = counter;
    }
    m_checkedUntil = std::chrono::steady_clock::now() + m_recheckEvery;
    return true;
}

bool LinkAdmission::Recall(const std::string& key, int64_t now, LinkRecord& record) const {
    auto found = m_recent.find(key);
    if (found == m_recent.end() || std::chrono::steady_clock::now() >= found->second.until ||
        !StillAdmitted(found->second.record, now)) {
        return false;
    }
    record = found->second.record;
    return true;
}

void LinkAdmission::Remember(std::string key, const LinkRecord& record) {
    if (m_recent.size() >= kMaxRecent) {
        m_recent.clear();
    }
    m_recent[std::move(key)] = Recent{record, std::chrono::steady_clock::now() + kRecentFor};
}

void LinkAdmission::Forget() {
    m_recent.clear();
    m_counter = -1;
}

}  // namespace sharing
