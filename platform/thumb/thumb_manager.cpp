#include "host/thumb_manager.h"

#include <syslog.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "cache.h"
#include "decoder_messages.h"
#include "image_thumbnail.h"
#include "input_file.h"
#include "output_format.h"
#include "platform/common/reply_body_file.h"
#include "platform/common/server_counters.h"
#include "platform/config/config.h"
#include "reply.h"
#include "sizes.h"
#include "thumbnail_output.h"
#include "video_thumbnail.h"

struct ThumbManager::Impl {
    std::string filePath;
    std::string userName;
    int rotate = 0;
    bool isVideo = false;
};

namespace thumb {
namespace {

// An owner's folder is trimmed after about one write in 32, chosen by the
// key so that the cost is spread without a counter shared between requests.
bool TrimAfterStoring(const CacheKey& key) {
    return key.digest[0] < 8;
}

void LogRefusal(const InputFile* file, const Failure& failure) {
    syslog(LOG_INFO, "thumbnail refused: %s: %s (%s)", file != nullptr ? file->name.c_str() : "-",
           RefusalName(failure.refusal), failure.detail.c_str());
}

Result<std::string> Produce(const InputFile& file, bool isVideo, int box, int rotation, OutputFormat format) {
    const cfg::DecoderLimits& limits = cfg::CurrentConfig().limits;
    Deadline deadline = Deadline::After(limits.decodeTimeoutSeconds);
    return isVideo ? MakeVideoThumbnail(file, box, rotation, limits, deadline, format)
                   : MakeImageThumbnail(file, box, rotation, limits, deadline, format);
}

}  // namespace
}  // namespace thumb

ThumbManager::ThumbManager(const std::string& filePath, const std::string& userName, int rotate, bool isVideo)
    : m_impl(std::make_unique<Impl>(Impl{filePath, userName, rotate, isVideo})) {}

ThumbManager::~ThumbManager() = default;

