#include "platform/cli/link_commands.h"

#include <json/json.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sharing/link_standing.h"
#include "platform/sharing/link_store.h"
#include "platform/config/config.h"
#include "platform/sharing/secrets.h"
#include "platform/sharing/store_access.h"
#include "platform/webfm/path_resolver.h"
#include "platform/webfm/user_identity.h"
#include "platform/webfm/wfm_error.h"

namespace sharing {
namespace {

constexpr const char* kUsage =
    "usage: zeda-webapi link create --owner USER --path /FOLDER/PATH [--expires 7d|12h|YYYY-MM-DD] "
    "[--password-stdin|--generate-password] [--no-download] | link list [--json] | "
    "link set ID --download|--no-download | link revoke ID | link passwd ID [--generate-password]";

struct Streams {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
};

int Usage(const Streams& io) {
    io.err << kUsage << "\n";
    return srv::kExitUsage;
}

// "7d", "12h", or a date whose whole day the link stays valid (local time).
std::optional<int64_t> ParseExpiry(const std::string& text, int64_t now) {
    size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
        ++digits;
    }
    if (digits > 0 && digits <= 5 && digits + 1 == text.size() && (text.back() == 'd' || text.back() == 'h')) {
        int64_t count = std::stoll(text.substr(0, digits));
        return count == 0 ? std::nullopt : std::optional<int64_t>(now + count * (text.back() == 'd' ? 86400 : 3600));
    }
    std::tm day{};
    char rest = '\0';
    if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &day.tm_year, &day.tm_mon, &day.tm_mday,
                                         &rest) != 3) {
        return std::nullopt;
    }
    int year = day.tm_year, month = day.tm_mon, dayOfMonth = day.tm_mday;
    day.tm_year -= 1900;
    day.tm_mon -= 1;
    day.tm_isdst = -1;
    std::tm check = day;
    if (std::mktime(&check) == -1 || check.tm_year + 1900 != year || check.tm_mon + 1 != month ||
        check.tm_mday != dayOfMonth) {
        return std::nullopt;  // 2027-02-30 and the like
    }
    day.tm_mday += 1;
    std::time_t end = std::mktime(&day);
    return end > now ? std::optional<int64_t>(end) : std::nullopt;
}

// "/folder//sub/" becomes "/folder/sub"; "." and ".." are refused rather
// than guessed at, since the link's path is compared as text.
std::optional<std::string> NormalisedLinkPath(const std::string& path) {
    if (path.empty() || path[0] != '/') {
        return std::nullopt;
    }
    std::string out;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        std::string component = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (component == "." || component == "..") {
            return std::nullopt;
        }
        if (!component.empty()) {
            out += "/" + component;
        }
        start = end == std::string::npos ? path.size() : end + 1;
    }
    return out.empty() ? std::nullopt : std::optional<std::string>(out);
}

// Turns the terminal's echo off while a password is typed on it.
class NoEcho {
public:
    explicit NoEcho(std::istream& in) {
        if (&in == &std::cin && isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &m_saved) == 0) {
            termios quiet = m_saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            m_active = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
            std::cerr << "password: " << std::flush;
        }
    }
    ~NoEcho() {
        if (m_active) {
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &m_saved);
            std::cerr << "\n";
        }
    }
    NoEcho(const NoEcho&) = delete;
    NoEcho& operator=(const NoEcho&) = delete;

private:
    termios m_saved{};
    bool m_active = false;
};

