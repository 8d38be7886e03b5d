// zeda-webapi link, as an operator runs it, with a real owner whose rights
// decide what may be shared.

#include <gtest/gtest.h>
#include <json/json.h>

#include <pwd.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>
#include <memory>
#include <sstream>

#include "platform/config/config.h"
#include "platform/sharing/admission.h"
#include "platform/sharing/link_store.h"
#include "tests/cli/run_command.h"
#include "tests/webfm/test_support.h"

namespace {

using test_support::ScratchDir;
using test_support::SystemUser;

using clitest::Outcome;

// Runs the link subcommands for real system accounts and checks exit status, output and the stored
// link. One account, s_alice, holds a read-only grant on the shared folder "photos", while s_bob
// holds none, so refusals come from actual ownership and grants. The accounts are shared by the
// whole suite, but each test gets its own directory tree, configuration and store. Run and
// CreateLink go through the command; Stored and the direct store handles look past it at what was
// written.
class LinkCommand : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without root the pointers stay null. SetUp skips each test before anything reads them.
        if (test_support::RunningAsRoot()) {
            s_alice = std::make_unique<SystemUser>("a");
            s_bob = std::make_unique<SystemUser>("b");
        }
    }
    static void TearDownTestSuite() {
        // The accounts are let go when the suite ends, not at static destruction. Resetting a null
        // pointer, as in a run without root, does nothing.
        s_alice.reset();
        s_bob.reset();
    }
    void SetUp() override {
        if (!test_support::RunningAsRoot()) {
            // A skip in SetUp returns at once and the test body does not run, so the code below
            // may rely on both accounts.
            GTEST_SKIP() << "link owners are real users made for the test: run the tests as root";
        }
        m_dir.MakeDir("photos");
        m_dir.MakeDir("photos/trip");
        m_dir.Write("photos/trip/a.jpg", "a");
        // Mode 0600 with s_bob as owner leaves s_alice unable to read this file although it lies
        // inside a folder granted to her. The "cannot be read by" refusal depends on it.
        ASSERT_EQ(chown(m_dir.Write("photos/bobs.jpg", "b", 0600).c_str(), s_bob->Uid(), s_bob->Gid()), 0);
        m_dir.MakeDir("elsewhere");
        // The target is relative to photos, so it resolves to the sibling directory outside the
        // share. This is the "leads out of" case.
        ASSERT_EQ(symlink("../elsewhere", (m_dir / "photos/out").c_str()), 0);
        // This link stays inside the share, which shows that a path running through a symbolic
        // link is refused even when it would not escape.
        ASSERT_EQ(symlink("trip", (m_dir / "photos/trip-link").c_str()), 0);
        cfg::Config config = cfg::DefaultConfig();
        config.dataDir = m_dir / "data";
        // Only s_alice is granted anything. The refusal for s_bob would vanish if he were added
        // here.
        config.folders = {{"photos", m_dir / "photos", {{s_alice->Name(), cfg::Access::ReadOnly}}}};
        cfg::InstallConfig(config);
    }
    // This also runs after a skipped SetUp, where putting the default back changes nothing that
    // matters.
    void TearDown() override { cfg::InstallConfig(cfg::DefaultConfig()); }

    // input is what the command reads from standard input, such as the password for
    // --password-stdin.
    Outcome Run(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), "link");
        return clitest::RunInstalled(args, input);
    }
    std::string CreateLink(std::vector<std::string> extra = {}, const std::string& input = "") {
        // The trailing slash is deliberate: listings and stored links show the path as
        // /photos/trip.
        std::vector<std::string> args = {"create", "--owner", s_alice->Name(), "--path", "/photos/trip/"};
        args.insert(args.end(), extra.begin(), extra.end());
        Outcome created = Run(args, input);
        EXPECT_EQ(created.status, cli::kExitOk) << created.err;
        // The id is the first line of output. If the command failed and printed nothing, this
        // yields an empty id, and the failure is already recorded above.
        return created.out.substr(0, created.out.find('\n'));
    }
    ZEDA::LinkInfo Stored(const std::string& id) {
        std::string error;
        // The link is read through a fresh handle, so what is checked is what the command left in
        // the store.
        auto store = sharing::LinkStore::Open(cfg::CurrentConfig().DatabasePath(),
                                              sharing::Database::Mode::ExistingOnly, error);
        ZEDA::LinkInfo info;
        EXPECT_NE(store, nullptr) << error;
        EXPECT_EQ(store->Find(id, info).Code(), sharing::StatusCode::kOk);
        return info;
    }

    ScratchDir m_dir;
    static std::unique_ptr<SystemUser> s_alice, s_bob;
};

