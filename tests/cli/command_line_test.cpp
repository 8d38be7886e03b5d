// zeda-webapi's command line as an operator meets it: help for every
// command, bad values refused before any work, read-only commands that make
// nothing, and a configuration whose values name what does not exist.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <functional>
#include <sstream>

#include "platform/cli/link_commands.h"
#include "platform/cli/man_page.h"
#include "platform/cli/program.h"
#include "platform/config/config.h"
#include "tests/cli/run_command.h"
#include "tests/webfm/test_support.h"

namespace {

namespace fs = std::filesystem;
using clitest::Outcome;
using test_support::ScratchDir;

// Every command of the tree, with the names of its options.
void Leaves(const CLI::App& node, const std::string& path,
            std::vector<std::pair<std::string, std::vector<std::string>>>& leaves) {
    // Option groups are nameless nodes of the tree: their options are the command's.
    auto children = node.get_subcommands([](const CLI::App* child) { return !child->get_name().empty(); });
    // A node without named children is a command that can be run. Only these are collected; a node
    // such as "link" just passes its name down.
    if (children.empty()) {
        std::vector<std::string> names;
        for (const CLI::Option* option : node.get_options()) {
            // Asks for all the names of an option at once: short and long forms come back joined
            // by a comma, as in "-x,--example", and a positional gives its own name. The help must
            // therefore show them in that same joined form.
            names.push_back(option->get_name(false, true));
        }
        auto isGroup = [](const CLI::App* child) { return child->get_name().empty(); };
        // Groups are read one level deep, straight below the command.
        for (const CLI::App* group : node.get_subcommands(isGroup)) {
            for (const CLI::Option* option : group->get_options()) {
                names.push_back(option->get_name(false, true));
            }
        }
        leaves.emplace_back(path, names);
    }
    for (const CLI::App* child : children) {
        // The path grows by one word per level: "" becomes "link", then "link create".
        Leaves(*child, path.empty() ? child->get_name() : path + " " + child->get_name(), leaves);
    }
}

// Splits at whitespace and knows no quotes, so an argument holding a space cannot be written this
// way. The tests add scratch paths as whole words for that reason. An empty line gives no words,
// which is how the case without a command is made.
std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// Runs words, failing the test if the configuration is even set up.
Outcome RunRefusedBeforeWork(const std::vector<std::string>& words) {
    std::istringstream in;
    std::ostringstream out, err;
    bool setUp = false;
    // The callback takes the place that cli::LoadConfiguration has in RunWithConfigFile. It
    // records that it was reached and reports failure, so words that parse by mistake are noticed
    // without a configuration being read.
    int status = cli::RunCommandLine(words, {in, out, err},
                                     [&](cli::ProgramOptions&, const cli::CommandSet::Entry&, const cli::Streams&) {
                                         setUp = true;
                                         return cli::kExitFailure;
                                     });
    // An EXPECT, not an ASSERT: the outcome is still returned and the caller's own checks run as
    // well.
    EXPECT_FALSE(setUp) << "the words were taken for a command to run";
    return {status, out.str(), err.str()};
}

// Runs words as the program does: the configuration file is read and checked.
Outcome RunWithConfigFile(const std::vector<std::string>& words) {
    std::istringstream in;
    std::ostringstream out, err;
    int status = cli::RunCommandLine(words, {in, out, err}, cli::LoadConfiguration);
    // Puts the defaults back, so that a configuration installed by this run does not reach the
    // next one.
    cfg::InstallConfig(cfg::DefaultConfig());
    return {status, out.str(), err.str()};
}

// Takes the list of commands from the declared tree itself, so a new command or option is covered
// without touching this test. Each command is then run with --help through the real entry point.
TEST(CommandLine, EveryCommandsHelpListsItsOptions) {
    CLI::App app;
    cli::ProgramOptions options;
    cli::CommandSet commands;
    cli::DeclareProgram(app, options, commands, "test");
    std::vector<std::pair<std::string, std::vector<std::string>>> leaves;
    Leaves(app, "", leaves);
    // Without a lower bound, a walk that found nothing would let the loops below pass with nothing
    // checked.
    ASSERT_GE(leaves.size(), 15u);
    for (const auto& [path, names] : leaves) {
        SCOPED_TRACE(path);
        std::vector<std::string> words = Words(path);
        words.push_back("--help");
        Outcome help = RunRefusedBeforeWork(words);
        EXPECT_EQ(help.status, cli::kExitOk) << help.err;
        // The whole path must follow the program's name, so the help of a parent command does not
        // pass for that of its child.
        EXPECT_NE(help.out.find("Usage: zeda-webapi " + path), std::string::npos) << help.out;
        for (const std::string& name : names) {
            EXPECT_NE(help.out.find(name), std::string::npos) << name << " missing from\n" << help.out;
        }
    }
    // Defaults and allowed values are part of the help.
    Outcome warm = RunRefusedBeforeWork({"thumbs", "warm", "--help"});
    // The limits shown here are the ones the bad-value test below steps over with "huge", 0 and
    // 257.
    EXPECT_NE(warm.out.find("{small,medium,large,xl}"), std::string::npos) << warm.out;
    EXPECT_NE(warm.out.find("[1 - 256]"), std::string::npos) << warm.out;
    // The manual page is written from the same tree.
    const std::string page = cli::ManPage(app, "1.2.3");
    for (const auto& [path, names] : leaves) {
        std::string roffPath;
        for (char c : path) {
            // The page writes a hyphen as \- in its headings, so a command word "a-b" is searched
            // for as "a\-b". The program's own name is escaped the same way in the text below.
            roffPath += c == '-' ? std::string("\\-") : std::string(1, c);
        }
        EXPECT_NE(page.find(".SS zeda\\-webapi " + roffPath), std::string::npos) << path;
    }
    // Written on the build machine: no default that is only that machine's.
    EXPECT_NE(page.find("files made at once (default: one per core)"), std::string::npos) << page;
}

TEST(CommandLine, EachBadValueIsRefusedBeforeWorkWithOneLine) {
    // Each pair is a command line and a text its error must contain, mostly with the command and
    // option that refused it. Several values sit just past a limit: port 65536 is one above the
    // highest, and 0 and 257 lie on either side of 1 to 256. 2099-02-30 lies in the future but is
    // no day of the calendar, and ::1:8080 lacks the brackets that would tell address from port.
    const std::pair<const char*, const char*> cases[] = {
        {"", "zeda-webapi: no command given"},
        {"frob", "zeda-webapi: The following argument was not expected: frob"},
        {"serve --listen localhost:80", "zeda-webapi serve: --listen: 'localhost:80' is not ADDRESS:PORT"},
        {"serve --listen 127.0.0.1:65536", "zeda-webapi serve: --listen:"},
        {"serve --listen ::1:8080", "zeda-webapi serve: --listen: '::1:8080' is not ADDRESS:PORT"},
        {"serve --max-children 0", "zeda-webapi serve: --max-children:"},
        {"serve --max-children many", "zeda-webapi serve: --max-children:"},
        {"cgi --frob", "zeda-webapi cgi: The following argument was not expected: --frob"},
        {"link create --owner a --path photos", "zeda-webapi link create: --path: 'photos' is not a path"},
        {"link create --owner a --path /p/../q", "without '.' or '..'"},
        {"link create --owner a --path /p --expires 2001-01-01", "zeda-webapi link create: --expires:"},
        {"link create --owner a --path /p --expires 3w", "is not a future date"},
        {"link create --owner a --path /p --expires 2099-02-30", "is not a future date"},
        {"link set ID --download --sometimes",
         "zeda-webapi link set: The following argument was not expected: --sometimes"},
        {"link set ID", "zeda-webapi link set: "},
        {"link set ID --download --no-download", "zeda-webapi link set: "},
        {"link revoke ID1 ID2", "zeda-webapi link revoke: The following argument was not expected: ID2"},
        {"folder add a/b /tmp", "zeda-webapi folder add: NAME: 'a/b' is not a usable folder name"},
        {"folder add x /tmp --grant alice", "zeda-webapi folder add: --grant: grant 'alice' is not USER:ro or USER:rw"},
        {"folder grant x alice:admin", "is not USER:ro or USER:rw"},
        {"thumbs warm relative", "zeda-webapi thumbs warm: PATH: 'relative' is not a path"},
        {"thumbs warm /p --jobs 0", "zeda-webapi thumbs warm: --jobs: Value 0 not in range 1 to 256"},
        {"thumbs warm /p --jobs 257", "--jobs: Value 257 not in range"},
        {"thumbs warm /p --size huge", "zeda-webapi thumbs warm: --size: huge not in {small,medium,large,xl}"},
        {"thumbs prune now", "zeda-webapi thumbs prune: The following argument was not expected: now"},
        {"store vacuum", "zeda-webapi store: A subcommand is required"},
        {"link list --modules /tmp", "zeda-webapi link list: --modules does not apply here"},
    };
    for (const auto& [line, says] : cases) {
        SCOPED_TRACE(line);
        Outcome outcome = RunRefusedBeforeWork(Words(line));
        // kExitUsage marks words that were wrong, as opposed to kExitFailure for a command that
        // ran and failed.
        EXPECT_EQ(outcome.status, cli::kExitUsage);
        EXPECT_NE(outcome.err.find(says), std::string::npos) << outcome.err;
        // The first newline must also be the last character, which rules out both a second line
        // and a missing line end. An empty text would pass, as npos equals size() - 1 there, but
        // the search above has already failed for it.
        EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << "one line: " << outcome.err;
        EXPECT_EQ(outcome.out, "");
    }
}

// LinkIdsAsArguments rewrites the words before they are parsed, because an id with a leading dash
// would be read as an option. It puts the id at the end behind "--", after which the parser takes
// words as positionals only.
TEST(CommandLine, ALinkIdThatStartsWithADashIsTheId) {
    const std::string id = "-AAAAAAAAAAAAAAAAAAAAA";
    using Words = std::vector<std::string>;
    // Input and expected result; Words is the vector type here and hides the function of that
    // name. Options that followed the id have to move ahead of the "--", as --generate-password
    // does, or they would be read as positionals too. The value of --owner, a dashed word of
    // another length, an id already behind "--" and an id given to a folder command all stay put.
    const std::pair<Words, Words> cases[] = {
        {{"link", "revoke", id}, {"link", "revoke", "--", id}},
        {{"--config", "x", "link", "passwd", id, "--generate-password"},
         {"--config", "x", "link", "passwd", "--generate-password", "--", id}},
        {{"link", "set", id, "--no-download"}, {"link", "set", "--no-download", "--", id}},
        // Anything else stays as it is.
        {{"link", "create", "--owner", id}, {"link", "create", "--owner", id}},
        {{"link", "revoke", "--bogus"}, {"link", "revoke", "--bogus"}},
        {{"link", "revoke", "-AAAA"}, {"link", "revoke", "-AAAA"}},
        {{"link", "revoke", "--", id}, {"link", "revoke", "--", id}},
        {{"folder", "revoke", id}, {"folder", "revoke", id}},
    };
    for (const auto& [words, read] : cases) {
        // A failure prints the input words, since the table's rows have no names.
        EXPECT_EQ(cli::LinkIdsAsArguments(words), read) << testing::PrintToString(words);
    }
}

TEST(CommandLine, ReadOnlyCommandsOnAMissingStoreMakeNothing) {
    ScratchDir dir;
    // An empty file named on the command line keeps the run on default values, whatever
    // configuration the machine has.
    const std::string config = dir.Write("empty.toml", "");
    // Two levels that do not exist, so the last check can tell that not even the parent folder was
    // made.
    const std::string data = dir / "missing/data";
    const char* lines[] = {"link list", "link list --json", "folder list", "thumbs warm /photos --dry-run",
                           "store check"};
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        std::vector<std::string> words = {"--config", config, "--data", data};
        for (const std::string& word : Words(line)) {
            words.push_back(word);
        }
        Outcome outcome = RunWithConfigFile(words);
        // The words are valid and only the store is absent, hence kExitFailure and not kExitUsage.
        EXPECT_EQ(outcome.status, cli::kExitFailure);
        EXPECT_NE(outcome.err.find("no store at " + data + "/links.sqlite"), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << "one line: " << outcome.err;
        EXPECT_FALSE(fs::exists(dir / "missing"));
    }
}

// A cache that cannot be read is a failure, not an empty cache; one not made
// yet has nothing to trim.
TEST(CommandLine, ThumbsPruneOfACacheItCannotReadFails) {
    ScratchDir dir;
    const std::string empty = dir.Write("empty.toml", "");
    // Nothing exists under "fresh", so prune has no cache to read and succeeds.
    Outcome none = RunWithConfigFile({"--config", empty, "--data", dir / "fresh", "thumbs", "prune"});
    EXPECT_EQ(none.status, cli::kExitOk) << none.err;
    dir.MakeDir("data");
    // A plain file where the cache folder belongs fails with "Not a directory" for root as well,
    // whereas a folder without read permission would still open for root.
    dir.Write("data/thumbs", "not a folder");
    Outcome unreadable = RunWithConfigFile({"--config", empty, "--data", dir / "data", "thumbs", "prune"});
    EXPECT_EQ(unreadable.status, cli::kExitFailure) << unreadable.out;
    // Compares the complete text, which also pins it to a single line.
    EXPECT_EQ(unreadable.err, "zeda-webapi thumbs prune: cannot read the cache " + (dir / "data/thumbs") +
                                  ": Not a directory\n");
    EXPECT_EQ(unreadable.out, "");
}

// A configuration file named but not there is refused by every command: a
// folder added on the defaults would land in another store than the one
// the operator meant.
TEST(CommandLine, ANamedConfigurationThatIsNotThereStopsEveryCommand) {
    ScratchDir dir;
    // The folder to add does exist, so the missing configuration is the only thing left to stop
    // "folder add".
    dir.MakeDir("photos");
    // Only the path is built; no file is written there.
    const std::string missing = dir / "typo.toml";
    const char* lines[] = {"folder add photos PHOTOS", "folder list", "folder remove photos", "link list",
                           "store check"};
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        std::vector<std::string> words = {"--config", missing, "--data", dir / "data"};
        for (const std::string& word : Words(line)) {
            // PHOTOS is a placeholder for the scratch folder, whose path is known only at run
            // time.
            words.push_back(word == "PHOTOS" ? std::string(dir / "photos") : word);
        }
        Outcome outcome = RunWithConfigFile(words);
        EXPECT_EQ(outcome.status, cli::kExitUsage);
        // rfind from position 0 can match only at the start, so this tests that the message begins
        // with the program and the missing file's path.
        EXPECT_EQ(outcome.err.rfind("zeda-webapi: " + missing + ":", 0), 0u) << outcome.err;
        EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << "one line: " << outcome.err;
        // The data folder must stay absent even after "folder add", the one command here that
        // would have made a store.
        EXPECT_FALSE(fs::exists(dir / "data"));
    }
}

