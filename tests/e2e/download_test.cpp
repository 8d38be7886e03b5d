// Originals through a link: byte ranges as a video player asks for them, the
// name and type a browser saves them under, a folder as a ZIP archive of what
// the listing shows, and the bare not-found reply for everything a link does
// not let out.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/common/unique_fd.h"
#include "tests/e2e/replies.h"
#include "tests/e2e/world.h"
#include "tests/server/harness/processes.h"
#include "tests/server/harness/server_process.h"
#include "tests/support/command_output.h"

namespace e2e {
namespace {

std::string DownloadTarget(const std::string& link, const std::string& path) {
    return "/webapi?api=ZEDA.FolderSharing.Download&version=1&method=get&_sharing_id=" + link +
           (path.empty() ? std::string() : "&" + PathParam(path));
}

std::string Original(const std::string& relative) {
    return zt::ReadFile(TheWorld().Dir() + "/share/album/" + relative);
}

std::string Header(const zt::HttpReply& reply, const std::string& name) {
    auto found = reply.headers.find(name);
    return found == reply.headers.end() ? std::string() : found->second;
}

uint32_t Little(const std::string& bytes, size_t at, int width) {
    uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<size_t>(i)));
    }
    return value;
}

// The year, month and day of each entry's MS-DOS date, by name, as the
// archive's central directory holds them.
std::map<std::string, std::string> DosDates(const std::string& archive) {
    std::map<std::string, std::string> dates;
    const size_t end = archive.rfind(std::string("PK\x05\x06", 4));
    if (end == std::string::npos) {
        return dates;
    }
    size_t at = Little(archive, end + 16, 4);
    for (uint32_t count = Little(archive, end + 10, 2); count > 0; --count) {
        const uint32_t date = Little(archive, at + 14, 2);
        const uint32_t nameLength = Little(archive, at + 28, 2);
        char text[16];
        std::snprintf(text, sizeof(text), "%04u-%02u-%02u", 1980 + (date >> 9), (date >> 5) & 15, date & 31);
        dates[archive.substr(at + 46, nameLength)] = text;
        at += 46 + nameLength + Little(archive, at + 30, 2) + Little(archive, at + 32, 2);
    }
    return dates;
}

// A download that reads nothing after its request: a small receive buffer,
// so that the server cannot put the file's bytes anywhere and the front
// holds its body file until the client reads or goes.
common::UniqueFd StalledDownload(int port, const std::string& target) {
    common::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 4096;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (!fd.Valid() || setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)) != 0 ||
        connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return common::UniqueFd();
    }
    return fd;
}