std::unique_ptr<SystemUser> LinkCommand::s_alice, LinkCommand::s_bob;

TEST_F(LinkCommand, CreatePrintsTheIdAndTheVisitorUrl) {
    // The doubled and trailing slashes must collapse to the single spelling /photos/trip checked
    // below.
    Outcome created = Run({"create", "--owner", s_alice->Name(), "--path", "/photos//trip/"});
    ASSERT_EQ(created.status, cli::kExitOk) << created.err;
    std::string id = created.out.substr(0, created.out.find('\n'));
    // Standard output is exactly two lines, id and URL, so a script can take them apart. The
    // remark on where the URL comes from goes to standard error.
    EXPECT_EQ(created.out, id + "\nhttp://127.0.0.1:8080/s/" + id + "\n");
    EXPECT_NE(created.err.find("the URL is made from server.listen (127.0.0.1:8080)"), std::string::npos)
        << created.err;
    ZEDA::LinkInfo link = Stored(id);
    EXPECT_EQ(link.GetOwner(), s_alice->Name());
    EXPECT_EQ(link.GetFilePath(), "/photos/trip");
    // Zero stands for a link that does not expire; the listing shows it as "never".
    EXPECT_EQ(link.GetExpiresAt(), 0);
    EXPECT_FALSE(link.HasPassword());

    cfg::Config config = cfg::CurrentConfig();
    // The trailing slash must not be doubled: the expected URL has a single one before "s/".
    config.publicUrl = "https://files.example.org/";
    cfg::InstallConfig(config);
    Outcome file = Run({"create", "--owner", s_alice->Name(), "--path", "/photos/trip/a.jpg"});
    ASSERT_EQ(file.status, cli::kExitOk) << file.err;
    std::string fileId = file.out.substr(0, file.out.find('\n'));
    EXPECT_EQ(file.out, fileId + "\nhttps://files.example.org/s/" + fileId + "\n");
    EXPECT_NE(file.err.find("the URL is made from public_url"), std::string::npos) << file.err;
}