// The first line of the input, without its line end.
std::optional<std::string> ReadPassword(const Streams& io) {
    NoEcho quiet(io.in);
    std::string text;
    std::getline(io.in, text);
    if (!text.empty() && text.back() == '\r') {
        text.pop_back();
    }
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

size_t CharacterCount(const std::string& text) {
    size_t count = 0;
    for (unsigned char c : text) {
        count += (c & 0xC0) != 0x80;  // continuation bytes of UTF-8 are no character of their own
    }
    return count;
}

// A link's new password: a passphrase made here, or the first line of the
// input, refused when empty or shorter than sharing.min_password_length.
std::optional<std::string> NewPassword(const char* verb, bool generate, const Streams& io) {
    if (generate) {
        return NewPassphrase();
    }
    std::optional<std::string> password = ReadPassword(io);
    if (!password) {
        io.err << "link " << verb << ": the password on standard input is empty\n";
        return std::nullopt;
    }
    const int shortest = cfg::CurrentConfig().sharing.minPasswordLength;
    if (CharacterCount(*password) < static_cast<size_t>(shortest)) {
        io.err << "link " << verb << ": the password is shorter than " << shortest
               << " characters (sharing.min_password_length); --generate-password makes one\n";
        return std::nullopt;
    }
    return password;
}

std::string VisitorUrl(const cfg::Config& config, const std::string& id) {
    std::string base = config.publicUrl.empty() ? "http://" + config.server.listen : config.publicUrl;
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    return base + "/s/" + id;
}

const char* ResolutionProblem(int code) {
    switch (code) {
        case wfm::kErrNotFound:
            return "does not exist";
        case wfm::kErrOutsideFolder:
            return "leads out of the shared folder";
        case wfm::kErrPermissionDenied:
            return "cannot be read by the owner";
        case wfm::kErrNotRegularFile:
            return "is neither a file nor a directory";
        case wfm::kErrInvalidName:
            return "is not valid UTF-8";
        default:
            return "cannot be resolved";
    }
}

std::unique_ptr<LinkStore> OpenStore(const char* command, const Streams& io) {
    std::string error;
    std::unique_ptr<LinkStore> store = OpenStoreForCommand(io.err, error);
    if (!store) {
        io.err << "link " << command << ": " << error << "\n";
    }
    return store;
}

// Checks that the owner may own a link to path; the refusal on io.err. uid:
// the owner's account, which the link is bound to.
bool OwnerMayShare(const std::string& owner, const std::string& path, int64_t& uid, const Streams& io) {
    int err = 0;
    std::optional<wfm::UserRecord> user = wfm::LookupUser(owner, err);
    if (!user) {
        io.err << "link create: no such user '" << owner << "'\n";
        return false;
    }
    std::string why;
    if (!wfm::MayTakeOn(*user, &why)) {
        io.err << "link create: user '" << owner << "' cannot own links (" << why << ")\n";
        return false;
    }
    uid = static_cast<int64_t>(user->uid);
    wfm::RequestPath parts;
    const cfg::SharedFolder* folder = nullptr;
    if (wfm::SplitRequestPath(path, parts) == wfm::kOk) {
        folder = cfg::CurrentConfig().FindFolder(parts.folder);
    }
    if (folder == nullptr) {
        io.err << "link create: no shared folder '" << parts.folder << "' (see zeda-webapi folder list)\n";
        return false;
    }
    if (folder->AccessOf(owner) == cfg::Access::None) {
        io.err << "link create: shared folder '" << folder->name << "' grants '" << owner << "' no access\n";
        return false;
    }
    wfm::Resolution resolution;
    int code = wfm::ResolveRequestPath(path, owner, wfm::Want::FileOrDirectory, resolution);
    if (code != wfm::kOk) {
        io.err << "link create: " << path << " " << ResolutionProblem(code) << "\n";
        return false;
    }
    return true;
}

int Create(const std::vector<std::string>& args, const Streams& io) {
    std::string owner, path, expires;
    bool passwordFromStdin = false;
    bool generatePassword = false;
    bool allowDownload = true;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (option == "--password-stdin") {
            passwordFromStdin = true;
        } else if (option == "--generate-password") {
            generatePassword = true;
        } else if (option == "--no-download") {
            allowDownload = false;
        } else if ((option == "--owner" || option == "--path" || option == "--expires") && i + 1 < args.size()) {
            (option == "--owner" ? owner : option == "--path" ? path : expires) = args[++i];
        } else {
            return Usage(io);
        }
    }
    if (owner.empty() || path.empty() || (passwordFromStdin && generatePassword)) {
        return Usage(io);
    }
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    NewLink link;
    link.owner = owner;
    link.allowDownload = allowDownload;
    std::optional<std::string> normalised = NormalisedLinkPath(path);
    if (!normalised) {
        io.err << "link create: '" << path << "' is not a path /FOLDER/... without '.' or '..'\n";
        return srv::kExitUsage;
    }
    link.path = *normalised;
    if (!expires.empty()) {
        std::optional<int64_t> at = ParseExpiry(expires, now);
        if (!at) {
            io.err << "link create: --expires '" << expires << "' is not a future date YYYY-MM-DD or Nd/Nh\n";
            return srv::kExitUsage;
        }
        link.expiresAt = *at;
    }
    // The store first: its folders are what the owner may share.
    std::unique_ptr<LinkStore> store = OpenStore("create", io);
    if (!store) {
        return srv::kExitFailure;
    }
    if (!OwnerMayShare(owner, link.path, link.ownerUid, io)) {
        return srv::kExitFailure;
    }
    if (passwordFromStdin || generatePassword) {
        std::optional<std::string> password = NewPassword("create", generatePassword, io);
        if (!password) {
            return srv::kExitFailure;
        }
        link.password = *password;
    }
    ZEDA::LinkInfo created;
    std::string error;
    if (!store->Create(link, now, created, error)) {
        io.err << "link create: " << error << "\n";
        return srv::kExitFailure;
    }
    io.out << created.GetId() << "\n" << VisitorUrl(cfg::CurrentConfig(), created.GetId()) << "\n";
    if (generatePassword) {
        io.out << "password: " << link.password << "\n";  // shown this once; the store keeps only its hash
    }
    return srv::kExitOk;
}

