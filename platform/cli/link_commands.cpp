/*
 * Implements the operator's commands on sharing links. CLI11 first checks option values through
 * the validators here and writes them into option objects shared with the lambdas given to
 * CommandSet, and those lambdas call Create, List, Set, Revoke or Passwd later, once the
 * configuration is installed. The commands that change links open the store through OpenStore,
 * while List opens it for reading only. A refusal is written where the failure is found, so
 * helpers that return an empty result have already told the operator why, and their callers just
 * return kExitFailure.
 */
#include "platform/cli/link_commands.h"

#include <CLI/CLI.hpp>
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

#include "platform/common/log_text.h"
#include "platform/common/path_names.h"
#include "platform/common/status.h"
#include "platform/config/config.h"
#include "platform/config/config_checks.h"
#include "platform/sharing/link_standing.h"
#include "platform/sharing/link_store.h"
#include "platform/sharing/secrets.h"
#include "platform/sharing/store_access.h"
#include "platform/webfm/path_resolver.h"
#include "platform/webfm/user_identity.h"
#include "platform/webfm/wfm_error.h"

namespace cli {
namespace {

using sharing::LinkRecord;
using sharing::LinkStore;
using sharing::NewLink;
using sharing::Standing;

// "7d", "12h", or a date whose whole day the link stays valid (local time).
std::optional<int64_t> ParseExpiry(const std::string& text, int64_t now) {
    // Counts the leading digits, which tells the two forms apart: a count has one letter after its
    // digits, a date goes on with more text.
    size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
        ++digits;
    }
    // At most five digits keep the sum far inside int64_t: 99999 days are 8,639,913,600 seconds.
    // "7d" gives now + 604800, "12h" gives now + 43200, and a count of zero is refused because
    // such a link would end at once.
    if (digits > 0 && digits <= 5 && digits + 1 == text.size() && (text.back() == 'd' || text.back() == 'h')) {
        int64_t count = std::stoll(text.substr(0, digits));
        return count == 0 ? std::nullopt : std::optional<int64_t>(now + count * (text.back() == 'd' ? 86400 : 3600));
    }
    std::tm day{};
    char rest = '\0';
    // The %c catches text left over after the date, so exactly three conversions must succeed.
    // "2027-1-05x" also has ten characters, but it fills all four and is refused.
    if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &day.tm_year, &day.tm_mon, &day.tm_mday,
                                         &rest) != 3) {
        return std::nullopt;
    }
    int year = day.tm_year, month = day.tm_mon, dayOfMonth = day.tm_mday;
    day.tm_year -= 1900;
    day.tm_mon -= 1;
    // Minus one lets mktime work out whether daylight saving time holds on that date; a fixed
    // value could shift the result by an hour.
    day.tm_isdst = -1;
    // mktime rewrites its argument into a real date instead of refusing an impossible one: 30
    // February 2027 becomes 2 March. Comparing the rewritten copy with the numbers typed finds
    // this, while day itself stays as entered.
    std::tm check = day;
    if (std::mktime(&check) == -1 || check.tm_year + 1900 != year || check.tm_mon + 1 != month ||
        check.tm_mday != dayOfMonth) {
        return std::nullopt;  // 2027-02-30 and the like
    }
    // The link ends at the next local midnight, which keeps the named day valid to its last
    // second. mktime carries the overflow: 2027-01-31 becomes day 32 of January, that is 1
    // February 00:00. Stepping the day rather than adding 86400 seconds stays right on days when
    // the clocks change.
    day.tm_mday += 1;
    std::time_t end = std::mktime(&day);
    return end > now ? std::optional<int64_t>(end) : std::nullopt;
}

// A link path in the one form the store compares as text; "/" alone names
// no folder.
std::optional<std::string> NormalisedLinkPath(const std::string& path) {
    // LinkPathCheck uses this to accept or refuse the option and Create uses it to get the stored
    // text, so both go by the same rule.
    std::optional<std::string> normalised = common::NormalisedPath(path);
    if (!normalised || *normalised == "/") {
        return std::nullopt;
    }
    return normalised;
}