TEST_F(LinkCommand, ExpiryAndPassword) {
    time_t before = time(nullptr);
    // The start time is read before the command runs, so five seconds of slack cover its running
    // time. 7d is 7 * 86400 = 604800 seconds.
    EXPECT_NEAR(Stored(CreateLink({"--expires", "7d"})).GetExpiresAt(), before + 7 * 86400, 5);
    EXPECT_NEAR(Stored(CreateLink({"--expires", "12h"})).GetExpiresAt(), before + 12 * 3600, 5);
    std::tm endOfDay{};
    // tm_year counts from 1900, so 2099 is 199, and tm_mon counts from zero, so 1 is February. The
    // link thus lasts through the whole of 31 January and ends at the midnight after it.
    endOfDay.tm_year = 2099 - 1900;
    endOfDay.tm_mon = 1;  // the day after 2099-01-31, local time
    endOfDay.tm_mday = 1;
    // -1 lets mktime work out whether daylight saving time applies on that day.
    endOfDay.tm_isdst = -1;
    EXPECT_EQ(Stored(CreateLink({"--expires", "2099-01-31"})).GetExpiresAt(), mktime(&endOfDay));

    // The line ending is not part of the password: the login below succeeds without it, while the
    // space inside is kept.
    std::string id = CreateLink({"--password-stdin"}, "s3cret words\n");
    EXPECT_TRUE(Stored(id).HasPassword());
    std::string error;
    auto store = sharing::LinkStore::Open(cfg::CurrentConfig().DatabasePath(),
                                          sharing::Database::Mode::ExistingOnly, error);
    ASSERT_NE(store, nullptr);
    // Login takes its time in milliseconds, unlike the expiry above, which is in seconds.
    int64_t nowMs = static_cast<int64_t>(time(nullptr)) * 1000;
    const cfg::SharingSettings& settings = cfg::CurrentConfig().sharing;
    EXPECT_EQ(store->Login(id, "s3cret words", "c1", nowMs, settings).outcome, sharing::LoginResult::Outcome::Success);

    // A CRLF ending is dropped whole. If the carriage return stayed in, the last login below would
    // be refused.
    Outcome changed = Run({"passwd", id}, "n3w password\r\n");
    EXPECT_EQ(changed.status, cli::kExitOk) << changed.err;
    // The handle was opened before passwd ran, so this also shows that an open store sees a change
    // made by a later command.
    EXPECT_EQ(store->Login(id, "s3cret words", "c2", nowMs, settings).outcome, sharing::LoginResult::Outcome::Refused);
    EXPECT_EQ(store->Login(id, "n3w password", "c3", nowMs, settings).outcome, sharing::LoginResult::Outcome::Success);
}

TEST_F(LinkCommand, PasswordsAreLongEnoughOrGeneratedAndShownOnce) {
    const std::string alice = s_alice->Name();
    Outcome created = Run({"create", "--owner", alice, "--path", "/photos/trip", "--generate-password"});
    ASSERT_EQ(created.status, cli::kExitOk) << created.err;
    const std::string id = created.out.substr(0, created.out.find('\n'));
    const size_t shown = created.out.find("password: ");
    ASSERT_NE(shown, std::string::npos) << created.out;
    // The label "password: " is 10 characters long and the output ends in a newline, hence 11 off
    // the length. With the label at position p and 29 characters after it, the output is p + 40
    // long and the result is 29. This holds only while the password is the last thing printed.
    const std::string generated = created.out.substr(shown + 10, created.out.size() - shown - 11);
    EXPECT_EQ(generated.size(), 29u) << generated;
    EXPECT_EQ(created.err.find(generated), std::string::npos) << "on standard output only";
    EXPECT_EQ(Run({"list"}).out.find(generated), std::string::npos) << "shown once only";

    std::string error;
    auto store = sharing::LinkStore::Open(cfg::CurrentConfig().DatabasePath(),
                                          sharing::Database::Mode::ExistingOnly, error);
    ASSERT_NE(store, nullptr) << error;
    const int64_t nowMs = static_cast<int64_t>(time(nullptr)) * 1000;
    const cfg::SharingSettings& settings = cfg::CurrentConfig().sharing;
    using Login = sharing::LoginResult::Outcome;
    EXPECT_EQ(store->Login(id, generated, "c1", nowMs, settings).outcome, Login::Success);

    // passwd refuses a short one and keeps the old; a generated one replaces it.
    Outcome tooShort = Run({"passwd", id}, "short\n");
    EXPECT_EQ(tooShort.status, cli::kExitFailure);
    EXPECT_NE(tooShort.err.find("shorter than 10 characters"), std::string::npos) << tooShort.err;
    // A refused change must leave the stored password as it was, so the generated one still opens
    // the link.
    EXPECT_EQ(store->Login(id, generated, "c2", nowMs, settings).outcome, Login::Success);
    Outcome changed = Run({"passwd", id, "--generate-password"});
    ASSERT_EQ(changed.status, cli::kExitOk) << changed.err;
    // The length is fixed at the 29 characters checked above, so whatever follows the password is
    // left out.
    const std::string renewed = changed.out.substr(changed.out.find("password: ") + 10, 29);
    EXPECT_NE(renewed, generated);
    EXPECT_EQ(store->Login(id, generated, "c3", nowMs, settings).outcome, Login::Refused);
    EXPECT_EQ(store->Login(id, renewed, "c4", nowMs, settings).outcome, Login::Success);

    // The floor is a setting.
    cfg::Config config = cfg::CurrentConfig();
    // "four" has exactly four characters, so the floor itself is accepted. Under the default of 10
    // it would be refused.
    config.sharing.minPasswordLength = 4;
    cfg::InstallConfig(config);
    EXPECT_EQ(Run({"passwd", id}, "four\n").status, cli::kExitOk);
}