std::string LocalTime(int64_t seconds) {
    std::time_t time = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&time, &local);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M", &local);
    return text;
}

// Revoked and expired first: those hold whatever the folders are.
std::string State(const LinkRecord& record, const std::vector<cfg::SharedFolder>& folders, int64_t now) {
    const ZEDA::LinkInfo& link = record.info;
    if (link.IsRevoked()) {
        return "revoked";
    }
    if (link.GetExpiresAt() != 0 && now >= link.GetExpiresAt()) {
        return "expired";
    }
    Standing standing = StandingOf(link, record.ownerUid, folders, CurrentUidOf(link.GetOwner()));
    return standing == Standing::Good ? "active" : std::string("dead: ") + StandingText(standing);
}

int List(const std::vector<std::string>& args, const Streams& io) {
    bool json = args.size() == 2 && args[1] == "--json";
    if (args.size() > 2 || (args.size() == 2 && !json)) {
        return Usage(io);
    }
    std::unique_ptr<LinkStore> store = OpenStore("list", io);
    std::vector<LinkRecord> links;
    std::string error;
    if (!store || !store->List(links, error)) {
        if (store) {
            io.err << "link list: " << error << "\n";
        }
        return srv::kExitFailure;
    }
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (json) {
        Json::Value array(Json::arrayValue);
        for (const LinkRecord& record : links) {
            const ZEDA::LinkInfo& link = record.info;
            Json::Value item;
            item["id"] = link.GetId();
            item["owner"] = link.GetOwner();
            item["path"] = link.GetFilePath();
            item["url"] = VisitorUrl(cfg::CurrentConfig(), link.GetId());
            item["created_at"] = static_cast<Json::Int64>(link.GetCreatedAt());
            item["expires_at"] =
                link.GetExpiresAt() == 0 ? Json::Value() : Json::Value(static_cast<Json::Int64>(link.GetExpiresAt()));
            item["password"] = link.HasPassword();
            item["download"] = link.AllowsDownload();
            item["state"] = State(record, cfg::CurrentConfig().folders, now);
            array.append(item);
        }
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "  ";
        io.out << Json::writeString(writer, array) << "\n";
        return srv::kExitOk;
    }
    io.out << "ID\tOWNER\tPATH\tCREATED\tEXPIRES\tPASSWORD\tDOWNLOAD\tSTATE\n";
    for (const LinkRecord& record : links) {
        const ZEDA::LinkInfo& link = record.info;
        io.out << link.GetId() << "\t" << link.GetOwner() << "\t" << link.GetFilePath() << "\t"
               << LocalTime(link.GetCreatedAt()) << "\t"
               << (link.GetExpiresAt() == 0 ? std::string("never") : LocalTime(link.GetExpiresAt())) << "\t"
               << (link.HasPassword() ? "yes" : "no") << "\t" << (link.AllowsDownload() ? "yes" : "no") << "\t"
               << State(record, cfg::CurrentConfig().folders, now) << "\n";
    }
    return srv::kExitOk;
}

