#include "platform/config/config.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

// The file names the modules that serve loads while it is root: one that
// another user could change is refused, and so is a directory (it read as
// an empty file, the built-in defaults).
TEST(ConfigFile, AFileAnotherUserCouldChangeIsRefusedWithOneLine) {
    ScratchDir dir;
    struct Case {
        const char* what;
        mode_t mode;
        bool anotherOwner;
        bool anotherGroup;    // the group of another user
        const char* refusal;  // nullptr: it loads
    };
    const Case cases[] = {
        {"its owner's alone", 0644, false, false, nullptr},
        {"its group may write", 0664, false, false, nullptr},
        {"anyone may write", 0666, false, false, "any user may write it"},
        {"another user's", 0644, true, false, "belongs to"},
        {"another user's group may read", 0640, false, true, nullptr},
        {"another user's group may write", 0660, false, true, "its group zt"},
    };
    const bool root = test_support::RunningAsRoot();
    std::unique_ptr<test_support::SystemUser> other;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if ((c.anotherOwner || c.anotherGroup) && !root) {
            continue;  // only root gives a file away
        }
        std::string path = dir.Write("settings.toml", "[limits]\ncpu_s = 7\n");
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        if (c.anotherOwner || c.anotherGroup) {
            if (!other) {
                other = std::make_unique<test_support::SystemUser>("cfg");
            }
            ASSERT_EQ(chown(path.c_str(), c.anotherOwner ? other->Uid() : geteuid(), other->Gid()), 0);
        }
        cfg::Config config = cfg::DefaultConfig();
        std::string error;
        if (c.refusal == nullptr) {
            EXPECT_TRUE(cfg::LoadConfigFile(path, config, error)) << error;
            EXPECT_EQ(config.limits.cpuSeconds, 7);
            continue;
        }
        EXPECT_FALSE(cfg::LoadConfigFile(path, config, error));
        EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_NE(config.limits.cpuSeconds, 7);
    }
    cfg::Config config = cfg::DefaultConfig();
    std::string error;
    EXPECT_FALSE(cfg::LoadConfigFile(dir.MakeDir("settings.d"), config, error));
    EXPECT_EQ(error.rfind(dir / "settings.d" + ": ", 0), 0u) << error;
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

// The keys of the example configuration, each as "section.key" (or "key"
// at the top), with the value the example shows; its folders are left out,
// since the store takes them in.
std::vector<std::pair<std::string, std::string>> ExampleKeys() {
    std::ifstream example(ZEDA_EXAMPLE_CONFIG);
    EXPECT_TRUE(example.good()) << ZEDA_EXAMPLE_CONFIG;
    std::vector<std::pair<std::string, std::string>> keys;
    std::string section;
    const std::regex header(R"(^(?:# )?\[([a-z_.]+)\]\s*$)");
    const std::regex key(R"(^# ([a-z_]+) = (.+)$)");
    for (std::string line; std::getline(example, line);) {
        std::smatch match;
        if (std::regex_match(line, match, header)) {
            section = match[1];
        } else if (std::regex_match(line, match, key) && section.rfind("folders", 0) != 0) {
            keys.emplace_back(section.empty() ? match[1].str() : section + "." + match[1].str(), match[2]);
        }
    }
    return keys;
}

// A file that sets every key to the given TOML values.
std::string FileSetting(const std::vector<std::pair<std::string, std::string>>& values) {
    std::string top, sections, section;
    for (const auto& [path, value] : values) {
        size_t dot = path.find('.');
        if (dot == std::string::npos) {
            top += path + " = " + value + "\n";
            continue;
        }
        if (path.substr(0, dot) != section) {
            section = path.substr(0, dot);
            sections += "[" + section + "]\n";
        }
        sections += path.substr(dot + 1) + " = " + value + "\n";
    }
    return top + sections;
}

std::string TomlText(const toml::node& node) {
    std::ostringstream text;
    node.visit([&text](const auto& value) { text << value; });
    return text.str();
}

