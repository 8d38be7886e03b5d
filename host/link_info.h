// The record of a folder-sharing link, filled in by the sharing service.
#pragma once

#include <cstdint>
#include <string>

namespace ZEDA {

// A complete value type: the module holds one by value and reads the owner
// and the shared path once the sharing service has accepted the link.
class LinkInfo {
public:
    LinkInfo() = default;
    ~LinkInfo() = default;

    std::string GetId() const { return m_id; }
    // User name of the link's owner.
    std::string GetOwner() const { return m_owner; }
    // The shared path, in the form of a request's "path": "/<folder>/<rest>".
    std::string GetFilePath() const { return m_filePath; }
    // Seconds since the epoch; 0 for expiresAt means the link never expires.
    int64_t GetCreatedAt() const { return m_createdAt; }
    int64_t GetExpiresAt() const { return m_expiresAt; }
    bool HasPassword() const { return m_hasPassword; }
    bool IsRevoked() const { return m_revoked; }
    // Whether visitors may fetch originals and folder archives, not only
    // thumbnails.
    bool AllowsDownload() const { return m_allowsDownload; }

    void SetId(std::string id) { m_id = std::move(id); }
    void SetOwner(std::string owner) { m_owner = std::move(owner); }
    void SetFilePath(std::string path) { m_filePath = std::move(path); }
    void SetCreatedAt(int64_t seconds) { m_createdAt = seconds; }
    void SetExpiresAt(int64_t seconds) { m_expiresAt = seconds; }
    void SetHasPassword(bool hasPassword) { m_hasPassword = hasPassword; }
    void SetRevoked(bool revoked) { m_revoked = revoked; }
    void SetAllowsDownload(bool allows) { m_allowsDownload = allows; }

private:
    std::string m_id;
    std::string m_owner;
    std::string m_filePath;
    int64_t m_createdAt = 0;
    int64_t m_expiresAt = 0;
    bool m_hasPassword = false;
    bool m_revoked = false;
    bool m_allowsDownload = true;
};

}  // namespace ZEDA
