// The table of backends: every row the build carries makes a backend that answers for that
// row, the default is one of them, and the engine's type for the host follows the device.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/backend_registry.h"

using zrv::engine::BackendEntry;
using zrv::engine::Device;

TEST(BackendRegistryTest, EveryRowMakesTheBackendItDescribes) {
    std::set<std::string> ids;
    for (const BackendEntry& row : zrv::engine::Backends()) {
        SCOPED_TRACE(row.id);
        EXPECT_TRUE(ids.insert(row.id).second) << "two rows with one id";
        EXPECT_EQ(zrv::engine::FindBackend(row.id), &row);
        ASSERT_TRUE(row.available && row.make);
        EXPECT_NE(std::string(row.name), "");
        if (!row.available()) continue;
        const auto backend = row.make();
        ASSERT_NE(backend, nullptr);
        EXPECT_EQ(backend->RunsOn(), row.device);
    }
    // The names are those of the messages the host and the docs quote.
    for (const auto& [id, name] : {std::pair{"openvino", "OpenVINO"}, std::pair{"opencv", "OpenCV DNN"}}) {
        if (const BackendEntry* row = zrv::engine::FindBackend(id)) {
            EXPECT_STREQ(row->name, name);
        }
    }
    EXPECT_NE(zrv::engine::FindBackend("opencv"), nullptr) << "every build carries the reference";
    EXPECT_EQ(zrv::engine::FindBackend("none"), nullptr);
    EXPECT_EQ(zrv::engine::FindBackend(zrv::engine::DefaultBackend().id), &zrv::engine::DefaultBackend());
}

// The host's contract.
TEST(BackendRegistryTest, TheEngineTypeIsOneOnlyForAnNvidiaGpu) {
    EXPECT_EQ(zrv::engine::EngineTypeOf(Device::Cpu), 0);
    EXPECT_EQ(zrv::engine::EngineTypeOf(Device::NvidiaGpuTensorRt), 1);
}
