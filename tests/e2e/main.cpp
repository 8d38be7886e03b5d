// The suite's entry: libvips for making and reading images, and the world
// built once for every case.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include "tests/e2e/world.h"

namespace {

class WorldEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(e2e::TheWorld().Build(error)) << error;
    }
    void TearDown() override {
        e2e::World& world = e2e::TheWorld();
        if (!world.Ready()) {
            world.Destroy();
            return;
        }
        std::string log = world.Server().Log();
        EXPECT_EQ(world.Destroy(), 0) << "the server did not end cleanly:\n" << log;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (VIPS_INIT(argv[0]) != 0) {
        return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new WorldEnvironment);
    int result = RUN_ALL_TESTS();
    vips_shutdown();
    return result;
}