// The status of the reply whose first bytes arrive on fd within seconds; 0
// for none.
int StatusArriving(int fd, int seconds) {
    timeval wait{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    char line[12] = {};
    size_t got = 0;
    while (got < sizeof(line)) {
        ssize_t part = recv(fd, line + got, sizeof(line) - got, 0);
        if (part <= 0) {
            return 0;
        }
        got += static_cast<size_t>(part);
    }
    const std::string text(line, sizeof(line));
    return text.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(text.c_str() + 9) : 0;
}

// The header block of the reply arriving on fd, and in body what came
// after it; false when the connection ends first.
bool ReadHeaderBlock(int fd, std::string& header, std::string& body) {
    std::string got;
    char chunk[4096];
    for (size_t end = std::string::npos; end == std::string::npos; end = got.find("\r\n\r\n")) {
        ssize_t part = recv(fd, chunk, sizeof(chunk), 0);
        if (part <= 0) {
            return false;
        }
        got.append(chunk, static_cast<size_t>(part));
    }
    const size_t end = got.find("\r\n\r\n") + 4;
    header = got.substr(0, end);
    body = got.substr(end);
    return true;
}

// How many more bytes arrive on fd before the server closes it; -1 when it
// is still open after seconds.
int64_t BytesUntilClosed(int fd, int seconds) {
    timeval wait{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    int64_t total = 0;
    char chunk[65536];
    for (;;) {
        ssize_t part = recv(fd, chunk, sizeof(chunk), 0);
        if (part == 0) {
            return total;
        }
        if (part < 0) {
            return -1;
        }
        total += part;
    }
}

class Download : public WorldTest {};

TEST_F(Download, TheWholeFileAsAnAttachmentOfItsOwnType) {
    const Links& links = TheWorld().Link();
    zt::HttpReply reply = Get(DownloadTarget(links.plainA, "/photos/album/wide.jpg"));
    ASSERT_EQ(reply.status, 200) << Shown(reply);
    EXPECT_TRUE(reply.body == Original("wide.jpg"));
    EXPECT_EQ(Header(reply, "content-type"), "image/jpeg");
    EXPECT_EQ(Header(reply, "x-content-type-options"), "nosniff");
    EXPECT_EQ(Header(reply, "accept-ranges"), "bytes");
    EXPECT_EQ(Header(reply, "content-disposition"), "attachment; filename=\"wide.jpg\"; filename*=UTF-8''wide.jpg");
    EXPECT_FALSE(Header(reply, "etag").empty());

    zt::HttpReply video = Get(DownloadTarget(links.plainA, "/photos/album/clip.mp4"));
    ASSERT_EQ(video.status, 200) << Shown(video);
    EXPECT_EQ(Header(video, "content-type"), "video/mp4");
    EXPECT_TRUE(video.body == Original("clip.mp4"));
}

TEST_F(Download, OneByteRangeOrTheWholeFileOr416) {
    const std::string link = TheWorld().Link().plainA;
    const std::string target = DownloadTarget(link, "/photos/album/clip.mp4");
    const std::string file = Original("clip.mp4");
    const int64_t size = static_cast<int64_t>(file.size());
    ASSERT_GT(size, 1000);
    const std::string total = "/" + std::to_string(size);
    struct Case {
        const char* what;
        std::string range;
        int status;
        int64_t first;   // of the body, in the file
        int64_t length;  // -1: no body expected
    };
    const Case cases[] = {
        {"the first bytes", "bytes=0-99", 206, 0, 100},
        {"the middle", "bytes=500-999", 206, 500, 500},
        {"from an offset to the end", "bytes=900-", 206, 900, size - 900},
        {"a suffix", "bytes=-200", 206, size - 200, 200},
        {"a suffix longer than the file", "bytes=-99999999", 206, 0, size},
        {"a last byte past the end", "bytes=10-99999999999", 206, 10, size - 10},
        {"the last byte alone", "bytes=" + std::to_string(size - 1) + "-", 206, size - 1, 1},
        {"a first byte past the end", "bytes=" + std::to_string(size) + "-", 416, 0, -1},
        {"last before first", "bytes=20-10", 416, 0, -1},
        {"not a number", "bytes=abc-", 416, 0, -1},
        {"an empty suffix", "bytes=-0", 416, 0, -1},
        {"no dash", "bytes=12", 416, 0, -1},
        {"several ranges: the whole file", "bytes=0-1,5-6", 200, 0, size},
        {"another unit: the whole file", "items=0-1", 200, 0, size},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.range);
        zt::HttpReply reply = Get(target, "Range: " + c.range + "\r\n");
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.status, c.status) << Shown(reply);
        if (c.status == 416) {
            EXPECT_EQ(Header(reply, "content-range"), "bytes */" + std::to_string(size));
            EXPECT_TRUE(reply.body.empty());
            continue;
        }
        EXPECT_TRUE(reply.body == file.substr(static_cast<size_t>(c.first), static_cast<size_t>(c.length)))
            << reply.body.size() << " bytes";
        if (c.status == 206) {
            EXPECT_EQ(Header(reply, "content-range"), "bytes " + std::to_string(c.first) + "-" +
                                                          std::to_string(c.first + c.length - 1) + total);
        }
    }
}

