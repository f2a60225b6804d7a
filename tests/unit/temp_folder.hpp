#pragma once
// A fresh temporary folder for each test, removed with everything in it afterwards.
//
//   class GrantStoreTest : public TempFolderTest {};
//   TEST_F(GrantStoreTest, ...) { write_file(root_ / "a.txt", "x"); }

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace korrin_desktop::testing_support {

class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "korrin_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // The whole content of `file`; empty when it cannot be read.
  static std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Writes `text` to `file`, creating its folders.
  static void write_file(const std::filesystem::path& file, std::string_view text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }

  std::filesystem::path root_;
};

}  // namespace korrin_desktop::testing_support
