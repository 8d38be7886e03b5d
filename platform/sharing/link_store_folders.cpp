// Shared folders and their grants in the store.
#include <memory>

#include "link_store.h"

namespace sharing {
namespace {

// Runs inside the transaction of ChangeFolders, so the counter moves together with the rows that
// ReadFolders returns beside it.
bool BumpGeneration(Connection& db) {
    return db.Prepare("UPDATE store_state SET value = value + 1 WHERE name = 'folders_generation'")->Run();
}

// A failure of the store, with its own message.
Status StoreFailed(Connection& db) {
    return Status::Failed(db.LastError());
}

// Runs change inside a write transaction that also moves the counter.
template <typename Body>
Status ChangeFolders(Connection& db, Body change) {
    Transaction transaction(db);
    if (!transaction.Begun()) {
        return StoreFailed(db);
    }
    // Any status but Ok leaves here, before the counter moves and before Commit, so a body can
    // still report NotFound after running a statement.
    if (Status result = change(); !result.Ok()) {
        return result;
    }
    if (!BumpGeneration(db) || !transaction.Commit()) {
        return StoreFailed(db);
    }
    return Status();
}

// Ok when the folder is there, kNotFound when not.
Status FolderExists(Connection& db, const std::string& name) {
    std::unique_ptr<Query> select = db.Prepare("SELECT 1 FROM folders WHERE name = ?1");
    StepResult step = select->Bind(name).Step();
    return step == StepResult::Row ? Status() : step == StepResult::Done ? Status::NotFound() : StoreFailed(db);
}

// The folder's row goes in before its grants, which refer to it by name. The first failed insert
// ends the work with false and may leave rows behind it, so the caller has to give up the
// transaction.
bool InsertFolder(Connection& db, const cfg::SharedFolder& folder) {
    if (!db.Prepare("INSERT INTO folders (name, directory) VALUES (?1, ?2)")->Bind(folder.name, folder.directory).Run()) {
        return false;
    }
    for (const auto& [user, access] : folder.users) {
        // No access is stored as no row: with one user at None and another with some access, one
        // grant is written.
        if (access != cfg::Access::None &&
            !db.Prepare("INSERT INTO grants (folder, user_name, access) VALUES (?1, ?2, ?3)")
                 ->Bind(folder.name, user, std::string(cfg::AccessName(access)))
                 .Run()) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool LinkStore::FoldersGeneration(int64_t& generation, std::string& error) {
    std::unique_ptr<Query> select = m_db->Prepare("SELECT value FROM store_state WHERE name = 'folders_generation'");
    if (select->Step() != StepResult::Row) {
        error = m_db->LastError();
        return false;
    }
    generation = select->Int(0);
    return true;
}

// The join gives one row per grant, or a single row with a null user for a folder without any. A
// folder with two grants and one with none come as three rows and become two entries. After a
// failure out may hold part of the folders.
bool LinkStore::ReadFolders(std::vector<cfg::SharedFolder>& out, int64_t& generation, std::string& error) {
    // One statement, so that the folders, grants and counter agree.
    std::unique_ptr<Query> select = m_db->Prepare(
        "SELECT f.name, f.directory, g.user_name, g.access, "
        "(SELECT value FROM store_state WHERE name = 'folders_generation') "
        "FROM folders f LEFT JOIN grants g ON g.folder = f.name ORDER BY f.name, g.user_name");
    out.clear();
    generation = -1;
    StepResult step;
    while ((step = select->Step()) == StepResult::Row) {
        generation = select->Int(4);
        std::string name = select->Text(0);
        // Looking at the last entry is enough because the rows are ordered by folder name; without
        // that order a folder could appear twice.
        if (out.empty() || out.back().name != name) {
            out.push_back(cfg::SharedFolder{name, select->Text(1), {}});
        }
        if (!select->IsNull(2)) {
            std::optional<cfg::Access> access = cfg::ParseAccess(select->Text(3));
            // A word that ParseAccess does not know counts as no access, so it grants nothing and
            // the other folders still load.
            out.back().users[select->Text(2)] = access.value_or(cfg::Access::None);
        }
    }
    if (step != StepResult::Done) {
        error = m_db->LastError();
        return false;
    }
    // Without folders there is no row to carry the counter and generation is still -1, so it is
    // asked for on its own.
    return generation >= 0 || FoldersGeneration(generation, error);
}

Status LinkStore::AddFolder(const cfg::SharedFolder& folder) {
    return ChangeFolders(*m_db, [&] {
        Status exists = FolderExists(*m_db, folder.name);
        // Here kNotFound is the good case: a found folder becomes Exists, and a store failure
        // passes through as it is.
        if (exists.Code() != StatusCode::kNotFound) {
            return exists.Ok() ? Status::Exists() : exists;
        }
        return InsertFolder(*m_db, folder) ? Status() : StoreFailed(*m_db);
    });
}

Status LinkStore::RemoveFolder(const std::string& name) {
    return ChangeFolders(*m_db, [&] {
        // The grants go with it (ON DELETE CASCADE needs SQLite's foreign
        // keys on, which every connection sets; said here for both).
        if (!m_db->Prepare("DELETE FROM grants WHERE folder = ?1")->Bind(name).Run() ||
            !m_db->Prepare("DELETE FROM folders WHERE name = ?1")->Bind(name).Run()) {
            return StoreFailed(*m_db);
        }
        // The count is that of the last statement, the delete from folders. Deleting the grants
        // last would report NotFound for a folder that has none.
        return m_db->ChangedRows() == 0 ? Status::NotFound() : Status();
    });
}

Status LinkStore::SetGrant(const std::string& folder, const std::string& user, cfg::Access access) {
    return ChangeFolders(*m_db, [&] {
        if (Status exists = FolderExists(*m_db, folder); !exists.Ok()) {
            return exists;
        }
        if (access == cfg::Access::None) {
            if (!m_db->Prepare("DELETE FROM grants WHERE folder = ?1 AND user_name = ?2")->Bind(folder, user).Run()) {
                return StoreFailed(*m_db);
            }
            return m_db->ChangedRows() == 0 ? Status::NotFound() : Status();
        }
        bool written = m_db->Prepare("INSERT INTO grants (folder, user_name, access) VALUES (?1, ?2, ?3) "
                                     "ON CONFLICT (folder, user_name) DO UPDATE SET access = excluded.access")
                           ->Bind(folder, user, std::string(cfg::AccessName(access)))
                           .Run();
        return written ? Status() : StoreFailed(*m_db);
    });
}

bool LinkStore::ImportFolders(const std::vector<cfg::SharedFolder>& folders, int& imported, std::string& error) {
    imported = 0;
    {
        // Read and let go before the write begins: a read still open would
        // make the write's lock wait impossible (SQLite refuses it at once).
        std::unique_ptr<Query> done = m_db->Prepare("SELECT value FROM store_state WHERE name = 'folders_imported'");
        if (done->Step() != StepResult::Row) {
            error = m_db->LastError();
            return false;
        }
        if (done->Int(0) != 0) {
            return true;
        }
    }
    int count = 0;
    Status change = ChangeFolders(*m_db, [&] {
        std::unique_ptr<Query> again = m_db->Prepare("SELECT value FROM store_state WHERE name = 'folders_imported'");
        if (again->Step() != StepResult::Row) {
            return StoreFailed(*m_db);
        }
        if (again->Int(0) != 0) {
            return Status::Exists();  // another process took them in meanwhile
        }
        for (const cfg::SharedFolder& folder : folders) {
            Status exists = FolderExists(*m_db, folder.name);
            if (exists.Code() == StatusCode::kFailed) {
                return exists;
            }
            // A name already in the store keeps its directory and grants. The same check skips a
            // name listed twice, since the first insert is visible to it: three folders of which
            // one is stored give a count of 2.
            if (!exists.Ok()) {
                if (!InsertFolder(*m_db, folder)) {
                    return StoreFailed(*m_db);
                }
                ++count;
            }
        }
        // Set in the same transaction as the folders, so a failed import can be tried again. An
        // empty list sets it too, and later calls then import nothing.
        bool marked = m_db->Prepare("UPDATE store_state SET value = 1 WHERE name = 'folders_imported'")->Run();
        return marked ? Status() : StoreFailed(*m_db);
    });
    if (change.Code() == StatusCode::kFailed) {
        error = change.Message();
        return false;
    }
    imported = change.Ok() ? count : 0;
    return true;
}

}  // namespace sharing