TEST_F(Download, IfRangeServesTheRangeOnlyForTheCurrentFile) {
    const std::string target = DownloadTarget(TheWorld().Link().plainA, "/photos/album/wide.jpg");
    zt::HttpReply whole = Get(target);
    ASSERT_EQ(whole.status, 200);
    const std::string etag = Header(whole, "etag");
    const std::string date = Header(whole, "last-modified");
    struct Case {
        const char* what;
        std::string ifRange;
        int status;
    };
    const Case cases[] = {
        {"the current tag", etag, 206},
        {"the current date", date, 206},
        {"another tag", "\"0000000000000000\"", 200},
        {"the tag made weak", "W/" + etag, 200},
        {"another date", "Thu, 01 Jan 1970 00:00:00 GMT", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zt::HttpReply reply = Get(target, "Range: bytes=0-9\r\nIf-Range: " + c.ifRange + "\r\n");
        EXPECT_EQ(reply.status, c.status) << Shown(reply);
        EXPECT_EQ(reply.body.size(), c.status == 206 ? 10u : whole.body.size());
    }
}

// If-None-Match is weighed before Range and If-Range, and If-Modified-Since
// only without it: a browser or player revalidating an unchanged file gets
// 304 whatever part it asks for, and a changed one its bytes.
TEST_F(Download, AMatchingIfNoneMatchIs304WhateverRangeIsAsked) {
    const std::string target = DownloadTarget(TheWorld().Link().plainA, "/photos/album/clip.mp4");
    zt::HttpReply whole = Get(target);
    ASSERT_EQ(whole.status, 200) << Shown(whole);
    const std::string etag = Header(whole, "etag");
    const std::string date = Header(whole, "last-modified");
    const std::string other = "\"0000000000000000\"";
    const std::string unchanged = "If-None-Match: " + etag + "\r\n";
    const std::string changed = "If-None-Match: " + other + "\r\n";
    const std::string part = "Range: bytes=0-9\r\n";
    struct Case {
        const char* what;
        std::string headers;
        int status;
    };
    const Case cases[] = {
        {"the tag", unchanged, 304},
        {"the tag made weak", "If-None-Match: W/" + etag + "\r\n", 304},
        {"one of a list", "If-None-Match: " + other + ", " + etag + "\r\n", 304},
        {"any tag", "If-None-Match: *\r\n", 304},
        {"a range", unchanged + part, 304},
        {"a range past the end", unchanged + "Range: bytes=99999999-\r\n", 304},
        {"a range under the current tag", unchanged + part + "If-Range: " + etag + "\r\n", 304},
        {"a range under another tag", unchanged + part + "If-Range: " + other + "\r\n", 304},
        {"another tag", changed, 200},
        {"another tag, a range", changed + part, 206},
        {"another tag, a range under the current tag", changed + part + "If-Range: " + etag + "\r\n", 206},
        {"another tag, a range past the end", changed + "Range: bytes=99999999-\r\n", 416},
        {"another tag beside the current date", changed + "If-Modified-Since: " + date + "\r\n", 200},
    };
    for (const bool head : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(head ? "HEAD, " : "GET, ") + c.what);
            zt::HttpReply reply = head ? Head(target, c.headers) : Get(target, c.headers);
            ASSERT_TRUE(reply.ok) << reply.error;
            EXPECT_EQ(reply.status, c.status) << Shown(reply);
            if (c.status != 304 || reply.status != 304) {
                continue;
            }
            EXPECT_TRUE(reply.body.empty());
            for (const char* name : {"etag", "last-modified", "cache-control", "vary"}) {
                EXPECT_EQ(Header(reply, name), Header(whole, name)) << name;
            }
            for (const char* name : {"content-range", "content-disposition", "content-type"}) {
                EXPECT_EQ(reply.headers.count(name), 0u) << name;
            }
        }
    }
}

// An original is sent from its own descriptor, not copied into the reply
// capture, whose file size limit the header and a file at the limit of what
// is served (the same [limits] max_file_bytes) went past: such a file
// arrives whole, and its ranges too.
TEST_F(Download, AFileAtTheServedSizeLimitArrivesWhole) {
    std::string error;
    const std::string link = TheWorld().DatedFolderLink("at-limit", {{"at-limit.jpg", 1700000000}}, error);
    ASSERT_FALSE(link.empty()) << error;
    const std::string file = zt::ReadFile(TheWorld().Dir() + "/share/at-limit/at-limit.jpg");
    ASSERT_GT(file.size(), 1000u);
    // The [limits] section goes after the [sharing] keys, which end the
    // text given for that section.
    zt::ServerProcess server(
        TheWorld().OptionsWith("file-limit", "", "\n[limits]\nmax_file_bytes = " + std::to_string(file.size()) + "\n"));
    ASSERT_TRUE(server.Started()) << server.StartError();
    const std::string target = DownloadTarget(link, "/photos/at-limit/at-limit.jpg");

    zt::HttpReply whole = Get(target, "", server.Port());
    ASSERT_EQ(whole.status, 200) << Shown(whole);
    EXPECT_TRUE(whole.body == file) << whole.body.size() << " bytes of " << file.size();
    zt::HttpReply tail = Get(target, "Range: bytes=1000-\r\n", server.Port());
    ASSERT_EQ(tail.status, 206) << Shown(tail);
    EXPECT_TRUE(tail.body == file.substr(1000)) << tail.body.size() << " bytes";
    EXPECT_EQ(server.Stop(), 0) << server.Log();
}

