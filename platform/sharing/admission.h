// Admission of links for processes that serve many requests: the store kept
// open by the process that admits, and the admission handed to the process
// that runs the request.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "host/link_info.h"
#include "link_standing.h"
#include "link_store.h"

namespace sharing {

// While a scope exists, ZEDA::SharingLinkUtils::CheckAndGetLink answers from
// it alone and never opens the store: true, with the scope's link, for
// exactly the link id and session id the scope was made with, while the link
// has not expired; false for anything else. A process that has taken on a
// link owner's identity can no longer open the store, and must not hold it
// open either (the descriptors would let it write every link), so a process
// that never changes identity admits the request and hands the result over.
// One scope at a time, in the thread that runs the request.
class AdmissionScope {
public:
    AdmissionScope();  // admits nothing
    AdmissionScope(std::string linkId, std::string sessionId, ZEDA::LinkInfo link);
    // Also installs the link's folder, as admission read it from the store,
    // as the one shared folder of the process.
    AdmissionScope(std::string linkId, std::string sessionId, ZEDA::LinkInfo link, cfg::SharedFolder folder);
    ~AdmissionScope();
    AdmissionScope(const AdmissionScope&) = delete;
    AdmissionScope& operator=(const AdmissionScope&) = delete;

    bool Admits(const std::string& linkId, const std::string& sessionId, int64_t now, ZEDA::LinkInfo& link) const;

    // The scope in force, or nullptr.
    static const AdmissionScope* Current();

private:
    bool m_admitted = false;
    std::string m_linkId;
    std::string m_sessionId;
    ZEDA::LinkInfo m_link;
};

// CheckAndGetLink's answers with the store kept open between calls, for a
// process that admits requests for others and never changes identity. The
// configured store is opened on first use (never created) and opened again
// when it names another file or server, or its connection is lost. Beyond
// the link's own row, a link is admitted only while its folder and its
// owner's grant are in the store and its owner's name stands for the
// account the link was made for; the folders are read again whenever the
// counter read with the link has moved. A link admitted a moment ago is
// admitted again without reading its row while the store's change counter
// has not moved (a revocation, a new password or a logout moves it), the
// clock has not ended it and the moment lasts; folders, grants and the
// owner's account are still checked on every call.
class LinkAdmission {
public:
    // mode: ReadOnly for a process that must not be able to write the
    // store, even once it has opened it (an owner's worker that re-admits).
    explicit LinkAdmission(Database::Mode mode = Database::Mode::ExistingOnly) : m_mode(mode) {}
    // For a process whose every admission is made again, against the store,
    // by the process that runs the request (a front, whose admission only
    // routes): the store's place and change counter are read at most once
    // per recheckEvery, so that a revocation reaches this process's
    // routing that much later, and the request's own admission at once.
    // The user database file is looked at as seldom.
    LinkAdmission(Database::Mode mode, std::chrono::milliseconds recheckEvery)
        : m_mode(mode), m_recheckEvery(recheckEvery) {}

    bool Admit(const std::string& linkId, const std::string& sessionId, int64_t now, ZEDA::LinkInfo& link);
    // folder: the link's shared folder with its grants, as the store holds
    // them now, for the process that runs the request.
    bool Admit(const std::string& linkId, const std::string& sessionId, int64_t now, ZEDA::LinkInfo& link,
               cfg::SharedFolder& folder);

private:
    // A link admitted at this counter of this connection.
    struct Recent {
        LinkRecord record;
        std::chrono::steady_clock::time_point until;
    };

    bool Reach(const cfg::Config& config);
    // True while the store's place and counter, read a moment ago, stand.
    bool CheckedRecently() const;
    bool FoldersAt(int64_t generation);
    // rememberable: read from the store just now, after the counter.
    bool AdmitInStore(const std::string& linkId, const std::string& sessionId, int64_t now, LinkRecord& record,
                      bool& rememberable);
    // The counter where the store has one: what was remembered at another
    // is forgotten.
    bool CounterRead();
    bool Recall(const std::string& key, int64_t now, LinkRecord& record) const;
    void Remember(std::string key, const LinkRecord& record);
    void Forget();


    Database::Mode m_mode;
    std::unique_ptr<LinkStore> m_store;
    std::string m_where;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    std::chrono::steady_clock::time_point m_nextTry;  // of a server that did not answer
    std::vector<cfg::SharedFolder> m_folders;
    int64_t m_generation = -1;
    OwnerUids m_uids;
    std::unordered_map<std::string, Recent> m_recent;  // by link id and session id
    int64_t m_counter = -1;
    std::chrono::milliseconds m_recheckEvery{0};
    std::chrono::steady_clock::time_point m_checkedUntil;
    std::chrono::steady_clock::time_point m_usersCheckedUntil;
};

}  // namespace sharing
