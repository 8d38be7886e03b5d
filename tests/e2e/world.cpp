#include "world.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "tests/e2e/media.h"
#include "tests/webfm/test_support.h"

namespace e2e {
namespace {

struct Image {
    const char* path;
    int width;
    int height;
};

constexpr Image kImages[] = {
    {"share/album/wide.jpg", 3000, 1500},  {"share/album/tall.png", 600, 1200},
    {"share/album/leaf.webp", 500, 300},   {"share/album/deep/inner.jpg", 300, 200},
    {"share/album2/sibling.jpg", 300, 200}, {"share/other.jpg", 300, 200},
    {"share/pic.jpg", 320, 240},           {"share/pic.jpg.jpg", 240, 320},
    {"share/album/.hidden.jpg", 200, 200}, {"share/album/.hidden/inner.jpg", 200, 200},
    {"outside/secret.jpg", 300, 300},
};

// Files that only root can set up: the owners' access to them differs.
constexpr Image kRootImages[] = {
    {"share/album/locked.jpg", 200, 200},
    {"share/album/group.jpg", 200, 200},
    {"share/album/private/mine.jpg", 200, 200},
};

std::string CurrentUserName() {
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr ? entry->pw_name : "";
}

bool Place(const std::string& path, uid_t uid, gid_t gid, mode_t mode, std::string& error) {
    if (chown(path.c_str(), uid, gid) != 0 || chmod(path.c_str(), mode) != 0) {
        error = "cannot set the owner or mode of " + path;
        return false;
    }
    return true;
}

}  // namespace

World::World() = default;
World::~World() = default;

std::string World::ModulesDir() const {
    return ZE_MODULES_DIR;
}

bool World::Build(std::string& error) {
    m_asRoot = geteuid() == 0;
    if (Dir().empty() || chmod(Dir().c_str(), 0755) != 0) {
        error = "no scratch directory";
        return false;
    }
    if (!MakeOwners(error) || !MakeFiles(error)) {
        return false;
    }
    zt::WriteFile(MainConfig(), ConfigText("", "login_failure_base_delay_ms = " + std::to_string(kLoginBaseDelayMs) +
                                                  "\nlogin_failure_max_delay_ms = " +
                                                  std::to_string(kLoginMaxDelayMs) + "\n"));
    if (!MakeLinks(error)) {
        return false;
    }
    zt::ServerOptions options;
    options.modulesDir = ModulesDir();
    options.args = {"--config", MainConfig()};
    m_server = std::make_unique<zt::ServerProcess>(options);
    if (!m_server->Started()) {
        error = m_server->StartError();
        return false;
    }
    m_ready = true;
    return true;
}

int World::Destroy() {
    int status = m_server ? m_server->Stop() : 0;
    m_userA.reset();
    m_userB.reset();
    m_ready = false;
    return status;
}

bool World::MakeOwners(std::string& error) {
    if (!m_asRoot) {
        m_ownerA = CurrentUserName();
        m_uidA = getuid();
        m_gidA = getgid();
        if (m_ownerA.empty()) {
            error = "the user running the suite has no name";
            return false;
        }
        return true;
    }
    try {
        m_userA = std::make_unique<test_support::SystemUser>("owna");
        m_userB = std::make_unique<test_support::SystemUser>("ownb");
    } catch (const std::exception& failure) {
        error = failure.what();
        return false;
    }
    m_ownerA = m_userA->Name();
    m_uidA = m_userA->Uid();
    m_gidA = m_userA->Gid();
    m_ownerB = m_userB->Name();
    return true;
}

bool World::MakeFiles(std::string& error) {
    for (const char* folder : {"share", "share/album", "share/album/deep", "share/album/.hidden", "share/album2", "outside", "data"}) {
        std::filesystem::create_directories(Dir() + "/" + folder);
        chmod((Dir() + "/" + folder).c_str(), 0755);
    }
    for (const Image& image : kImages) {
        if (!WriteQuadrantImage(Dir() + "/" + image.path, image.width, image.height, error)) {
            return false;
        }
    }
    if (!WriteVideo(Dir() + "/share/album/clip.mp4", 640, 360, error)) {
        return false;
    }
    const std::pair<const char*, std::string> links[] = {
        {"escape.jpg", "../../outside/secret.jpg"},
        {"absolute.jpg", Dir() + "/outside/secret.jpg"},
        {"outdir", "../../outside"},
        // Inside the shared folder, but out of the link's own path.
        {"updir", ".."},
    };
    for (const auto& [name, target] : links) {
        std::filesystem::create_symlink(target, Dir() + "/share/album/" + name);
    }
    if (!m_asRoot) {
        return true;
    }
    std::string album = Dir() + "/share/album";
    std::filesystem::create_directories(album + "/private");
    for (const Image& image : kRootImages) {
        if (!WriteQuadrantImage(Dir() + "/" + image.path, image.width, image.height, error)) {
            return false;
        }
    }
    std::filesystem::create_symlink("locked.jpg", album + "/to-locked.jpg");
    return Place(album + "/locked.jpg", 0, 0, 0600, error) && Place(album + "/group.jpg", 0, m_gidA, 0640, error) &&
           Place(album + "/private", m_uidA, m_gidA, 0700, error) &&
           Place(album + "/private/mine.jpg", m_uidA, m_gidA, 0600, error);
}

std::string World::ConfigText(const std::string& serverSection, const std::string& sharingSection) const {
    // A user running the suite may have a uid below the default floor.
    uid_t minUid = m_asRoot ? 1000 : std::min<uid_t>(1000, getuid());
    std::string users = "\"" + m_ownerA + "\" = \"ro\"";
    if (!m_ownerB.empty()) {
        users += ", \"" + m_ownerB + "\" = \"ro\"";
    }
    return zt::WithServiceAccount("data_dir = \"" + Dir() + "/data\"\n" + "modules_dir = \"" + ModulesDir() + "\"\n" +
                                  "min_uid = " + std::to_string(minUid) + "\n\n[server]\n" + serverSection +
                                  "\n[sharing]\n" + sharingSection + "\n[folders.photos]\ndirectory = \"" + Dir() +
                                  "/share\"\nusers = { " + users + " }\n");
}

zt::ServerOptions World::OptionsWith(const std::string& name, const std::string& serverSection,
                                     const std::string& sharingSection) const {
    std::string config = Dir() + "/" + name + ".toml";
    zt::WriteFile(config, ConfigText(serverSection, sharingSection));
    zt::ServerOptions options;
    options.modulesDir = ModulesDir();
    options.args = {"--config", config};
    return options;
}

zt::RunResult World::Command(const std::vector<std::string>& args, const std::string& input) const {
    std::vector<std::string> all = {"--config", MainConfig()};
    all.insert(all.end(), args.begin(), args.end());
    return zt::RunWebapi(all, {}, input);
}

bool World::CreateLink(const std::string& owner, const std::string& path, const std::vector<std::string>& extra,
                       const std::string& password, std::string& id, std::string& error) {
    std::vector<std::string> args = {"link", "create", "--owner", owner, "--path", path};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!password.empty()) {
        args.push_back("--password-stdin");
    }
    zt::RunResult run = Command(args, password.empty() ? "" : password + "\n");
    id = run.out.substr(0, run.out.find('\n'));
    if (run.exitCode != 0 || id.empty()) {
        error = "link create --owner " + owner + " --path " + path + ": " + run.err;
        return false;
    }
    return true;
}