// Every key of the example, each set away from its default: read, written
// and read again, each comes back with its value, and writing what was
// read back changes nothing. A key the writer does not know would vanish
// from the written file here.
TEST(ConfigFile, EveryKeyOfTheExampleRoundTrips) {
    const std::map<std::string, std::string> otherValues = {
        {"data_dir", R"("/srv/zeda data")"},
        {"modules_dir", R"("/opt/zeda/modules")"},
        {"homes_dir", R"("/srv/homes")"},
        {"min_uid", "2000"},
        {"public_url", R"("https://files.example.net")"},
        {"server.listen", R"("[::1]:8443")"},
        {"server.user", R"("zeda-front")"},
        {"server.fronts", "3"},
        {"server.max_children", "4095"},
        {"server.prefork", "5"},
        {"server.request_timeout_s", "31"},
        {"server.worker_requests", "1001"},
        {"server.worker_idle_s", "31"},
        {"server.idle_workers_per_owner", "5"},
        {"server.idle_workers", "2"},
        {"server.worker_max_age_s", "61"},
        {"server.header_timeout_s", "11"},
        {"server.body_timeout_s", "12"},
        {"server.keepalive_timeout_s", "16"},
        {"server.write_timeout_s", "29"},
        {"server.max_connections", "8193"},
        {"server.max_connections_per_address", "65"},
        {"server.max_request_line_bytes", "8191"},
        {"server.max_header_bytes", "16383"},
        {"server.max_body_bytes", "65537"},
        {"server.access_log", R"("/var/log/zeda access.log")"},
        {"server.trusted_proxies", R"(["127.0.0.1", "::1"])"},
        {"server.metrics_from", R"(["192.0.2.7"])"},
        {"limits.max_file_bytes", "268435457"},
        {"limits.max_pixels", "0"},
        {"limits.max_interlaced_pixels", "30000001"},
        {"limits.max_video_pixels", "35389441"},
        {"limits.decode_timeout_s", "21"},
        {"limits.address_space_bytes", "2147483649"},
        {"limits.cpu_s", "31"},
        {"cache.max_bytes", "5"},
        {"cache.failure_ttl_s", "601"},
        {"cache.min_free", R"("7%")"},
        {"cache.trim_interval_s", "11"},
        {"sharing.session_ttl_s", "43201"},
        {"sharing.login_failure_base_delay_ms", "0"},
        {"sharing.login_failure_max_delay_ms", "8001"},
        {"sharing.login_failures_per_link_per_hour", "61"},
        {"sharing.min_password_length", "11"},
        {"download.zip_max_files", "10001"},
        {"download.zip_max_bytes", "8589934593"},
        {"store.url", R"("postgresql://zeda@db.example.net/zeda")"},
    };
    const std::vector<std::pair<std::string, std::string>> example = ExampleKeys();
    ASSERT_GE(example.size(), otherValues.size() / 2) << "the example's keys were not found";
    std::vector<std::pair<std::string, std::string>> changed;
    std::set<std::string> seen;
    for (const auto& [path, shown] : example) {
        auto other = otherValues.find(path);
        ASSERT_NE(other, otherValues.end()) << path << ": give the test a value other than its default";
        changed.emplace_back(path, other->second);
        seen.insert(path);
    }
    for (const auto& [path, value] : otherValues) {
        EXPECT_EQ(seen.count(path), 1u) << path << " is not in the example configuration";
    }

    ScratchDir dir;
    std::string error;
    cfg::Config fromExample = cfg::DefaultConfig();
    EXPECT_TRUE(cfg::LoadConfigFile(dir.Write("example.toml", FileSetting(example)), fromExample, error)) << error;

    const std::string input = FileSetting(changed);
    cfg::Config read = cfg::DefaultConfig();
    ASSERT_TRUE(cfg::LoadConfigFile(dir.Write("changed.toml", input), read, error)) << error;
    const std::string saved = dir / "saved.toml";
    ASSERT_TRUE(cfg::SaveConfigFile(read, saved, error)) << error;
    const toml::table asSet = toml::parse(input);
    const toml::table asSaved = toml::parse_file(saved);
    for (const auto& [path, value] : changed) {
        SCOPED_TRACE(path);
        const toml::node* written = asSaved.at_path(path).node();
        ASSERT_NE(written, nullptr) << "left out of the saved file";
        EXPECT_EQ(TomlText(*written), TomlText(*asSet.at_path(path).node()));
    }

    cfg::Config reread = cfg::DefaultConfig();
    ASSERT_TRUE(cfg::LoadConfigFile(saved, reread, error)) << error;
    const std::string again = dir / "again.toml";
    ASSERT_TRUE(cfg::SaveConfigFile(reread, again, error)) << error;
    std::ifstream first(saved), second(again);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}),
              std::string(std::istreambuf_iterator<char>(second), {}));
}

}  // namespace