// Each download the front sends holds two of its descriptors, the
// client's connection and the file: as many slow downloads as it takes
// connections are all answered with their file, none with a 500 for a
// file whose descriptor found no room on its way from the worker.
TEST_F(Download, AsManySlowDownloadsAsTheFrontTakesConnectionsAreAllServed) {
    // Past the descriptors serve keeps for its own use beside one per
    // connection.
    constexpr int kConnections = 1100;
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < kConnections + 100) {
        GTEST_SKIP() << "this process may open only " << own.rlim_max << " descriptors";
    }
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
    std::string error;
    const std::string link = TheWorld().DatedFolderLink("many-slow", {}, error);
    ASSERT_FALSE(link.empty()) << error;
    const std::string file = TheWorld().Dir() + "/share/many-slow/long.mp4";
    zt::WriteFile(file, "");
    ASSERT_EQ(truncate(file.c_str(), 8 << 20), 0);  // sparse: no disk for what is never read
    zt::ServerProcess server(TheWorld().OptionsWith(
        "many-slow",
        "fronts = 1\nmax_connections = " + std::to_string(kConnections) + "\nmax_connections_per_address = " +
            std::to_string(kConnections) + "\nwrite_timeout_s = 60\n",
        ""));
    ASSERT_TRUE(server.Started()) << server.StartError();
    const std::string target = DownloadTarget(link, "/photos/many-slow/long.mp4");

    std::vector<common::UniqueFd> downloads;
    for (int i = 0; i < kConnections; ++i) {
        downloads.push_back(StalledDownload(server.Port(), target));
        ASSERT_TRUE(downloads.back().Valid()) << "download " << i;
    }
    std::map<int, int> statuses;
    for (const common::UniqueFd& download : downloads) {
        ++statuses[StatusArriving(download.Get(), 20)];
    }
    EXPECT_EQ(statuses, (std::map<int, int>{{200, kConnections}})) << server.Log().substr(0, 3000);
    downloads.clear();
    EXPECT_EQ(server.Stop(), 0);
}

