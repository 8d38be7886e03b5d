#include "api_registry.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fw {
namespace {

using Key = std::tuple<std::string, int, std::string>;

std::string KeyText(const Key& key) {
    return "\"" + std::get<0>(key) + "\" version " + std::to_string(std::get<1>(key)) + " method \"" +
           std::get<2>(key) + "\"";
}

// Empty when name is usable, else why not.
std::string NameFault(const char* name, const char* what) {
    if (name == nullptr || *name == '\0') {
        return std::string("empty ") + what;
    }
    if (strnlen(name, kMaxNameBytes + 1) > kMaxNameBytes) {
        return std::string(what) + " longer than " + std::to_string(kMaxNameBytes) + " bytes";
    }
    return std::string();
}

bool IsEndRow(const APITableEntry& row) {
    return row.apiName == nullptr && row.version == 0 && row.methodName == nullptr && row.handler == nullptr;
}

bool IsEndRow(const APICheckTableEntry& row) {
    return row.apiName == nullptr && row.version == 0 && row.methodName == nullptr && row.check == nullptr &&
           row.reserved1 == 0 && row.reserved2 == 0;
}

// Reads the rows of one table up to its end row. Row is APITableEntry or
// APICheckTableEntry; functionOf gives the row's function pointer.
template <typename Row, typename FunctionOf>
bool ReadRows(const Row* table, const char* tableName, FunctionOf functionOf, std::map<Key, const Row*>& rows,
              std::string& error) {
    if (table == nullptr) {
        error = std::string("has no ") + tableName;
        return false;
    }
    for (size_t i = 0; i < kMaxTableRows; ++i) {
        const Row& row = table[i];
        if (IsEndRow(row)) {
            return true;
        }
        std::string where = std::string(tableName) + " row " + std::to_string(i + 1) + ": ";
        std::string fault = NameFault(row.apiName, "API name");
        if (fault.empty()) {
            fault = NameFault(row.methodName, "method name");
        }
        if (fault.empty() && row.version <= 0) {
            fault = "version " + std::to_string(row.version) + " is not positive";
        }
        if (fault.empty() && functionOf(row) == nullptr) {
            fault = "no function";
        }
        if (!fault.empty()) {
            error = where + fault;
            return false;
        }
        Key key{row.apiName, row.version, row.methodName};
        if (!rows.emplace(key, &row).second) {
            error = where + KeyText(key) + " appears twice";
            return false;
        }
    }
    error = std::string(tableName) + " has no end row within " + std::to_string(kMaxTableRows) + " rows";
    return false;
}

bool IsModuleFile(const std::string& folder, const char* name) {
    size_t length = std::strlen(name);
    if (length <= 3 || std::strcmp(name + length - 3, ".so") != 0) {
        return false;
    }
    struct stat info {};
    return stat((folder + "/" + name).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

void APIRegistry::DlClose::operator()(void* handle) const {
    dlclose(handle);
}

APIRegistry::APIRegistry() = default;
APIRegistry::~APIRegistry() = default;

bool APIRegistry::AddTables(const std::string& origin, const APITableEntry* table, const APICheckTableEntry* checks,
                            std::string& error) {
    std::map<Key, const APITableEntry*> handlers;
    std::map<Key, const APICheckTableEntry*> checkRows;
    std::string fault;
    bool read = ReadRows(
                    table, "API table", [](const APITableEntry& row) { return row.handler; }, handlers, fault) &&
                ReadRows(
                    checks, "check table", [](const APICheckTableEntry& row) { return row.check; }, checkRows,
                    fault);
    if (!read) {
        error = origin + ": " + fault;
        return false;
    }
    for (const auto& [key, row] : handlers) {
        if (checkRows.count(key) == 0) {
            error = origin + ": " + KeyText(key) + " has no check-table row";
            return false;
        }
        if (auto served = m_rows.find(key); served != m_rows.end()) {
            error = origin + ": " + KeyText(key) + " is already served by " + served->second.origin;
            return false;
        }
    }
    for (const auto& [key, row] : checkRows) {
        if (handlers.count(key) == 0) {
            error = origin + ": " + KeyText(key) + " has a check-table row but no API-table row";
            return false;
        }
    }
    for (const auto& [key, row] : handlers) {
        m_rows[key] = APIRow{checkRows[key]->check, row->handler, origin};
        m_apis.insert(std::get<0>(key));
        m_methods.emplace(std::get<0>(key), std::get<2>(key));
    }
    m_origins.emplace_back(origin, handlers.size());
    return true;
}

bool APIRegistry::LoadModules(const std::string& folder, std::string& error) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) {
        error = "modules folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir.get())) {
        if (IsModuleFile(folder, entry->d_name)) {
            names.emplace_back(entry->d_name);
        }
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string path = folder + "/" + name;
        // RTLD_NOW: a module with a missing symbol is refused here, once, not
        // in the middle of a request.
        std::unique_ptr<void, DlClose> handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
        if (!handle) {
            const char* why = dlerror();
            error = "module " + path + ": cannot be loaded: " + (why != nullptr ? why : "unknown error");
            return false;
        }
        auto getTable = reinterpret_cast<GetAPITableFunc>(dlsym(handle.get(), "GetAPITable"));
        auto getChecks = reinterpret_cast<GetAPICheckTableFunc>(dlsym(handle.get(), "GetAPICheckTable"));
        if (getTable == nullptr || getChecks == nullptr) {
            error = "module " + path + ": does not export " + (getTable == nullptr ? "GetAPITable" : "GetAPICheckTable");
            return false;
        }
        if (!AddTables("module " + path, getTable(), getChecks(), error)) {
            return false;
        }
        m_modules.push_back(std::move(handle));
    }
    return true;
}

APILookup APIRegistry::Find(const std::string& api, int version, const std::string& method) const {
    if (auto found = m_rows.find(Key{api, version, method}); found != m_rows.end()) {
        return APILookup{0, &found->second};
    }
    if (m_apis.count(api) == 0) {
        return APILookup{102, nullptr};
    }
    if (m_methods.count({api, method}) == 0) {
        return APILookup{103, nullptr};
    }
    return APILookup{104, nullptr};
}

std::vector<std::string> APIRegistry::Describe() const {
    std::vector<std::string> lines;
    for (const auto& [origin, count] : m_origins) {
        lines.push_back(origin + ": " + std::to_string(count) + (count == 1 ? " row" : " rows"));
    }
    return lines;
}

}  // namespace fw
