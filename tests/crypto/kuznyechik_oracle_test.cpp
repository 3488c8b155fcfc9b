// Differential tests of our Kuznyechik and its counter mode against an independent
// implementation: the OpenSSL provider "gostprov" of Debian's libengine-gost-openssl, driven
// through the openssl command line. The provider only serves as an oracle here.
//
// How the provider's counter mode differs from ours, and how the tests bridge it:
// - "kuznyechik-ctr" takes an IV of 8 bytes, half a block (GOST R 34.13-2015: the counter starts
//   as IV || 64 zero bits). A longer -iv is cut to 8 bytes ("hex string is too long, ignoring
//   excess"), a shorter one is filled with zero bytes. Our counter blocks (two bytes of the IV
//   text, then zero bytes) end in 8 zero bytes, so the first 8 bytes of our counter block are
//   the provider's IV and both start from the same counter.
// - Its IV cannot set the lower half of the counter, so a carry out of the lower 64 bits cannot be
//   reached through "kuznyechik-ctr". That case is checked against "kuznyechik-ecb" instead,
//   which enciphers the counter blocks themselves.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "crypto_test_util.h"
#include "harness.h"
#include "kr_crypto.h"

namespace crypto = korvane::crypto;
using kr_crypto_test::block_of;
using kr_crypto_test::bytes_of;
using kr_crypto_test::key_of;

namespace {

class GostProviderOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto listing =
        kr_test::run_process({"openssl", "list", "-cipher-algorithms", "-provider", "gostprov"});
    ASSERT_EQ(listing.exit_code, 0) << listing.err;
    ASSERT_TRUE(kr_test::contains(listing.out, "kuznyechik-ctr @ gostprov"))
        << "the test oracle is missing: install libengine-gost-openssl\n" << listing.out;
  }

  // Runs "openssl enc" with the provider's cipher over `data` and returns its output.
  std::string run_openssl_enc(const std::vector<std::string>& cipher_args, const std::string& data) {
    const std::string in = dir_ / "in.bin";
    const std::string out = dir_ / "out.bin";
    kr_test::write_file(in, data);
    std::vector<std::string> argv = {"openssl", "enc", "-provider", "gostprov", "-provider", "default"};
    argv.insert(argv.end(), cipher_args.begin(), cipher_args.end());
    argv.insert(argv.end(), {"-in", in, "-out", out});
    const auto result = kr_test::run_process(argv);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return kr_test::read_file(out);
  }

  std::string oracle_ctr(const crypto::Key& key, const crypto::Block& counter, const std::string& data) {
    const std::string counter_hex = crypto::to_hex(counter);
    EXPECT_EQ(counter_hex.substr(16), std::string(16, '0')) << "the provider cannot set the lower half";
    return run_openssl_enc({"-kuznyechik-ctr", "-K", crypto::to_hex(key), "-iv", counter_hex.substr(0, 16)},
                           data);
  }

  std::string oracle_ecb(const crypto::Key& key, const std::string& blocks) {
    return run_openssl_enc({"-kuznyechik-ecb", "-nopad", "-K", crypto::to_hex(key)}, blocks);
  }

  kr_test::TempDir dir_;
};

std::string random_bytes(std::mt19937& generator, std::size_t length) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out(length, '\0');
  for (auto& c : out) c = static_cast<char>(byte(generator));
  return out;
}

crypto::Key random_key(std::mt19937& generator) {
  crypto::Key key{};
  const std::string bytes = random_bytes(generator, key.size());
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

TEST_F(GostProviderOracle, AgreesOnTheRfc7801Block) {
  const std::string cipher = oracle_ecb(
      key_of("8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef"),
      bytes_of("1122334455667700ffeeddccbbaa9988"));
  EXPECT_EQ(crypto::to_hex(cipher), "7f679d90bebc24305a468d42b9d4edcd");
}

// Random keys and blocks, several blocks per run, in both directions of our block cipher.
TEST_F(GostProviderOracle, BlockCipherAgreesOnRandomKeysAndBlocks) {
  std::mt19937 generator(7801);
  for (int round = 0; round < 8; ++round) {
    const crypto::Key key = random_key(generator);
    const std::string blocks = random_bytes(generator, 4 * crypto::kuznyechik_block_size);
    const std::string expected = oracle_ecb(key, blocks);
    ASSERT_EQ(expected.size(), blocks.size());
    const crypto::Kuznyechik cipher(key);
    for (std::size_t offset = 0; offset < blocks.size(); offset += crypto::kuznyechik_block_size) {
      const crypto::Block plain = block_of(crypto::to_hex(blocks.substr(offset, 16)));
      const crypto::Block wanted = block_of(crypto::to_hex(expected.substr(offset, 16)));
      EXPECT_EQ(cipher.encrypt_block(plain), wanted) << "round " << round << ", offset " << offset;
      EXPECT_EQ(cipher.decrypt_block(wanted), plain) << "round " << round << ", offset " << offset;
    }
  }
}

// Counter mode over random data of many lengths, with counter blocks made as the system makes
// them (two bytes of an IV text) and as the standard's example makes them (an 8-byte IV).
TEST_F(GostProviderOracle, CounterModeAgreesOnRandomDataOfManyLengths) {
  struct Case {
    std::string name;
    crypto::Key key;
    crypto::Block counter;
  };
  std::mt19937 generator(3413);
  const std::vector<Case> cases = {
      {"random key, default IV text", random_key(generator),
       crypto::counter_from_iv_text(crypto::default_iv_text)},
      {"secret with CR as key, default IV text", crypto::key_from_text("task-secret-0815\r"),
       crypto::counter_from_iv_text(crypto::default_iv_text)},
      {"fingerprint characters as key, other IV text",
       crypto::key_from_text("0f3a9c55e1d2b7046a8f93c0de21b5aa"), crypto::counter_from_iv_text("zZ")},
      {"random key, full 8-byte IV", random_key(generator), block_of("1234567890abcef00000000000000000")},
  };
  // 4113 bytes: 257 blocks, so the lowest counter byte carries into the next one.
  for (const std::size_t length : {0u, 1u, 15u, 16u, 17u, 1000u, 4113u}) {
    for (const auto& c : cases) {
      const std::string data = random_bytes(generator, length);
      const std::string ours = crypto::ctr_transform(c.key, c.counter, data);
      ASSERT_EQ(ours.size(), data.size());
      EXPECT_EQ(crypto::to_hex(ours), crypto::to_hex(oracle_ctr(c.key, c.counter, data)))
          << c.name << ", length " << length;
      EXPECT_EQ(crypto::ctr_transform(c.key, c.counter, ours), data) << c.name << ", length " << length;
    }
  }
}

// A carry out of the lower 64 bits of the counter, checked against the provider's enciphering of
// the counter blocks themselves.
TEST_F(GostProviderOracle, CounterCarryAcrossTheMiddleAgreesWithEcb) {
  std::mt19937 generator(128);
  const crypto::Key key = random_key(generator);
  const std::string counters = bytes_of(
      "4636000000000000fffffffffffffffe"
      "4636000000000000ffffffffffffffff"
      "46360000000000010000000000000000"
      "46360000000000010000000000000001");
  const std::string keystream = oracle_ecb(key, counters);
  // Zero data shows the keystream itself; the last block is a short one.
  const std::string ours = crypto::ctr_transform(key, block_of(crypto::to_hex(counters.substr(0, 16))),
                                                 std::string(counters.size() - 5, '\0'));
  EXPECT_EQ(crypto::to_hex(ours), crypto::to_hex(keystream.substr(0, ours.size())));
}

}  // namespace
