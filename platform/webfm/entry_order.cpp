// The order of a listing: ICU's collation of the root locale, numbers by
// value, compared through sort keys made once per entry.
#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "host/webfm_list.h"
#include "platform/common/released_by.h"

namespace wfm {
namespace {

using Collator = std::unique_ptr<UCollator, common::ReleasedBy<ucol_close>>;

Collator OpenCollator() {
    UErrorCode status = U_ZERO_ERROR;
    Collator collator(ucol_open("", &status));
    if (U_FAILURE(status)) {
        return nullptr;
    }
    ucol_setAttribute(collator.get(), UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
    return collator;
}

// The name's sort key; empty when ICU cannot make one (the bytes decide).
std::string SortKey(const UCollator* collator, const std::string& name) {
    if (collator == nullptr) {
        return std::string();
    }
    UErrorCode status = U_ZERO_ERROR;
    std::u16string text(name.size(), u'\0');
    int32_t length = 0;
    u_strFromUTF8(reinterpret_cast<UChar*>(text.data()), static_cast<int32_t>(text.size()), &length, name.data(),
                  static_cast<int32_t>(name.size()), &status);
    if (U_FAILURE(status)) {
        return std::string();
    }
    std::string key(static_cast<size_t>(length) * 4 + 16, '\0');
    for (;;) {
        int32_t needed = ucol_getSortKey(collator, reinterpret_cast<const UChar*>(text.data()), length,
                                         reinterpret_cast<uint8_t*>(key.data()), static_cast<int32_t>(key.size()));
        if (needed <= 0) {
            return std::string();
        }
        if (static_cast<size_t>(needed) <= key.size()) {
            key.resize(static_cast<size_t>(needed));
            return key;
        }
        key.resize(static_cast<size_t>(needed));
    }
}

}  // namespace
}  // namespace wfm

void WfmSortFolderEntries(std::vector<WfmFolderEntry>& entries, WfmSortOrder order) {
    using namespace wfm;
    const Collator collator = OpenCollator();
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const WfmFolderEntry& entry : entries) {
        keys.push_back(SortKey(collator.get(), entry.name));
    }
    std::vector<size_t> positions(entries.size());
    std::iota(positions.begin(), positions.end(), size_t{0});
    std::sort(positions.begin(), positions.end(), [&](size_t a, size_t b) {
        const WfmFolderEntry& x = entries[a];
        const WfmFolderEntry& y = entries[b];
        const bool xFolder = x.kind == WFM_ENTRY_FOLDER;
        const bool yFolder = y.kind == WFM_ENTRY_FOLDER;
        if (xFolder != yFolder) {
            return xFolder;
        }
        if (order == WFM_SORT_DATE && x.mtime != y.mtime) {
            return x.mtime < y.mtime;
        }
        if (int byKey = keys[a].compare(keys[b]); byKey != 0) {
            return byKey < 0;
        }
        return x.name < y.name;
    });
    std::vector<WfmFolderEntry> sorted;
    sorted.reserve(entries.size());
    for (size_t position : positions) {
        sorted.push_back(std::move(entries[position]));
    }
    entries = std::move(sorted);
}
