// A test fixture that runs each test inside a fresh temporary directory with
// a fresh run state, as the program runs.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "core/runstate.h"
#include "support/support.h"

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(getcwd(old_, sizeof old_), nullptr);
        dir_ = makeTempDir();
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        resetRunState();
    }
    void TearDown() override {
        resetRunState();
        ASSERT_EQ(chdir(old_), 0);
    }
    std::string path(const std::string& p) { return dir_ + "/" + p; }
    char old_[4096];
    std::string dir_;
};
