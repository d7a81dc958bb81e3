// What every test and fuzz target shares: a temporary directory and an
// environment variable set for one scope. Neither needs the test framework,
// so that the fuzz targets use them too.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/file.h"

namespace brindlex::test {

// A fresh directory in the first of `parents` that takes one, removed with
// its contents at the end of the scope. Without one the process aborts: no
// test can run without its directory.
class TempDir {
 public:
  explicit TempDir(std::initializer_list<const char*> parents = {"/tmp"}) {
    for (const char* parent : parents) {
      std::string tmpl = std::string(parent) + "/brindlex-XXXXXX";
      if (::mkdtemp(tmpl.data()) != nullptr) {
        path_ = std::move(tmpl);
        return;
      }
    }
    std::fprintf(stderr, "no temporary directory: %s\n", std::strerror(errno));
    std::abort();
  }
  ~TempDir() { (void)remove_dir_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Sets (or, with nullptr, unsets) an environment variable for the scope and
// restores its old state after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace brindlex::test