TEST_F(LinkCommand, ListAndRevoke) {
    // The order of creation matters: the JSON checks below expect this link at index 0 and the
    // locked one at index 1.
    std::string open = CreateLink();
    std::string locked = CreateLink({"--password-stdin"}, "a password here");
    Outcome revoked = Run({"revoke", open});
    EXPECT_EQ(revoked.status, cli::kExitOk) << revoked.err;

    Outcome text = Run({"list"});
    ASSERT_EQ(text.status, cli::kExitOk) << text.err;
    EXPECT_NE(text.out.find(open + "\t" + s_alice->Name() + "\t/photos/trip\t"), std::string::npos) << text.out;
    // The last columns are expiry, password, download and state. A revoked link stays in the
    // listing with its state changed.
    EXPECT_NE(text.out.find("\tnever\tno\tyes\trevoked\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\tnever\tyes\tyes\tactive\n"), std::string::npos) << text.out;
    // An encoded Argon2 hash carries this word, so a listing that let the stored hash through
    // would fail here.
    EXPECT_EQ(text.out.find("argon2"), std::string::npos);

    Outcome json = Run({"list", "--json"});
    ASSERT_EQ(json.status, cli::kExitOk) << json.err;
    Json::Value links;
    std::istringstream stream(json.out);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), stream, &links, nullptr)) << json.out;
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0]["id"], open);
    EXPECT_EQ(links[0]["state"], "revoked");
    // A default Json::Value is null: a link without expiry is reported as null, not as the stored
    // 0.
    EXPECT_EQ(links[0]["expires_at"], Json::Value());
    EXPECT_EQ(links[1]["id"], locked);
    EXPECT_EQ(links[1]["password"], true);
    EXPECT_EQ(links[1]["owner"], s_alice->Name());
    EXPECT_EQ(links[1]["url"], "http://127.0.0.1:8080/s/" + locked);

    // Links whose owner's name no longer stands for the account they were
    // made for: another account now has it, or none has.
    {
        std::string error;
        auto store = sharing::LinkStore::Open(cfg::CurrentConfig().DatabasePath(),
                                              sharing::Database::Mode::ExistingOnly, error);
        ASSERT_NE(store, nullptr) << error;
        ZEDA::LinkInfo made;
        // The store is written directly because the command would record the account's present
        // uid. With uid + 1 under the same name, the link looks as if it was made for an earlier
        // account, hence "owner replaced".
        ASSERT_TRUE(store->Create({s_alice->Name(), "/photos/trip", 0, "", s_alice->Uid() + 1}, 1, made, error));
        // No account has this name, which gives "owner deleted".
        ASSERT_TRUE(store->Create({"no-such-user-zz", "/photos/trip", 0, "", 4242}, 1, made, error));
        // The folder command refuses a grant to an unknown user, so this one too is set directly.
        // With it in place, the missing account is what the listing has to report, not a missing
        // grant.
        ASSERT_EQ(store->SetGrant("photos", "no-such-user-zz", cfg::Access::ReadOnly).Code(), sharing::StatusCode::kOk);
    }
    Outcome dead = Run({"list"});
    EXPECT_NE(dead.out.find("\tno\tyes\tdead: owner replaced\n"), std::string::npos) << dead.out;
    EXPECT_NE(dead.out.find("no-such-user-zz\t/photos/trip\t"), std::string::npos) << dead.out;
    EXPECT_NE(dead.out.find("\tno\tyes\tdead: owner deleted\n"), std::string::npos) << dead.out;
}

