#include "store_access.h"

#include <sys/stat.h>

#include <cerrno>
#include <ostream>
#include <vector>

#include "store_reserve.h"

namespace sharing {
namespace {

bool TakeInConfiguredFolders(LinkStore& store, const cfg::Config& config, std::ostream& err, int& imported,
                             std::string& error) {
    if (!store.ImportFolders(config.folders, imported, error)) {
        error = store.Db().Where() + ": cannot take in the folders of " + config.sourceFile + ": " + error;
        return false;
    }
    if (imported > 0 && !config.sourceFile.empty()) {
        err << "zeda-webapi: took " << imported << " shared folder" << (imported == 1 ? "" : "s") << " from "
            << config.sourceFile << " into the store " << store.Db().Where()
            << "; from now on folders and grants live there (zeda-webapi folder list), and [folders] in the file "
               "is no longer read\n";
    }
    return true;
}

bool InstallStoreFolders(LinkStore& store, std::string& error) {
    std::vector<cfg::SharedFolder> folders;
    int64_t generation = 0;
    if (!store.ReadFolders(folders, generation, error)) {
        error = store.Db().Where() + ": " + error;
        return false;
    }
    cfg::InstallFolders(std::move(folders));
    return true;
}

}  // namespace

bool GiveBackReserve(std::ostream& err) {
    const cfg::Config& config = cfg::CurrentConfig();
    if (!config.store.url.empty() || !ReleaseReserve(config.DatabasePath())) {
        return false;
    }
    err << "zeda-webapi: the disk of " << config.DatabasePath()
        << " is full: its space reserve was given back to let this change through; free some space\n";
    return true;
}

namespace {

std::unique_ptr<LinkStore> OpenStore(std::ostream& err, int& imported, std::string& error) {
    const cfg::Config config = cfg::CurrentConfig();
    std::unique_ptr<LinkStore> store = LinkStore::OpenConfigured(config, OpenMode::CreateIfMissing, error);
    // Opening a SQLite store in WAL mode makes its index file.
    if (!store && GiveBackReserve(err)) {
        store = LinkStore::OpenConfigured(config, OpenMode::CreateIfMissing, error);
    }
    if (store && config.store.url.empty()) {
        KeepReserve(config.DatabasePath());
    }
    if (!store || !TakeInConfiguredFolders(*store, config, err, imported, error) ||
        !InstallStoreFolders(*store, error)) {
        return nullptr;
    }
    return store;
}

}  // namespace

std::unique_ptr<LinkStore> OpenStoreForCommand(std::ostream& err, std::string& error) {
    int imported = 0;
    return OpenStore(err, imported, error);
}

bool StoreExists(std::string& error) {
    const cfg::Config& config = cfg::CurrentConfig();
    struct stat status {};
    if (config.store.url.empty() && lstat(config.DatabasePath().c_str(), &status) != 0 && errno == ENOENT) {
        error = "no store at " + config.DatabasePath() + ": nothing is shared yet (zeda-webapi folder add makes it" +
                (config.folders.empty() ? std::string(")")
                                        : ", and takes in the [folders] of " + config.sourceFile + ")");
        return false;
    }
    return true;
}

std::unique_ptr<LinkStore> OpenStoreToRead(std::string& error) {
    const cfg::Config& config = cfg::CurrentConfig();
    if (!StoreExists(error)) {
        return nullptr;
    }
    std::unique_ptr<LinkStore> store;
    if (config.store.url.empty()) {
        store = LinkStore::Open(config.DatabasePath(), OpenMode::ReadOnly, error);
    } else {
        store = LinkStore::OpenUrl(config.store.url, error);
    }
    if (!store || !InstallStoreFolders(*store, error)) {
        return nullptr;
    }
    return store;
}

namespace {

void SayFoldersAreNotRead(const cfg::Config& config, std::ostream& err) {
    if (!config.folders.empty() && !config.sourceFile.empty()) {
        err << "zeda-webapi: [folders] in " << config.sourceFile
            << " is not read: folders and grants live in the store (zeda-webapi folder list)\n";
    }
}

bool PassesIntegrityCheck(LinkStore& store, std::string& error) {
    std::string problem;
    if (!store.Db().CheckIntegrity(problem)) {
        error = store.Db().Where() + " fails its integrity check (" + problem +
                "): stop every zeda-webapi, restore the store from a backup (or move it aside to start empty), "
                "then start again";
        return false;
    }
    return true;
}

// Whether the [folders] of a configuration file were ever taken in, read
// without taking them in.
bool FoldersTakenIn(LinkStore& store, bool& takenIn, std::string& error) {
    std::unique_ptr<Query> done = store.Db().Prepare("SELECT value FROM store_state WHERE name = 'folders_imported'");
    if (done->Step() != StepResult::Row) {
        error = store.Db().Where() + ": " + store.Db().LastError();
        return false;
    }
    takenIn = done->Int(0) != 0;
    return true;
}

}  // namespace

bool CheckStoreAtStart(std::ostream& err, std::string& error) {
    const cfg::Config config = cfg::CurrentConfig();
    int imported = 0;
    std::unique_ptr<LinkStore> store = OpenStore(err, imported, error);
    if (!store) {
        return false;
    }
    // Taken in once: an operator who edits them in the file must know.
    if (imported == 0) {
        SayFoldersAreNotRead(config, err);
    }
    return PassesIntegrityCheck(*store, error);
}

bool CheckStoreToRead(std::ostream& err, std::string& error) {
    const cfg::Config config = cfg::CurrentConfig();
    std::unique_ptr<LinkStore> store = OpenStoreToRead(error);
    if (!store || !PassesIntegrityCheck(*store, error)) {
        return false;
    }
    bool takenIn = false;
    if (!FoldersTakenIn(*store, takenIn, error)) {
        return false;
    }
    if (takenIn) {
        SayFoldersAreNotRead(config, err);
    } else if (!config.folders.empty() && !config.sourceFile.empty()) {
        err << "zeda-webapi: the [folders] of " << config.sourceFile
            << " are taken into the store by the next command that changes it, or by serve\n";
    }
    return true;
}

}  // namespace sharing
