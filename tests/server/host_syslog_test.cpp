// The module's syslog lines as the real host sends them: serve runs in a
// mount namespace of its own whose /dev is a tmpfs holding the few device
// nodes it needs and a /dev/log that leads to a datagram socket this test
// reads. Nothing of the machine's own /dev or syslog is touched.
// Needs root, for the link owners and for the namespace.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/harness/http_client.h"
#include "tests/server/harness/server_process.h"
#include "tests/support/log_lines.h"
#include "tests/webfm/test_support.h"

namespace {

using test_support::ScratchDir;
using test_support::SystemUser;

const std::string kPicture = std::string(ZT_CORPUS_DIR) + "/libjpeg-turbo/testorig.jpg";

// Run by unshare in the new mount namespace: /dev is made private there
// first, so that nothing mounted below reaches the machine's own; a tmpfs
// staged on /dev/shm receives the device nodes a server needs (bound from
// the machine's) and "log", a symbolic link to the test's socket, and then
// covers /dev. Only /dev is touched: that also holds in a chroot, whose root
// is no mount point whose propagation could be changed. Then the server's
// command line.
constexpr char kPrivateDev[] = R"(set -eu
log=$1
shift
mount --make-rprivate /dev
stage=/dev/shm
mount -t tmpfs -o mode=0755,nosuid zeda-test-dev "$stage"
for node in null zero full random urandom tty; do
    [ -e "/dev/$node" ] || continue
    : >"$stage/$node"
    mount --bind "/dev/$node" "$stage/$node"
done
mkdir "$stage/shm" "$stage/pts"
ln -s /proc/self/fd "$stage/fd"
ln -s fd/0 "$stage/stdin"
ln -s fd/1 "$stage/stdout"
ln -s fd/2 "$stage/stderr"
ln -s "$log" "$stage/log"
mount --rbind "$stage" /dev
mount -t tmpfs -o mode=1777,nosuid,nodev zeda-test-shm /dev/shm
exec "$@"
)";

// Whether this process may make a mount namespace (a container may forbid it).
bool CanUnshareMounts() {
    pid_t child = fork();
    if (child == 0) {
        _exit(unshare(CLONE_NEWNS) == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A datagram socket at a path every user may send to: what a syslog
// daemon offers at /dev/log.
class SyslogSink {
public:
    explicit SyslogSink(const std::string& path) : m_path(path) {
        m_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (m_socket < 0 || path.size() >= sizeof(address.sun_path)) {
            throw std::runtime_error("syslog sink: no socket for " + path);
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            throw std::runtime_error("syslog sink: bind " + path + ": " + std::strerror(errno));
        }
        chmod(path.c_str(), 0666);
    }
    ~SyslogSink() { close(m_socket); }
    SyslogSink(const SyslogSink&) = delete;
    SyslogSink& operator=(const SyslogSink&) = delete;

    // The messages received until one contains text, or the time is up.
    std::vector<std::string> ReceiveUntil(const std::string& text, std::chrono::seconds patience) {
        const auto until = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < until) {
            pollfd ready{m_socket, POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) {
                continue;
            }
            char buffer[2048];
            ssize_t got = recv(m_socket, buffer, sizeof(buffer), 0);
            if (got > 0) {
                m_received.emplace_back(buffer, static_cast<size_t>(got));
                if (m_received.back().find(text) != std::string::npos) {
                    break;
                }
            }
        }
        return m_received;
    }

private:
    std::string m_path;
    int m_socket = -1;
    std::vector<std::string> m_received;
};

// One datagram as the C library's syslog writes it:
// "<PRI>Mmm dd hh:mm:ss ident[pid]: message".
struct Datagram {
    int facility = -1;
    int priority = -1;
    std::string message;
};

Datagram Parse(const std::string& datagram) {
    static const std::regex form(R"(^<([0-9]+)>[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [^:]*: (.*)$)");
    std::smatch part;
    Datagram parsed;
    if (std::regex_match(datagram, part, form)) {
        const int value = std::stoi(part[1].str());
        parsed.facility = value & ~7;
        parsed.priority = value & 7;
        parsed.message = part[2].str();
    }
    return parsed;
}

// The one datagram whose message is exactly text, at facility user and
// LOG_ERR; a failure lists everything received.
void ExpectLogged(SyslogSink& sink, const std::string& text) {
    const std::vector<std::string> received = sink.ReceiveUntil(text, std::chrono::seconds(20));
    std::string all;
    int matching = 0;
    for (const std::string& datagram : received) {
        all += "\n  " + datagram;
        const Datagram parsed = Parse(datagram);
        if (parsed.message == text) {
            ++matching;
            EXPECT_EQ(parsed.facility, LOG_USER) << datagram;
            EXPECT_EQ(parsed.priority, LOG_ERR) << datagram;
        }
    }
    EXPECT_EQ(matching, 1) << "expected \"" << text << "\" once; received:" << all;
}

class HostSyslog : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test_support::RunningAsRoot()) {
            GTEST_SKIP() << "needs root to take on the link owner's identity and to make a mount namespace";
        }
        if (!CanUnshareMounts()) {
            GTEST_SKIP() << "this machine does not permit a private mount namespace (unshare CLONE_NEWNS: "
                         << "EPERM); the real syslog lines are not checked here";
        }
        m_owner = std::make_unique<SystemUser>("sl");
        m_files.MakeDir("photos");
        std::filesystem::copy_file(kPicture, m_files / "photos/pic.jpg");
        chmod((m_files / "photos/pic.jpg").c_str(), 0644);
        m_sink = std::make_unique<SyslogSink>(m_scratch / "log");

        zt::ServerOptions options;
        options.modulesDir = ZT_THUMB_MODULE_DIR;
        options.configToml = "[folders.photos]\ndirectory = \"" + (m_files / "photos") + "\"\nusers = { " +
                             m_owner->Name() + " = \"ro\" }\n";
        options.launcher = {"/usr/bin/unshare", "--mount", "--propagation", "unchanged", "/bin/sh", "-c",
                            kPrivateDev,        "sh",      m_scratch / "log"};
        // As a machine with a syslog daemon has it: the sink is chosen by
        // the socket's presence.
        options.environment = {"ZEDA_LOG="};
        m_server = std::make_unique<zt::ServerProcess>(options);
    }

    std::string CreateLink(const std::string& owner) {
        zt::RunResult made = zt::RunWebapi(
            {"--config", m_server->ConfigPath(), "link", "create", "--owner", owner, "--path", "/photos"}, {});
        std::smatch id;
        std::regex firstLine(R"(^([A-Za-z0-9_-]{16,})\n)");
        EXPECT_EQ(made.exitCode, 0) << made.err;
        return std::regex_search(made.out, id, firstLine) ? id[1].str() : std::string();
    }

    int ThumbnailStatus(const std::string& link, const std::string& path) {
        return zt::Get(m_server->Port(), "/webapi?api=ZEDA.FolderSharing.Thumb&version=1&method=get&path=" +
                                             zt::Encode(path) + "&_sharing_id=" + link)
            .status;
    }

    ScratchDir m_files;
    ScratchDir m_scratch;
    std::unique_ptr<SystemUser> m_owner;
    std::unique_ptr<SyslogSink> m_sink;
    std::unique_ptr<zt::ServerProcess> m_server;
};