bool World::MakeLinks(std::string& error) {
    Links& l = m_links;
    bool made = CreateLink(m_ownerA, "/photos/album", {}, "", l.plainA, error) &&
                CreateLink(m_ownerA, "/photos/pic.jpg", {}, "", l.fileA, error) &&
                CreateLink(m_ownerA, "/photos/album", {}, kPassword, l.passwordA, error) &&
                CreateLink(m_ownerA, "/photos/album", {}, kThrottledPassword, l.throttledA, error) &&
                CreateLink(m_ownerA, "/photos/album", {"--expires", "1h"}, "", l.expiringA, error) &&
                CreateLink(m_ownerA, "/photos/album", {}, "", l.revokedA, error) &&
                CreateLink(m_ownerA, "/photos/album", {"--no-download"}, "", l.noDownloadA, error) &&
                (m_ownerB.empty() || CreateLink(m_ownerB, "/photos/album", {}, "", l.plainB, error));
    return made;
}

std::string World::DatedFolderLink(const std::string& name,
                                   const std::vector<std::pair<std::string, int64_t>>& files, std::string& error) {
    const std::string folder = Dir() + "/share/" + name;
    std::filesystem::create_directories(folder);
    chmod(folder.c_str(), 0755);
    for (const auto& [file, mtime] : files) {
        const std::string path = folder + "/" + file;
        std::filesystem::copy_file(Dir() + "/share/album/wide.jpg", path,
                                   std::filesystem::copy_options::overwrite_existing);
        const timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
        if (chmod(path.c_str(), 0644) != 0 || utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
            error = "cannot date " + path;
            return "";
        }
    }
    std::string id;
    return CreateLink(m_ownerA, "/photos/" + name, {}, "", id, error) ? id : "";
}

World& TheWorld() {
    static World world;
    return world;
}

namespace {

int PortOr(int port) {
    return port != 0 ? port : TheWorld().Port();
}

}  // namespace

zt::HttpReply Get(const std::string& target, const std::string& headers, int port) {
    return zt::Get(PortOr(port), target, headers);
}

zt::HttpReply Head(const std::string& target, const std::string& headers, int port) {
    return zt::Exchange(PortOr(port),
                        "HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n",
                        true);
}

zt::HttpReply Login(const std::string& link, const std::string& password, int port) {
    return zt::Post(PortOr(port), "/webapi",
                    "api=ZEDA.FolderSharing.Login&version=1&method=login&_sharing_id=" + zt::Encode(link) +
                        "&password=" + zt::Encode(password));
}

std::string SessionCookie(const zt::HttpReply& reply) {
    auto cookie = reply.headers.find("set-cookie");
    if (cookie == reply.headers.end() || cookie->second.rfind("sharing_sid_", 0) != 0) {
        return "";
    }
    return cookie->second.substr(0, cookie->second.find(';'));
}

}  // namespace e2e
