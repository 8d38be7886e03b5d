// The folder listing of the recording host: what WfmListFolder answers.
// Its calls go to the same log as every other fake's (fake::Calls()).
#pragma once

#include <string>
#include <vector>

#include "host/webfm_list.h"

namespace fake {

struct ListAnswers {
    int result = 1;  // WfmListFolder; entries and shareDir are handed out when nonzero
    std::vector<WfmFolderEntry> entries;
    std::string shareDir = "/volume1/photos";
    std::string token = "t1";  // WfmListFolderPage, which slices entries as they stand
};

// Process-wide like the other answers, but apart from them: fake::Reset()
// leaves it alone, ResetList() starts it afresh.
ListAnswers& ListScript();
void ResetList();

}  // namespace fake
