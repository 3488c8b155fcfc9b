// Known-answer tests of Kuznyechik (RFC 7801) and its counter mode (GOST R 34.13-2015), the
// counter arithmetic, and the adapters that make keys and counter blocks from texts.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "crypto_test_util.h"
#include "kr_crypto.h"

namespace crypto = korvane::crypto;
using kr_crypto_test::block_of;
using kr_crypto_test::bytes_of;
using kr_crypto_test::key_of;

namespace {

const crypto::Key& rfc_key() {
  static const crypto::Key key =
      key_of("8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef");
  return key;
}

TEST(Kuznyechik, Rfc7801RoundKeys) {
  const std::vector<std::string> expected = {
      "8899aabbccddeeff0011223344556677", "fedcba98765432100123456789abcdef",
      "db31485315694343228d6aef8cc78c44", "3d4553d8e9cfec6815ebadc40a9ffd04",
      "57646468c44a5e28d3e59246f429f1ac", "bd079435165c6432b532e82834da581b",
      "51e640757e8745de705727265a0098b1", "5a7925017b9fdd3ed72a91a22286f984",
      "bb44e25378c73123a5f32f73cdb6e517", "72e9dd7416bcf45b755dbaa88e4a4043",
  };
  const crypto::Kuznyechik cipher(rfc_key());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(crypto::to_hex(cipher.round_keys()[i]), expected[i]) << "K" << i + 1;
  }
}

TEST(Kuznyechik, Rfc7801BlockEncryptsAndDecrypts) {
  const crypto::Kuznyechik cipher(rfc_key());
  const crypto::Block plain = block_of("1122334455667700ffeeddccbbaa9988");
  const crypto::Block cipher_text = block_of("7f679d90bebc24305a468d42b9d4edcd");
  EXPECT_EQ(cipher.encrypt_block(plain), cipher_text);
  EXPECT_EQ(cipher.decrypt_block(cipher_text), plain);
}

// Decryption undoes encryption for blocks and keys that stress every byte position.
TEST(Kuznyechik, DecryptInvertsEncrypt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "00000000000000000000000000000000"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "ffffffffffffffffffffffffffffffff"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "80000000000000000000000000000001"},
  };
  for (const auto& [key, block] : cases) {
    const crypto::Kuznyechik cipher(key_of(key));
    const crypto::Block plain = block_of(block);
    const crypto::Block encrypted = cipher.encrypt_block(plain);
    EXPECT_NE(encrypted, plain) << key;
    EXPECT_EQ(cipher.decrypt_block(encrypted), plain) << key;
  }
}

// GOST R 34.13-2015, appendix A.2.2: counter mode with IV 1234567890abcef0, so the first counter
// block is that IV followed by eight zero bytes.
const std::string& gost_ctr_plain() {
  static const std::string plain = bytes_of(
      "1122334455667700ffeeddccbbaa9988"
      "00112233445566778899aabbcceeff0a"
      "112233445566778899aabbcceeff0a00"
      "2233445566778899aabbcceeff0a0011");
  return plain;
}

const std::string& gost_ctr_cipher() {
  static const std::string cipher = bytes_of(
      "f195d8bec10ed1dbd57b5fa240bda1b8"
      "85eee733f6a13e5df33ce4b33c45dee4"
      "a5eae88be6356ed3d5e877f13564a3a5"
      "cb91fab1f20cbab6d1c6d15820bdba73");
  return cipher;
}

TEST(KuznyechikCtr, Gost3413ExampleInBothDirections) {
  const crypto::Block counter = block_of("1234567890abcef00000000000000000");
  EXPECT_EQ(crypto::ctr_transform(rfc_key(), counter, gost_ctr_plain()), gost_ctr_cipher());
  EXPECT_EQ(crypto::ctr_transform(rfc_key(), counter, gost_ctr_cipher()), gost_ctr_plain());
}

// Data of any length: no padding, and a short last piece uses the first bytes of its keystream.
TEST(KuznyechikCtr, AnyLengthGivesThePrefixOfTheFullResult) {
  const crypto::Block counter = block_of("1234567890abcef00000000000000000");
  for (const std::size_t length : {0u, 1u, 15u, 16u, 17u, 31u, 33u, 63u}) {
    const std::string result =
        crypto::ctr_transform(rfc_key(), counter, gost_ctr_plain().substr(0, length));
    EXPECT_EQ(result, gost_ctr_cipher().substr(0, length)) << "length " << length;
  }
}

