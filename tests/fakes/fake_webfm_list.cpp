// The folder listing of the file-manager library (libwebfm.so).
#include "tests/fakes/fake_webfm_list.h"

#include <algorithm>

#include "tests/fakes/fake_host.h"
#include "tests/fakes/fake_text.h"

namespace fake {

ListAnswers& ListScript() {
    static ListAnswers answers;
    return answers;
}

void ResetList() {
    ListScript() = ListAnswers{};
}

}  // namespace fake

int WfmListFolder(const char* path, std::vector<WfmFolderEntry>& entries, std::string& shareDir,
                  const std::string& userName, const char* charset) {
    fake::Record("WfmListFolder", {fake::Text(path), userName, fake::Text(charset)});
    const fake::ListAnswers& answers = fake::ListScript();
    entries.clear();
    shareDir.clear();
    if (answers.result != 0) {
        entries = answers.entries;
        shareDir = answers.shareDir;
    }
    return answers.result;
}

int WfmListFolderPage(const char* path, WfmSortOrder order, uint64_t offset, uint64_t limit,
                      const std::string& token, WfmFolderPage& page, std::string& shareDir,
                      const std::string& userName, const char* charset) {
    fake::Record("WfmListFolderPage", {fake::Text(path), std::to_string(order), std::to_string(offset),
                                       std::to_string(limit), token, userName, fake::Text(charset)});
    const fake::ListAnswers& answers = fake::ListScript();
    page = WfmFolderPage();
    shareDir.clear();
    if (answers.result != 0) {
        const uint64_t first = std::min<uint64_t>(offset, answers.entries.size());
        const uint64_t end = first + std::min<uint64_t>(limit, answers.entries.size() - first);
        page.entries.assign(answers.entries.begin() + static_cast<std::ptrdiff_t>(first),
                            answers.entries.begin() + static_cast<std::ptrdiff_t>(end));
        page.total = answers.entries.size();
        page.token = answers.token;
        shareDir = answers.shareDir;
    }
    return answers.result;
}

void WfmSortFolderEntries(std::vector<WfmFolderEntry>&, WfmSortOrder) {
    fake::Record("WfmSortFolderEntries", {});
}