// A download that cannot be finished (its file cut short while it is sent,
// the client gone, or reading nothing past the write timeout) closes its
// connection and still has its access line: the status sent and the body
// bytes that left, fewer than its Content-Length said.
TEST_F(Download, ADownloadCutShortHasItsAccessLineWithTheBytesSent) {
    constexpr int64_t kSize = 64 << 20;
    // Past what the front may have put in the socket's buffers (a few MB)
    // while the client read only the header: the cut comes before any byte
    // beyond it left.
    constexpr int64_t kCutTo = 16 << 20;
    enum class End { FileCut, ClientGone, ClientStalls };
    struct Case {
        const char* name;
        End end;
    };
    const Case cases[] = {
        {"cut.mp4", End::FileCut},
        {"gone.mp4", End::ClientGone},
        {"stalled.mp4", End::ClientStalls},
    };
    std::string error;
    const std::string link = TheWorld().DatedFolderLink("cut-short", {}, error);
    ASSERT_FALSE(link.empty()) << error;
    const std::string folder = TheWorld().Dir() + "/share/cut-short/";
    zt::ServerProcess server(TheWorld().OptionsWith("cut-short", "write_timeout_s = 1\n", ""));
    ASSERT_TRUE(server.Started()) << server.StartError();
    std::map<std::string, int64_t> arrived;  // of the body, by name, where the test knows it
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = folder + c.name;
        zt::WriteFile(file, "");
        ASSERT_EQ(truncate(file.c_str(), kSize), 0);
        common::UniqueFd download = StalledDownload(server.Port(), DownloadTarget(link, "/photos/cut-short/" + std::string(c.name)));
        ASSERT_TRUE(download.Valid());
        std::string header;
        std::string body;
        ASSERT_TRUE(ReadHeaderBlock(download.Get(), header, body));
        ASSERT_NE(header.find("Content-Length: " + std::to_string(kSize) + "\r\n"), std::string::npos) << header;
        switch (c.end) {
            case End::FileCut:
                ASSERT_EQ(truncate(file.c_str(), kCutTo), 0);
                EXPECT_EQ(static_cast<int64_t>(body.size()) + BytesUntilClosed(download.Get(), 10), kCutTo);
                arrived[c.name] = kCutTo;
                break;
            case End::ClientGone:
                download.Reset();
                break;
            case End::ClientStalls:
                std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                EXPECT_GE(BytesUntilClosed(download.Get(), 10), 0) << "the server closed the connection";
                break;
        }
    }
    ASSERT_EQ(server.Stop(), 0);
    const std::string log = server.Log();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string request = std::string("cut-short%2F") + c.name + " HTTP/1.1\" ";
        const size_t at = log.find(request);
        ASSERT_NE(at, std::string::npos) << log.substr(0, 3000);
        EXPECT_EQ(log.find(request, at + 1), std::string::npos) << "one line";
        int status = 0;
        long long bytes = -1;
        ASSERT_EQ(std::sscanf(log.c_str() + at + request.size(), "%d %lld", &status, &bytes), 2);
        EXPECT_EQ(status, 200);
        EXPECT_LT(bytes, kSize);
        if (arrived.count(c.name) != 0) {
            EXPECT_EQ(bytes, arrived[c.name]);
        }
    }
    // The file cut short is told apart from a client that went.
    EXPECT_NE(log.find("ended " + std::to_string(kSize - kCutTo) + " bytes short of its Content-Length"),
              std::string::npos)
        << log.substr(0, 3000);
}