// A check of a store that is there writes nothing beside it: serve's start
// makes the space reserve, a check must not.
TEST(CommandLine, StoreCheckOfAnExistingStoreChangesNothing) {
    ScratchDir dir;
    dir.MakeDir("photos");
    dir.MakeDir("family");
    const std::string data = dir / "data";
    const std::string empty = dir.Write("empty.toml", "");
    // This first command makes the store. The rest of the test means nothing without it, hence the
    // ASSERT.
    ASSERT_EQ(RunWithConfigFile({"--config", empty, "--data", data, "folder", "add", "photos", dir / "photos"}).status,
              cli::kExitOk);
    // Clears away a reserve left by the command above, so one found at the end can only come from
    // the check. Removing a file that is not there is no error.
    fs::remove(data + "/links.sqlite.reserve");
    // The directory has to exist, because a configuration naming an absent one is refused before
    // the command runs.
    const std::string withFolders =
        dir.Write("folders.toml", "[folders.family]\ndirectory = \"" + (dir / "family") + "\"\n");

    Outcome check = RunWithConfigFile({"--config", withFolders, "--data", data, "store", "check"});
    EXPECT_EQ(check.status, cli::kExitOk) << check.err;
    // The notice goes to the error stream while the status stays kExitOk, so output there does not
    // by itself mean that the check failed.
    EXPECT_NE(check.err.find("folders.toml is not read"), std::string::npos) << check.err;
    EXPECT_FALSE(fs::exists(data + "/links.sqlite.reserve"));
}

