// The CGI form behind a real web server: lighttpd, started on a free port
// of 127.0.0.1 with a configuration of its own, runs zeda-webapi for each
// request with the environment it gives any CGI program. Every request gets
// the answer serve gives, byte for byte in the body.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/e2e/replies.h"
#include "tests/e2e/world.h"

extern char** environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A port of 127.0.0.1 that nothing listened on a moment ago.
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

bool Accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return connected;
}

// lighttpd in the foreground, serving /webapi with zeda-webapi as a CGI
// program and the world's configuration in its environment.
class Lighttpd {
public:
    explicit Lighttpd(const std::string& dir) : m_dir(dir) {
        std::filesystem::create_directories(m_dir + "/root");
        for (int attempt = 0; attempt < 3 && m_port == 0; ++attempt) {
            Start(FreePort());
        }
    }
    ~Lighttpd() { Stop(); }
    Lighttpd(const Lighttpd&) = delete;
    Lighttpd& operator=(const Lighttpd&) = delete;

    int Port() const { return m_port; }
    std::string Log() const { return zt::ReadFile(m_dir + "/lighttpd.log") + zt::ReadFile(m_dir + "/error.log"); }

    void Stop() {
        if (m_pid <= 0) {
            return;
        }
        kill(m_pid, SIGTERM);
        int status = 0;
        for (Clock::time_point until = Clock::now() + std::chrono::seconds(10);
             waitpid(m_pid, &status, WNOHANG) == 0;) {
            if (Clock::now() > until) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_pid = -1;
    }

private:
    void Start(int port) {
        std::string config = m_dir + "/lighttpd.conf";
        zt::WriteFile(config, "server.document-root = \"" + m_dir + "/root\"\n"
                              "server.bind = \"127.0.0.1\"\n"
                              "server.port = " + std::to_string(port) + "\n"
                              "server.errorlog = \"" + m_dir + "/error.log\"\n"
                              "server.modules = (\"mod_alias\", \"mod_setenv\", \"mod_cgi\")\n"
                              "alias.url = (\"/webapi\" => \"" + zt::WebapiPath() + "\")\n"
                              "cgi.assign = (\"/zeda-webapi\" => \"\")\n"
                              "setenv.add-environment = (\"ZEDA_CONFIG\" => \"" + TheWorld().MainConfig() + "\")\n");
        std::string log = m_dir + "/lighttpd.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::string program = ZE_LIGHTTPD;
        std::vector<char*> argv = {program.data(), const_cast<char*>("-D"), const_cast<char*>("-f"), config.data(),
                                   nullptr};
        int spawned = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            m_pid = -1;
            return;
        }
        for (Clock::time_point until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;  // the port was taken, or the configuration refused
                return;
            }
            if (Accepts(port)) {
                m_port = port;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        Stop();
    }

    std::string m_dir;
    pid_t m_pid = -1;
    int m_port = 0;
};

// WebServerRefuses: lighttpd's own checks of the request refuse it (400)
// before any program runs, which serve leaves to the program.
enum class Expect { Thumbnail, NotFound, NotModified, Error, WebServerRefuses };

struct Case {
    const char* what;
    std::string request;  // everything after the method
    Expect expect;
    int status = 0;  // of an Error
    int code = 0;
    const char* name = "";  // of its detail
    const char* reason = "";
    bool head = false;
};

class BehindLighttpd : public WorldTest {
protected:
    static void SetUpTestSuite() {
        if (TheWorld().Ready()) {
            s_lighttpd = new Lighttpd(TheWorld().Dir() + "/lighttpd");
        }
    }
    static void TearDownTestSuite() {
        delete s_lighttpd;
        s_lighttpd = nullptr;
    }
    void SetUp() override {
        WorldTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_NE(s_lighttpd->Port(), 0) << "lighttpd did not start:\n" << s_lighttpd->Log();
    }
    // The CGI program's standard error goes to lighttpd's log: the
    // sanitizers' reports of its runs land there.
    void TearDown() override {
        if (s_lighttpd != nullptr) {
            std::string log = s_lighttpd->Log();
            EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
            EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
        }
    }

    static int LighttpdPort() { return s_lighttpd->Port(); }

