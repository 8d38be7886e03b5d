// serve keeps the whole thumbnail cache within cache.max_bytes while it
// runs: every owner's folder together, not each folder on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/config/config.h"
#include "platform/thumb/cache.h"
#include "tests/server/harness/server_process.h"

namespace {

TEST(CacheBound, ServeTrimsEveryOwnersFolderTogetherToTheBound) {
    zt::ServerOptions options;
    options.configToml = "[cache]\nmax_bytes = 200000\ntrim_interval_s = 1\n";
    zt::ServerProcess server(options);
    ASSERT_TRUE(server.Started()) << server.StartError();
    const std::string root = server.ConfigPath().substr(0, server.ConfigPath().rfind('/')) + "/data/thumbs";
    // Three owners with 150 kB each: each folder within the bound, together
    // more than twice it. Only serve's parent trims across folders.
    const std::string jpeg(10000, 'j');
    int stored = 0;
    for (const char* owner : {"alice", "bob", "carol"}) {
        std::optional<thumb::OwnerCache> cache = thumb::OwnerCache::Open(root, owner);
        ASSERT_TRUE(cache) << root;
        for (int i = 0; i < 15; ++i) {
            thumb::FileIdentity identity{1, static_cast<uint64_t>(stored++), 3, 4, 5};
            ASSERT_TRUE(cache->StoreThumbnail(thumb::MakeCacheKey(identity, media::Format::Jpeg, "small", 0, thumb::OutputFormat::Jpeg), jpeg));
        }
    }
    int64_t total = 0;
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        total = thumb::PruneCache(root, 0).bytesAfter;  // a bound of 0 only counts
        if (total <= 200000) {
            break;
        }
    }
    EXPECT_LE(total, 200000);
    EXPECT_GT(total, 150000) << "trimmed to the bound, not emptied";
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