TEST(CommandLine, ADryRunOfThumbsWarmListsWhatItWouldMakeAndMakesNothing) {
    ScratchDir dir;
    dir.MakeDir("photos/sub");
    // Written in the opposite order to the one expected below. The contents are single letters and
    // no real images, so the listing cannot depend on decoding them.
    dir.Write("photos/sub/b.jpg", "b");
    dir.Write("photos/a.png", "a");
    dir.Write("photos/notes.txt", "not served");
    cfg::Config config = cfg::DefaultConfig();
    config.dataDir = dir / "data";
    // Installed directly instead of through a file, which is why the commands here go through
    // RunInstalled and not RunWithConfigFile.
    cfg::InstallConfig(config);
    // The grant decides whom the thumbnails are for: the summary line below names nobody.
    ASSERT_EQ(clitest::RunInstalled({"folder", "add", "photos", dir / "photos", "--grant", "nobody:ro"}).status,
              cli::kExitOk);
    Outcome dry = clitest::RunInstalled({"thumbs", "warm", "/photos", "--dry-run", "--jobs", "3", "--size", "xl"});
    cfg::InstallConfig(cfg::DefaultConfig());
    EXPECT_EQ(dry.status, cli::kExitOk) << dry.err;
    // Paths are given as shares see them, beginning with /photos and not with the scratch folder.
    // notes.txt is left out and not counted, and the size and the 3 come from the options.
    EXPECT_EQ(dry.out,
              "/photos/a.png\n/photos/sub/b.jpg\nwould warm 2 files for nobody in xl, JPEG and WebP, 3 at a time\n");
    EXPECT_FALSE(fs::exists(dir / "data/thumbs"));
}