    static Lighttpd* s_lighttpd;
};

Lighttpd* BehindLighttpd::s_lighttpd = nullptr;

::testing::AssertionResult IsExpected(const zt::HttpReply& reply, const Case& c) {
    switch (c.expect) {
        case Expect::Thumbnail:
            return c.head ? (reply.status == 200 ? ::testing::AssertionSuccess()
                                                 : ::testing::AssertionFailure() << Shown(reply))
                          : IsThumbnail(reply);
        case Expect::NotFound:
            return IsNotFound(reply);
        case Expect::NotModified:
            return reply.status == 304 && reply.body.empty() ? ::testing::AssertionSuccess()
                                                             : ::testing::AssertionFailure() << Shown(reply);
        case Expect::Error:
            return IsError(reply, c.status, c.code, c.name, c.reason);
        case Expect::WebServerRefuses:
            break;
    }
    return ::testing::AssertionFailure();
}

// Not in the table: an empty X-ZEDA-Sharing header, for which lighttpd sets
// no variable at all, so that the parameter decides as if none were sent.
TEST_F(BehindLighttpd, AnswersAsServeDoes) {
    const Links& links = TheWorld().Link();
    auto thumb = [](const std::string& link, const std::string& query, int version = 1) {
        return ThumbTarget(link, query, version) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    };
    std::string session = SessionCookie(Login(links.passwordA, kPassword));
    ASSERT_FALSE(session.empty());
    std::string etag = Get(ThumbTarget(links.plainA, "path=/photos/album/wide.jpg")).headers["etag"];
    std::string form = std::string("api=") + kThumbAPI + "&version=2&method=get&_sharing_id=" + links.plainA +
                       "&path=%5B%22%2Fphotos%2Falbum%2Ftall.png%22%5D&size=medium";
    std::vector<Case> cases = {
        {"a thumbnail", thumb(links.plainA, "path=/photos/album/wide.jpg"), Expect::Thumbnail},
        {"turned, another size", thumb(links.plainA, "path=/photos/album/tall.png&size=large&rotate=270"),
         Expect::Thumbnail},
        {"a video", thumb(links.plainA, "path=/photos/album/clip.mp4"), Expect::Thumbnail},
        {"v2 two paths", thumb(links.plainA, "path=" + zt::Encode("[\"/photos/album/leaf.webp\",\"/etc/passwd\"]"), 2),
         Expect::Thumbnail},
        {"a file link", thumb(links.fileA, "path=/photos/pic.jpg"), Expect::Thumbnail},
        {"the link by header", thumb("", "path=/photos/album/wide.jpg") + "X-ZEDA-Sharing: " + links.plainA + "\r\n",
         Expect::Thumbnail},
        {"the header winning", thumb(links.plainA, "path=/photos/album/wide.jpg") + "X-ZEDA-Sharing: x\r\n",
         Expect::Error, 403, 407},
        {"a session", thumb(links.passwordA, "path=/photos/album/wide.jpg") + "Cookie: " + session + "\r\n",
         Expect::Thumbnail},
        {"a password link without one", thumb(links.passwordA, "path=/photos/album/wide.jpg"), Expect::Error, 403,
         407},
        {"no link", thumb("", "path=/photos/album/wide.jpg"), Expect::Error, 403, 407},
        {"%2e%2e", thumb(links.plainA, "path=/photos/album/%2e%2e/other.jpg"), Expect::NotFound},
        {"double encoding", thumb(links.plainA, "path=/photos/album/..%252f..%252foutside/secret.jpg"),
         Expect::NotFound},
        {"overlong UTF-8", thumb(links.plainA, "path=/photos/album/%C0%AE%C0%AE/other.jpg"),
         Expect::WebServerRefuses},
        {"a backslash", thumb(links.plainA, "path=/photos/album/..%5Cother.jpg"), Expect::NotFound},
        {"a symbolic link out", thumb(links.plainA, "path=/photos/album/escape.jpg"), Expect::NotFound},
        {"a sibling", thumb(links.plainA, "path=/photos/album2/sibling.jpg"), Expect::NotFound},
        {"NUL", thumb(links.plainA, "path=/photos/album/wide.jpg%00.png"), Expect::WebServerRefuses},
        {"no path", thumb(links.plainA, "size=small"), Expect::Error, 400, 120, "path", "required"},
        {"rotate mistyped", thumb(links.plainA, "path=/photos/album/wide.jpg&rotate=x"), Expect::Error, 400, 120,
         "rotate", "type"},
        {"an unknown API", "/webapi?api=ZEDA.Nothing&version=1&method=get HTTP/1.1\r\nHost: 127.0.0.1\r\n",
         Expect::Error, 400, 102},
        {"not modified", thumb(links.plainA, "path=/photos/album/wide.jpg") + "If-None-Match: " + etag + "\r\n",
         Expect::NotModified},
        {"a form", "/webapi HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                   "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form,
         Expect::Thumbnail},
    };
    Case head = {"HEAD of a thumbnail", thumb(links.plainA, "path=/photos/album/wide.jpg&size=medium"),
                 Expect::Thumbnail};
    head.head = true;
    cases.push_back(head);
    Case headRefused = {"HEAD of a refusal", thumb(links.plainA, "path=/photos/other.jpg"), Expect::NotFound};
    headRefused.head = true;
    cases.push_back(headRefused);
    if (TheWorld().AsRoot()) {
        cases.push_back({"the owner's own file", thumb(links.plainA, "path=/photos/album/private/mine.jpg"),
                         Expect::Thumbnail});
        cases.push_back({"another owner's file", thumb(links.plainB, "path=/photos/album/private/mine.jpg"),
                         Expect::NotFound});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool post = c.request.rfind("/webapi HTTP", 0) == 0;
        std::string request = std::string(c.head ? "HEAD " : post ? "POST " : "GET ") + c.request +
                              (post ? "" : "\r\n");
        zt::HttpReply served = zt::Exchange(TheWorld().Port(), request, c.head);
        zt::HttpReply cgi = zt::Exchange(LighttpdPort(), request, c.head);
        if (c.expect == Expect::WebServerRefuses) {
            EXPECT_EQ(cgi.status, 400) << Shown(cgi);
            EXPECT_EQ(cgi.headers["content-type"], "text/html") << "lighttpd's own page";
            continue;
        }
        EXPECT_TRUE(IsExpected(served, c)) << "from serve";
        EXPECT_TRUE(IsExpected(cgi, c)) << "through lighttpd";
        EXPECT_EQ(cgi.status, served.status);
        EXPECT_TRUE(cgi.body == served.body) << "the bodies differ:" << Shown(served) << Shown(cgi);
        for (const char* name : {"content-type", "content-length", "etag", "last-modified", "cache-control", "vary",
                                 "x-content-type-options"}) {
            EXPECT_EQ(cgi.headers[name], served.headers[name]) << name;
        }
    }
}

// Originals and archives through lighttpd's CGI: the same bytes, ranges and
// names as from serve.
TEST_F(BehindLighttpd, DownloadsAsServeDoes) {
    const Links& links = TheWorld().Link();
    auto download = [](const std::string& link, const std::string& path) {
        return "/webapi?api=ZEDA.FolderSharing.Download&version=1&method=get&_sharing_id=" + link +
               (path.empty() ? std::string() : "&" + PathParam(path)) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    };
    struct Download {
        const char* what;
        std::string request;
        int status;
    };
    const Download cases[] = {
        {"a video", download(links.plainA, "/photos/album/clip.mp4"), 200},
        {"a range of it", download(links.plainA, "/photos/album/clip.mp4") + "Range: bytes=100-999\r\n", 206},
        {"a suffix", download(links.plainA, "/photos/album/wide.jpg") + "Range: bytes=-10\r\n", 206},
        {"past the end", download(links.plainA, "/photos/album/wide.jpg") + "Range: bytes=99999999-\r\n", 416},
        {"the folder", download(links.plainA, ""), 200},
        {"downloads off", download(links.noDownloadA, "/photos/album/wide.jpg"), 404},
        {"a link out", download(links.plainA, "/photos/album/escape.jpg"), 404},
    };
    for (const Download& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string request = "GET " + c.request + "\r\n";
        zt::HttpReply served = zt::Exchange(TheWorld().Port(), request);
        zt::HttpReply cgi = zt::Exchange(LighttpdPort(), request);
        EXPECT_EQ(served.status, c.status) << Shown(served);
        EXPECT_EQ(cgi.status, c.status) << Shown(cgi);
        EXPECT_TRUE(cgi.body == served.body) << cgi.body.size() << " and " << served.body.size() << " bytes";
        // Not Accept-Ranges: lighttpd adds its own to an archive's reply.
        for (const char* name :
             {"content-type", "content-range", "content-disposition", "etag", "x-content-type-options"}) {
            EXPECT_EQ(cgi.headers[name], served.headers[name]) << name;
        }
    }
}

TEST_F(BehindLighttpd, ASessionOpensTheLinkOnEitherServer) {
    const Links& links = TheWorld().Link();
    std::string target = ThumbTarget(links.passwordA, "path=/photos/album/wide.jpg");
    std::string throughCgi = SessionCookie(Login(links.passwordA, kPassword, LighttpdPort()));
    std::string throughServe = SessionCookie(Login(links.passwordA, kPassword));
    ASSERT_FALSE(throughCgi.empty());
    ASSERT_FALSE(throughServe.empty());
    EXPECT_TRUE(IsThumbnail(Get(target, "Cookie: " + throughCgi + "\r\n")));
    EXPECT_TRUE(IsThumbnail(Get(target, "Cookie: " + throughServe + "\r\n", LighttpdPort())));
}

// Without a web server between: the refusal is the module's 49 bytes on
// standard output, as a web server receives it.
TEST_F(BehindLighttpd, TheCgiProgramWritesTheBareNotFoundBlock) {
    zt::RunResult run = zt::RunWebapi(
        {}, {"GATEWAY_INTERFACE=CGI/1.1", "ZEDA_CONFIG=" + TheWorld().MainConfig(), "REQUEST_METHOD=GET",
             "QUERY_STRING=" + ThumbTarget(TheWorld().Link().plainA, "path=/photos/album/../other.jpg").substr(8),
             "SCRIPT_NAME=/webapi", "SERVER_NAME=127.0.0.1", "SERVER_PORT=80", "SERVER_PROTOCOL=HTTP/1.1",
             "REMOTE_ADDR=127.0.0.1"},
        "", true);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, kNotFoundBlock);
}

