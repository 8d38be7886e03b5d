// A request's parameters are decoded once, where it is read: what that one
// decoding gives, and a dispatch that answers from the parameters it is
// handed, never from the query string or body it could decode again.
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include <map>
#include <optional>
#include <string>

#include "host/api_request.h"
#include "host/api_response.h"
#include "host/api_table.h"
#include "platform/framework/api_registry.h"
#include "platform/framework/param_value.h"
#include "platform/framework/request_dispatch.h"
#include "platform/framework/request_params.h"
#include "tests/server/harness/echo.h"

namespace {

TEST(RequestParams, DecodesTheQueryAndAFormBodyOnceAndKeepsWhatPrecedesAFault) {
    constexpr const char* kForm = "application/x-www-form-urlencoded; charset=UTF-8";
    struct Case {
        const char* method;
        const char* query;
        const char* contentType;
        const char* body;
        std::map<std::string, std::string> values;
        std::optional<fw::FormFault> fault;
    };
    const Case cases[] = {
        {"POST", "a=1&b=2", kForm, "a=3&c=%41", {{"a", "3"}, {"b", "2"}, {"c", "A"}}, std::nullopt},
        {"GET", "a=1", kForm, "a=3", {{"a", "1"}}, std::nullopt},
        {"POST", "a=1", "text/plain", "a=3", {{"a", "1"}}, std::nullopt},
        // The access log still names the API of a request whose body is at fault.
        {"POST", "api=ZEDA.Test.Echo", kForm, "b=%00", {{"api", "ZEDA.Test.Echo"}}, fw::FormFault{"b", "NUL byte"}},
        {"POST", "api=ZEDA.Test.Echo&%zz=1", kForm, "b=2", {}, fw::FormFault{"", "malformed escape"}},
        {"GET", "api=x&v=%4", "", "", {}, fw::FormFault{"v", "malformed escape"}},
    };
    for (const Case& c : cases) {
        fw::RequestInput input;
        input.httpMethod = c.method;
        input.query = c.query;
        input.contentType = c.contentType;
        input.body = c.body;
        fw::RequestParams params = fw::DecodeRequestParams(input);
        SCOPED_TRACE(std::string(c.method) + " " + c.query + " / " + c.body);
        EXPECT_EQ(params.values, c.values);
        ASSERT_EQ(params.fault.has_value(), c.fault.has_value());
        if (c.fault) {
            EXPECT_EQ(params.fault->name, c.fault->name);
            EXPECT_EQ(params.fault->reason, c.fault->reason);
        }
    }
}

// A module that answers with the parameter x it was given, counting its runs.
int g_handlerRuns = 0;

bool Check(ZEDA::APIRequest*, ZEDA::APIResponse*) {
    return true;
}

void Handler(ZEDA::APIRequest* request, ZEDA::APIResponse* response) {
    ++g_handlerRuns;
    Json::Value data(Json::objectValue);
    data["x"] = request->GetParam("x", Json::Value());
    response->SetError(0, data);
}

const APITableEntry kTable[] = {{"ZT.Carried", 1, "get", Handler}, {nullptr, 0, nullptr, nullptr}};
const APICheckTableEntry kChecks[] = {{"ZT.Carried", 1, "get", Check, 0, 0}, {nullptr, 0, nullptr, nullptr, 0, 0}};

class CarriedParams : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(m_registry.AddTables("test table", kTable, kChecks, error)) << error;
        g_handlerRuns = 0;
    }

    Json::Value Dispatch(const fw::RequestInput& input, const fw::RequestParams& params, int& status) {
        fw::RequestSummary summary;
        fw::Reply reply = fw::HandleAPIRequest(m_registry, input, params, summary);
        status = reply.status;
        return zt::ParseJson(reply.body);
    }

    static fw::RequestInput Input(const std::string& query) {
        fw::RequestInput input;
        input.httpMethod = "GET";
        input.query = query;
        input.holdsReplies = true;
        return input;
    }

    fw::APIRegistry m_registry;
};

const std::map<std::string, std::string> kNamed = {{"api", "ZT.Carried"}, {"version", "1"}, {"method", "get"}};

TEST_F(CarriedParams, TheDispatchAnswersFromTheParametersItIsHanded) {
    // A query string that would be refused, were it decoded again.
    fw::RequestParams params;
    params.values = kNamed;
    params.values["x"] = "carried";
    int status = 0;
    Json::Value reply = Dispatch(Input("api=ZT.Carried&version=1&method=get&x=%zz"), params, status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(reply["data"]["x"], "carried") << reply;
    EXPECT_EQ(g_handlerRuns, 1);
}

TEST_F(CarriedParams, AFaultOrAValueNestedTooDeepIsRefusedWith101BeforeTheModule) {
    const std::string queryThatDecodes = "api=ZT.Carried&version=1&method=get&x=1";
    fw::RequestParams faulted;
    faulted.values = kNamed;
    faulted.fault = fw::FormFault{"x", "NUL byte"};
    fw::RequestParams deep;
    deep.values = kNamed;
    deep.values["x"] = std::string(fw::kMaxParamDepth + 1, '[') + std::string(fw::kMaxParamDepth + 1, ']');
    struct Case {
        const fw::RequestParams& params;
        const char* reason;
    } const cases[] = {{faulted, "NUL byte"}, {deep, "nested too deep"}};
    for (const Case& c : cases) {
        int status = 0;
        Json::Value reply = Dispatch(Input(queryThatDecodes), c.params, status);
        EXPECT_EQ(status, 400);
        EXPECT_EQ(reply["error"]["code"], 101) << reply;
        EXPECT_EQ(reply["error"]["errors"]["name"], "x") << reply;
        EXPECT_EQ(reply["error"]["errors"]["reason"], c.reason) << reply;
    }
    EXPECT_EQ(g_handlerRuns, 0);
}

}  // namespace