// A client that reads as fast as the front sends (a proxy on the same
// machine) does not hold the front's loop for the whole of its download:
// a request that arrives meanwhile is answered at once, not after every
// download in progress has been sent.
TEST_F(Download, FastDownloadsDoNotHoldUpARequestThatArrivesMeanwhile) {
    constexpr int kDownloads = 8;
    constexpr int64_t kSize = 256 << 20;
    std::string error;
    const std::string link = TheWorld().DatedFolderLink("fast", {{"small.jpg", 1700000000}}, error);
    ASSERT_FALSE(link.empty()) << error;
    const std::string file = TheWorld().Dir() + "/share/fast/long.mp4";
    zt::WriteFile(file, "");
    ASSERT_EQ(truncate(file.c_str(), kSize), 0);
    zt::ServerProcess server(TheWorld().OptionsWith("fast", "fronts = 1\n", ""));
    ASSERT_TRUE(server.Started()) << server.StartError();
    const std::string target = DownloadTarget(link, "/photos/fast/long.mp4");
    const std::string small = DownloadTarget(link, "/photos/fast/small.jpg");
    ASSERT_EQ(Get(small, "", server.Port()).status, 200);  // the owner's worker is there

    std::vector<std::thread> downloads;
    std::vector<int64_t> received(kDownloads, 0);
    for (int i = 0; i < kDownloads; ++i) {
        downloads.emplace_back([&, i] {
            common::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(server.Port()));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
            if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) > 0) {
                received[static_cast<size_t>(i)] = BytesUntilClosed(fd.Get(), 60);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto start = std::chrono::steady_clock::now();
    zt::HttpReply reply = Get(small, "", server.Port());
    const double waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    for (std::thread& download : downloads) {
        download.join();
    }
    const double sent = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(reply.status, 200) << Shown(reply);
    for (int64_t bytes : received) {
        EXPECT_GT(bytes, kSize) << "each download arrives whole";
    }
    // Held up, it is answered once the downloads are all sent; as a share of
    // their time, so that a slow machine's longer downloads do not count.
    EXPECT_LT(waited, sent / 4) << "ms the request waited beside " << kDownloads << " downloads of " << (kSize >> 20)
                                << " MB, sent in " << sent << " ms";
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(Download, WhatALinkDoesNotLetOutIsTheBareNotFound) {
    const Links& links = TheWorld().Link();
    struct Case {
        const char* what;
        std::string link;
        std::string path;
    };
    std::vector<Case> cases = {
        {"a file outside the link", links.plainA, "/photos/other.jpg"},
        {".. out of the link", links.plainA, "/photos/album/../other.jpg"},
        {"outside every shared folder", links.plainA, "/etc/passwd"},
        {"a link out of the folder", links.plainA, "/photos/album/escape.jpg"},
        {"an absolute link", links.plainA, "/photos/album/absolute.jpg"},
        {"through a linked folder", links.plainA, "/photos/album/outdir/secret.jpg"},
        {"a linked folder as an archive", links.plainA, "/photos/album/outdir"},
        {"a file that is not there", links.plainA, "/photos/album/none.jpg"},
        {"a hidden file", links.plainA, "/photos/album/.hidden.jpg"},
        {"a hidden folder as an archive", links.plainA, "/photos/album/.hidden"},
        {"a file in a hidden folder", links.plainA, "/photos/album/.hidden/inner.jpg"},
        {"a link with downloads off: a file", links.noDownloadA, "/photos/album/wide.jpg"},
        {"a link with downloads off: the folder", links.noDownloadA, ""},
    };
    if (TheWorld().AsRoot()) {
        cases.push_back({"a file the owner may not read", links.plainA, "/photos/album/locked.jpg"});
        cases.push_back({"a link to it", links.plainA, "/photos/album/to-locked.jpg"});
        cases.push_back({"another owner's private folder", links.plainB, "/photos/album/private/mine.jpg"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.path);
        zt::HttpReply reply = Get(DownloadTarget(c.link, c.path));
        EXPECT_TRUE(IsNotFound(reply));
    }
}

// The archive holds what the listing shows below the folder, byte for byte,
// and nothing a visitor may not see.
TEST_F(Download, AFolderIsAZipOfWhatTheListingShows) {
    zt::HttpReply reply = Get(DownloadTarget(TheWorld().Link().plainA, ""));
    ASSERT_EQ(reply.status, 200) << Shown(reply);
    EXPECT_EQ(Header(reply, "content-type"), "application/zip");
    EXPECT_EQ(Header(reply, "content-disposition"), "attachment; filename=\"album.zip\"; filename*=UTF-8''album.zip");
    const std::string archive = TheWorld().Dir() + "/album-download.zip";
    zt::WriteFile(archive, reply.body);

    std::string tested;
    EXPECT_TRUE(test_support::CommandOutput("unzip -tq " + archive, tested)) << tested;
    std::string names;
    ASSERT_TRUE(test_support::CommandOutput("unzip -Z1 " + archive, names));
    std::vector<std::string> expected = {"clip.mp4", "leaf.webp", "tall.png", "wide.jpg", "deep/inner.jpg"};
    if (TheWorld().AsRoot()) {
        expected = {"clip.mp4", "group.jpg", "leaf.webp", "tall.png", "wide.jpg", "deep/inner.jpg",
                    "private/mine.jpg"};
    }
    std::string listed;
    for (const std::string& name : expected) {
        listed += name + "\n";
    }
    EXPECT_EQ(names, listed);
    for (const std::string& name : expected) {
        std::string bytes;
        ASSERT_TRUE(test_support::CommandOutput("unzip -p " + archive + " " + name, bytes)) << name;
        EXPECT_TRUE(bytes == Original(name)) << name;
    }
}

// A file's date in the archive is the one the format holds nearest to its
// own: the first day of 1980 for an older file, the last of 2107 for a
// newer one, never a year wrapped round into the middle of the range.
TEST_F(Download, AnArchiveDatesEachFileWithinTheYearsTheFormatHolds) {
    struct Case {
        const char* name;
        int64_t mtime;
        const char* dosDate;
    };
    const Case cases[] = {
        {"before-1970.jpg", -2147483648LL, "1980-01-01"},
        {"in-2100.jpg", 4116744000LL, "2100-06-15"},   // noon UTC
        {"in-2446.jpg", 15032385535LL, "2107-12-31"},  // the latest time ext4 holds
    };
    std::vector<std::pair<std::string, int64_t>> files;
    for (const Case& c : cases) {
        files.emplace_back(c.name, c.mtime);
    }
    std::string error;
    const std::string link = TheWorld().DatedFolderLink("dated", files, error);
    ASSERT_FALSE(link.empty()) << error;
    zt::HttpReply reply = Get(DownloadTarget(link, ""));
    ASSERT_EQ(reply.status, 200) << Shown(reply);
    const std::map<std::string, std::string> dates = DosDates(reply.body);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = dates.find(c.name);
        ASSERT_NE(found, dates.end());
        EXPECT_EQ(found->second, c.dosDate);
    }
}

// A download far larger than the replies a worker reads back: the owner's
// worker hands the front the file the module wrote it to, so no process of
// serve comes near the file's size, and cgi sends it whole from there too
// (the file past its first photo is a hole: nothing to store).
TEST_F(Download, ALargeFileIsSentFromWhereTheModuleWroteItNotHeldInMemory) {
    constexpr off_t kLarge = 160 << 20;
    std::string error;
    const std::string link = TheWorld().DatedFolderLink("large", {{"large.mp4", 1700000000}}, error);
    ASSERT_FALSE(link.empty()) << error;
    const std::string file = TheWorld().Dir() + "/share/large/large.mp4";
    ASSERT_EQ(truncate(file.c_str(), kLarge), 0);
    const std::string original = zt::ReadFile(file);
    const std::string target = DownloadTarget(link, "/photos/large/large.mp4");

    zt::ServerProcess server(TheWorld().OptionsWith("large", "", ""));
    ASSERT_TRUE(server.Started()) << server.StartError();
    zt::HttpReply whole = Get(target, "", server.Port());
    ASSERT_EQ(whole.status, 200) << Shown(whole);
    EXPECT_EQ(whole.body.size(), original.size());
    EXPECT_TRUE(whole.body == original);
    // Each side of the size a worker reads back, and a part past it.
    const std::pair<size_t, size_t> ranges[] = {{0, 99}, {0, 32767}, {1000, 2000999}};
    for (const auto& [first, last] : ranges) {
        const std::string range = std::to_string(first) + "-" + std::to_string(last);
        SCOPED_TRACE(range);
        zt::HttpReply part = Get(target, "Range: bytes=" + range + "\r\n", server.Port());
        ASSERT_EQ(part.status, 206) << Shown(part);
        EXPECT_TRUE(part.body == original.substr(first, last - first + 1));
    }
    zt::HttpReply head = Head(target, "", server.Port());
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(Header(head, "content-length"), std::to_string(kLarge));
    EXPECT_EQ(Get(target, "If-None-Match: " + Header(whole, "etag") + "\r\n", server.Port()).status, 304);
    long peak = 0;
    for (pid_t pid : zt::Descendants(server.Pid())) {
        peak = std::max(peak, zt::PeakRssKiB(pid));
    }
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kLarge / 1024) << "a process of serve held the download";

    zt::RunResult cgi = zt::RunWebapi(
        {}, {"GATEWAY_INTERFACE=CGI/1.1", "ZEDA_CONFIG=" + TheWorld().MainConfig(), "REQUEST_METHOD=GET",
             "QUERY_STRING=" + target.substr(std::string("/webapi?").size()), "SCRIPT_NAME=/webapi",
             "SERVER_NAME=127.0.0.1", "SERVER_PORT=80", "SERVER_PROTOCOL=HTTP/1.1", "REMOTE_ADDR=127.0.0.1"},
        "", true);
    ASSERT_EQ(cgi.exitCode, 0) << cgi.err;
    const size_t bodyAt = cgi.out.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos) << cgi.out.substr(0, 300);
    EXPECT_NE(cgi.out.find("Content-Length: " + std::to_string(kLarge) + "\r\n"), std::string::npos);
    EXPECT_TRUE(cgi.out.compare(bodyAt + 4, std::string::npos, original) == 0);
}

}  // namespace
}  // namespace e2e
