#include "admission.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <utility>

#include "platform/config/config.h"
#include "secrets.h"

namespace sharing {
namespace {

// Process-wide like the identity it protects: one request at a time.
const AdmissionScope* g_scope = nullptr;

}  // namespace

AdmissionScope::AdmissionScope() {
    g_scope = this;
}

AdmissionScope::AdmissionScope(std::string linkId, std::string sessionId, ZEDA::LinkInfo link)
    : m_admitted(true), m_linkId(std::move(linkId)), m_sessionId(std::move(sessionId)), m_link(std::move(link)) {
    g_scope = this;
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

bool LinkAdmission::Admit(const std::string& linkId, const std::string& sessionId, int64_t now,
                          ZEDA::LinkInfo& link) {
    if (!IsWellFormedLinkId(linkId)) {
        return false;
    }
    // A store that does not exist yet holds no link; it is not created here.
    const std::string path = cfg::CurrentConfig().DatabasePath();
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) {
        m_store.reset();
        if (errno == ENOENT) {
            return false;
        }
    } else if (m_store && (path != m_path || file.st_dev != m_device || file.st_ino != m_inode)) {
        m_store.reset();
    }
    if (!m_store) {
        std::string error;
        m_store = LinkStore::Open(path, m_mode, error);
        if (!m_store) {
            syslog(LOG_ERR, "sharing: link store unavailable: %s", error.c_str());
            return false;
        }
        m_path = path;
        m_device = file.st_dev;
        m_inode = file.st_ino;
    }
    return m_store->Admit(linkId, sessionId, now, link);
}

}  // namespace sharing