TEST(CommandLine, AConfigurationNamingWhatDoesNotExistStopsWithOneLine) {
    ScratchDir dir;
    // A plain file, for the case where a shared folder's directory exists but is no directory.
    const std::string file = dir.Write("file", "");
    dir.MakeDir("photos");
    // Each pair is a configuration and the key its error must name. The values fail in different
    // ways: a scheme other than http or https, a URL without a host, a host name where an address
    // is wanted, port 70000 above the limit of 65535, a missing port, and a user the system does
    // not have.
    const std::pair<std::string, std::string> cases[] = {
        {"public_url = \"not a url\"\n", "key 'public_url'"},
        {"public_url = \"ftp://files.example.org\"\n", "key 'public_url'"},
        {"public_url = \"https://\"\n", "key 'public_url'"},
        {"[server]\nlisten = \"localhost:8080\"\n", "key 'server.listen'"},
        {"[server]\nlisten = \"127.0.0.1:70000\"\n", "key 'server.listen'"},
        {"[server]\nlisten = \"127.0.0.1\"\n", "key 'server.listen'"},
        // An IPv6 address in brackets alone: "2001:db8::1:80" may as well
        // be an address without its port; an IPv4 address never in them.
        {"[server]\nlisten = \"2001:db8::1:80\"\n", "key 'server.listen'"},
        {"[server]\nlisten = \"::1:8080\"\n", "key 'server.listen'"},
        {"[server]\nlisten = \"[127.0.0.1]:8080\"\n", "key 'server.listen'"},
        {"[folders.photos]\ndirectory = \"" + (dir / "absent") + "\"\n", "key 'folders.photos.directory'"},
        {"[folders.photos]\ndirectory = \"" + file + "\"\n", "key 'folders.photos.directory'"},
        {"[folders.photos]\ndirectory = \"" + (dir / "photos") + "\"\nusers = { no-such-user-zz = \"ro\" }\n",
         "key 'folders.photos.users' grants 'no-such-user-zz'"},
    };
    for (const auto& [text, says] : cases) {
        SCOPED_TRACE(text);
        const std::string config = dir.Write("zeda.toml", text);
        // No store exists here either. The usage status and the key in the message show that the
        // configuration is refused before "link list" gets to look for one.
        Outcome outcome = RunWithConfigFile({"--config", config, "--data", dir / "data", "link", "list"});
        EXPECT_EQ(outcome.status, cli::kExitUsage);
        // The message has to begin with the file's path, so the operator knows which file to mend.
        EXPECT_EQ(outcome.err.rfind("zeda-webapi: " + config + ": ", 0), 0u) << outcome.err;
        EXPECT_NE(outcome.err.find(says), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << "one line: " << outcome.err;
        EXPECT_FALSE(fs::exists(dir / "data"));
    }
    // The good forms of the same keys pass.
    const std::string good = dir.Write("zeda.toml", "public_url = \"https://photos.example.org/base\"\n[server]\n"
                                                    "listen = \"[::1]:8081\"\n[folders.photos]\ndirectory = \"" +
                                                        (dir / "photos") + "\"\nusers = { root = \"ro\" }\n");
    // The command still finds no store, so its status is not checked; what counts is that no key
    // is complained about. The grant names root because that user exists on practically any
    // system.
    Outcome passes = RunWithConfigFile({"--config", good, "--data", dir / "data", "link", "list"});
    EXPECT_EQ(passes.err.find("key '"), std::string::npos) << passes.err;
}

}  // namespace
