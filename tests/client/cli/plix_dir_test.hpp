// A test that gives plix a scratch directory of its own for its files and
// its captured output (plix_process.hpp), removed with all it holds.
#pragma once

#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace plix::test {

class plixDirTest : public testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/plix-client-test-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // The files of the directory other than the captured output of plix, sorted.
    std::vector<std::string> dataFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            std::string name = entry.path().filename();
            if (!name.starts_with("plix-")) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir_;
};

// The same, with the real relay on a port of its own once startRelay() is called.
class plixRelayTest : public plixDirTest {
protected:
    bool startRelay() {
        server_ = startServer(port_);
        relay_ = "127.0.0.1:" + std::to_string(port_);
        return server_ != nullptr;
    }

    std::uint16_t port_ = 0;
    std::string relay_;  // its address, for --relay
    std::unique_ptr<serverProcess> server_;
};

}  // namespace plix::test
