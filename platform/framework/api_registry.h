// The APIs that the host serves: rows of API tables and check tables, from
// loaded modules and from the host's own built-in tables alike.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "host/api_table.h"

namespace fw {

// A table longer than this is taken for one whose end row is missing.
constexpr size_t kMaxTableRows = 1024;
// Longest API or method name accepted in a table.
constexpr size_t kMaxNameBytes = 255;

// What serves one (API name, version, method): the check runs first, the
// handler only when the check returned true.
struct APIRow {
    APICheckFunc check = nullptr;
    APIHandlerFunc handler = nullptr;
    std::string origin;  // the module file, or "built-in NAME"
};

struct APILookup {
    int code = 0;  // 0 found; 102 no such API; 103 no such method; 104 version not served
    const APIRow* row = nullptr;
};

class APIRegistry {
public:
    APIRegistry();
    ~APIRegistry();
    APIRegistry(const APIRegistry&) = delete;
    APIRegistry& operator=(const APIRegistry&) = delete;

    // Adds the rows of one pair of tables, each ending with an all-zero row.
    // They must be well formed: the end row within kMaxTableRows rows, names
    // non-empty and at most kMaxNameBytes long, versions positive, functions
    // present, no row twice, and the same (API, version, method) keys in both
    // tables. A key that another origin already serves is refused too. On
    // any fault nothing is added and error holds one line naming origin.
    // The tables must outlive the registry.
    bool AddTables(const std::string& origin, const APITableEntry* table, const APICheckTableEntry* checks,
                   std::string& error);

    // Opens every "*.so" file of folder, in the order of their names, with
    // dlopen, and adds the tables that GetAPITable and GetAPICheckTable
    // return. Stops at the first module that cannot be opened or whose tables
    // are refused: false, with one line naming the file. Modules stay loaded
    // for the registry's lifetime.
    bool LoadModules(const std::string& folder, std::string& error);

    APILookup Find(const std::string& api, int version, const std::string& method) const;

    // "origin: N rows" for each origin, in the order they were added.
    std::vector<std::string> Describe() const;
    // The names of the APIs served, in order.
    std::vector<std::string> APINames() const { return {m_apis.begin(), m_apis.end()}; }

private:
    using Key = std::tuple<std::string, int, std::string>;
    struct DlClose {
        void operator()(void* handle) const;
    };

    std::vector<std::unique_ptr<void, DlClose>> m_modules;
    std::map<Key, APIRow> m_rows;
    std::set<std::string> m_apis;
    std::set<std::pair<std::string, std::string>> m_methods;
    std::vector<std::pair<std::string, size_t>> m_origins;
};

}  // namespace fw