// A path may hold any byte but '/' and NUL: the table shows each link on one
// line of its columns, the JSON listing the path as it is.
TEST_F(LinkCommand, ListKeepsEachLinkOnOneLineWhateverItsPathHolds) {
    // Besides newline and tab, the name ends in the two bytes of U+0085, a control character that
    // some programs treat as a line break. It is valid UTF-8, so create accepts it.
    const std::string name = "new\nfake\tcolumns\xc2\x85";
    m_dir.MakeDir("photos/" + name);
    Outcome created = Run({"create", "--owner", s_alice->Name(), "--path", "/photos/" + name});
    ASSERT_EQ(created.status, cli::kExitOk) << created.err;
    const std::string id = created.out.substr(0, created.out.find('\n'));
    Outcome text = Run({"list"});
    ASSERT_EQ(text.status, cli::kExitOk) << text.err;
    // Two newlines are the heading and the one link. A raw newline from the name would make three.
    EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 2) << text.out;
    // The leading newline pins the id to the start of a row. The control character is escaped byte
    // by byte, as \xc2 and \x85.
    EXPECT_NE(text.out.find("\n" + id + "\t" + s_alice->Name() + "\t/photos/new\\x0afake\\x09columns\\xc2\\x85\t"),
              std::string::npos)
        << text.out;
    Outcome json = Run({"list", "--json"});
    Json::Value links;
    std::istringstream stream(json.out);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), stream, &links, nullptr)) << json.out;
    // After parsing, the path equals the name byte for byte, so the JSON listing loses nothing to
    // the escaping used in the table.
    EXPECT_EQ(links[0]["path"], "/photos/" + name);
}

// The data folder on a small file system of its own, filled up by a file
// that takes every block left: revocation and a new password must still land.
class FullDisk {
public:
    explicit FullDisk(const std::string& folder) : m_folder(folder) {
        // The folder must exist already as a mount point. A failed mount is only remembered, and
        // the test asks Mounted() and skips.
        m_mounted = test_support::RunProgram({"mount", "-t", "tmpfs", "-o", "size=24m,mode=0755", "tmpfs", folder}) == 0;
    }
    // The object is local to the test body, so it unmounts before the fixture's scratch directory
    // is destroyed. The -l option detaches the file system even if something still has it open.
    ~FullDisk() {
        if (m_mounted) {
            test_support::RunProgram({"umount", "-l", m_folder});
        }
    }
    bool Mounted() const { return m_mounted; }
    // dd has no count and so writes until no space is left, which makes it exit with an error.
    // That is the expected end, so its status is ignored; the test measures the free space
    // instead.
    void Fill() { test_support::RunProgram({"dd", "if=/dev/zero", "of=" + m_folder + "/filler", "bs=64k"}); }

private:
    std::string m_folder;
    bool m_mounted = false;
};

