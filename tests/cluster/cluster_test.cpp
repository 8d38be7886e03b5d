// Several servers for one set of links: a real PostgreSQL server as their
// shared store, three zeda-webapi serve processes on ports of their own,
// each with its own thumbnail cache over the same shared folder, and nginx
// in front of them hashing on the link id, as README.md configures it.
// What one server's command line changes holds on every server at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/harness/echo.h"
#include "tests/server/harness/http_client.h"
#include "tests/server/harness/server_process.h"
#include "tests/support/free_port.h"
#include "tests/support/postgres_server.h"
#include "tests/webfm/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

bool Accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return connected;
}

// The configuration README.md gives, with the test's ports and folder.
std::string NginxConfig(const std::string& dir, int port, const std::vector<int>& upstreams) {
    std::string servers;
    for (int upstream : upstreams) {
        servers += "        server 127.0.0.1:" + std::to_string(upstream) + ";\n";
    }
    return "daemon off;\nworker_processes 1;\npid " + dir + "/nginx.pid;\nerror_log " + dir + "/error.log;\n" +
           "events {}\nhttp {\n    access_log off;\n    client_body_temp_path " + dir + "/body;\n" +
           "    proxy_temp_path " + dir + "/proxy;\n    fastcgi_temp_path " + dir + "/fastcgi;\n" +
           "    uwsgi_temp_path " + dir + "/uwsgi;\n    scgi_temp_path " + dir + "/scgi;\n" +
           "    upstream zeda {\n        hash $arg__sharing_id consistent;\n" + servers + "    }\n" +
           "    server {\n        listen 127.0.0.1:" + std::to_string(port) + ";\n" +
           "        location / {\n            proxy_pass http://zeda;\n"
           "            proxy_set_header X-Forwarded-For $remote_addr;\n"
           "            proxy_set_header X-Forwarded-Proto $scheme;\n"
           "            proxy_buffering off;\n"
           "            proxy_next_upstream error timeout;\n        }\n    }\n}\n";
}

