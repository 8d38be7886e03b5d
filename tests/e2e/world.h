// The world every case of the suite runs in, built once per run: a data
// directory, two link owners who are real system users (as root), a shared
// folder "photos" of real images and a video, files outside it and files
// the owners may not read, the links of the cases made with
// `zeda-webapi link create`, and `zeda-webapi serve` on a free port.
//
// Layout below Dir() (the shared folder is share/, served as /photos):
//   share/album/            the folder most links share
//     wide.jpg              3000x1500, four coloured quadrants
//     tall.png              600x1200
//     leaf.webp             500x300
//     clip.mp4              640x360, one second
//     deep/inner.jpg        a file further down
//     escape.jpg            symbolic link to ../../outside/secret.jpg
//     absolute.jpg          symbolic link to Dir()/outside/secret.jpg
//     outdir                symbolic link to ../../outside
//   as root also:
//     locked.jpg            root's, mode 0600: no owner may read it
//     to-locked.jpg         symbolic link to locked.jpg
//     group.jpg             root's, group of owner A, mode 0640
//     private/mine.jpg      owner A's, folder and file for A alone
//   share/album2/sibling.jpg  beside album, with a longer name
//   share/other.jpg         in the folder, outside album
//   share/pic.jpg           the single file a link shares
//   share/pic.jpg.jpg       beside it, with a longer name
//   outside/secret.jpg      outside the shared folder
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/server/harness/http_client.h"
#include "tests/server/harness/server_process.h"

namespace test_support {
class SystemUser;
}

namespace e2e {

constexpr const char* kPassword = "open sesame, thumbnails";
constexpr const char* kThrottledPassword = "the right one";

// Login delays of the world's server: short, so that the throttle shows
// within a second.
constexpr int kLoginBaseDelayMs = 100;
constexpr int kLoginMaxDelayMs = 800;

struct Links {
    std::string plainA;      // owner A, /photos/album
    std::string plainB;      // owner B, /photos/album (as root only)
    std::string fileA;       // owner A, /photos/pic.jpg
    std::string passwordA;   // owner A, /photos/album, kPassword
    std::string throttledA;  // owner A, /photos/album, kThrottledPassword
    std::string expiringA;   // owner A, /photos/album, expiring in an hour
    std::string revokedA;    // owner A, /photos/album, revoked
    std::string noDownloadA; // owner A, /photos/album, made with --no-download
};

class World {
public:
    World();
    ~World();

    // False with error set when something could not be made.
    bool Build(std::string& error);
    // Stops the server and removes the users; the server's exit status.
    int Destroy();

    bool Ready() const { return m_ready; }
    // Without root there is one owner, the user running the suite.
    bool AsRoot() const { return m_asRoot; }
    const std::string& OwnerA() const { return m_ownerA; }
    const std::string& OwnerB() const { return m_ownerB; }
    const Links& Link() const { return m_links; }

    const std::string& Dir() const { return m_dir.Path(); }
    std::string MainConfig() const { return Dir() + "/zeda-webapi.toml"; }
    std::string Database() const { return Dir() + "/data/links.sqlite"; }
    std::string ModulesDir() const;

    // The world's server.
    zt::ServerProcess& Server() { return *m_server; }
    int Port() const { return m_server->Port(); }

    // Options for another serve on the world: the world's folders, data and
    // modules, with these keys in its [server] and [sharing] sections.
    zt::ServerOptions OptionsWith(const std::string& name, const std::string& serverSection,
                                  const std::string& sharingSection) const;

    // zeda-webapi with the world's configuration.
    zt::RunResult Command(const std::vector<std::string>& args, const std::string& input = "") const;

    // A folder share/NAME of its own, with a copy of album/wide.jpg for each
    // of the names, modified at the times given (seconds since the epoch),
    // and a link of owner A to it; the link id, or empty with error set.
    std::string DatedFolderLink(const std::string& name, const std::vector<std::pair<std::string, int64_t>>& files,
                                std::string& error);

private:
    bool MakeOwners(std::string& error);
    bool MakeFiles(std::string& error);
    bool MakeLinks(std::string& error);
    std::string ConfigText(const std::string& serverSection, const std::string& sharingSection) const;
    bool CreateLink(const std::string& owner, const std::string& path, const std::vector<std::string>& extra,
                    const std::string& password, std::string& id, std::string& error);

    zt::TempDir m_dir;
    bool m_ready = false;
    bool m_asRoot = false;
    std::unique_ptr<test_support::SystemUser> m_userA;
    std::unique_ptr<test_support::SystemUser> m_userB;
    std::string m_ownerA;
    std::string m_ownerB;
    uid_t m_uidA = 0;
    gid_t m_gidA = 0;
    Links m_links;
    std::unique_ptr<zt::ServerProcess> m_server;
};

World& TheWorld();

// Every case needs the world.
class WorldTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(TheWorld().Ready()) << "the world was not built"; }
};

#define E2E_REQUIRE_ROOT()                                                                   \
    do {                                                                                     \
        if (!::e2e::TheWorld().AsRoot()) {                                                   \
            GTEST_SKIP() << "needs root: the owners must be system users the suite creates"; \
        }                                                                                    \
    } while (0)

// Requests against a server, by default the world's.
zt::HttpReply Get(const std::string& target, const std::string& headers = "", int port = 0);
zt::HttpReply Head(const std::string& target, const std::string& headers = "", int port = 0);
// A login to a password link, as the share page sends it.
zt::HttpReply Login(const std::string& link, const std::string& password, int port = 0);
// "sharing_sid_LINK=..." from the reply's Set-Cookie; empty when it sets none.
std::string SessionCookie(const zt::HttpReply& reply);

}  // namespace e2e