TEST_F(LinkCommand, RevokePasswdAndFolderChangesLandOnAFullDisk) {
    // The mount comes before the first command, so that the store is created on the small file
    // system and not hidden beneath it.
    FullDisk disk(m_dir.MakeDir("data"));
    if (!disk.Mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    // Both links are made while there is still room. The test is about changing links on a full
    // disk, not creating them.
    std::string revoked = CreateLink();
    std::string locked = CreateLink({"--password-stdin"}, "first password");
    disk.Fill();
    struct statvfs space {};
    ASSERT_EQ(statvfs((m_dir / "data").c_str(), &space), 0);
    // Blocks available times block size gives the free bytes. Less than one 64 KiB dd block must
    // remain, or the commands below might succeed simply because there was room.
    ASSERT_LT(space.f_bavail * space.f_frsize, 64u * 1024) << "the disk is not full";

    Outcome revoke = Run({"revoke", revoked});
    EXPECT_EQ(revoke.status, cli::kExitOk) << revoke.err;
    // The message shows how the change found room: space held in reserve was released for it.
    // Without this check, a disk that was not really full would go unnoticed.
    EXPECT_NE(revoke.err.find("its space reserve was given back"), std::string::npos) << revoke.err;
    Outcome passwd = Run({"passwd", locked}, "second password\n");
    EXPECT_EQ(passwd.status, cli::kExitOk) << passwd.err;
    EXPECT_TRUE(Stored(revoked).IsRevoked());
    std::string error;
    auto store = sharing::LinkStore::Open(cfg::CurrentConfig().DatabasePath(),
                                          sharing::Database::Mode::ExistingOnly, error);
    ASSERT_NE(store, nullptr) << error;
    const int64_t nowMs = static_cast<int64_t>(time(nullptr)) * 1000;
    EXPECT_EQ(store->Login(locked, "first password", "c1", nowMs, cfg::CurrentConfig().sharing).outcome,
              sharing::LoginResult::Outcome::Refused);
    store.reset();

    // Folder grants sit in the same store as the links, so taking one away has to work on the full
    // disk too.
    Outcome revokedGrant = clitest::RunInstalled({"folder", "revoke", "photos", s_alice->Name()});
    EXPECT_EQ(revokedGrant.status, cli::kExitOk) << revokedGrant.err;
    Outcome list = Run({"list"});
    // The locked link was never revoked, so losing the owner's grant is what turns it dead.
    EXPECT_NE(list.out.find("dead: grant revoked"), std::string::npos) << list.out << list.err;
}

// The account is deleted and a new one made with the same name (and
// another uid): the new account does not inherit the old one's links.
TEST_F(LinkCommand, ANewAccountOfTheSameNameDoesNotInheritTheLinks) {
    // The process id in the name keeps test runs at the same time from fighting over one account.
    const std::string name = "zt" + std::to_string(getpid()) + "same";
    // useradd and userdel refuse while another process holds the user
    // database's lock: tried again for a while.
    auto retried = [](const std::vector<std::string>& argv) {
        // Fifty attempts with 100 ms between them wait about five seconds before giving up.
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (test_support::RunProgram(argv) == 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    auto make = [&](const std::string& uid) {
        // The uid is given explicitly, because the test depends on the second account having a
        // different one from the first.
        return retried({"useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", "--uid", uid, "--user-group",
                        name});
    };
    const uid_t first = s_bob->Uid() + 500;
    ASSERT_TRUE(make(std::to_string(first)));
    struct Gone {
        std::string name;
        // Runs even when an ASSERT leaves the test early, so the account does not stay on the
        // machine. The loop ends as soon as the name is no longer found, which covers the stretch
        // where the test has deleted it itself.
        ~Gone() {
            for (int attempt = 0; attempt < 50 && getpwnam(name.c_str()) != nullptr; ++attempt) {
                if (test_support::RunProgram({"userdel", name}) != 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
        }
    } gone{name};
    // The grant goes by name and is not repeated for the second account. The name alone therefore
    // must not be enough to bring the link back.
    Outcome granted = clitest::RunInstalled({"folder", "grant", "photos", name + ":ro"});
    ASSERT_EQ(granted.status, cli::kExitOk) << granted.err;
    Outcome created = Run({"create", "--owner", name, "--path", "/photos/trip"});
    ASSERT_EQ(created.status, cli::kExitOk) << created.err;
    const std::string id = created.out.substr(0, created.out.find('\n'));
    // One admission object serves all three checks, so anything it keeps from the first,
    // successful call must not let the link through later.
    sharing::LinkAdmission admission;
    ZEDA::LinkInfo info;
    EXPECT_TRUE(admission.Admit(id, "", time(nullptr), info));

    ASSERT_TRUE(retried({"userdel", name}));
    // The time is passed in, so the test steps it forward by two and then four seconds without
    // sleeping.
    EXPECT_FALSE(admission.Admit(id, "", time(nullptr) + 2, info));
    EXPECT_NE(Run({"list"}).out.find(id + "\t" + name + "\t"), std::string::npos);
    EXPECT_NE(Run({"list"}).out.find("dead: owner deleted\n"), std::string::npos);
    // Same name, uid one higher: only the uid recorded with the link tells the two accounts apart.
    ASSERT_TRUE(make(std::to_string(first + 1)));
    EXPECT_FALSE(admission.Admit(id, "", time(nullptr) + 4, info));
    EXPECT_NE(Run({"list"}).out.find("dead: owner replaced\n"), std::string::npos) << Run({"list"}).out;
}

TEST_F(LinkCommand, DownloadSwitchOnCreateListAndSet) {
    // Without a switch a link allows downloads, as the first check below shows.
    std::string open = CreateLink();
    std::string closed = CreateLink({"--no-download"});
    EXPECT_TRUE(Stored(open).AllowsDownload());
    EXPECT_FALSE(Stored(closed).AllowsDownload());

    // Each link is turned to the opposite of how it was made, so set is tried in both directions.
    Outcome off = Run({"set", open, "--no-download"});
    EXPECT_EQ(off.status, cli::kExitOk) << off.err;
    Outcome on = Run({"set", closed, "--download"});
    EXPECT_EQ(on.status, cli::kExitOk) << on.err;
    EXPECT_FALSE(Stored(open).AllowsDownload());
    EXPECT_TRUE(Stored(closed).AllowsDownload());

    Outcome json = Run({"list", "--json"});
    ASSERT_EQ(json.status, cli::kExitOk) << json.err;
    Json::Value links;
    std::istringstream stream(json.out);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), stream, &links, nullptr)) << json.out;
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0]["download"], false);
    EXPECT_EQ(links[1]["download"], true);

    // set needs exactly one of its two switches: none, an unknown one and both together are all
    // usage errors.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"set", open}, {"set", open, "--maybe"}, {"set", open, "--download", "--no-download"}}) {
        EXPECT_EQ(Run(bad).status, cli::kExitUsage) << bad.back();
    }
    // The id has the length of a real one, so the answer is about a link that does not exist, not
    // about a misshapen id.
    Outcome missing = Run({"set", std::string(open.size(), 'A'), "--download"});
    EXPECT_EQ(missing.status, cli::kExitFailure);
    EXPECT_NE(missing.err.find("no link"), std::string::npos) << missing.err;
}

