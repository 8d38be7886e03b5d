// The two tables through which an API module tells the host what it serves.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ZEDA {
class APIRequest;
class APIResponse;
}  // namespace ZEDA

using APIHandlerFunc = void (*)(ZEDA::APIRequest*, ZEDA::APIResponse*);
using APICheckFunc = bool (*)(ZEDA::APIRequest*, ZEDA::APIResponse*);

// One row of a module's API table. A table ends with a row whose fields are
// all zero.
struct APITableEntry {
    const char* apiName;
    int32_t version;
    const char* methodName;
    APIHandlerFunc handler;
};

// One row of a module's check table: the check runs before the handler of
// the API-table row with the same name, version and method, and the handler
// runs only when it returns true. The reserved words are zero and unread.
struct APICheckTableEntry {
    const char* apiName;
    int32_t version;
    const char* methodName;
    APICheckFunc check;
    uintptr_t reserved1;
    uintptr_t reserved2;
};

// The rows keep their field order on every target; on the 32-bit host
// process they are 16 and 24 bytes with no padding.
static_assert(offsetof(APITableEntry, apiName) == 0, "apiName first");
static_assert(offsetof(APITableEntry, version) == sizeof(void*), "version second");
static_assert(offsetof(APITableEntry, methodName) > offsetof(APITableEntry, version), "methodName third");
static_assert(offsetof(APITableEntry, handler) > offsetof(APITableEntry, methodName), "handler fourth");
static_assert(offsetof(APICheckTableEntry, check) > offsetof(APICheckTableEntry, methodName), "check fourth");
static_assert(offsetof(APICheckTableEntry, reserved1) > offsetof(APICheckTableEntry, check), "reserved1 fifth");
static_assert(offsetof(APICheckTableEntry, reserved2) > offsetof(APICheckTableEntry, reserved1), "reserved2 last");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(APITableEntry) == 16, "API table row is 16 bytes on a 32-bit target");
static_assert(sizeof(APICheckTableEntry) == 24, "check table row is 24 bytes on a 32-bit target");
#endif

// The module's exported entry points, looked up by the host with dlsym.
extern "C" {
using GetAPITableFunc = const APITableEntry* (*)();
using GetAPICheckTableFunc = const APICheckTableEntry* (*)();
}
