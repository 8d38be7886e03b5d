#include "platform/config/config.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/webfm/test_support.h"

namespace {

using test_support::ScratchDir;

struct BadFile {
    const char* text;
    const char* key;  // the key the error line must name
};

TEST(ConfigFile, RefusesUnknownKeysAndBadValuesWithOneLineNamingKeyAndFile) {
    const BadFile cases[] = {
        {"colour = \"red\"\n", "'colour' is not a known key"},
        {"[server]\nlisten = \"127.0.0.1:80\"\nthreads = 4\n", "'server.threads' is not a known key"},
        {"[unknown]\n", "'unknown' is not a known key"},
        {"[server.deep]\nx = 1\n", "'server.deep' is not a known key"},
        {"server = 3\n", "'server' must be a table"},
        {"data_dir = \"relative/dir\"\n", "'data_dir' must be an absolute path"},
        {"data_dir = 5\n", "'data_dir' must be a string"},
        {"min_uid = 0\n", "'min_uid' must be an integer"},
        {"[server]\nlisten = \"127.0.0.1:+80\"\n", "'server.listen' must be ADDRESS:PORT"},
        {"[server]\nlisten = \"127.0.0.1:70000\"\n", "'server.listen' must be ADDRESS:PORT"},
        {"[limits]\nmax_pixels = -1\n", "'limits.max_pixels' must be between"},
        {"[limits]\nmax_pixels = 1.5\n", "'limits.max_pixels' must be an integer"},
        {"[folders.photos]\nusers = {alice = \"rw\"}\n", "'folders.photos.directory' is required"},
        {"[folders.photos]\ndirectory = \"/srv\"\nusers = {alice = \"admin\"}\n",
         "'folders.photos.users.alice' must be \"rw\", \"ro\" or \"none\""},
        {"[folders.photos]\ndirectory = \"/srv\"\nowner = \"x\"\n", "'folders.photos.owner' is not a known key"},
        {"[folders.\"a/b\"]\ndirectory = \"/srv\"\n", "'folders.a/b' is not a usable folder name"},
        {"[folders.\"..\"]\ndirectory = \"/srv\"\n", "'folders...' is not a usable folder name"},
        {"\"two\\nlines\" = 1\n", "'two\\x0alines' is not a known key"},
        {"[server]\ntrusted_proxies = [\"proxy.example\"]\n", "'server.trusted_proxies' must be a list of IP addresses"},
        {"[server]\ntrusted_proxies = \"127.0.0.1\"\n", "'server.trusted_proxies' must be a list of IP addresses"},
        {"[server]\nmetrics_from = [\"localhost\"]\n", "'server.metrics_from' must be a list of IP addresses"},
        {"[cache]\nmin_free = \"5\"\n", "'cache.min_free' must be a number of bytes or a percentage"},
        {"[cache]\nmin_free = \"95%\"\n", "'cache.min_free' must be a number of bytes or a percentage"},
        {"[cache]\nmin_free = -1\n", "'cache.min_free' must be a number of bytes or a percentage"},
        {"[store]\nurl = \"mysql://db/zeda\"\n", "'store.url' must be empty or a postgresql:// URL"},
    };
    ScratchDir dir;
    for (const BadFile& bad : cases) {
        SCOPED_TRACE(bad.text);
        std::string path = dir.Write("bad.toml", bad.text);
        cfg::Config config = cfg::DefaultConfig();
        std::string error;
        EXPECT_FALSE(cfg::LoadConfigFile(path, config, error));
        EXPECT_EQ(error.rfind(path + ": key ", 0), 0u) << error;
        EXPECT_NE(error.find(bad.key), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_TRUE(config.folders.empty());
    }
}

TEST(ConfigFile, SyntaxErrorNamesFileAndLine) {
    ScratchDir dir;
    std::string path = dir.Write("broken.toml", "data_dir = \"/x\"\n[server\n");
    cfg::Config config = cfg::DefaultConfig();
    std::string error;
    EXPECT_FALSE(cfg::LoadConfigFile(path, config, error));
    EXPECT_EQ(error.rfind(path + ":2: ", 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

TEST(ConfigFile, SavedFileLoadsBackToTheSameSettings) {
    ScratchDir dir;
    cfg::Config original = cfg::DefaultConfig();
    original.dataDir = "/var/lib/some where";
    original.homesDir = "/srv/homes";
    original.publicUrl = "https://files.example.org";
    original.minUid = 2000;
    original.server.listen = "[::1]:8443";
    original.server.maxBodyBytes = 1234;
    original.server.trustedProxies = {"127.0.0.1", "::1"};
    original.server.metricsFrom = {"192.0.2.7"};
    original.limits.maxPixels = 0;
    original.cache.maxBytes = 5;
    original.cache.minFreeBytes = 0;
    original.cache.minFreePercent = 7;
    original.store.url = "postgresql://zeda@db.example.org/zeda";
    original.sharing.loginFailureBaseDelayMs = 0;
    cfg::SharedFolder photos;
    photos.name = "Photos \"2024\" \xc3\xa9t\xc3\xa9";
    photos.directory = "/srv/photos with space";
    photos.users = {{"alice", cfg::Access::ReadWrite}, {"b.o-b", cfg::Access::ReadOnly}, {"eve", cfg::Access::None}};
    cfg::SharedFolder empty;
    empty.name = "empty";
    empty.directory = "/srv/empty";
    original.folders = {photos, empty};

    std::string path = dir / "saved.toml";
    std::string error;
    ASSERT_TRUE(cfg::SaveConfigFile(original, path, error)) << error;
    cfg::Config loaded = cfg::DefaultConfig();
    ASSERT_TRUE(cfg::LoadConfigFile(path, loaded, error)) << error;

    EXPECT_EQ(loaded.dataDir, original.dataDir);
    EXPECT_EQ(loaded.homesDir, original.homesDir);
    EXPECT_EQ(loaded.publicUrl, original.publicUrl);
    EXPECT_EQ(loaded.minUid, original.minUid);
    EXPECT_EQ(loaded.server.listen, original.server.listen);
    EXPECT_EQ(loaded.server.maxBodyBytes, original.server.maxBodyBytes);
    EXPECT_EQ(loaded.server.trustedProxies, original.server.trustedProxies);
    EXPECT_EQ(loaded.server.metricsFrom, original.server.metricsFrom);
    EXPECT_EQ(loaded.limits.maxPixels, 0);
    EXPECT_EQ(loaded.cache.maxBytes, 5);
    EXPECT_EQ(loaded.cache.minFreeBytes, 0);
    EXPECT_EQ(loaded.cache.minFreePercent, 7);
    EXPECT_EQ(loaded.store.url, "postgresql://zeda@db.example.org/zeda");
    EXPECT_EQ(loaded.sharing.loginFailureBaseDelayMs, 0);
    EXPECT_EQ(loaded.sourceFile, path);
    ASSERT_EQ(loaded.folders.size(), 2u);
    EXPECT_EQ(loaded.folders[0].name, photos.name);
    EXPECT_EQ(loaded.folders[0].directory, photos.directory);
    EXPECT_EQ(loaded.folders[0].users, photos.users);
    EXPECT_EQ(loaded.folders[1].name, "empty");
    EXPECT_TRUE(loaded.folders[1].users.empty());

    // Saving what was loaded changes nothing: the format is stable.
    std::string again = dir / "again.toml";
    ASSERT_TRUE(cfg::SaveConfigFile(loaded, again, error)) << error;
    std::ifstream first(path), second(again);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}),
              std::string(std::istreambuf_iterator<char>(second), {}));
}

TEST(ConfigFile, DefaultDataDirectoryIsWrittenSoAnotherUserReadsTheSameOne) {
    ScratchDir dir;
    cfg::Config config = cfg::DefaultConfig();
    std::string path = dir / "defaults.toml";
    std::string error;
    ASSERT_TRUE(cfg::SaveConfigFile(config, path, error)) << error;
    std::ifstream file(path);
    std::string text(std::istreambuf_iterator<char>(file), {});
    EXPECT_NE(text.find("data_dir = "), std::string::npos) << text;
}

}  // namespace
