// The built listing module as the host meets it: loaded with dlopen into a
// process whose executable exports the recording host.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "host/api_table.h"
#include "tests/fakes/fake_host.h"
#include "tests/fakes/fake_webfm_list.h"
#include "tests/module/stdout_capture.h"

namespace {

using fake::Call;
using ::testing::ElementsAre;

// The entry has C++ linkage, so dlsym finds it only under its mangled name, which encodes both
// parameter types. A change to the signature of RunAPI changes this string too.
constexpr char kRunAPI[] = "_Z6RunAPIPN4ZEDA10APIRequestEPNS_11APIResponseE";

// Closes the handle when the unique_ptr goes out of scope. unique_ptr skips its deleter for a null
// pointer, so a failed dlopen leads to no dlclose call.
struct ModuleCloser {
    void operator()(void* handle) const { dlclose(handle); }
};

TEST(ListModuleSo, TablesServeListVersionOneThroughRunAPI) {
    fake::Reset();
    fake::ResetList();
    unsetenv("HTTP_X_ZEDA_SHARING");
    // RTLD_NOW: every host symbol must resolve at load, not at first call.
    std::unique_ptr<void, ModuleCloser> module(dlopen(ZEDA_LIST_MODULE_PATH, RTLD_NOW | RTLD_LOCAL));
    ASSERT_NE(module, nullptr) << dlerror();
    const auto getTable = reinterpret_cast<GetAPITableFunc>(dlsym(module.get(), "GetAPITable"));
    const auto getChecks = reinterpret_cast<GetAPICheckTableFunc>(dlsym(module.get(), "GetAPICheckTable"));
    ASSERT_NE(getTable, nullptr);
    ASSERT_NE(getChecks, nullptr);
    const APITableEntry* table = getTable();
    const APICheckTableEntry* checks = getChecks();
    // Each getter has to return the address of the exported array itself. An equal copy would fail
    // here.
    EXPECT_EQ(table, dlsym(module.get(), "gTable"));
    EXPECT_EQ(checks, dlsym(module.get(), "gCheckTable"));

    EXPECT_STREQ(table[0].apiName, "ZEDA.FolderSharing.List");
    EXPECT_EQ(table[0].version, 1);
    EXPECT_STREQ(table[0].methodName, "list");
    EXPECT_EQ(reinterpret_cast<void*>(table[0].handler), dlsym(module.get(), kRunAPI));
    EXPECT_STREQ(table[1].apiName, "ZEDA.FolderSharing.List");
    EXPECT_STREQ(table[1].methodName, "cover");
    EXPECT_TRUE(table[2].apiName == nullptr && table[2].version == 0 && table[2].methodName == nullptr &&
                table[2].handler == nullptr);
    // Pointers are compared, not text: both tables must share one string object for the API name,
    // and likewise for the method name below.
    EXPECT_EQ(checks[0].apiName, table[0].apiName);
    EXPECT_EQ(checks[0].version, 1);
    EXPECT_EQ(checks[0].methodName, table[0].methodName);
    EXPECT_NE(checks[0].check, nullptr);
    EXPECT_EQ(checks[0].reserved1, 0u);
    EXPECT_EQ(checks[0].reserved2, 0u);
    EXPECT_EQ(checks[1].methodName, table[1].methodName);
    EXPECT_TRUE(checks[2].apiName == nullptr && checks[2].version == 0 && checks[2].methodName == nullptr &&
                checks[2].check == nullptr && checks[2].reserved1 == 0 && checks[2].reserved2 == 0);

    fake::ListScript().entries = {WfmFolderEntry{"a.jpg", WFM_ENTRY_IMAGE, 3, 4}};
    const auto request = fake::MakeRequest(fake::JsonOf(R"({"limit": 10})"), 1);
    const auto response = fake::MakeResponse();
    // The check runs first, as a gate for the handler. The single SetError call expected at the
    // end also shows that an accepted request makes the check report nothing.
    ASSERT_TRUE(checks[0].check(request.get(), response.get()));
    StdoutCapture capture;
    table[0].handler(request.get(), response.get());
    // The listing goes out as the data of SetError with code 0, so standard output stays empty.
    // With one scripted entry the total is 1, and the entry's path is the root joined with its
    // name: /photos and a.jpg give /photos/a.jpg.
    EXPECT_EQ(capture.Finish(), "");
    EXPECT_THAT(fake::CallsTo("SetError"),
                ElementsAre(Call{"SetError",
                                 {"0", fake::Text(fake::JsonOf(R"({"root": "/photos", "path": "/photos", "total": 1,
                                     "offset": 0, "limit": 10, "sort": "name", "token": "t1", "entries": [{"name": "a.jpg",
                                     "path": "/photos/a.jpg", "kind": "image", "size": 3, "mtime": 4}]})"))}}));
}

}  // namespace
