// The folder listing of the file-manager library (libwebfm.so).
#include "tests/fakes/fake_webfm_list.h"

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
