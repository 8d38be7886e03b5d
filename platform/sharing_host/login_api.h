// The host's own login API for password links, registered beside the
// modules' tables in the same table format:
//   api "ZEDA.FolderSharing.Login", version 1, method "login",
//   parameters "_sharing_id" and "password", by POST only (any other
//   method: 405 Method Not Allowed with Allow: POST, before anything else).
// Success: code 0 with {"expires_at": seconds} and, for a password link, a
// cookie "sharing_sid_ID" for the link ID (HttpOnly, SameSite=Lax, Path=/,
// Secure over HTTPS)
// in the reply's extra headers. A wrong password, an unusable link and a
// login the throttle did not try: 407, held until
// sharing.login_failure_base_delay_ms after the login began (the reply's
// notBefore), so that all three look and take the same. A missing parameter: 120 with
// {"name", "reason": "required"}. A failing store: 100.
//
// Method "state" (parameter "_sharing_id", the session cookie): code 0 with
// {"state": "open" | "password" | "unavailable"}; for "open" also "root"
// (the link's path), "expires_at" (seconds, or null for never) and
// "download" (whether originals may be fetched). No such store, no such
// link, a revoked and an expired one, and one whose folder or grant is gone
// or whose owner's name stands for another account now, are all
// "unavailable". A failing store: 100.
#pragma once

#include "host/api_table.h"

namespace sharing {

// Constant tables ending with an all-zero row; valid for the process's life.
const APITableEntry* LoginAPITable();
const APICheckTableEntry* LoginAPICheckTable();

}  // namespace sharing