int Set(const std::vector<std::string>& args, const Streams& io) {
    if (args.size() != 3 || (args[2] != "--download" && args[2] != "--no-download")) {
        return Usage(io);
    }
    const bool allow = args[2] == "--download";
    std::unique_ptr<LinkStore> store = OpenStore("set", io);
    if (!store) {
        return srv::kExitFailure;
    }
    std::string error;
    switch (store->SetAllowsDownload(args[1], allow, error)) {
        case Found::Yes:
            io.out << "downloads from " << args[1] << (allow ? " allowed" : " refused") << "\n";
            return srv::kExitOk;
        case Found::No:
            io.err << "link set: no link '" << args[1] << "'\n";
            return srv::kExitFailure;
        case Found::Error:
            break;
    }
    io.err << "link set: " << error << "\n";
    return srv::kExitFailure;
}

int Revoke(const std::vector<std::string>& args, const Streams& io) {
    if (args.size() != 2) {
        return Usage(io);
    }
    std::unique_ptr<LinkStore> store = OpenStore("revoke", io);
    if (!store) {
        return srv::kExitFailure;
    }
    std::string error;
    Found revoked = store->Revoke(args[1], error);
    if (revoked == Found::Error && GiveBackReserve(io.err)) {
        revoked = store->Revoke(args[1], error);
    }
    switch (revoked) {
        case Found::Yes:
            io.out << "revoked " << args[1] << "\n";
            return srv::kExitOk;
        case Found::No:
            io.err << "link revoke: no link '" << args[1] << "'\n";
            return srv::kExitFailure;
        case Found::Error:
            break;
    }
    io.err << "link revoke: " << error << "\n";
    return srv::kExitFailure;
}

int Passwd(const std::vector<std::string>& args, const Streams& io) {
    const bool generate = args.size() == 3 && args[2] == "--generate-password";
    if (args.size() != 2 && !generate) {
        return Usage(io);
    }
    std::unique_ptr<LinkStore> store = OpenStore("passwd", io);
    if (!store) {
        return srv::kExitFailure;
    }
    ZEDA::LinkInfo link;
    std::string error;
    if (Found found = store->Find(args[1], link, error); found != Found::Yes) {
        io.err << "link passwd: " << (found == Found::No ? "no link '" + args[1] + "'" : error) << "\n";
        return srv::kExitFailure;
    }
    std::optional<std::string> password = NewPassword("passwd", generate, io);
    if (!password) {
        return srv::kExitFailure;
    }
    Found changed = store->SetPassword(args[1], *password, error);
    if (changed == Found::Error && GiveBackReserve(io.err)) {
        changed = store->SetPassword(args[1], *password, error);
    }
    if (changed != Found::Yes) {
        io.err << "link passwd: " << (error.empty() ? "no link '" + args[1] + "'" : error) << "\n";
        return srv::kExitFailure;
    }
    io.out << "password of " << args[1] << " changed; its sessions have ended\n";
    if (generate) {
        io.out << "password: " << *password << "\n";
    }
    return srv::kExitOk;
}

}  // namespace

int RunLinkCommand(srv::CommandContext& context, std::istream& in, std::ostream& out, std::ostream& err) {
    const Streams io{in, out, err};
    const std::vector<std::string>& args = context.args;
    if (args.empty()) {
        return Usage(io);
    }
    if (args[0] == "create") {
        return Create(args, io);
    }
    if (args[0] == "list") {
        return List(args, io);
    }
    if (args[0] == "set") {
        return Set(args, io);
    }
    if (args[0] == "revoke") {
        return Revoke(args, io);
    }
    if (args[0] == "passwd") {
        return Passwd(args, io);
    }
    return Usage(io);
}

int RunLinkCommand(srv::CommandContext& context) {
    return RunLinkCommand(context, std::cin, std::cout, std::cerr);
}

}  // namespace sharing
