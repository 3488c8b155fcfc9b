// The encrypted stream format of krfd archives, driven directly: key files, cipher names, round
// trips of both ciphers over the chunk boundaries, and every kind of tampering refused. The
// Kuznyechik stream is checked against independent implementations: the key derivation against
// `openssl kdf`, the keystream against the OpenSSL provider "gostprov" (libengine-gost-openssl)
// and the chunk tags against `openssl mac`.
#include <sys/stat.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cipher.h"
#include "cipher_stages.h"
#include "harness.h"
#include "kr_crypto.h"
#include "krfd_error.h"
#include "string_streams.h"

namespace {

using krfd::CipherAlgorithm;
using krfd::CipherRequest;
using krfd::SecretKey;
using krfd_test::StringSink;
using krfd_test::StringSource;

// Offsets below, from chunk_start and from the oracle tests, assume that EncryptingSink cuts the
// plaintext into chunks of exactly this size.
constexpr std::size_t chunk = 4096;  // the smallest chunk the format allows: many chunks, small data

// Each byte is the low 8 bits of one mt19937 output, so the same seed always gives the same bytes
// and every case can be reproduced.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// A 32-byte key drawn from the seed; tests that need a different key pass a different seed.
SecretKey key_of(unsigned seed) {
  const std::string bytes = random_bytes(32, seed);
  return SecretKey({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

// The default piece of 777 bytes does not divide 4096, so the writes straddle chunk boundaries.
// finish() must come last; ANotFinishedStreamIsRefused shows what a stream without it looks like
// to the reader.
std::string encrypt(const CipherRequest& cipher, const std::string& plain, std::size_t piece = 777) {
  StringSink sink;
  krfd::EncryptingSink encrypting(sink, cipher, chunk);
  // The last write is clipped to what is left: for 4097 bytes the pieces start at 0, 777, … 3885,
  // and the last one is 212 bytes long.
  for (std::size_t at = 0; at < plain.size(); at += piece) {
    encrypting.write(plain.data() + at, std::min(piece, plain.size() - at));
  }
  encrypting.finish();
  return sink.bytes;
}

// The first `prefix` bytes reach DecryptingSource as bytes the caller has already read, and the
// rest come through the source. It reads 1500 bytes at a time until read returns 0.
std::string decrypt(const CipherRequest& cipher, const std::string& stored, std::size_t prefix = 0) {
  StringSource raw(stored.substr(prefix));
  krfd::DecryptingSource decrypting(raw, cipher, std::string_view(stored).substr(0, prefix));
  std::string plain;
  std::vector<char> buffer(1500);
  while (const std::size_t n = decrypting.read(buffer.data(), buffer.size())) plain.append(buffer.data(), n);
  return plain;
}

// Returns the message of a krfd::Error, or an empty string when the step does not throw; tests
// read empty as accepted. Other exception types pass through.
std::string error_of(const std::function<void()>& step) {
  try {
    step();
  } catch (const krfd::Error& error) {
    return error.what();
  }
  return "";
}

std::string hex(const std::string& bytes) { return korvane::crypto::to_hex(bytes); }
// Views the bytes as a string so both overloads produce the same hex form.
std::string hex(std::span<const unsigned char> bytes) {
  return hex(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Each stream test runs once per algorithm listed here.
const std::vector<CipherAlgorithm> algorithms{CipherAlgorithm::aes256, CipherAlgorithm::kuznyechik};

// ---- Key files ---------------------------------------------------------------------------------

struct KeyFileCase {
  std::string name;
  std::string content;  // empty with `create` false: no file at all
  // Applied with chmod after the file is written, so the umask has no say in the final bits.
  mode_t mode;
  // Whether read_key_file must succeed and give back the key whose hex is `digits`.
  bool accepted;
  // False leaves the path absent, to test a missing file.
  bool create = true;
};

TEST(CipherKeyFile, AcceptsExactlyTheDocumentedFormsWithOwnerOnlyAccess) {
  // Every accepted form below must read back as this same 32-byte key.
  const std::string raw = random_bytes(32, 7);
  const std::string digits = hex(raw);
  std::string upper = digits;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The accepted forms are 32 raw bytes, or 64 hex digits in either case with at most one trailing
  // "\n", under mode 0600 or 0400. Any group or other bit, CR, a leading blank, or a wrong length
  // is refused.
  const std::vector<KeyFileCase> cases{
      {"raw_32_bytes", raw, 0600, true},
      {"hex_64_digits", digits, 0600, true},
      {"hex_with_newline", digits + "\n", 0400, true},
      {"hex_upper_case", upper, 0600, true},
      {"raw_31_bytes", raw.substr(0, 31), 0600, false},
      {"raw_33_bytes", raw + "x", 0600, false},
      {"hex_63_digits", digits.substr(0, 63), 0600, false},
      {"hex_two_newlines", digits + "\n\n", 0600, false},
      {"hex_crlf", digits + "\r\n", 0600, false},
      {"hex_leading_blank", " " + digits, 0600, false},
      {"hex_not_hex", std::string(64, 'g'), 0600, false},
      {"empty", "", 0600, false},
      {"group_readable", digits, 0640, false},
      {"group_writable", digits, 0620, false},
      {"others_readable", digits, 0604, false},
      {"missing", "", 0600, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, so no key file survives from one case into the next.
    const kr_test::TempDir dir;
    const std::string path = dir / "key";
    if (c.create) {
      kr_test::write_file(path, c.content);
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    }
    // The key is compared only when the read returns; a throw skips the check and yields the
    // message.
    const std::string error = error_of([&] {
      const SecretKey key = krfd::read_key_file(path);
      EXPECT_EQ(hex(key.bytes()), digits);
    });
    EXPECT_EQ(error.empty(), c.accepted) << error;
    if (!c.accepted) {
      // A refusal must name the path of the key file.
      EXPECT_NE(error.find(path), std::string::npos) << error;
      // The message names the file, never what it holds.
      EXPECT_EQ(error.find(digits.substr(0, 16)), std::string::npos) << error;
      // Neither the hex form nor the raw bytes of the key may appear in the message.
      EXPECT_EQ(error.find(raw.substr(0, 8)), std::string::npos) << error;
    }
  }
}

TEST(CipherKeyFile, ADirectoryIsNoKeyFile) {
  const kr_test::TempDir dir;
  // The directory gets owner-only access, so the refusal can only come from its type, not its
  // permissions.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  EXPECT_NE(error_of([&] { krfd::read_key_file(dir.path()); }).find("not a regular file"), std::string::npos);
}

TEST(CipherNames, KnowsTheThreeNamesAndListsThemForAnyOther) {
  // No name and "nocrypt" both mean no cipher.
  EXPECT_EQ(krfd::cipher_from_name(std::nullopt), std::nullopt);
  EXPECT_EQ(krfd::cipher_from_name("nocrypt"), std::nullopt);
  EXPECT_EQ(krfd::cipher_from_name("aes256"), CipherAlgorithm::aes256);
  EXPECT_EQ(krfd::cipher_from_name("kuznyechik"), CipherAlgorithm::kuznyechik);
  // Names are matched case-sensitively, and the empty name is refused; each refusal lists the
  // three valid names.
  for (const std::string other : {"AES256", "aes", "", "kuznechik"}) {
    const std::string error = error_of([&] { krfd::cipher_from_name(other); });
    EXPECT_NE(error.find("nocrypt, aes256, kuznyechik"), std::string::npos) << other << ": " << error;
  }
  // An encrypting cipher without a key file is refused with a message that points at the -k
  // option; "nocrypt" needs none.
  EXPECT_NE(error_of([] { krfd::cipher_request("aes256", std::nullopt); }).find("-k"), std::string::npos);
  EXPECT_EQ(krfd::cipher_request("nocrypt", std::nullopt).has_value(), false);
}

// ---- Round trips ---------------------------------------------------------------------------------

TEST(CipherStream, RoundTripsEverySizeAroundTheChunkBoundaries) {
  for (const auto algorithm : algorithms) {
    const CipherRequest cipher{algorithm, key_of(1)};
    // The per-chunk tag size: 32 bytes for kuznyechik (HMAC-SHA-256) and 16 for aes256 (GCM), as
    // the oracle tests read them.
    const std::size_t tag = krfd::tag_size(algorithm);
    // For chunk 4096 the sizes are 0, 1, 4095, 4096, 4097 and 12293, which covers the cases on
    // each side of a boundary.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, chunk - 1, chunk, chunk + 1, 3 * chunk + 5}) {
      SCOPED_TRACE(krfd::cipher_name(algorithm) + " size " + std::to_string(size));
      const std::string plain = random_bytes(size, static_cast<unsigned>(size));
      const std::string stored = encrypt(cipher, plain);
      // Header, every chunk's ciphertext and tag, and the last chunk (shorter than a full one).
      EXPECT_EQ(stored.size(), krfd::cipher_header_size + size + (size / chunk + 1) * tag);
      EXPECT_TRUE(krfd::starts_encrypted(stored));
      // Among the sizes tested, this leaves out only 0 and 1, whose plaintext prefix is too short
      // to rule out a chance match in the ciphertext.
      if (size >= 64) {
        EXPECT_EQ(stored.find(plain.substr(0, 32)), std::string::npos);
      }
      EXPECT_EQ(decrypt(cipher, stored), plain);
      // 8 bytes is the length of the magic that the caller has peeked before handing the stream
      // on.
      EXPECT_EQ(decrypt(cipher, stored, 8), plain);  // the magic already read by the caller
    }
  }
}

TEST(CipherStream, EveryArchiveGetsItsOwnSaltAndCiphertext) {
  const CipherRequest cipher{CipherAlgorithm::aes256, key_of(2)};
  const std::string plain = random_bytes(100, 3);
  // The salt starts at byte 16, so two encryptions of the same plaintext under the same key must
  // differ from there on.
  EXPECT_NE(encrypt(cipher, plain).substr(16), encrypt(cipher, plain).substr(16));
}

// ---- Tampering -------------------------------------------------------------------------------

struct TamperCase {
  std::string name;
  // Takes a copy of the stored stream and the algorithm's tag size, and returns the altered
  // stream.
  std::function<std::string(std::string stored, std::size_t tag)> change;
  std::string error;  // a piece of the message
};

// Flips the lowest bit of one byte; .at throws if `at` lies past the end.
std::string flipped(std::string bytes, std::size_t at) {
  bytes.at(at) = static_cast<char>(bytes.at(at) ^ 0x01);
  return bytes;
}

// Each chunk is its ciphertext followed by its tag. With aes256, chunk 1 starts 4112 bytes after
// the header.
std::size_t chunk_start(std::size_t index, std::size_t tag) { return krfd::cipher_header_size + index * (chunk + tag); }

TEST(CipherStream, RefusesEveryChangedCutReorderedOrExtendedStream) {
  // Three full chunks and a short last one.
  const std::string plain = random_bytes(3 * chunk + 100, 11);
  // The version byte (8) and the algorithm byte (9) are refused with their own messages. A change
  // anywhere else in the first 80 bytes fails the header tag, which a wrong key fails as well,
  // hence "another key". Each chunk's tag covers its index and last flag, so reordered, dropped,
  // repeated or appended chunks fail at the first chunk out of place.
  const std::vector<TamperCase> cases{
      {"header_version", [](std::string s, std::size_t) { return flipped(s, 8); }, "unknown format"},
      {"header_algorithm", [](std::string s, std::size_t) { return flipped(s, 9); }, "encryption header"},
      {"header_chunk_size", [](std::string s, std::size_t) { return flipped(s, 13); }, "another key"},
      {"header_salt", [](std::string s, std::size_t) { return flipped(s, 20); }, "another key"},
      {"header_tag", [](std::string s, std::size_t) { return flipped(s, 60); }, "another key"},
      {"chunk_ciphertext", [](std::string s, std::size_t t) { return flipped(s, chunk_start(1, t) + 5); }, "chunk 1 fails"},
      {"chunk_tag", [](std::string s, std::size_t t) { return flipped(s, chunk_start(1, t) + chunk + 1); }, "chunk 1 fails"},
      // No tag tells a changed last chunk from one cut short: the message names both.
      {"last_chunk", [](std::string s, std::size_t) { return flipped(s, s.size() - 40); },
       "truncated, or damaged at its end: its encrypted stream ends inside chunk 3"},
      {"cut_at_chunk_boundary", [](std::string s, std::size_t t) { return s.substr(0, chunk_start(3, t)); },
       "without its last chunk"},
      {"cut_inside_chunk", [](std::string s, std::size_t t) { return s.substr(0, chunk_start(2, t) + 100); },
       "the archive is truncated, or damaged at its end: its encrypted stream ends inside chunk 2"},
      {"cut_inside_last_chunk", [](std::string s, std::size_t t) { return s.substr(0, chunk_start(3, t) + 50); },
       "the archive is truncated, or damaged at its end: its encrypted stream ends inside chunk 3"},
      {"cut_inside_tag", [](std::string s, std::size_t) { return s.substr(0, s.size() - 3); },
       "the archive is truncated, or damaged at its end: its encrypted stream ends inside chunk 3"},
      {"cut_inside_header", [](std::string s, std::size_t) { return s.substr(0, 50); }, "truncated"},
      {"reordered_chunks",
       [](std::string s, std::size_t t) {
         // One whole chunk: its ciphertext and its tag.
         const std::size_t size = chunk + t;
         const std::string first = s.substr(chunk_start(0, t), size);
         // Swaps chunks 0 and 1. Each keeps a valid tag of its own, but under the wrong index, so
         // chunk 0 fails first.
         s.replace(chunk_start(0, t), size, s.substr(chunk_start(1, t), size));
         s.replace(chunk_start(1, t), size, first);
         return s;
       },
       "chunk 0 fails"},
      {"dropped_chunk",
       [](std::string s, std::size_t t) { return s.erase(chunk_start(1, t), chunk + t); }, "chunk 1 fails"},
      {"repeated_chunk",
       [](std::string s, std::size_t t) { return s.insert(chunk_start(1, t), s.substr(chunk_start(0, t), chunk + t)); },
       "chunk 1 fails"},
      {"appended_bytes", [](std::string s, std::size_t) { return s + "x"; }, "inside chunk 3, which fails authentication"},
      {"appended_to_full_length",
       [](std::string s, std::size_t t) { return s + std::string(chunk_start(4, t) - s.size(), 'x'); }, "chunk 3 fails"},
      {"appended_stream",
       [](std::string s, std::size_t) { return s + s.substr(krfd::cipher_header_size); }, "chunk 3 fails"},
  };
  for (const auto algorithm : algorithms) {
    const CipherRequest cipher{algorithm, key_of(4)};
    const std::string stored = encrypt(cipher, plain);
    // The intact stream must round-trip first, so that every failure below comes from the change
    // alone.
    ASSERT_EQ(decrypt(cipher, stored), plain);
    for (const auto& c : cases) {
      SCOPED_TRACE(krfd::cipher_name(algorithm) + " " + c.name);
      // Each case gets the algorithm's tag size, so its offsets land on the same parts of the
      // stream for both ciphers.
      const std::string changed = c.change(stored, krfd::tag_size(algorithm));
      const std::string error = error_of([&] { decrypt(cipher, changed); });
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

TEST(CipherStream, ANotFinishedStreamIsRefused) {
  for (const auto algorithm : algorithms) {
    const CipherRequest cipher{algorithm, key_of(5)};
    StringSink sink;
    {
      // The sink is destroyed without finish(); the reader must still see this stream as missing
      // its last chunk.
      krfd::EncryptingSink encrypting(sink, cipher, chunk);
      const std::string plain = random_bytes(2 * chunk + 9, 6);
      encrypting.write(plain.data(), plain.size());
    }
    EXPECT_NE(error_of([&] { decrypt(cipher, sink.bytes); }).find("without its last chunk"), std::string::npos);
  }
}

TEST(CipherStream, RefusesTheWrongKeyAnotherCipherAndAPlainArchive) {
  const std::string plain = random_bytes(chunk + 10, 8);
  const std::string stored = encrypt({CipherAlgorithm::aes256, key_of(9)}, plain);
  // A wrong key fails the header tag.
  EXPECT_NE(error_of([&] { decrypt({CipherAlgorithm::aes256, key_of(10)}, stored); }).find("another key"),
            std::string::npos);
  // Asking for the other algorithm is refused with both names given.
  EXPECT_NE(error_of([&] { decrypt({CipherAlgorithm::kuznyechik, key_of(9)}, stored); })
                .find("encrypted with aes256, not with kuznyechik"),
            std::string::npos);
  // Plaintext and an empty input both lack the magic and are refused as not encrypted.
  EXPECT_NE(error_of([&] { decrypt({CipherAlgorithm::aes256, key_of(9)}, plain); }).find("not encrypted"),
            std::string::npos);
  EXPECT_NE(error_of([&] { decrypt({CipherAlgorithm::aes256, key_of(9)}, ""); }).find("not encrypted"),
            std::string::npos);
}

// ---- The cipher as stages of a pipeline -------------------------------------------------------

// Runs `stored` in blocks of odd sizes through a decrypting stage; returns the plaintext.
std::string decrypt_in_stages(const CipherRequest& cipher, const std::string& stored) {
  // std::size_t{64} << 10 is 65536.
  krfd::Pipeline pipeline(std::size_t{64} << 10);
  krfd::BlockQueue& input = pipeline.make_queue<krfd::BlockPtr>(3);
  krfd::Decryptor decryptor(cipher);
  krfd::BlockQueue& plain = krfd::add_transform(pipeline, input, decryptor);
  pipeline.start_stage([&] {
    // The piece sizes run 1, 8, 57, 400, 2801, 4608, 2257, … so the blocks split chunks and tags
    // at uneven places. The next size comes from the clipped piece.
    for (std::size_t at = 0, piece = 1; at < stored.size(); at += piece, piece = piece * 7 % 5000 + 1) {
      krfd::BlockPtr block = pipeline.take_block();
      // A piece is clipped to what remains of the stream and to what the block can hold.
      piece = std::min({piece, stored.size() - at, block->capacity()});
      std::memcpy(block->data(), stored.data() + at, piece);
      block->grow(piece);
      input.push(std::move(block));
    }
    input.close();
  });
  std::string bytes;
  while (auto block = plain.pop()) bytes.append((*block)->data(), (*block)->size());
  pipeline.finish();
  return bytes;
}

// What the encrypting stage writes is the stream that the byte-level reader opens, and the
// decrypting stage gives back the plaintext, or stops the pipeline with the cipher's message.
TEST(CipherStages, EncryptAndDecryptAsPipelineStages) {
  for (const auto algorithm : algorithms) {
    const CipherRequest cipher{algorithm, key_of(20)};
    // Three default-sized chunks and a partial fourth.
    const std::string plain = random_bytes(3 * krfd::default_chunk_size + 1234, 21);
    krfd::Pipeline pipeline(std::size_t{64} << 10);
    krfd::BlockQueue& input = pipeline.make_queue<krfd::BlockPtr>(3);
    krfd::Encryptor encryptor(cipher);
    krfd::BlockQueue& sealed = krfd::add_transform(pipeline, input, encryptor);
    pipeline.start_stage([&] {
      for (std::size_t at = 0; at < plain.size();) {
        krfd::BlockPtr block = pipeline.take_block();
        // Each block is left 3 bytes short of its capacity, so the input blocks never line up with
        // the chunks.
        const std::size_t piece = std::min(block->capacity() - 3, plain.size() - at);
        std::memcpy(block->data(), plain.data() + at, piece);
        block->grow(piece);
        at += piece;
        input.push(std::move(block));
      }
      input.close();
    });
    std::string stored;
    while (auto block = sealed.pop()) stored.append((*block)->data(), (*block)->size());
    pipeline.finish();

    // The stream written by the encrypting stage must open with the byte-level DecryptingSource as
    // well as with the decrypting stage.
    EXPECT_TRUE(decrypt(cipher, stored) == plain) << krfd::cipher_name(algorithm);
    EXPECT_TRUE(decrypt_in_stages(cipher, stored) == plain) << krfd::cipher_name(algorithm);
    std::string flipped = stored;
    // One flipped bit in the middle lands inside some chunk and fails its authentication.
    flipped[stored.size() / 2] ^= 0x01;
    EXPECT_NE(error_of([&] { decrypt_in_stages(cipher, flipped); }).find("fails authentication"), std::string::npos);
    // Dropping the final byte cuts into the last chunk's tag, which the stage also reports as
    // failed authentication.
    EXPECT_NE(error_of([&] { decrypt_in_stages(cipher, stored.substr(0, stored.size() - 1)); }).find("fails authentication"),
              std::string::npos);
    EXPECT_NE(error_of([&] { decrypt_in_stages({algorithm, key_of(22)}, stored); }).find("another key"),
              std::string::npos);
  }
}

// ---- Independent oracles ---------------------------------------------------------------------

std::string run_openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = kr_test::run_process(argv);
  // A failed run is recorded here, and its output is still returned, so the comparisons that
  // follow fail as well.
  EXPECT_EQ(result.exit_code, 0) << "the test oracle failed (install libengine-gost-openssl)\n" << result.err;
  return result.out;
}

// Upper-case hexadecimal with or without colons, as openssl prints it, in our lower-case form.
std::string normal_hex(std::string text) {
  // Keeps only hex digits, lower-cased; this assumes openssl prints nothing but the value and its
  // separators.
  std::string out;
  for (const char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// HKDF-SHA-256 with a 32-byte output; the key, salt and info go in as hex, so binary values
// survive the command line.
std::string oracle_hkdf(const SecretKey& key, const std::string& salt, const std::string& info) {
  return normal_hex(run_openssl({"kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
                                 "hexkey:" + hex(key.bytes()), "-kdfopt", "hexsalt:" + hex(salt), "-kdfopt",
                                 "hexinfo:" + hex(info), "HKDF"}));
}

std::string oracle_hmac(const std::string& key_hex, const std::string& data) {
  // The data goes through a temporary file because it is binary.
  const kr_test::TempDir dir;
  kr_test::write_file(dir / "data", data);
  return normal_hex(run_openssl({"mac", "-digest", "SHA256", "-macopt", "hexkey:" + key_hex, "-in", dir / "data", "HMAC"}));
}

// The IV is the chunk index as 8 big-endian bytes, e.g. index 1 gives 0000000000000001. CTR
// encryption and decryption are the same operation, so passing the ciphertext yields the
// plaintext.
std::string oracle_kuznyechik_ctr(const std::string& key_hex, std::uint64_t chunk_index, const std::string& data) {
  const kr_test::TempDir dir;
  kr_test::write_file(dir / "in", data);
  std::string iv;
  for (int shift = 56; shift >= 0; shift -= 8) iv += static_cast<char>((chunk_index >> shift) & 0xff);
  run_openssl({"enc", "-provider", "gostprov", "-provider", "default", "-kuznyechik-ctr", "-K", key_hex, "-iv",
               hex(iv), "-in", dir / "in", "-out", dir / "out"});
  return kr_test::read_file(dir / "out");
}

// 9 bytes: the index, most significant byte first, then 1 for the last chunk and 0 otherwise.
// Kuznyechik puts them in front of the ciphertext it MACs, and aes256 passes them to GCM as
// additional data.
std::string descriptor(std::uint64_t index, bool last) {
  std::string bytes;
  for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((index >> shift) & 0xff);
  return bytes + static_cast<char>(last ? 1 : 0);
}

TEST(CipherOracle, KuznyechikStreamMatchesIndependentImplementations) {
  const SecretKey key = key_of(12);
  const std::string plain = random_bytes(chunk + 300, 13);
  const std::string stored = encrypt({CipherAlgorithm::kuznyechik, key}, plain);
  // The salt is bytes 16 to 47 of the header.
  const std::string salt = stored.substr(16, 32);

  // Key derivation: HKDF-SHA-256 as the openssl command computes it.
  const std::string header_key = oracle_hkdf(key, salt, "krfd archive v1 header");
  const std::string data_key = oracle_hkdf(key, salt, "krfd archive v1 kuznyechik data");
  const std::string mac_key = oracle_hkdf(key, salt, "krfd archive v1 kuznyechik mac");
  const auto keys = krfd::derive_stream_keys(
      key, CipherAlgorithm::kuznyechik,
      std::span<const unsigned char, 32>(reinterpret_cast<const unsigned char*>(salt.data()), 32));
  EXPECT_EQ(hex(keys.header.bytes()), header_key);
  EXPECT_EQ(hex(keys.data.bytes()), data_key);
  EXPECT_EQ(hex(keys.mac.bytes()), mac_key);

  // The header tag, at bytes 48 to 79, is the HMAC over bytes 0 to 47 under the header key.
  EXPECT_EQ(hex(stored.substr(48, 32)), oracle_hmac(header_key, stored.substr(0, 48)));
  const std::size_t tag = 32;
  const std::string chunk0 = stored.substr(krfd::cipher_header_size, chunk);
  // Chunk 1 begins after chunk 0's 4096 bytes and its 32-byte tag, and holds the remaining 300
  // bytes.
  const std::string chunk1 = stored.substr(krfd::cipher_header_size + chunk + tag, 300);
  ASSERT_EQ(stored.size(), krfd::cipher_header_size + chunk + tag + 300 + tag);
  // Chunk index 0 is the CTR IV, so each chunk's keystream depends on its position.
  EXPECT_EQ(oracle_kuznyechik_ctr(data_key, 0, chunk0), plain.substr(0, chunk));
  EXPECT_EQ(oracle_kuznyechik_ctr(data_key, 1, chunk1), plain.substr(chunk));
  // Each tag is the HMAC over descriptor and ciphertext, computed after encryption.
  EXPECT_EQ(hex(stored.substr(krfd::cipher_header_size + chunk, tag)),
            oracle_hmac(mac_key, descriptor(0, false) + chunk0));
  EXPECT_EQ(hex(stored.substr(stored.size() - tag)), oracle_hmac(mac_key, descriptor(1, true) + chunk1));
}

// AES-256-GCM has no openssl command; the chunk is opened here by the EVP calls the format names,
// with the nonce and additional data laid out by hand.
TEST(CipherOracle, Aes256StreamIsPlainGcmWithTheDocumentedNonceAndDescriptor) {
  const SecretKey key = key_of(14);
  const std::string plain = random_bytes(chunk + 50, 15);
  const std::string stored = encrypt({CipherAlgorithm::aes256, key}, plain);
  const std::string salt = stored.substr(16, 32);
  // from_hex turns the oracle's hex back into the raw 32 bytes that EVP takes as the key.
  const std::string data_key = *korvane::crypto::from_hex(oracle_hkdf(key, salt, "krfd archive v1 aes256 data"));
  // The last chunk follows the header, the 4096-byte chunk 0 and its 16-byte GCM tag.
  const std::string last = stored.substr(krfd::cipher_header_size + chunk + 16);
  ASSERT_EQ(last.size(), 50u + 16u);

  const std::string aad = descriptor(1, true);
  // A 12-byte nonce, which is the default IV length of GCM: 4 zero bytes, then the chunk index in
  // 8 big-endian bytes (the descriptor without its flag).
  const std::string nonce = std::string(4, '\0') + descriptor(1, true).substr(0, 8);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  ASSERT_NE(context, nullptr);
  const auto* k = reinterpret_cast<const unsigned char*>(data_key.data());
  const auto* n = reinterpret_cast<const unsigned char*>(nonce.data());
  std::string out(50, '\0');
  int length = 0;
  EXPECT_EQ(EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, k, n), 1);
  // A null output pointer makes this call feed the 9-byte descriptor as additional data only.
  EXPECT_EQ(EVP_DecryptUpdate(context, nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()), 9), 1);
  EXPECT_EQ(EVP_DecryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &length,
                              reinterpret_cast<const unsigned char*>(last.data()), 50),
            1);
  std::string tag = last.substr(50);
  // The expected tag must be set before the final call, which checks it.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, tag.data()), 1);
  // Returns 1 only when the tag matches; GCM writes no further bytes here.
  EXPECT_EQ(EVP_DecryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + 50, &length), 1);
  EVP_CIPHER_CTX_free(context);
  // Chunk 1 holds the 50 plaintext bytes after the first 4096.
  EXPECT_EQ(out, plain.substr(chunk));
}

}  // namespace
