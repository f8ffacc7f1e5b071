#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vir::test {

// Keys and signatures made by Debian's minisign tool (/usr/bin/minisign) in a temporary directory, so
// tests check our reader against the real format. The secret key never leaves the directory, which is
// removed with the object.
class MinisignTool {
 public:
  MinisignTool();
  ~MinisignTool();
  MinisignTool(const MinisignTool&) = delete;
  MinisignTool& operator=(const MinisignTool&) = delete;

  // A new passwordless key pair, kept until the next call.
  void generate_key();

  // The public key file's text, and that text as standard Base64 (the form the configuration holds).
  std::string public_key_file() const;
  std::string public_key_base64() const;

  enum class Algorithm { Prehashed, Legacy };
  // The signature file's text for `bytes`.
  std::string sign(const std::string& bytes, Algorithm algorithm = Algorithm::Prehashed,
                   const std::string& trusted_comment = "timestamp:1700000000\tfile:package.tar.gz") const;
  std::string sign_base64(const std::string& bytes, Algorithm algorithm = Algorithm::Prehashed) const;

  const std::filesystem::path& directory() const { return directory_; }

 private:
  std::filesystem::path directory_;
};

// Runs a program by absolute path with an argument vector and no standard input; true on exit status 0.
bool run_program(const std::string& program, const std::vector<std::string>& arguments);

std::string base64_of(const std::string& text);

}  // namespace vir::test