namespace thumb {
namespace {

ThumbnailOutcome Refused(Refusal refusal) {
    ThumbnailOutcome outcome;
    outcome.refusal = refusal;
    return outcome;
}

// A hit for a server that sends bodies from files: the header block here,
// the image from the entry itself.
ThumbnailOutcome OutputFromEntry(OwnerCache::Lookup& found, std::string_view contentType, const std::string& etag,
                                 std::time_t lastModified) {
    const size_t length = found.Image().size();
    if (!WriteWholeReply(stdout, BuildThumbnailHeader(length, contentType, etag, lastModified))) {
        return Refused(Refusal::Internal);
    }
    common::OfferReplyBodyFile(std::move(found.entry), found.imageOffset, length);
    ThumbnailOutcome written;
    written.written = true;
    written.cached = true;
    return written;
}

// As long as a thumbnail may take to make: past it, the maker is taken to
// hang and the waiter makes its own.
std::chrono::milliseconds TurnPatience(const cfg::DecoderLimits& limits) {
    constexpr int kWithoutDeadlineSeconds = 20;
    return std::chrono::seconds(limits.decodeTimeoutSeconds > 0 ? limits.decodeTimeoutSeconds
                                                                : kWithoutDeadlineSeconds);
}

ThumbnailOutcome OutputThumbnail(const ThumbManager::Impl& impl, const char* sizeName, std::string& fileName) {
    if (sizeName == nullptr) {
        return Refused(Refusal::Internal);
    }
    std::optional<int> box = BoxForSizeName(sizeName);
    std::optional<int> rotation = NormaliseRotation(impl.rotate);
    if (!box || !rotation) {
        return Refused(Refusal::Internal);
    }
    const cfg::Config& config = cfg::CurrentConfig();
    Result<InputFile> input = OpenInputFile(impl.filePath, impl.isVideo, config.limits);
    if (!input.Ok()) {
        LogRefusal(nullptr, input.Error());
        return Refused(input.Error().refusal);
    }
    const InputFile& file = input.Value();
    fileName = file.name;
    OutputFormat format = OutputFormatOfRequest();
    CacheKey key = MakeCacheKey(file.identity, file.format, sizeName, *rotation, format);
    std::optional<OwnerCache> cache = OwnerCache::Open(config.CacheDir(), impl.userName);

    std::string produced;
    std::string_view image;  // the entry's, or the one just made
    bool cached = false;
    OwnerCache::Lookup found;
    OwnerCache::Turn turn;
    if (cache) {
        found = cache->Find(key, config.cache.failureTtlSeconds, std::time(nullptr));
    }
    if (cache && found.found == OwnerCache::Found::Nothing) {
        turn = cache->AwaitTurnToMake(key, TurnPatience(config.limits));
        found = cache->Find(key, config.cache.failureTtlSeconds, std::time(nullptr));  // made while waiting
    }
    if (found.found == OwnerCache::Found::Failure) {
        ThumbnailOutcome remembered;
        remembered.remembered = true;
        return remembered;
    }
    if (found.found == OwnerCache::Found::Thumbnail) {
        image = found.Image();
        cached = true;
        common::CountCacheHit(image.size());
        if (common::BodyFilesAccepted()) {
            return OutputFromEntry(found, ContentTypeOf(format), EntityTagOf(key, impl.userName),
                                   file.identity.mtimeSeconds);
        }
    } else {
        common::CountCacheMiss();
        // Replaced by the outcome below, unless the decoder takes this
        // process with it.
        bool attempted =
            cache && config.cache.failureTtlSeconds > 0 && cache->StoreAttempt(key, std::time(nullptr));
        Result<std::string> made = Produce(file, impl.isVideo, *box, *rotation, format);
        if (!made.Ok()) {
            common::CountDecodeFailure(static_cast<size_t>(made.Error().refusal));
            LogRefusal(&file, made.Error());
            bool remembered = cache && DependsOnlyOnContent(made.Error().refusal) &&
                              config.cache.failureTtlSeconds > 0 && cache->StoreFailure(key, std::time(nullptr));
            if (attempted && !remembered) {
                cache->Forget(key);
            }
            return Refused(made.Error().refusal);
        }
        produced = std::move(made.Value());
        image = produced;
        cached = cache && cache->StoreThumbnail(key, image);
        if (cached) {
            common::CountCacheStored(image.size());
            if (TrimAfterStoring(key)) {
                cache->TrimTo(config.cache.maxBytes);
            }
        } else if (attempted) {
            cache->Forget(key);
        }
    }
    std::string reply =
        BuildThumbnailReply(image, ContentTypeOf(format), EntityTagOf(key, impl.userName), file.identity.mtimeSeconds);
    if (!WriteWholeReply(stdout, reply)) {
        return Refused(Refusal::Internal);
    }
    ThumbnailOutcome written;
    written.written = true;
    written.cached = cached;
    return written;
}

// One line for all that the decoders said while this thumbnail was made.
void LogDecoderMessages(const std::string& fileName) {
    DecoderMessages said = TakeDecoderMessages();
    if (said.count > 0) {
        syslog(LOG_WARNING, "thumbnail: %s: the decoders said %d thing%s, first: %s",
               fileName.empty() ? "-" : fileName.c_str(), said.count, said.count == 1 ? "" : "s", said.first.c_str());
    }
}

}  // namespace
}  // namespace thumb

namespace thumb {

ThumbnailOutcome WriteThumbnail(const std::string& filePath, const std::string& userName, int rotate, bool isVideo,
                                const char* sizeName) {
    const ThumbManager::Impl impl{filePath, userName, rotate, isVideo};
    std::string fileName;
    TakeDecoderMessages();  // said before this request: not its own
    ThumbnailOutcome outcome = OutputThumbnail(impl, sizeName, fileName);
    LogDecoderMessages(fileName);
    return outcome;
}

}  // namespace thumb

bool ThumbManager::outputThumbnail(const char* sizeName) {
    return thumb::WriteThumbnail(m_impl->filePath, m_impl->userName, m_impl->rotate, m_impl->isVideo, sizeName)
        .written;
}