class CgiOnly : public WorldTest {};

// A server that runs only the CGI form, whose data folder no serve has
// prepared: its first request makes the cache's root, the owner's folder in
// it and the thumbnail's entry, so that the next visitor is answered from
// the cache and a file that could not be made is not tried again at once.
TEST_F(CgiOnly, KeepsThumbnailsInTheOwnersCacheFolder) {
    E2E_REQUIRE_ROOT();
    const std::string data = TheWorld().Dir() + "/cgi-only";
    std::filesystem::create_directories(data);
    ASSERT_EQ(chmod(data.c_str(), 0755), 0);
    std::string text = zt::ReadFile(TheWorld().MainConfig());
    const std::string worldData = "data_dir = \"" + TheWorld().Dir() + "/data\"";
    ASSERT_NE(text.find(worldData), std::string::npos) << text;
    text.replace(text.find(worldData), worldData.size(), "data_dir = \"" + data + "\"");
    const std::string config = TheWorld().Dir() + "/cgi-only.toml";
    zt::WriteFile(config, text);
    zt::RunResult made = zt::RunWebapi(
        {"--config", config, "link", "create", "--owner", TheWorld().OwnerA(), "--path", "/photos/album"}, {});
    const std::string link = made.out.substr(0, made.out.find('\n'));
    ASSERT_EQ(made.exitCode, 0) << made.err;

    zt::RunResult run = zt::RunWebapi(
        {}, {"GATEWAY_INTERFACE=CGI/1.1", "ZEDA_CONFIG=" + config, "REQUEST_METHOD=GET",
             "QUERY_STRING=" + ThumbTarget(link, "path=/photos/album/wide.jpg").substr(8), "SCRIPT_NAME=/webapi",
             "SERVER_NAME=127.0.0.1", "SERVER_PORT=80", "SERVER_PROTOCOL=HTTP/1.1", "REMOTE_ADDR=127.0.0.1"},
        "", true);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out.find("Content-Type: image/jpeg\r\n"), 0u) << run.out.substr(0, 200);

    struct stat root {};
    ASSERT_EQ(lstat((data + "/thumbs").c_str(), &root), 0) << "no cache root";
    EXPECT_EQ(root.st_uid, 0u);
    EXPECT_EQ(root.st_mode & 07777, 0711u);
    const passwd* owner = getpwnam(TheWorld().OwnerA().c_str());
    ASSERT_NE(owner, nullptr);
    const std::string folder = data + "/thumbs/" + TheWorld().OwnerA();
    struct stat own {};
    ASSERT_EQ(lstat(folder.c_str(), &own), 0) << "no owner's folder";
    EXPECT_EQ(own.st_uid, owner->pw_uid);
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        entries += entry.path().filename().string()[0] != '.' ? 1 : 0;
    }
    EXPECT_EQ(entries, 1) << "the thumbnail's entry";
}

}  // namespace
}  // namespace e2e