// A store's answer about link id as a refusal's text.
std::string NotFoundOrMessage(const common::Status& status, const std::string& id) {
    // Only kNotFound is reworded with the id; other failures keep the store's own message.
    return status.Code() == common::StatusCode::kNotFound ? "no link '" + id + "'" : status.Message();
}

// Turns the terminal's echo off while a password is typed on it.
class NoEcho {
public:
    // Acts only when the input is std::cin itself and that is a terminal. Piped input and other
    // streams get neither prompt nor terminal change, so the same reading code serves scripts too.
    explicit NoEcho(std::istream& in) {
        if (&in == &std::cin && isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &m_saved) == 0) {
            termios quiet = m_saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            // TCSAFLUSH drops whatever was typed before the prompt, so earlier keystrokes do not
            // become part of the password. m_active records that echo was really switched off, and
            // only then does the destructor restore the saved settings.
            m_active = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
            std::cerr << "password: " << std::flush;
        }
    }
    ~NoEcho() {
        if (m_active) {
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &m_saved);
            // The Enter key was not echoed either, so the cursor is still on the prompt's line.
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
    // Must stay a named object declared before the read: echo comes back when it is destroyed at
    // the end of this function, on each way out.
    NoEcho quiet(io.in);
    std::string text;
    std::getline(io.in, text);
    // getline removes only the newline, so input with CRLF line ends would otherwise leave a
    // carriage return in the password.
    if (!text.empty() && text.back() == '\r') {
        text.pop_back();
    }
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// Lets the minimum length count characters rather than bytes. "é" is the bytes C3 A9: C3 masked
// with C0 gives C0 and counts, A9 gives 80 and does not, so the result is 1.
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
    // Shared by create and passwd, with verb naming the command in the refusals. An empty result
    // means the refusal is already written.
    if (generate) {
        return sharing::NewPassphrase();
    }
    std::optional<std::string> password = ReadPassword(io);
    if (!password) {
        Refuse(io, std::string("link ") + verb) << "the password on standard input is empty\n";
        return std::nullopt;
    }
    const int shortest = cfg::CurrentConfig().sharing.minPasswordLength;
    if (CharacterCount(*password) < static_cast<size_t>(shortest)) {
        Refuse(io, std::string("link ") + verb) << "the password is shorter than " << shortest
               << " characters (sharing.min_password_length); --generate-password makes one\n";
        return std::nullopt;
    }
    return password;
}

// Where a visitor's URL starts: public_url, else the configuration's listen
// address. A wildcard address names no machine: this machine's name stands
// in for it.
std::string VisitorBase(const cfg::Config& config) {
    std::string base = config.publicUrl;
    if (base.empty()) {
        std::string host;
        int port = 0;
        cfg::ParseHostPort(config.server.listen, host, port);
        // The size passed to gethostname is one less than the buffer, so the zeroed last byte ends
        // the string even if a long name is cut.
        char name[256] = {};
        if ((host == "0.0.0.0" || host == "::") && gethostname(name, sizeof(name) - 1) == 0 && name[0] != '\0') {
            host = name;
        } else if (host.find(':') != std::string::npos) {
            host = "[" + host + "]";
        }
        base = "http://" + host + ":" + std::to_string(port);
    }
    // The caller adds a path that begins with a slash, so a public_url written with one or more
    // slashes at its end would otherwise give a double slash.
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    return base;
}

// Create and List both build their URLs here, so a link shows the same address in both as long as
// the settings stay the same.
std::string VisitorUrl(const cfg::Config& config, const std::string& id) {
    return VisitorBase(config) + "/s/" + id;
}

// Which setting the printed URL comes from, for the operator.
std::string UrlSource(const cfg::Config& config) {
    // An empty sourceFile means that no settings file was read, so the message names the defaults
    // instead of leaving a gap.
    const std::string file = config.sourceFile.empty() ? "the built-in defaults" : config.sourceFile;
    if (!config.publicUrl.empty()) {
        return "zeda-webapi link create: the URL is made from public_url in " + file;
    }
    return "zeda-webapi link create: the URL is made from server.listen (" + config.server.listen + ") in " + file +
           "; set public_url to the address visitors reach";
}