class Nginx {
public:
    Nginx(const std::string& dir, const std::vector<int>& upstreams) : m_dir(dir) {
        std::filesystem::create_directories(dir);
        for (int attempt = 0; attempt < 3 && m_port == 0; ++attempt) {
            Start(test_support::FreeLoopbackPort(), upstreams);
        }
    }
    ~Nginx() { Stop(); }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    int Port() const { return m_port; }
    std::string Log() const { return zt::ReadFile(m_dir + "/error.log") + zt::ReadFile(m_dir + "/nginx.out"); }

private:
    void Start(int port, const std::vector<int>& upstreams) {
        const std::string config = m_dir + "/nginx.conf";
        zt::WriteFile(config, NginxConfig(m_dir, port, upstreams));
        const std::string out = m_dir + "/nginx.out";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::string program = ZC_NGINX;
        std::string prefix = m_dir + "/";
        std::vector<char*> argv = {program.data(), const_cast<char*>("-p"), prefix.data(), const_cast<char*>("-c"),
                                   const_cast<char*>(config.c_str()), nullptr};
        if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        for (Clock::time_point until = Clock::now() + std::chrono::seconds(10); m_pid > 0 && Clock::now() < until;) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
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
    void Stop() {
        if (m_pid <= 0) {
            return;
        }
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

    std::string m_dir;
    pid_t m_pid = -1;
    int m_port = 0;
};

std::string ThumbTarget(const std::string& link, const std::string& file) {
    return "/webapi?api=ZEDA.FolderSharing.Thumb&version=1&method=get&path=" + zt::Encode("/photos/" + file) +
           "&_sharing_id=" + link;
}

// One HTTP/1.0 request a connection, which stays open both ways until the
// reply has come: nginx takes a client that closes its side for one that
// went away, and drops the request.
zt::HttpReply Send(int port, const std::string& request) {
    zt::HttpReply failed;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        failed.error = "cannot send to port " + std::to_string(port);
        if (fd >= 0) {
            close(fd);
        }
        return failed;
    }
    zt::HttpReply reply = zt::ReadReply(fd);
    close(fd);
    return reply;
}

zt::HttpReply Get(int port, const std::string& target, const std::string& headers = "") {
    return Send(port, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
}

bool IsThumbnail(const zt::HttpReply& reply) {
    auto type = reply.headers.find("content-type");
    return reply.ok && reply.status == 200 && type != reply.headers.end() && type->second == "image/jpeg" &&
           reply.body.compare(0, 3, "\xFF\xD8\xFF") == 0;
}

bool IsRefusedLink(const zt::HttpReply& reply) {
    return reply.ok && reply.status == 403 && zt::ParseJson(reply.body)["error"]["code"].asInt() == 407;
}

// From client, as a trusted proxy in front of the servers names it.
zt::HttpReply Login(int port, const std::string& link, const std::string& password, const std::string& client) {
    const std::string body = "api=ZEDA.FolderSharing.Login&version=1&method=login&_sharing_id=" + link +
                             "&password=" + zt::Encode(password);
    return Send(port, "POST /webapi HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                              "X-Forwarded-For: " + client + "\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string SessionCookie(const zt::HttpReply& reply) {
    auto cookie = reply.headers.find("set-cookie");
    if (cookie == reply.headers.end() || cookie->second.rfind("sharing_sid_", 0) != 0) {
        return "";
    }
    return cookie->second.substr(0, cookie->second.find(';'));
}

class Cluster : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test_support::RunningAsRoot()) {
            GTEST_SKIP() << "the servers take on a link owner's identity: run the tests as root";
        }
        ASSERT_TRUE(m_postgres.Ready()) << m_postgres.Error();
        m_owner = std::make_unique<test_support::SystemUser>("c");
        const std::string share = m_dir.MakeDir("share");
        for (const char* colour : {"red", "green", "blue", "white"}) {
            ASSERT_EQ(test_support::RunProgram({ZC_FFMPEG, "-loglevel", "error", "-f", "lavfi", "-i",
                                                std::string("color=") + colour + ":s=640x480", "-frames:v", "1",
                                                share + "/" + colour + ".jpg"}),
                      0);
            chmod((share + "/" + colour + ".jpg").c_str(), 0644);
        }
        m_storeToml = "[store]\nurl = \"" + m_postgres.Url() + "\"\n[server]\ntrusted_proxies = [\"127.0.0.1\"]\n" +
                      "[sharing]\nlogin_failure_base_delay_ms = 100\nlogin_failure_max_delay_ms = 200\n" +
                      "login_failures_per_link_per_hour = 3\n";
        zt::WriteFile(m_cliConfig, "data_dir = \"" + m_dir / "cli" + "\"\n" + m_storeToml);
        ASSERT_EQ(Command({"store", "migrate"}).exitCode, 0);
        ASSERT_EQ(Command({"folder", "add", "photos", share, "--grant", m_owner->Name() + ":ro"}).exitCode, 0);
        for (int i = 0; i < 3; ++i) {
            zt::ServerOptions options;
            options.modulesDir = ZC_THUMB_MODULE_DIR;
            options.configToml = m_storeToml;
            m_servers.push_back(std::make_unique<zt::ServerProcess>(options));
            ASSERT_TRUE(m_servers.back()->Started()) << m_servers.back()->StartError();
            m_ports.push_back(m_servers.back()->Port());
        }
        m_nginx = std::make_unique<Nginx>(m_dir / "nginx", m_ports);
        ASSERT_NE(m_nginx->Port(), 0) << "nginx did not start:\n" << m_nginx->Log();
    }

    zt::RunResult Command(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), {"--config", m_cliConfig});
        return zt::RunWebapi(args, {}, input);
    }
    std::string NewLink(const std::string& password = "") {
        std::vector<std::string> args = {"link", "create", "--owner", m_owner->Name(), "--path", "/photos"};
        if (!password.empty()) {
            args.push_back("--password-stdin");
        }
        zt::RunResult created = Command(args, password + "\n");
        EXPECT_EQ(created.exitCode, 0) << created.err;
        return created.out.substr(0, created.out.find('\n'));
    }

    test_support::ScratchDir m_dir;
    test_support::PostgresServer m_postgres;
    std::unique_ptr<test_support::SystemUser> m_owner;
    std::string m_storeToml;
    std::string m_cliConfig = m_dir / "cli.toml";
    std::vector<std::unique_ptr<zt::ServerProcess>> m_servers;
    std::vector<int> m_ports;
    std::unique_ptr<Nginx> m_nginx;
};