TEST_F(HostSyslog, APathThatDoesNotResolveIsLoggedWithTheModulesLine) {
    ASSERT_TRUE(m_server->Started()) << m_server->StartError();
    const std::string link = CreateLink(m_owner->Name());
    ASSERT_FALSE(link.empty());
    ASSERT_EQ(ThumbnailStatus(link, "/photos/pic.jpg"), 200) << m_server->Log();

    EXPECT_EQ(ThumbnailStatus(link, "/photos/missing.jpg"), 404);
    ExpectLogged(*m_sink, "ZEDA.FolderSharing.Thumb:" + std::to_string(log_line::kThumbResolution) +
                              " Failed to get info of " + m_owner->Name() + " at /photos/missing.jpg");
}

// A path of an attacker's making: CR, LF and ESC cannot start a line of
// their own, bytes that are not UTF-8 are shown, and a 60 KB path is cut.
TEST_F(HostSyslog, APathThatWouldForgeALineIsLoggedEscapedAndBounded) {
    ASSERT_TRUE(m_server->Started()) << m_server->StartError();
    const std::string link = CreateLink(m_owner->Name());
    ASSERT_FALSE(link.empty());
    const std::string forged = "/photos/x.jpg\nDec 24 00:00:00 host sshd[1]: Accepted password for root\r\x1b[2J\xff";
    EXPECT_EQ(ThumbnailStatus(link, forged), 404);
    ExpectLogged(*m_sink, "ZEDA.FolderSharing.Thumb:" + std::to_string(log_line::kThumbResolution) +
                              " Failed to get info of " + m_owner->Name() +
                              " at /photos/x.jpg\\x0aDec 24 00:00:00 host sshd[1]: Accepted password for "
                              "root\\x0d\\x1b[2J\\xff");

    // Too long for a request line: sent in a form body.
    const std::string huge = "/photos/" + std::string(60000, 'a');
    EXPECT_EQ(zt::Post(m_server->Port(), "/webapi",
                       "api=ZEDA.FolderSharing.Thumb&version=1&method=get&_sharing_id=" + link +
                           "&path=" + zt::Encode(huge))
                  .status,
              404);
    const std::string prefix = "ZEDA.FolderSharing.Thumb:" + std::to_string(log_line::kThumbResolution) +
                               " Failed to get info of " + m_owner->Name() + " at /photos/aaaa";
    bool seen = false;
    for (const std::string& datagram : m_sink->ReceiveUntil(prefix, std::chrono::seconds(20))) {
        const Datagram parsed = Parse(datagram);
        if (parsed.message.rfind(prefix, 0) == 0) {
            seen = true;
            EXPECT_LE(parsed.message.size(), 1100u);
            EXPECT_NE(parsed.message.find("more bytes)"), std::string::npos) << parsed.message.substr(0, 200);
        }
    }
    EXPECT_TRUE(seen);
}

// An owner the identity switch refuses once the link is made (now a member
// of group 0): the link still stands, so the request reaches the base, whose
// line says why. (An owner removed never gets that far: the link is dead.)
TEST_F(HostSyslog, AnOwnerTheSwitchRefusesIsLoggedWithTheBasesLine) {
    ASSERT_TRUE(m_server->Started()) << m_server->StartError();
    const std::string link = CreateLink(m_owner->Name());
    ASSERT_FALSE(link.empty());
    ASSERT_EQ(ThumbnailStatus(link, "/photos/pic.jpg"), 200) << m_server->Log();
    ASSERT_EQ(test_support::RunProgram({"usermod", "-a", "-G", "root", m_owner->Name()}), 0);

    // The owner's warm worker holds the groups it started with until the
    // supervisor sees the user database change and retires it (within a
    // second or two); the owner's next worker is refused the switch.
    int status = 200;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         status == 200 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        status = ThumbnailStatus(link, "/photos/pic.jpg");
    }
    EXPECT_EQ(status, 403) << m_server->Log();
    ExpectLogged(*m_sink, "webfm_folder_webapi:" + std::to_string(log_line::kFolderSharingIdentity) +
                              " Failed to set UGID, " + std::strerror(EPERM));
}

}  // namespace
