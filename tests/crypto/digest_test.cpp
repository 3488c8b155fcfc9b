// Known-answer tests of the digests (SHA-256: FIPS 180-2 examples; HMAC-SHA-256: RFC 4231;
// MD5: RFC 1321), the hexadecimal forms and the built-in defaults of the crypto layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "crypto_test_util.h"
#include "kr_crypto.h"

namespace crypto = korvane::crypto;
using kr_crypto_test::bytes_of;

namespace {

// A labelled input with its expected digest in lower-case hex; the name tells which case failed.
struct DigestCase {
  std::string name;
  std::string data;
  std::string hex;
};

TEST(Sha256, KnownAnswers) {
  // The 56-byte "two blocks" message needs a second 64-byte block, since 56 bytes plus the 0x80
  // byte and the 8-byte length make 65; the million-'a' case runs through many blocks.
  const std::vector<DigestCase> cases = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::to_hex(crypto::sha256(c.data)), c.hex) << c.name;
  }
}

struct HmacCase {
  std::string name;
  std::string key;
  std::string data;
  std::string hex;  // a shorter text compares only the leading part (truncated output)
};

TEST(HmacSha256, Rfc4231Vectors) {
  // Cases 6 and 7 have 131-byte keys, longer than the 64-byte SHA-256 block, so the key is hashed
  // first; case 5 expects only the first 16 bytes, 32 hex digits.
  const std::vector<HmacCase> cases = {
      {"case 1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2: short key", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", bytes_of("0102030405060708090a0b0c0d0e0f10111213141516171819"),
       std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 5: truncated", std::string(20, '\x0c'), "Test With Truncation",
       "a3b6167473100ee06e0c796c2955552b"},
      {"case 6: key longer than a block", std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7: key and data longer than a block", std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    const std::string hex = crypto::to_hex(crypto::hmac_sha256(c.key, c.data));
    // Comparing a prefix of the full 64-digit text lets one loop check truncated and full vectors
    // alike.
    EXPECT_EQ(hex.substr(0, c.hex.size()), c.hex) << c.name;
  }
}

// Lock file names keep the leading characters of the digest written from its last byte.
TEST(HmacSha256, ReversedHexStartsWithTheLastDigestBytes) {
  const auto digest = crypto::hmac_sha256("Jefe", "what do ya want for nothing?");
  // The natural hex ends in 64ec3843, bytes 64 ec 38 43; written from last byte to first they give
  // 43 38 ec 64, so the reversed form starts 4338ec64: bytes swap places, but each byte keeps its
  // two digits in order.
  const std::string reversed = crypto::to_hex_reversed(digest);
  ASSERT_EQ(reversed.size(), 64u);
  EXPECT_EQ(reversed.substr(0, 8), "4338ec64");
  const std::string natural = crypto::to_hex(digest);
  EXPECT_EQ(natural.substr(56), "64ec3843");
}

TEST(HexForms, ToHexBothOrders) {
  struct Case {
    std::string bytes;
    std::string natural;
    std::string reversed;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {std::string("\x00", 1), "00", "00"},
      {std::string("\x00\x0f\xa0\xff", 4), "000fa0ff", "ffa00f00"},
      {"Az", "417a", "7a41"},
  };
  // The string and span overloads must agree; "\x00\x0f\xa0\xff" reversed gives ffa00f00, not the
  // digit-reversed ff0a0f00.
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::to_hex(c.bytes), c.natural);
    const std::vector<std::uint8_t> raw(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(crypto::to_hex(std::span<const std::uint8_t>(raw)), c.natural);
    EXPECT_EQ(crypto::to_hex_reversed(raw), c.reversed);
  }
}

TEST(HexForms, FromHex) {
  struct Case {
    std::string hex;
    std::optional<std::string> bytes;
  };
  // Upper- and lower-case digits are both accepted, "ABcd" giving bytes ab cd; each malformed text
  // yields nullopt.
  const std::vector<Case> cases = {
      {"", std::string()},
      {"00ff", std::string("\x00\xff", 2)},
      {"ABcd", std::string("\xab\xcd", 2)},
      {"abc", std::nullopt},   // odd length
      {"0g", std::nullopt},    // not a hexadecimal digit
      {" 1", std::nullopt},    // no blanks
      {"+1", std::nullopt},    // no signs
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::from_hex(c.hex), c.bytes) << '"' << c.hex << '"';
  }
}

// A function-local static, so both MD5 tests share the vectors, the million-byte one included,
// without building them again.
const std::vector<DigestCase>& md5_cases() {
  static const std::vector<DigestCase> cases = {
      {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"alphanumeric", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"digits",
       "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {"million a", std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
  return cases;
}

// Slices of `piece` bytes, the last one possibly shorter; empty data makes no update call, so the
// empty vector checks finish on an untouched digest.
std::string md5_in_pieces(crypto::Md5& md5, const std::string& data, std::size_t piece) {
  for (std::size_t offset = 0; offset < data.size(); offset += piece) {
    md5.update(std::string_view(data).substr(offset, piece));
  }
  return crypto::to_hex(md5.finish());
}

// The same digest whatever the pieces the data is fed in, the 4096-byte blocks of a file reader
// included.
TEST(Md5, Rfc1321VectorsStreamedInOddPieces) {
  // 63, 64 and 65 straddle MD5's 64-byte block, so partial blocks are buffered and joined; 1000001
  // exceeds every input, so each case is also fed in one update.
  for (const std::size_t piece : {1u, 3u, 7u, 63u, 64u, 65u, 4096u, 1000001u}) {
    for (const auto& c : md5_cases()) {
      if (piece == 1 && c.data.size() > 100000) continue;  // a million single updates add nothing
      crypto::Md5 md5;
      EXPECT_EQ(md5_in_pieces(md5, c.data, piece), c.hex) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(Md5, FinishStartsAFreshDigest) {
  crypto::Md5 md5;
  // One Md5 object serves every vector, so each finish must leave a fresh state; any leftover
  // would spoil the next case's digest.
  for (const auto& c : md5_cases()) {
    EXPECT_EQ(md5_in_pieces(md5, c.data, 4096), c.hex) << c.name;
  }
  // The moved-to object, after the source finished the last vector, must digest "abc" alone to its
  // RFC 1321 value.
  crypto::Md5 moved = std::move(md5);
  moved.update("abc", 3);
  EXPECT_EQ(crypto::to_hex(moved.finish()), "900150983cd24fb0d6963f7d28e17f72");
}

// The built-in defaults have the shape every program relies on.
TEST(Defaults, HmacKeyAndIvTextHaveTheirFixedShape) {
  // Only the shape is checked: 93 decimal digits for the key and 15 printable, non-blank ASCII
  // characters for the IV text; the values themselves are not compared.
  EXPECT_EQ(crypto::default_hmac_key.size(), crypto::default_hmac_key_length);
  EXPECT_EQ(crypto::default_hmac_key_length, 93u);
  EXPECT_TRUE(std::all_of(crypto::default_hmac_key.begin(), crypto::default_hmac_key.end(),
                          [](char c) { return c >= '0' && c <= '9'; }));

  EXPECT_EQ(crypto::default_iv_text.size(), crypto::default_iv_text_length);
  EXPECT_EQ(crypto::default_iv_text_length, 15u);
  EXPECT_TRUE(std::all_of(crypto::default_iv_text.begin(), crypto::default_iv_text.end(),
                          [](char c) { return c > ' ' && c < 0x7f; }));
}

}  // namespace