// The counter is one 128-bit big-endian number: a carry runs through every byte, across the
// middle of the block, and wraps around at the top.
TEST(KuznyechikCtr, CounterIncrementsAsA128BitBigEndianNumber) {
  struct Case {
    std::string first;
    std::string second;
  };
  const std::vector<Case> cases = {
      {"41420000000000000000000000000000", "41420000000000000000000000000001"},
      {"414200000000000000000000000000ff", "41420000000000000000000000000100"},
      {"0000000000000000ffffffffffffffff", "00000000000000010000000000000000"},
      {"00ffffffffffffffffffffffffffffff", "01000000000000000000000000000000"},
      {"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"},
  };
  const crypto::Kuznyechik cipher(rfc_key());
  for (const auto& c : cases) {
    const std::string keystream =
        crypto::ctr_transform(rfc_key(), block_of(c.first), std::string(32, '\0'));
    const std::string expected = crypto::to_hex(cipher.encrypt_block(block_of(c.first))) +
                                 crypto::to_hex(cipher.encrypt_block(block_of(c.second)));
    EXPECT_EQ(crypto::to_hex(keystream), expected) << c.first;
  }
}

// Many random keys and blocks: encryption runs through the combined lookup tables, decryption
// through the plain inverse transforms, so a wrong table entry or byte position shows here.
TEST(Kuznyechik, TableEncryptionIsUndoneByPlainDecryptionOnRandomKeysAndBlocks) {
  std::mt19937 generator(3412);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int key_number = 0; key_number < 64; ++key_number) {
    crypto::Key key{};
    for (auto& b : key) b = static_cast<std::uint8_t>(byte(generator));
    const crypto::Kuznyechik cipher(key);
    for (int block_number = 0; block_number < 32; ++block_number) {
      crypto::Block plain{};
      for (auto& b : plain) b = static_cast<std::uint8_t>(byte(generator));
      ASSERT_EQ(cipher.decrypt_block(cipher.encrypt_block(plain)), plain)
          << "key " << crypto::to_hex(key) << ", block " << crypto::to_hex(plain);
    }
  }
}

// Adds one to a 128-bit big-endian number, written out here on its own for the expected values.
void increment(crypto::Block& counter) {
  for (std::size_t i = counter.size(); i-- > 0;) {
    if (++counter[i] != 0) return;
  }
}

// Long data is enciphered several blocks at a time: the keystream must still be E_K of each
// successive counter, across whole groups, the blocks after them and a short last piece, and
// with carries inside a group.
TEST(KuznyechikCtr, LongDataUsesTheKeystreamOfEverySuccessiveCounter) {
  const crypto::Kuznyechik cipher(rfc_key());
  for (const std::string first_counter :
       {"1234567890abcef00000000000000000", "4636000000000000fffffffffffffffa",
        "fffffffffffffffffffffffffffffff9"}) {
    for (const std::size_t length : {127u, 128u, 129u, 143u, 144u, 255u, 256u, 257u, 1000u, 4113u}) {
      std::string expected;
      crypto::Block counter = block_of(first_counter);
      while (expected.size() < length) {
        const crypto::Block keystream = cipher.encrypt_block(counter);
        expected.append(keystream.begin(), keystream.end());
        increment(counter);
      }
      expected.resize(length);
      EXPECT_EQ(crypto::to_hex(crypto::ctr_transform(rfc_key(), block_of(first_counter),
                                                     std::string(length, '\0'))),
                crypto::to_hex(expected))
          << first_counter << ", length " << length;
    }
  }
}

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(CryptoAdapters, KeyFromTextCutsOrFillsWithZeroBytes) {
  struct Case {
    std::string text;
    std::string key_hex;
  };
  const std::vector<Case> cases = {
      {"", std::string(64, '0')},
      {"abc", "616263" + std::string(58, '0')},
      {"secret\r", "7365637265740d" + std::string(50, '0')},  // a carriage return is a key byte
      {std::string("a\0b", 3), "610062" + std::string(58, '0')},
      {std::string(32, 'k'), repeated("6b", 32)},
      {std::string(32, 'k') + "tail", repeated("6b", 32)},  // only the first 32 bytes count
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::to_hex(crypto::key_from_text(c.text)), c.key_hex) << c.text;
  }
}

TEST(CryptoAdapters, CounterTakesTheFirstTwoBytesOfTheIvText) {
  struct Case {
    std::string iv_text;
    std::string counter_hex;
  };
  const std::vector<Case> cases = {
      {"F6p3dgFmmyWhGme", "4636" + std::string(28, '0')},
      {"AB", "4142" + std::string(28, '0')},
      {"A", "41" + std::string(30, '0')},
      {"", std::string(32, '0')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::to_hex(crypto::counter_from_iv_text(c.iv_text)), c.counter_hex) << c.iv_text;
  }
  EXPECT_EQ(crypto::counter_from_iv_text(crypto::default_iv_text),
            crypto::counter_from_iv_text(crypto::default_iv_text.substr(0, 2)));
}

}  // namespace