// Each text completes a sentence that begins with the path, so a new case has to read on from
// there, as in "/photos/a.jpg does not exist".
const char* ResolutionProblem(int code) {
    switch (code) {
        case wfm::kErrNotFound:
            return "does not exist";
        case wfm::kErrOutsideFolder:
            return "leads out of the shared folder, or through a symbolic link";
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

// Returns null after writing the refusal under the given verb. List does not use this, as it needs
// no more than OpenStoreToRead.
std::unique_ptr<LinkStore> OpenStore(const char* command, const Streams& io) {
    std::string error;
    std::unique_ptr<LinkStore> store = sharing::OpenStoreForCommand(io.err, error);
    if (!store) {
        Refuse(io, std::string("link ") + command) << error << "\n";
    }
    return store;
}

// The account that will own the link, which the link is bound to; the
// refusal on io.err. Asked before the store is opened, so that a mistyped
// name changes nothing.
std::optional<wfm::UserRecord> LinkOwner(const std::string& owner, const Streams& io) {
    int err = 0;
    std::optional<wfm::UserRecord> user = wfm::LookupUser(owner, err);
    if (!user) {
        Refuse(io, "link create") << "no such user '" << owner << "'\n";
        return std::nullopt;
    }
    if (common::Status may = wfm::MayTakeOn(*user); !may.Ok()) {
        Refuse(io, "link create") << "user '" << owner << "' cannot own links (" << may.Message() << ")\n";
        return std::nullopt;
    }
    return user;
}

// Checks that the owner may share path, by the store's folders; the refusal
// on io.err.
bool OwnerMayShare(const std::string& owner, const std::string& path, const Streams& io) {
    // Goes from the cheapest question to the dearest, so that the operator reads the nearest
    // cause: the path's form, then the folder's existence, then the owner's grant, and only then
    // the files themselves.
    wfm::RequestPath parts;
    if (int code = wfm::SplitRequestPath(path, parts); code != wfm::kOk) {
        Refuse(io, "link create") << common::LogText(path) << " " << ResolutionProblem(code) << "\n";
        return false;
    }
    const cfg::SharedFolder* folder = cfg::CurrentConfig().FindFolder(parts.folder);
    if (folder == nullptr) {
        Refuse(io, "link create") << "no shared folder '" << parts.folder << "' (see zeda-webapi folder list)\n";
        return false;
    }
    if (folder->AccessOf(owner) == cfg::Access::None) {
        Refuse(io, "link create") << "shared folder '" << folder->name << "' grants '" << owner << "' no access\n";
        return false;
    }
    wfm::Resolution resolution;
    // Resolving in the owner's name tests what that account can reach, not what the operator
    // running the command can. Either a file or a directory will do, and symbolic links are
    // refused.
    int code = wfm::ResolveRequestPath(path, owner, wfm::Want::FileOrDirectory, resolution, wfm::Links::Refused);
    if (code != wfm::kOk) {
        Refuse(io, "link create") << path << " " << ResolutionProblem(code) << "\n";
        return false;
    }
    return true;
}

// Filled by CLI11 during parsing and read by Create afterwards. DeclareCreate keeps it in a
// shared_ptr because it must outlive the function that declares the options.
struct CreateOptions {
    std::string owner;
    std::string path;
    std::string expires;
    bool passwordFromStdin = false;
    bool generatePassword = false;
    bool noDownload = false;
};

// The order matters: the owner is checked before the store is opened, the folder rights after it,
// and a password is asked for only when nothing else stands in the way. The link is written last,
// so an earlier refusal leaves no link behind.
int Create(const CreateOptions& options, const Streams& io) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    NewLink link;
    link.owner = options.owner;
    link.allowDownload = !options.noDownload;
    link.path = NormalisedLinkPath(options.path).value_or(std::string());
    if (!options.expires.empty()) {
        link.expiresAt = ParseExpiry(options.expires, now).value_or(0);
    }
    std::optional<wfm::UserRecord> owner = LinkOwner(options.owner, io);
    if (!owner) {
        return kExitFailure;
    }
    // The uid is kept beside the name so that State can later pass both the recorded uid and the
    // name's current one to StandingOf.
    link.ownerUid = static_cast<int64_t>(owner->uid);
    // The store first: its folders are what the owner may share.
    std::unique_ptr<LinkStore> store = OpenStore("create", io);
    if (!store) {
        return kExitFailure;
    }
    if (!OwnerMayShare(options.owner, link.path, io)) {
        return kExitFailure;
    }
    if (options.passwordFromStdin || options.generatePassword) {
        std::optional<std::string> password = NewPassword("create", options.generatePassword, io);
        if (!password) {
            return kExitFailure;
        }
        link.password = *password;
    }
    ZEDA::LinkInfo created;
    std::string error;
    if (!store->Create(link, now, created, error)) {
        Refuse(io, "link create") << error << "\n";
        return kExitFailure;
    }
    // Standard output carries the id on its first line and the URL on its second, which scripts
    // can rely on. The note about the URL's origin goes to the error stream to keep it out of
    // them.
    io.out << created.GetId() << "\n" << VisitorUrl(cfg::CurrentConfig(), created.GetId()) << "\n";
    io.err << UrlSource(cfg::CurrentConfig()) << "\n";
    if (options.generatePassword) {
        io.out << "password: " << link.password << "\n";  // shown this once; the store keeps only its hash
    }
    return kExitOk;
}

// Minutes are the finest unit shown. The text takes 16 characters for a four-digit year, well
// within the buffer.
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
    // Zero stands for no expiry and must be tested first, or each link without one would count as
    // expired. The end itself is already outside: a link with expiry 1000 is active at 999 and
    // expired at 1000.
    if (link.GetExpiresAt() != 0 && now >= link.GetExpiresAt()) {
        return "expired";
    }
    // The standing is worked out afresh at each listing from the present folders and the owner's
    // present uid, so a link's state can change without any edit of the link.
    Standing standing = sharing::StandingOf(link, record.ownerUid, folders, sharing::CurrentUidOf(link.GetOwner()));
    return standing == Standing::Good ? "active" : std::string("dead: ") + sharing::StandingText(standing);
}

