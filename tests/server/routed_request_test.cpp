// A routed request carries the parameters the front decoded, their fault
// included, so that the worker answers from them without decoding again;
// a message cut short anywhere, or with parameters no decoding makes, is no
// routed request.
#include "platform/server/routed_request.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/framework/request_params.h"

namespace {

srv::RoutedRequest PostWithForm(const std::string& body) {
    srv::RoutedRequest routed;
    routed.input.httpMethod = "POST";
    routed.input.query = "api=ZEDA.Test.Echo&version=1&method=get&path=%2Fa%26b";
    routed.input.contentType = "application/x-www-form-urlencoded";
    routed.input.body = body;
    routed.version = "HTTP/1.1";
    routed.params = fw::DecodeRequestParams(routed.input);
    return routed;
}

TEST(RoutedRequest, CarriesTheDecodedParametersAndTheirFault) {
    for (const std::string body : {"x=%5B1%2C2%5D&empty=&path=%2Fb", "x=%00"}) {
        srv::RoutedRequest sent = PostWithForm(body);
        srv::RoutedRequest received;
        ASSERT_TRUE(srv::DecodeRoutedRequest(srv::EncodeRoutedRequest(sent), received)) << body;
        EXPECT_EQ(received.params.values, sent.params.values) << body;
        ASSERT_EQ(received.params.fault.has_value(), sent.params.fault.has_value()) << body;
        if (sent.params.fault) {
            EXPECT_EQ(received.params.fault->name, "x");
            EXPECT_EQ(received.params.fault->reason, "NUL byte");
        }
        EXPECT_EQ(received.input.body, body);
    }
    EXPECT_EQ(*PostWithForm("path=%2Fb").params.Find("path"), "/b");
}

TEST(RoutedRequest, RefusesAMessageCutShortOrWithACountBeyondIt) {
    const std::string whole = srv::EncodeRoutedRequest(PostWithForm("x=1&y=2"));
    srv::RoutedRequest received;
    for (size_t length = 0; length < whole.size(); ++length) {
        EXPECT_FALSE(srv::DecodeRoutedRequest(whole.substr(0, length), received)) << length;
    }
    // The parameters' count (six: api, method, path, version, x, y, first
    // "api"), claimed far beyond the message.
    std::string inflated = whole;
    size_t at = inflated.find("1:63:api");
    ASSERT_NE(at, std::string::npos);
    inflated.replace(at, 3, "9:999999999");
    EXPECT_FALSE(srv::DecodeRoutedRequest(inflated, received));
    // Parameters no decoding makes: a NUL byte in a value or a name, an
    // empty name.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"x", std::string("a\0b", 3)}, {std::string("x\0", 2), "1"}, {"", "1"}}) {
        srv::RoutedRequest forged = PostWithForm("x=1");
        forged.params.values[name] = value;
        EXPECT_FALSE(srv::DecodeRoutedRequest(srv::EncodeRoutedRequest(forged), received)) << name.size();
    }
}

}  // namespace
