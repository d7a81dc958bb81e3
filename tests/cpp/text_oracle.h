// Runs tests/text_oracle.py, the Python oracle of the Unicode tables and the
// tokeniser, and parses its hexadecimal fields.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace brindlex::oracle {

// The oracle's output lines; fails the test (empty answer) when it cannot run.
inline std::vector<std::string> run_text_oracle(const std::string& args) {
  const auto script = std::filesystem::path(__FILE__).parent_path().parent_path() / "text_oracle.py";
  const std::string command = "/usr/bin/python3 '" + script.string() + "' " + args;
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return lines;
  }
  std::string line;
  char buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) {
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        lines.push_back(std::move(line));
        line.clear();
      } else {
        line.push_back(buf[i]);
      }
    }
  }
  const int status = pclose(pipe);
  if (status != 0) {
    ADD_FAILURE() << command << " exited with status " << status;
    lines.clear();
  }
  return lines;
}

inline std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

// "-" stands for the empty string.
inline std::string from_hex(const std::string& hex) {
  std::string out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Code points joined by "."; "-" for none.
inline std::u32string code_points(const std::string& field) {
  std::u32string out;
  if (field == "-") return out;
  for (const std::string& cp : split(field, '.')) out.push_back(static_cast<char32_t>(std::stoul(cp, nullptr, 16)));
  return out;
}

}  // namespace brindlex::oracle
