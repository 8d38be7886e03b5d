#include "secrets.h"

#include <sodium.h>

#include <cstdlib>
#include <vector>

namespace sharing {
namespace {

constexpr size_t kLinkIdBytes = 16;
constexpr size_t kSessionIdBytes = 32;
constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

void EnsureSodium() {
    // Without a working random source no id can be made: stop rather than
    // hand out guessable ones.
    static const bool ready = sodium_init() >= 0;
    if (!ready) {
        abort();
    }
}

std::string RandomText(size_t bytes) {
    EnsureSodium();
    std::vector<unsigned char> random(bytes);
    randombytes_buf(random.data(), random.size());
    std::string text(sodium_base64_ENCODED_LEN(bytes, kVariant), '\0');
    sodium_bin2base64(text.data(), text.size(), random.data(), random.size(), kVariant);
    text.resize(text.size() - 1);  // the encoder's NUL
    return text;
}

bool IsEncodingOf(const std::string& text, size_t bytes) {
    if (text.size() != sodium_base64_ENCODED_LEN(bytes, kVariant) - 1) {
        return false;
    }
    EnsureSodium();
    std::vector<unsigned char> decoded(bytes);
    size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(decoded.data(), decoded.size(), text.data(), text.size(), nullptr, &length, &end,
                          kVariant) != 0 ||
        length != bytes || end != text.data() + text.size()) {
        return false;
    }
    // Only the canonical text: unused low bits of the last character set
    // would name the same bytes under a second id.
    std::string again(sodium_base64_ENCODED_LEN(bytes, kVariant), '\0');
    sodium_bin2base64(again.data(), again.size(), decoded.data(), decoded.size(), kVariant);
    again.resize(again.size() - 1);
    return again == text;
}

}  // namespace

std::string NewLinkId() {
    return RandomText(kLinkIdBytes);
}

std::string NewSessionId() {
    return RandomText(kSessionIdBytes);
}

bool IsWellFormedLinkId(const std::string& text) {
    return IsEncodingOf(text, kLinkIdBytes);
}

bool IsWellFormedSessionId(const std::string& text) {
    return IsEncodingOf(text, kSessionIdBytes);
}

std::string SessionIdHash(const std::string& sessionId) {
    EnsureSodium();
    std::string hash(crypto_generichash_BYTES, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), hash.size(),
                       reinterpret_cast<const unsigned char*>(sessionId.data()), sessionId.size(), nullptr, 0);
    return hash;
}

std::optional<std::string> HashPassword(const std::string& password) {
    EnsureSodium();
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
        return std::nullopt;
    }
    return std::string(hash);
}

bool PasswordMatches(const std::string& storedHash, const std::string& password) {
    EnsureSodium();
    return crypto_pwhash_str_verify(storedHash.c_str(), password.data(), password.size()) == 0;
}

std::string NewPassphrase() {
    static const char kAlphabet[] = "abcdefghijkmnpqrstuvwxyz23456789";  // no l, o, 0, 1
    constexpr uint32_t kLetters = sizeof(kAlphabet) - 1;
    std::string phrase;
    for (int group = 0; group < 5; ++group) {
        if (group > 0) {
            phrase.push_back('-');
        }
        for (int i = 0; i < 5; ++i) {
            phrase.push_back(kAlphabet[randombytes_uniform(kLetters)]);
        }
    }
    return phrase;
}

}  // namespace sharing
