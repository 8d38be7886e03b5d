// Ownership of a C library's handle through std::unique_ptr.
#pragma once

namespace common {

// A deleter that hands the pointer to the library's own release function:
// std::unique_ptr<sqlite3, common::ReleasedBy<sqlite3_close_v2>>.
template <auto Release>
struct ReleasedBy {
    template <typename Handle>
    void operator()(Handle* handle) const {
        Release(handle);
    }
};

}  // namespace common
