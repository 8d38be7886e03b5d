// A module whose tables the host must refuse (see CMakeLists.txt).
#include "host/api_table.h"
#include "host/export.h"

namespace {

void Run(ZEDA::APIRequest*, ZEDA::APIResponse*) {}
bool Check(ZEDA::APIRequest*, ZEDA::APIResponse*) {
    return true;
}

#if defined(ZT_BROKEN_BAD_VERSION)
constexpr int kVersion = 0;
#else
constexpr int kVersion = 1;
#endif

const APITableEntry gTable[] = {
    {"ZEDA.Test.Broken", kVersion, "get", Run},
    {nullptr, 0, nullptr, nullptr},
};

[[maybe_unused]] const APICheckTableEntry gCheckTable[] = {
    {"ZEDA.Test.Broken", kVersion, "get", Check, 0, 0},
    {nullptr, 0, nullptr, nullptr, 0, 0},
};

}  // namespace

extern "C" ZEDA_EXPORT const APITableEntry* GetAPITable() {
    return gTable;
}

#if !defined(ZT_BROKEN_NO_CHECKS)
extern "C" ZEDA_EXPORT const APICheckTableEntry* GetAPICheckTable() {
    return gCheckTable;
}
#endif