TEST_F(Cluster, ThreeServersBehindNginxShareOneStore) {
    const std::string plain = NewLink();
    const std::string granted = NewLink();
    const std::string locked = NewLink("open sesame");

    // A link made through one server's command line is served by every
    // server, and through nginx; a login on one is a session on all.
    zt::HttpReply login = Login(m_ports[0], locked, "open sesame", "192.0.2.1");
    const std::string session = SessionCookie(login);
    ASSERT_FALSE(session.empty()) << login.raw;
    for (int port : {m_ports[0], m_ports[1], m_ports[2], m_nginx->Port()}) {
        SCOPED_TRACE(port == m_nginx->Port() ? "through nginx" : "server on " + std::to_string(port));
        for (int round = 0; round < 2; ++round) {  // the second from each server's cache
            zt::HttpReply first = Get(port, ThumbTarget(plain, "red.jpg"));
            EXPECT_TRUE(IsThumbnail(first)) << first.error << first.raw.substr(0, 400);
            EXPECT_TRUE(IsThumbnail(Get(port, ThumbTarget(granted, "green.jpg"))));
            EXPECT_TRUE(IsThumbnail(Get(port, ThumbTarget(locked, "blue.jpg"), "Cookie: " + session + "\r\n")));
        }
    }

    // Wrong guesses from three clients sent round-robin to the three
    // servers spend one budget: with three guesses in the hour the link
    // checks nothing more, the right password from a new visitor included,
    // on any server. Another link is untouched.
    const std::string throttled = NewLink("the right one");
    const std::string other = NewLink("the right one");
    for (int i = 0; i < 3; ++i) {
        zt::HttpReply guess = Login(m_ports[i], throttled, "wrong " + std::to_string(i),
                                    "198.51.100." + std::to_string(7 + i));
        EXPECT_TRUE(IsRefusedLink(guess)) << guess.raw;
    }
    for (int port : m_ports) {
        zt::HttpReply held = Login(port, throttled, "the right one", "203.0.113.9");
        EXPECT_TRUE(IsRefusedLink(held)) << held.raw;
        EXPECT_TRUE(SessionCookie(held).empty());
    }
    EXPECT_FALSE(SessionCookie(Login(m_ports[1], other, "the right one", "203.0.113.9")).empty());

    // Each change through the command line refuses the very next request
    // on every server, a thumbnail in each server's cache included.
    struct Change {
        std::vector<std::string> command;
        std::string input;
        std::string link;
        std::string headers;
        bool served;
    };
    const Change changes[] = {
        {{"link", "passwd", locked}, "new words, longer\n", locked, "Cookie: " + session + "\r\n", false},
        {{"link", "revoke", plain}, "", plain, "", false},
        {{"folder", "revoke", "photos", m_owner->Name()}, "", granted, "", false},
        {{"folder", "grant", "photos", m_owner->Name() + ":ro"}, "", granted, "", true},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.command[0] + " " + change.command[1]);
        zt::RunResult done = Command(change.command, change.input);
        ASSERT_EQ(done.exitCode, 0) << done.err;
        const Clock::time_point changed = Clock::now();
        for (int port : m_ports) {
            zt::HttpReply reply = Get(port, ThumbTarget(change.link, "red.jpg"), change.headers);
            EXPECT_EQ(IsThumbnail(reply), change.served) << port << ": " << reply.raw.substr(0, 200);
            if (!change.served) {
                EXPECT_TRUE(IsRefusedLink(reply)) << reply.raw.substr(0, 200);
            }
        }
        EXPECT_LT(Clock::now() - changed, std::chrono::seconds(1));
    }

    // One server killed: nginx sends its links to the others, and every
    // answer is still the right one.
    std::vector<std::string> links;
    for (int i = 0; i < 6; ++i) {
        links.push_back(NewLink());
    }
    for (const std::string& link : links) {
        ASSERT_TRUE(IsThumbnail(Get(m_nginx->Port(), ThumbTarget(link, "white.jpg"))));
    }
    ASSERT_EQ(kill(m_servers[1]->Pid(), SIGKILL), 0);
    int answered = 0;
    for (int round = 0; round < 5; ++round) {
        for (const std::string& link : links) {
            zt::HttpReply reply = Get(m_nginx->Port(), ThumbTarget(link, "white.jpg"));
            EXPECT_TRUE(IsThumbnail(reply)) << reply.raw.substr(0, 300) << m_nginx->Log();
            answered += IsThumbnail(reply) ? 1 : 0;
        }
    }
    EXPECT_EQ(answered, 30);

    // And the folder's removal holds on the servers left.
    ASSERT_EQ(Command({"folder", "remove", "photos"}).exitCode, 0);
    for (int port : {m_ports[0], m_ports[2], m_nginx->Port()}) {
        EXPECT_TRUE(IsRefusedLink(Get(port, ThumbTarget(links[0], "white.jpg"))));
    }
}

}  // namespace
