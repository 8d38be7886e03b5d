// The built module as the host meets it: loaded with dlopen into a process
// whose executable exports the recording host, so every host symbol of the
// module resolves here first.
#include <dlfcn.h>
#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/api_table.h"
#include "tests/fakes/fake_host.h"

namespace {

using fake::Call;
using ::testing::ElementsAre;

constexpr char kModulePath[] = ZEDA_THUMB_MODULE_PATH;
// RunAPI is exported with C++ linkage, so both the lookup and the list of expected exports need
// the mangled spelling.
constexpr char kRunAPI[] = "_Z6RunAPIPN4ZEDA10APIRequestEPNS_11APIResponseE";

// Called by unique_ptr for non-null handles only, so a failed load closes nothing.
struct ModuleCloser {
    void operator()(void* handle) const { dlclose(handle); }
};
using ModuleHandle = std::unique_ptr<void, ModuleCloser>;

// Loads the module anew for each test and closes its handle when the fixture is destroyed.
// Pointers obtained through Symbol belong to the module and must not be used after that.
class ModuleSoTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::Reset();
        unsetenv("HTTP_X_ZEDA_SHARING");
        // RTLD_NOW: every host symbol must resolve at load, not at first call.
        m_module.reset(dlopen(kModulePath, RTLD_NOW | RTLD_LOCAL));
        // A fatal failure in SetUp makes the test framework skip the test body, so the bodies can
        // use the handle without testing it.
        ASSERT_NE(m_module, nullptr) << dlerror();
    }

    // Gives null when the module has no such symbol. The cast is unchecked: T has to match the
    // real type of the symbol, for data as for functions.
    template <typename T>
    T Symbol(const char* name) {
        return reinterpret_cast<T>(dlsym(m_module.get(), name));
    }

    ModuleHandle m_module;
};

TEST_F(ModuleSoTest, ApiTableServesBothVersionsThroughRunAPI) {
    const auto getTable = Symbol<GetAPITableFunc>("GetAPITable");
    ASSERT_NE(getTable, nullptr);
    const APITableEntry* table = getTable();
    EXPECT_EQ(table, Symbol<const APITableEntry*>("gTable"));
    // A second call must give the same address, so the table is not built per call.
    EXPECT_EQ(getTable(), table);

    const auto runAPI = Symbol<APIHandlerFunc>(kRunAPI);
    ASSERT_NE(runAPI, nullptr);
    // Row 0 holds version 1 and row 1 holds version 2. Both lead to the same handler, so the
    // version has to be told apart behind RunAPI and not by the table.
    for (int row = 0; row < 2; ++row) {
        SCOPED_TRACE(row);
        EXPECT_STREQ(table[row].apiName, "ZEDA.FolderSharing.Thumb");
        EXPECT_EQ(table[row].version, row + 1);
        EXPECT_STREQ(table[row].methodName, "get");
        EXPECT_EQ(table[row].handler, runAPI);
    }
    // Equal addresses, not just equal text: the two rows share their name strings.
    EXPECT_EQ(table[0].apiName, table[1].apiName);
    EXPECT_EQ(table[0].methodName, table[1].methodName);
    // The third row is all zero and ends the table; a reader walks the rows until apiName is null.
    EXPECT_EQ(table[2].apiName, nullptr);
    EXPECT_EQ(table[2].version, 0);
    EXPECT_EQ(table[2].methodName, nullptr);
    EXPECT_EQ(table[2].handler, nullptr);
}

TEST_F(ModuleSoTest, CheckTableListsVersionTwoFirstWithZeroReservedWords) {
    const auto getTable = Symbol<GetAPICheckTableFunc>("GetAPICheckTable");
    ASSERT_NE(getTable, nullptr);
    const APICheckTableEntry* table = getTable();
    EXPECT_EQ(table, Symbol<const APICheckTableEntry*>("gCheckTable"));
    EXPECT_EQ(getTable(), table);
    const APITableEntry* apiTable = Symbol<GetAPITableFunc>("GetAPITable")();

    // This order is the reverse of the API table, where row 0 is version 1. A row number from one
    // table must not be used in the other.
    const int versions[] = {2, 1};
    for (int row = 0; row < 2; ++row) {
        SCOPED_TRACE(row);
        // The names are the same string objects in both tables, so they can be compared by address
        // across them.
        EXPECT_EQ(table[row].apiName, apiTable[0].apiName);
        EXPECT_EQ(table[row].version, versions[row]);
        EXPECT_EQ(table[row].methodName, apiTable[0].methodName);
        EXPECT_NE(table[row].check, nullptr);
        EXPECT_EQ(table[row].reserved1, 0u);
        EXPECT_EQ(table[row].reserved2, 0u);
    }
    // Each version has its own check function, unlike the handler, which both share.
    EXPECT_NE(table[0].check, table[1].check);
    const APICheckTableEntry& end = table[2];
    EXPECT_TRUE(end.apiName == nullptr && end.version == 0 && end.methodName == nullptr && end.check == nullptr &&
                end.reserved1 == 0 && end.reserved2 == 0);
}

