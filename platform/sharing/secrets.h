// Random ids, session id hashes and password hashes, all from libsodium.
#pragma once

#include <optional>
#include <string>

namespace sharing {

// A link id: 128 random bits in URL-safe base64 without padding (22 chars).
std::string NewLinkId();
// A session id: 256 random bits in URL-safe base64 without padding (43
// chars). Handed to the visitor once; only its hash is kept.
std::string NewSessionId();

// True for exactly the texts that the two functions above can produce.
bool IsWellFormedLinkId(const std::string& text);
bool IsWellFormedSessionId(const std::string& text);

// The stored form of a session id: its BLAKE2b-256 hash. A fast hash is
// enough for 256 random bits; nothing can be guessed from it.
std::string SessionIdHash(const std::string& sessionId);

// Argon2id in libsodium's self-describing text form; nullopt when the
// hashing could not get its memory.
std::optional<std::string> HashPassword(const std::string& password);
bool PasswordMatches(const std::string& storedHash, const std::string& password);

// A passphrase to hand out once: five groups of five letters and digits
// (125 random bits), e.g. "k3vq9-...", easy to read out and type.
std::string NewPassphrase();

}  // namespace sharing
