// What the access log keeps of a request: the secrets of a URL masked
// wherever a visitor may put them, and the request's part carried whole
// from the front to the supervisor.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
