// The store as the operator's commands and the server's start reach it.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "link_store.h"

namespace sharing {

// The configured store, created when missing: the [folders] of the
// configuration file taken in once in the store's life (said on err), and
// the store's folders installed for this process (cfg::InstallFolders).
// nullptr with error set on failure.
std::unique_ptr<LinkStore> OpenStoreForCommand(std::ostream& err, std::string& error);

// false with one line in error when the configured store is a SQLite file
// that does not exist; true otherwise (a PostgreSQL store is asked when
// opened).
bool StoreExists(std::string& error);

// The configured store for a command that only reads: never made when
// missing (a missing SQLite file is one line in error: nothing is shared
// yet), never migrated nor written, the [folders] of the file not taken in;
// its folders installed for this process. nullptr with error set otherwise.
std::unique_ptr<LinkStore> OpenStoreToRead(std::string& error);

// Gives the space reserve of the configured SQLite store back to its disk,
// saying so on err: true when there was one, and the write that failed is
// worth another try. A revocation must land on a full disk.
bool GiveBackReserve(std::ostream& err);

// What serve checks before it listens: the store opens, its schema is the
// one this program knows, it passes its integrity check, and the folders are
// taken in. false with one line in error that names the store and what to do.
bool CheckStoreAtStart(std::ostream& err, std::string& error);

// The same checks for store check, which only reads: a missing store, a
// schema other than this program's (older included: store migrate brings
// it forward) and a failed integrity check are errors, and nothing is made,
// migrated or taken in, the space reserve included.
bool CheckStoreToRead(std::ostream& err, std::string& error);

}  // namespace sharing