// The rows work end to end against the host of this process: a version-1
// check refuses a request without "path", RunAPI answers a refused link.
TEST_F(ModuleSoTest, RowsRunAgainstTheHostOfTheProcess) {
    // The two row numbers used below differ although both mean version 1: checks[1], because that
    // table lists version 2 first, and handlers[0].
    const APICheckTableEntry* checks = Symbol<GetAPICheckTableFunc>("GetAPICheckTable")();
    const APITableEntry* handlers = Symbol<GetAPITableFunc>("GetAPITable")();
    const auto request = fake::MakeRequest(Json::Value(Json::objectValue), 1);
    const auto response = fake::MakeResponse();

    EXPECT_FALSE(checks[1].check(request.get(), response.get()));
    // Set only now, since the check before it does not depend on the link. The same request and
    // response then go to the handler.
    fake::Script().linkAccepted = false;
    handlers[0].handler(request.get(), response.get());

    // Both reports land in the recorder of this executable, in call order, which shows that the
    // module uses the host symbols of the process. The refused link carries no detail, hence
    // "null".
    EXPECT_THAT(fake::CallsTo("SetError"),
                ElementsAre(Call{"SetError", {"120", R"({"name":"path","reason":"required"})"}},
                            Call{"SetError", {"407", "null"}}));
}

// The names defined in the module file's dynamic symbol table, as
// `nm -D --defined-only` lists them.
std::set<std::string> DefinedDynamicSymbols(const char* path) {
    // The file is read whole and parsed by hand. A file that cannot be opened gives an empty
    // image, and this or any other unusable header gives an empty set.
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    // The ElfW macro picks the 32-bit or 64-bit structures of the build, so the module must have
    // the same word size as this test.
    ElfW(Ehdr) header;
    if (image.size() < sizeof(header)) {
        return names;
    }
    // Structures are copied out with memcpy, because the byte buffer promises no alignment for
    // them.
    memcpy(&header, image.data(), sizeof(header));
    // Besides the magic bytes, the section header table has to end within the image, as it is
    // copied in one piece below.
    if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_shoff + size_t{header.e_shnum} * sizeof(ElfW(Shdr)) > image.size()) {
        return names;
    }
    std::vector<ElfW(Shdr)> sections(header.e_shnum);
    memcpy(sections.data(), image.data() + header.e_shoff, sections.size() * sizeof(ElfW(Shdr)));
    for (const ElfW(Shdr)& section : sections) {
        // For a dynamic symbol table, sh_link is the index of the section holding its names; an
        // index beyond the table is skipped.
        if (section.sh_type != SHT_DYNSYM || section.sh_link >= sections.size()) {
            continue;
        }
        const ElfW(Shdr)& strings = sections[section.sh_link];
        if (section.sh_offset + section.sh_size > image.size() || strings.sh_offset + strings.sh_size > image.size()) {
            continue;
        }
        // Only whole entries are read. With 24-byte symbols and a section of 50 bytes, the offsets
        // 0 and 24 are used and 48 is not, because 48 + 24 exceeds 50.
        for (size_t offset = 0; offset + sizeof(ElfW(Sym)) <= section.sh_size; offset += sizeof(ElfW(Sym))) {
            ElfW(Sym) symbol;
            memcpy(&symbol, image.data() + section.sh_offset + offset, sizeof(symbol));
            // An undefined symbol is one the module imports from the host or a library, so it is
            // no export. Index 0 of the string table means that the symbol has no name.
            if (symbol.st_shndx == SHN_UNDEF || symbol.st_name == 0 || symbol.st_name >= strings.sh_size) {
                continue;
            }
            const char* name = image.data() + strings.sh_offset + symbol.st_name;
            // The length is limited to what remains of the string section, so a name without a
            // terminator ends there. The set drops repeated names.
            names.insert(std::string(name, strnlen(name, strings.sh_size - symbol.st_name)));
        }
    }
    return names;
}