int List(bool json, const Streams& io) {
    std::string error;
    std::unique_ptr<LinkStore> store = sharing::OpenStoreToRead(error);
    std::vector<LinkRecord> links;
    // The two steps share one error text: when the store does not open, List is not called and the
    // text is that of the opening.
    if (!store || !store->List(links, error)) {
        Refuse(io, "link list") << error << "\n";
        return kExitFailure;
    }
    // Taken once, so that all rows are judged against the same moment.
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
            // A link without expiry gets JSON null, not 0, which a reader could take for a date in
            // 1970.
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
        return kExitOk;
    }
    io.out << "ID\tOWNER\tPATH\tCREATED\tEXPIRES\tPASSWORD\tDOWNLOAD\tSTATE\n";
    for (const LinkRecord& record : links) {
        const ZEDA::LinkInfo& link = record.info;
        // The columns are separated by tabs, and owner and path, the free text among them, pass
        // through TableCell first.
        io.out << link.GetId() << "\t" << TableCell(link.GetOwner()) << "\t" << TableCell(link.GetFilePath()) << "\t"
               << LocalTime(link.GetCreatedAt()) << "\t"
               << (link.GetExpiresAt() == 0 ? std::string("never") : LocalTime(link.GetExpiresAt())) << "\t"
               << (link.HasPassword() ? "yes" : "no") << "\t" << (link.AllowsDownload() ? "yes" : "no") << "\t"
               << State(record, cfg::CurrentConfig().folders, now) << "\n";
    }
    return kExitOk;
}

int Set(const std::string& id, bool allow, const Streams& io) {
    std::unique_ptr<LinkStore> store = OpenStore("set", io);
    if (!store) {
        return kExitFailure;
    }
    // The store's answer also tells whether the id exists, so no separate lookup comes before the
    // change.
    common::Status changed = store->SetAllowsDownload(id, allow);
    if (changed.Ok()) {
        io.out << "downloads from " << id << (allow ? " allowed" : " refused") << "\n";
        return kExitOk;
    }
    Refuse(io, "link set") << NotFoundOrMessage(changed, id) << "\n";
    return kExitFailure;
}

