#pragma once
// A minisign key made for one test, and the .minisig text it gives a message: what the release
// tooling produces, so the updater is checked against the real format.

#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

namespace quorvel::test {

class TestSigner {
 public:
  TestSigner() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
    crypto_sign_keypair(public_key_.data(), secret_key_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
  }

  // The base64 line of the public key file.
  std::string public_key_line() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    raw.append(reinterpret_cast<const char*>(public_key_.data()), public_key_.size());
    return base64(raw);
  }
  std::string public_key_file() const {
    return "untrusted comment: minisign public key\n" + public_key_line() + "\n";
  }

  // `prehashed`: the "ED" form minisign writes by default, signing the BLAKE2b-512 hash.
  std::string sign(std::string_view message, bool prehashed = true,
                   std::string_view trusted_comment = "timestamp:1700000000\tfile:quorvel") const {
    std::string signed_bytes(message);
    if (prehashed) {
      std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
      crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), nullptr, 0);
      signed_bytes.assign(reinterpret_cast<const char*>(hash.data()), hash.size());
    }
    std::string signature = raw_sign(signed_bytes);
    std::string block = prehashed ? "ED" : "Ed";
    block.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    block += signature;
    std::string global = raw_sign(signature + std::string(trusted_comment));
    return "untrusted comment: signature from minisign secret key\n" + base64(block) + "\ntrusted comment: " +
           std::string(trusted_comment) + "\n" + base64(global) + "\n";
  }

  static std::string base64(std::string_view raw) {
    std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
  }

 private:
  std::string raw_sign(std::string_view bytes) const {
    std::string out(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(out.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), secret_key_.data());
    return out;
  }

  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_{};
  std::array<unsigned char, 8> key_id_{};
};

}  // namespace quorvel::test
