// The registry's validation of tables, built-in and loaded alike.
#include "platform/framework/api_registry.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/server/harness/server_process.h"

namespace {

void Handler(ZEDA::APIRequest*, ZEDA::APIResponse*) {}
bool Check(ZEDA::APIRequest*, ZEDA::APIResponse*) {
    return true;
}

const APITableEntry kEnd{nullptr, 0, nullptr, nullptr};
const APICheckTableEntry kCheckEnd{nullptr, 0, nullptr, nullptr, 0, 0};

struct Tables {
    std::vector<APITableEntry> api;
    std::vector<APICheckTableEntry> checks;
};

// The same (api, version, method) rows in both tables, each ended.
Tables Matching(std::vector<APITableEntry> rows) {
    Tables tables;
    for (const APITableEntry& row : rows) {
        tables.api.push_back(row);
        tables.checks.push_back({row.apiName, row.version, row.methodName, Check, 0, 0});
    }
    tables.api.push_back(kEnd);
    tables.checks.push_back(kCheckEnd);
    return tables;
}

TEST(APIRegistry, IndexesRowsAndTellsWhichPartOfTheKeyMissed) {
    Tables tables = Matching({{"A.B", 1, "get", Handler}, {"A.B", 2, "get", Handler}, {"A.B", 1, "set", Handler}});
    fw::APIRegistry registry;
    std::string error;
    ASSERT_TRUE(registry.AddTables("built-in A.B", tables.api.data(), tables.checks.data(), error)) << error;

    fw::APILookup found = registry.Find("A.B", 2, "get");
    ASSERT_EQ(found.code, 0);
    EXPECT_EQ(found.row->handler, &Handler);
    EXPECT_EQ(found.row->check, &Check);
    EXPECT_EQ(found.row->origin, "built-in A.B");
    EXPECT_EQ(registry.Find("A.C", 1, "get").code, 102);
    EXPECT_EQ(registry.Find("a.b", 1, "get").code, 102);
    EXPECT_EQ(registry.Find("A.B", 1, "put").code, 103);
    EXPECT_EQ(registry.Find("A.B", 2, "set").code, 104);
    EXPECT_EQ(registry.Find("A.B", 3, "get").code, 104);
}

TEST(APIRegistry, RefusesMalformedTablesAndAddsNothingOfThem) {
    std::string longName(fw::kMaxNameBytes + 1, 'x');
    struct Case {
        const char* what;
        Tables tables;
        const char* expected;
    };
    std::vector<Case> cases;
    cases.push_back({"empty API name", Matching({{"", 1, "get", Handler}}), "empty API name"});
    cases.push_back({"null method", Matching({{"A.B", 1, nullptr, Handler}}), "empty method name"});
    cases.push_back({"long name", Matching({{longName.c_str(), 1, "get", Handler}}), "longer than"});
    cases.push_back({"version 0", Matching({{"A.B", 0, "get", Handler}}), "version 0 is not positive"});
    cases.push_back({"negative version", Matching({{"A.B", -2, "get", Handler}}), "not positive"});
    cases.push_back({"no handler", Matching({{"A.B", 1, "get", nullptr}}), "no function"});
    cases.push_back({"row twice", Matching({{"A.B", 1, "get", Handler}, {"A.B", 1, "get", Handler}}), "twice"});
    Tables noCheck = Matching({{"A.B", 1, "get", Handler}, {"A.B", 2, "get", Handler}});
    noCheck.checks.erase(noCheck.checks.begin() + 1);
    cases.push_back({"handler without check", noCheck, "has no check-table row"});
    Tables noHandler = Matching({{"A.B", 1, "get", Handler}, {"A.B", 2, "get", Handler}});
    noHandler.api.erase(noHandler.api.begin() + 1);
    cases.push_back({"check without handler", noHandler, "no API-table row"});
    Tables nullCheck = Matching({{"A.B", 1, "get", Handler}});
    nullCheck.checks[0].check = nullptr;
    cases.push_back({"null check", nullCheck, "check table row 1: no function"});
    Tables dirtyEnd = Matching({{"A.B", 1, "get", Handler}});
    dirtyEnd.checks[1].reserved2 = 7;  // not all zero: not an end row
    cases.push_back({"end row not all zero", dirtyEnd, "check table row 2: empty API name"});
    Tables endless;
    endless.api.assign(fw::kMaxTableRows + 5, APITableEntry{"A.B", 1, "get", Handler});
    for (size_t i = 0; i < endless.api.size(); ++i) {
        endless.api[i].version = static_cast<int32_t>(i + 1);
    }
    endless.api.push_back(kEnd);
    endless.checks.push_back(kCheckEnd);
    cases.push_back({"end row too far", endless, "no end row within 1024 rows"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fw::APIRegistry registry;
        std::string error;
        EXPECT_FALSE(registry.AddTables("module m.so", c.tables.api.data(), c.tables.checks.data(), error));
        EXPECT_NE(error.find("module m.so: "), std::string::npos) << error;
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        EXPECT_EQ(registry.Find("A.B", 1, "get").code, 102);
        EXPECT_TRUE(registry.Describe().empty());
    }
    fw::APIRegistry registry;
    std::string error;
    EXPECT_FALSE(registry.AddTables("built-in X", nullptr, nullptr, error));
    EXPECT_NE(error.find("has no API table"), std::string::npos) << error;
}

TEST(APIRegistry, AKeyIsServedByOneOriginOnly) {
    Tables first = Matching({{"A.B", 1, "get", Handler}});
    Tables second = Matching({{"A.B", 2, "get", Handler}, {"A.B", 1, "get", Handler}});
    fw::APIRegistry registry;
    std::string error;
    ASSERT_TRUE(registry.AddTables("built-in A.B", first.api.data(), first.checks.data(), error));
    EXPECT_FALSE(registry.AddTables("module other.so", second.api.data(), second.checks.data(), error));
    EXPECT_NE(error.find("already served by built-in A.B"), std::string::npos) << error;
    EXPECT_EQ(registry.Find("A.B", 2, "get").code, 104) << "nothing of the refused tables is added";
}

TEST(APIRegistry, LoadsEveryModuleOfAFolderAndRefusesBrokenOnes) {
    fw::APIRegistry registry;
    std::string error;
    ASSERT_TRUE(registry.LoadModules(zt::EchoModuleDir(), error)) << error;
    EXPECT_EQ(registry.Find("ZEDA.Test.Echo", 2, "get").code, 0);
    ASSERT_EQ(registry.Describe().size(), 1u);
    EXPECT_NE(registry.Describe()[0].find("ZEDA.Test.Echo.so: 2 rows"), std::string::npos);

    zt::TempDir folder;
    zt::WriteFile(folder.Path() + "/README", "not a module");
    zt::WriteFile(folder.Path() + "/empty.so", "");
    struct Case {
        std::string folder;
        std::string expected;
    };
    const Case cases[] = {
        {ZT_BAD_VERSION_MODULE_DIR, "ZEDA.Test.Broken.so: API table row 1: version 0 is not positive"},
        {ZT_NO_CHECKS_MODULE_DIR, "ZEDA.Test.Broken.so: does not export GetAPICheckTable"},
        {folder.Path(), "empty.so: cannot be loaded"},
        {folder.Path() + "/missing", "modules folder " + folder.Path() + "/missing: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        fw::APIRegistry broken;
        EXPECT_FALSE(broken.LoadModules(c.folder, error));
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
}

}  // namespace
