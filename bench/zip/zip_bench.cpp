// The folder archive's writer alone: OutputFolderArchive of one folder onto
// standard output, as the Download module calls it, without a server around
// it. bench/zip/run.sh pipes it to a counter beside zip -0 and bsdtar.
#include <cstdio>
#include <string>

#include "host/file_download.h"
#include "platform/config/config.h"

int main(int argc, char** argv) {
    if (argc != 2 || argv[1][0] != '/') {
        std::fprintf(stderr, "usage: zip_bench /ABSOLUTE/FOLDER > archive.zip\n");
        return 2;
    }
    cfg::Config config = cfg::DefaultConfig();
    config.limits.maxFileBytes = 0;
    config.download.zipMaxBytes = 0;
    config.download.zipMaxFiles = 0;
    config.folders = {{"bench", argv[1], {}}};
    cfg::InstallConfig(config);
    return OutputFolderArchive("/bench", "", "bench.zip") ? 0 : 1;
}
