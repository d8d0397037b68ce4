#include "pkcs11/exe_path.h"

#include <gtest/gtest.h>

namespace korvalin {
namespace {

TEST(ExecutablePath, IsTheFullPathOfThisProgram) {
    const std::string path = executable_path();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    EXPECT_NE(path.find("pkcs11_exe_path_test"), std::string::npos) << path;
}

}  // namespace
}  // namespace korvalin
