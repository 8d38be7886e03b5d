// The thumbnail module's .so through the real loader and the request path:
// a request without "path" is refused by its check before any handler runs.
#include <gtest/gtest.h>

#include "tests/server/harness/echo.h"
#include "tests/server/harness/http_client.h"
#include "tests/server/harness/server_process.h"

namespace {

TEST(ThumbModuleLoad, RequestWithoutPathGets120InBothVersions) {
    zt::ServerOptions options;
    options.modulesDir = ZT_THUMB_MODULE_DIR;
    zt::ServerProcess server(options);
    ASSERT_TRUE(server.Started()) << server.StartError();
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        zt::HttpReply reply = zt::Get(
            server.Port(), "/webapi?api=ZEDA.FolderSharing.Thumb&version=" + std::to_string(version) + "&method=get");
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.status, 400);
        Json::Value error = zt::ParseJson(reply.body)["error"];
        EXPECT_EQ(error["code"], 120) << reply.body;
        EXPECT_EQ(error["errors"]["name"], "path");
        EXPECT_EQ(error["errors"]["reason"], "required");
    }
    EXPECT_EQ(zt::ParseJson(zt::Get(server.Port(), "/webapi?api=ZEDA.FolderSharing.Thumb&version=3&method=get").body)
                  ["error"]["code"],
              104);
    EXPECT_EQ(server.Stop(), 0) << server.Log();
}

}  // namespace
