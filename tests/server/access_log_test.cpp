// What the access log keeps of a request: the secrets of a URL masked
// wherever a visitor may put them, and the request's part carried whole
// from the front to the supervisor.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/server/access_log.h"

namespace {

TEST(AccessLog, MasksTheLinkIdAndThePasswordWhereverAURLCarriesThem) {
    struct Case {
        const char* url;
        const char* logged;
    };
    const Case cases[] = {
        {"/webapi?api=X&_sharing_id=abc&path=%2Fa", "/webapi?api=X&_sharing_id=***&path=%2Fa"},
        {"/webapi?password=hunter2&_sharing_id=abc", "/webapi?password=***&_sharing_id=***"},
        // The name as a decoder reads it, however it is spelled.
        {"/webapi?_sharing%5Fid=abc&pass%77ord=x", "/webapi?_sharing%5Fid=***&pass%77ord=***"},
        {"/webapi?_sharing_id=a&_sharing_id=b", "/webapi?_sharing_id=***&_sharing_id=***"},
        {"/webapi?_sharing_id=", "/webapi?_sharing_id=***"},
        {"/webapi?a=1&&password=x&", "/webapi?a=1&&password=***&"},
        // Names that only look alike, and a name without a value, stay.
        {"/webapi?my_sharing_id=abc&passwords=x&password", "/webapi?my_sharing_id=abc&passwords=x&password"},
        {"/webapi?%zz=1", "/webapi?%zz=1"},
        // The share page's path is the link id itself.
        {"/s/AbCdEf0123456789", "/s/***"},
        {"/s/AbCdEf0123456789?path=%2Fx", "/s/***?path=%2Fx"},
        {"/s/AbCdEf/extra", "/s/***/extra"},
        {"/s/", "/s/"},
        {"/s/assets/share.js", "/s/assets/share.js"},
        {"/s/assetsX/share.js", "/s/***/share.js"},
        {"/share/AbCdEf", "/share/AbCdEf"},
        // A referer names a scheme and a host first.
        {"https://photos.example.org/s/AbCdEf?path=%2Fx", "https://photos.example.org/s/***?path=%2Fx"},
        {"http://h/webapi?_sharing_id=abc", "http://h/webapi?_sharing_id=***"},
        {"http://h", "http://h"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(srv::MaskedUrl(c.url), c.logged) << c.url;
    }
}

TEST(AccessLog, CarriesTheRequestsPartWholeAndRefusesWhatIsNoneOfIt) {
    const srv::AccessRequest sent{"GET", "/webapi?x=1", "HTTP/1.1", "http://h/s/***", std::string("a\0b\"c", 5)};
    const srv::AccessRequest back = srv::UnpackAccessRequest(srv::PackAccessRequest(sent));
    EXPECT_EQ(back.method, sent.method);
    EXPECT_EQ(back.target, sent.target);
    EXPECT_EQ(back.version, sent.version);
    EXPECT_EQ(back.referer, sent.referer);
    EXPECT_EQ(back.userAgent, sent.userAgent);
    for (const std::string& packed : {std::string("3:GET"), std::string("garbage"), srv::PackAccessRequest(sent) + "1:x"}) {
        EXPECT_TRUE(srv::UnpackAccessRequest(packed).method.empty()) << packed;
    }
    // Whatever the visitor sent, one line of bounded length.
    srv::AccessEntry entry;
    entry.request = {"GET", "/" + std::string(5000, 'a'), "HTTP/1.1", "", std::string(5000, '\n')};
    entry.request = srv::UnpackAccessRequest(srv::PackAccessRequest(entry.request));
    const std::string line = srv::AccessLine(entry);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_LT(line.size(), 8000u);
}

// Fronts share the log, which may be a pipe (standard error under a
// supervisor of services): with a slow reader, every line still arrives
// whole and each front's lines in their order.
TEST(AccessLog, FrontsSharingAPipeWithASlowReaderWriteWholeLines) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    constexpr int kWriters = 3;
    constexpr int kLines = 3000;
    std::vector<pid_t> writers;
    for (int writer = 0; writer < kWriters; ++writer) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ends[0]);
            {
                srv::AccessLogBuffer log(ends[1]);
                for (int i = 0; i < kLines; ++i) {
                    srv::AccessEntry entry;
                    entry.client = "127.0.0.1";
                    entry.status = 200;
                    entry.request = {"GET", "/w" + std::to_string(writer) + "/" + std::to_string(i) + "/" +
                                                std::string(150, 'p'),
                                     "HTTP/1.1", "", "agent"};
                    log.Add(entry);
                }
            }
            _exit(0);
        }
        writers.push_back(child);
    }
    close(ends[1]);
    std::string received;
    char chunk[1000];
    for (ssize_t got; (got = read(ends[0], chunk, sizeof(chunk))) > 0;) {
        received.append(chunk, static_cast<size_t>(got));
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    close(ends[0]);
    for (pid_t child : writers) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
    }
    std::map<int, int> next;
    std::istringstream lines(received);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        int writer = -1;
        int i = -1;
        size_t at = line.find("\"GET /w");
        ASSERT_NE(at, std::string::npos) << line.substr(0, 120);
        ASSERT_EQ(std::sscanf(line.c_str() + at, "\"GET /w%d/%d/", &writer, &i), 2) << line.substr(0, 120);
        ASSERT_EQ(line.rfind("127.0.0.1 - - [", 0), 0u) << line.substr(0, 120);
        ASSERT_NE(line.find(std::string(150, 'p') + " HTTP/1.1\" 200 - \"-\" \"agent\" "), std::string::npos)
            << line.substr(0, 120);
        ASSERT_EQ(i, next[writer]++) << "writer " << writer;
    }
    EXPECT_EQ(count, kWriters * kLines);
}

}  // namespace