int Revoke(const std::string& id, const Streams& io) {
    std::unique_ptr<LinkStore> store = OpenStore("revoke", io);
    if (!store) {
        return kExitFailure;
    }
    common::Status revoked = store->Revoke(id);
    // Only kFailed leads to a second try, and only if GiveBackReserve reports success. An unknown
    // id is answered at once, as trying again could not help, and there is no third attempt.
    if (revoked.Code() == common::StatusCode::kFailed && sharing::GiveBackReserve(io.err)) {
        revoked = store->Revoke(id);
    }
    if (revoked.Ok()) {
        io.out << "revoked " << id << "\n";
        return kExitOk;
    }
    Refuse(io, "link revoke") << NotFoundOrMessage(revoked, id) << "\n";
    return kExitFailure;
}

int Passwd(const std::string& id, bool generate, const Streams& io) {
    std::unique_ptr<LinkStore> store = OpenStore("passwd", io);
    if (!store) {
        return kExitFailure;
    }
    ZEDA::LinkInfo link;
    // Looks the id up before asking for a password, so the operator does not type one for a link
    // that does not exist. SetPassword can still answer kNotFound, which is handled below.
    if (common::Status found = store->Find(id, link); !found.Ok()) {
        Refuse(io, "link passwd") << NotFoundOrMessage(found, id) << "\n";
        return kExitFailure;
    }
    std::optional<std::string> password = NewPassword("passwd", generate, io);
    if (!password) {
        return kExitFailure;
    }
    common::Status changed = store->SetPassword(id, *password);
    // The same single retry as in Revoke, with the same password, so one already typed need not be
    // asked for again.
    if (changed.Code() == common::StatusCode::kFailed && sharing::GiveBackReserve(io.err)) {
        changed = store->SetPassword(id, *password);
    }
    if (!changed.Ok()) {
        Refuse(io, "link passwd") << NotFoundOrMessage(changed, id) << "\n";
        return kExitFailure;
    }
    io.out << "password of " << id << " changed; its sessions have ended\n";
    // Printed only after the store has accepted it; a failed change shows no password that would
    // not work. One read from the input is not repeated.
    if (generate) {
        io.out << "password: " << *password << "\n";
    }
    return kExitOk;
}

// CLI11 takes an empty string from a validator as acceptance and other text as the error. The
// option's text is left as typed, which is why Create normalises it again.
CLI::Validator LinkPathCheck() {
    return CLI::Validator(
        [](std::string& path) {
            return NormalisedLinkPath(path) ? std::string()
                                            : "'" + path + "' is not a path /FOLDER/... without '.' or '..'";
        },
        "/FOLDER[/SUB]");
}

CLI::Validator ExpiryCheck() {
    return CLI::Validator(
        [](std::string& text) {
            return ParseExpiry(text, static_cast<int64_t>(std::time(nullptr)))
                       ? std::string()
                       : "'" + text + "' is not a future date YYYY-MM-DD or a count of days or hours (7d, 12h)";
        },
        "7d|12h|YYYY-MM-DD");
}

// Only download is passed on to Set. The option group demands exactly one of the two flags, so
// false there means that --no-download was given.
struct SetOptions {
    std::string id;
    bool download = false;
    bool noDownload = false;
};

// CLI11 keeps a reference to id and writes to it while parsing, so the string must live until
// then. The callers pass one held by a shared_ptr that the command's lambda also owns.
void AddLinkId(CLI::App* command, std::string& id) {
    command->add_option("ID", id, "the link's id, as link create and link list print it")->required();
}

void DeclareCreate(CLI::App& link, CommandSet& commands) {
    auto options = std::make_shared<CreateOptions>();
    CLI::App* create = link.add_subcommand("create", "make a link to a shared folder or a file in one");
    create->add_option("--owner", options->owner, "the user whose rights the visitor borrows")
        ->required();
    create->add_option("--path", options->path, "what is shared: a shared folder, a folder or file in one")
        ->required()
        ->check(LinkPathCheck());
    create
        ->add_option("--expires", options->expires,
                     "when the link stops working: in N days or hours, or at the end of a day")
        ->default_str("never")
        ->check(ExpiryCheck());
    CLI::Option* stdinPassword =
        create->add_flag("--password-stdin", options->passwordFromStdin,
                         "a password: the first line of standard input");
    // The two password flags exclude each other, so Create never has to choose between them. With
    // neither, the link is created without a password being set here.
    create->add_flag("--generate-password", options->generatePassword, "a passphrase made here, printed once")
        ->excludes(stdinPassword);
    create->add_flag("--no-download", options->noDownload, "thumbnails only: no originals, videos or archives");
    commands.Add(create, "link create", {}, [options](const Streams& io) { return Create(*options, io); });
}

}  // namespace