TEST(ModuleSurfaceTest, ExportsExactlyTheTablesTheEntryAndTheHandlerClasses) {
    // C1 and C2 are the complete-object and base-object constructors, D1 and D2 the matching
    // destructors; _ZTV, _ZTI and _ZTS name the vtable, the type information and its name.
    // IsSubPath spells out std::__cxx11::basic_string, so building with the other libstdc++ string
    // ABI changes that entry.
    const std::set<std::string> expected = {
        // The tables and their getters, with C names.
        "GetAPITable",
        "GetAPICheckTable",
        "gTable",
        "gCheckTable",
        // The entry, under its C++ name.
        kRunAPI,
        // Velmora::FileWebAPI
        "_ZN7Velmora10FileWebAPIC1EPN4ZEDA10APIRequestEPNS1_11APIResponseE",
        "_ZN7Velmora10FileWebAPIC2EPN4ZEDA10APIRequestEPNS1_11APIResponseE",
        "_ZN7Velmora10FileWebAPID1Ev",
        "_ZN7Velmora10FileWebAPID2Ev",
        "_ZN7Velmora10FileWebAPI3RunEv",
        "_ZN7Velmora10FileWebAPI11SetResponseERN4Json5ValueE",
        "_ZN7Velmora10FileWebAPI8SetErrorEiRN4Json5ValueE",
        "_ZN7Velmora10FileWebAPI8SetErrorEi",
        "_ZN7Velmora10FileWebAPI8GetErrorEv",
        "_ZN7Velmora10FileWebAPI14OutputResponseEv",
        "_ZN7Velmora10FileWebAPI17ParseErrnoToErrorEiPKcS2_",
        "_ZN7Velmora10FileWebAPI14ParseFileErrorEPKciRN4Json5ValueE",
        "_ZN7Velmora10FileWebAPI12SetFileErrorEiPKci",
        "_ZTVN7Velmora10FileWebAPIE",
        "_ZTIN7Velmora10FileWebAPIE",
        "_ZTSN7Velmora10FileWebAPIE",
        // Velmora::FolderSharingWebAPI
        "_ZN7Velmora19FolderSharingWebAPIC1EPN4ZEDA10APIRequestEPNS1_11APIResponseE",
        "_ZN7Velmora19FolderSharingWebAPIC2EPN4ZEDA10APIRequestEPNS1_11APIResponseE",
        "_ZN7Velmora19FolderSharingWebAPID1Ev",
        "_ZN7Velmora19FolderSharingWebAPID2Ev",
        "_ZN7Velmora19FolderSharingWebAPI3RunEv",
        "_ZN7Velmora19FolderSharingWebAPI19CheckLinkPermissionEv",
        "_ZN7Velmora19FolderSharingWebAPI9IsSubPathERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES8_",
        "_ZTVN7Velmora19FolderSharingWebAPIE",
        "_ZTIN7Velmora19FolderSharingWebAPIE",
        "_ZTSN7Velmora19FolderSharingWebAPIE",
        // FoderSharingThumbnailHandler
        "_ZN28FoderSharingThumbnailHandlerC1EPN4ZEDA10APIRequestEPNS0_11APIResponseE",
        "_ZN28FoderSharingThumbnailHandlerC2EPN4ZEDA10APIRequestEPNS0_11APIResponseE",
        "_ZN28FoderSharingThumbnailHandlerD1Ev",
        "_ZN28FoderSharingThumbnailHandlerD2Ev",
        "_ZN28FoderSharingThumbnailHandler7ProcessEv",
        "_ZTV28FoderSharingThumbnailHandler",
        "_ZTI28FoderSharingThumbnailHandler",
        "_ZTS28FoderSharingThumbnailHandler",
    };
    // The sets must be equal, so an additional export fails just like a lost one. An unreadable
    // module gives an empty set and fails too.
    EXPECT_EQ(DefinedDynamicSymbols(kModulePath), expected);
}

}  // namespace