TEST_F(LinkCommand, RefusesWithOneClearLine) {
    const std::string alice = s_alice->Name();
    const std::string bob = s_bob->Name();
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        // Searched for as a part of the message, so the wording around it may change.
        std::string says;
    };
    // Some rows pin down finer rules. 2099-02-30 lies in the future but is no real day, and mktime
    // would quietly turn it into 2 March. 0d is refused because it ends now. The password with
    // umlauts is eight characters in ten bytes, so counting bytes would let it pass the floor of
    // 10. For passwd on "nope", the unknown id is reported although "pw" is too short as well.
    const Case cases[] = {
        {{}, "", cli::kExitUsage, "zeda-webapi link: A subcommand is required"},
        {{"create", "--path", "/photos"}, "", cli::kExitUsage, "zeda-webapi link create: --owner is required"},
        {{"create", "--owner", alice, "--path", "/photos", "--bogus"}, "", cli::kExitUsage, "not expected: --bogus"},
        {{"create", "--owner", "no-such-user-zz", "--path", "/photos"}, "", cli::kExitFailure, "no such user"},
        {{"create", "--owner", "root", "--path", "/photos"}, "", cli::kExitFailure, "cannot own links (uid 0)"},
        {{"create", "--owner", alice, "--path", "/films"}, "", cli::kExitFailure, "no shared folder 'films'"},
        {{"create", "--owner", bob, "--path", "/photos"}, "", cli::kExitFailure, "grants '" + bob + "' no access"},
        {{"create", "--owner", alice, "--path", "/photos/missing"}, "", cli::kExitFailure, "does not exist"},
        {{"create", "--owner", alice, "--path", "/photos/out"}, "", cli::kExitFailure, "leads out of"},
        {{"create", "--owner", alice, "--path", "/photos/trip-link/a.jpg"}, "", cli::kExitFailure,
         "through a symbolic link"},
        {{"create", "--owner", alice, "--path", "/photos/bobs.jpg"}, "", cli::kExitFailure, "cannot be read by"},
        {{"create", "--owner", alice, "--path", "/photos/\xff"}, "", cli::kExitFailure, "is not valid UTF-8"},
        {{"create", "--owner", alice, "--path", "/photos/../etc"}, "", cli::kExitUsage, "without '.' or '..'"},
        {{"create", "--owner", alice, "--path", "photos"}, "", cli::kExitUsage, "is not a path"},
        {{"create", "--owner", alice, "--path", "/photos", "--expires", "2001-01-01"}, "", cli::kExitUsage,
         "is not a future date"},
        {{"create", "--owner", alice, "--path", "/photos", "--expires", "2099-02-30"}, "", cli::kExitUsage,
         "is not a future date"},
        {{"create", "--owner", alice, "--path", "/photos", "--expires", "0d"}, "", cli::kExitUsage,
         "is not a future date"},
        {{"create", "--owner", alice, "--path", "/photos", "--password-stdin"}, "\n", cli::kExitFailure,
         "password on standard input is empty"},
        {{"create", "--owner", alice, "--path", "/photos", "--password-stdin"}, "123456789\n", cli::kExitFailure,
         "shorter than 10 characters (sharing.min_password_length)"},
        // Eleven bytes, nine characters.
        {{"create", "--owner", alice, "--path", "/photos", "--password-stdin"}, "p\xC3\xA4ssw\xC3\xB6rd\n",
         cli::kExitFailure, "shorter than 10 characters"},
        {{"create", "--owner", alice, "--path", "/photos", "--password-stdin", "--generate-password"}, "",
         cli::kExitUsage, "--password-stdin excludes --generate-password"},
        {{"revoke", "AAAAAAAAAAAAAAAAAAAAAA"}, "", cli::kExitFailure, "no link 'AAAAAAAAAAAAAAAAAAAAAA'"},
        {{"revoke"}, "", cli::kExitUsage, "zeda-webapi link revoke: ID is required"},
        // One id in 64 starts with "-": it is the id, not an option.
        {{"revoke", "-AAAAAAAAAAAAAAAAAAAAA"}, "", cli::kExitFailure, "no link '-AAAAAAAAAAAAAAAAAAAAA'"},
        {{"set", "-AAAAAAAAAAAAAAAAAAAAA", "--no-download"}, "", cli::kExitFailure, "no link '-AAAA"},
        {{"passwd", "nope"}, "pw", cli::kExitFailure, "no link 'nope'"},
        {{"list", "--yaml"}, "", cli::kExitUsage, "not expected: --yaml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Outcome outcome = Run(c.args, c.input);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
        // Exactly one line: the first newline is also the last character.
        EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
        // A refused command prints nothing on standard output, so a script reading the id gets no
        // half-made answer.
        EXPECT_EQ(outcome.out, "");
    }
    Outcome list = Run({"list", "--json"});
    // None of the refusals may leave a link behind, including those that got as far as reading a
    // password.
    EXPECT_EQ(list.out, "[]\n");
}

}  // namespace