// For example, "link passwd -ID --generate-password" becomes "link passwd --generate-password --
// -ID". The id goes to the very end because CLI11 reads everything after "--" as positional, and
// options left behind it would no longer be recognised.
std::vector<std::string> LinkIdsAsArguments(std::vector<std::string> words) {
    size_t group = 0;
    while (group < words.size() && !words[group].empty() && words[group][0] == '-') {
        // Skips the program's options before the command. "--config FILE" takes two words,
        // "--config=FILE" only one. A value missing at the end moves group past the last word,
        // which the size test below catches.
        const std::string& word = words[group];
        const bool takesValue = (word == "--config" || word == "--data" || word == "--modules");
        group += takesValue ? 2 : 1;
    }
    if (group + 1 >= words.size() || words[group] != "link") {
        return words;
    }
    const std::string& verb = words[group + 1];
    if (verb != "set" && verb != "revoke" && verb != "passwd") {
        return words;
    }
    // Stops at a "--" already present, since an id behind it is read correctly as it is.
    for (size_t i = group + 2; i < words.size() && words[i] != "--"; ++i) {
        if (words[i][0] == '-' && sharing::IsWellFormedLinkId(words[i])) {
            // The copy is needed because erase shifts the later words into this place.
            std::string id = words[i];
            words.erase(words.begin() + static_cast<std::ptrdiff_t>(i));
            words.push_back("--");
            words.push_back(id);
            break;
        }
    }
    return words;
}

void DeclareLinkCommands(CLI::App& root, CommandSet& commands) {
    CLI::App* link = root.add_subcommand("link", "the sharing links that visitors open");
    link->require_subcommand(1);
    DeclareCreate(*link, commands);

    // The lambda holds its own share of the flag, so the value that CLI11 writes during parsing is
    // still there when the command runs.
    auto json = std::make_shared<bool>(false);
    CLI::App* list = link->add_subcommand("list", "every link with its state (active, revoked, expired, dead: why)");
    list->add_flag("--json", *json, "as a JSON array");
    commands.Add(list, "link list", {}, [json](const Streams& io) { return List(*json, io); });

    auto set = std::make_shared<SetOptions>();
    CLI::App* setCommand = link->add_subcommand("set", "allow or refuse a link's downloads");
    AddLinkId(setCommand, set->id);
    CLI::Option_group* choice = setCommand->add_option_group("one of");
    choice->add_flag("--download", set->download, "allow originals, videos and folder archives");
    choice->add_flag("--no-download", set->noDownload, "thumbnails only");
    // Exactly one flag must be given; without this, "link set ID" alone would refuse downloads, as
    // download starts out false.
    choice->require_option(1);
    commands.Add(setCommand, "link set", {}, [set](const Streams& io) { return Set(set->id, set->download, io); });

    auto revokeId = std::make_shared<std::string>();
    CLI::App* revoke = link->add_subcommand("revoke", "end a link for good");
    AddLinkId(revoke, *revokeId);
    commands.Add(revoke, "link revoke", {}, [revokeId](const Streams& io) { return Revoke(*revokeId, io); });

    auto passwd = std::make_shared<std::pair<std::string, bool>>();
    CLI::App* passwdCommand = link->add_subcommand(
        "passwd", "a new password (the first line of standard input); ends the link's sessions");
    AddLinkId(passwdCommand, passwd->first);
    passwdCommand->add_flag("--generate-password", passwd->second, "a passphrase made here, printed once");
    commands.Add(passwdCommand, "link passwd", {},
                 [passwd](const Streams& io) { return Passwd(passwd->first, passwd->second, io); });
}

}  // namespace cli
