// Validators, conversions and formatting of kr_utils_common.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kr_utils_common.h"

namespace kr = kr_utils_common;

namespace {

// A text and whether the validator must accept it.
struct TextCase {
  std::string text;
  bool expected;
};

// Failure messages show the case. Texts over 80 characters are cut, so the 200000-character inputs
// print 80 characters then ...(200000).
std::ostream& operator<<(std::ostream& out, const TextCase& c) {
  return out << '"' << (c.text.size() > 80 ? c.text.substr(0, 80) + "...(" + std::to_string(c.text.size()) + ")" : c.text)
             << "\" -> " << c.expected;
}

// Takes a plain function pointer, so each validator must have exactly the signature bool(const
// std::string&). Every case is checked even after one fails.
void expect_all(bool (*validator)(const std::string&), const std::vector<TextCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(validator(c.text), c.expected) << c;
}

// A 63-character label is accepted and a 64-character one refused, while two 63-character labels
// joined by a dot pass, so the limit applies to each label.
const std::string label63(63, 'a');
const std::string label64(64, 'a');

// 18446744073709551615 is the largest 64-bit unsigned value and one more is refused. A lone "0"
// passes but a leading zero ("007"), a sign, blanks or hex do not.
TEST(Validators, IsUint) {
  expect_all(kr::is_uint, {{"0", true},
                           {"42", true},
                           {"18446744073709551615", true},
                           {"18446744073709551616", false},
                           {"", false},
                           {"007", false},
                           {"-1", false},
                           {"+1", false},
                           {" 1", false},
                           {"1 ", false},
                           {"1a", false},
                           {"0x10", false}});
}

// Only the start of the text is checked: "12:30:45 and more" passes. A one-digit hour is accepted,
// the hour must be below 24 and minutes below 60, and the seconds are required.
TEST(Validators, IsTime) {
  expect_all(kr::is_time, {{"00:00:00", true},
                           {"23:59:59", true},
                           {"12:30:45 and more", true},
                           {"24:00:00", false},
                           {"12:60:00", false},
                           {"12:30", false},
                           {"12:30:", false},
                           {"7:05:09", true},
                           {"", false},
                           {"noon", false}});
}

TEST(Validators, IsHostname) {
  expect_all(kr::is_hostname, {{"a", true},
                               {"host-1.example.com", true},
                               {label63, true},
                               {label63 + "." + label63, true},
                               {label64, false},
                               {"-host", false},
                               {"host-", false},
                               {"host..com", false},
                               {"host.", false},
                               {"ho st", false},
                               {"", false},
                               // Far beyond any host name: refused without reaching the matcher.
                               {std::string(200000, 'a'), false}});
}

TEST(Validators, IsEmail) {
  expect_all(kr::is_email, {{"john.doe+x@example.com", true},
                            {"a@b.io", true},
                            {"a@b.c", false},
                            {"a@b.toolongtld", false},
                            {"no-at.example.com", false},
                            {"a@@b.com", false},
                            {"", false},
                            {std::string(200000, 'a') + "@example.com", false}});
}

// The scheme is optional ("example.com/path/x=1" passes), but the host needs a dotted suffix and a
// blank anywhere is refused.
TEST(Validators, IsHttpsUrlStrict) {
  expect_all(kr::is_https_url_strict, {{"https://example.com", true},
                                       {"example.com/path/x=1", true},
                                       {"https://example.com/a/b", true},
                                       {"https://example", false},
                                       {"https://example.com/a b", false},
                                       {"", false},
                                       {"https://" + std::string(200000, 'a') + ".com", false}});
}

TEST(Validators, IsHttpsIpStrict) {
  expect_all(kr::is_https_ip_strict, {{"https://192.168.1.10", true},
                                      {"https://0.0.0.0", true},
                                      {"https://255.255.255.255", true},
                                      {"https://2001:db8:0:0:0:0:0:1", true},
                                      {"https://256.1.1.1", false},
                                      {"https://01.1.1.1", false},
                                      {"https://192.168.1.10:443", false},
                                      {"https://192.168.1.10/", false},
                                      {"http://192.168.1.10", false},
                                      {"https://2001:db8::1", false},
                                      {"", false}});
}

// Unlike the strict variant, compressed IPv6 is accepted here, and so are both null addresses from
// korvane_common.
TEST(Validators, IsIpAddress) {
  expect_all(kr::is_ip_address, {{"127.0.0.1", true},
                                 {korvane_common::null_ip_addrs::NULL_IPV4_ADDR, true},
                                 {korvane_common::null_ip_addrs::NULL_IPV6_ADDR, true},
                                 {"2001:db8::1", true},
                                 {"256.0.0.1", false},
                                 {"1.2.3", false},
                                 {"example.com", false},
                                 {"", false}});
}

// The first digit of the third group is the version: 1, 4 and 5 pass and 6 fails. Braces and the
// hyphenless form are accepted; the nil value, 31 hex digits, or a non-hex digit are refused.
TEST(Validators, IsValidUuid) {
  expect_all(kr::is_valid_uuid, {{"123e4567-e89b-12d3-a456-426614174000", true},  // version 1
                                 {"{123e4567-e89b-42d3-a456-426614174000}", true},
                                 {"123e4567e89b52d3a456426614174000", true},  // version 5
                                 {"123e4567-e89b-62d3-a456-426614174000", false},  // version 6
                                 {"00000000-0000-0000-0000-000000000000", false},  // nil
                                 {"123e4567-e89b-12d3-a456-42661417400", false},
                                 {"123e4567-e89b-12d3-a456-42661417400g", false},
                                 {"", false}});
}

// The output starts at 7 in each case and must still be 7 after every refusal, so a failed
// conversion never writes the output. 4294967295 is the largest 32-bit value.
TEST(Conversions, StringToUint) {
  struct Case {
    std::string text;
    bool ok;
    unsigned int value;
  };
  const std::vector<Case> cases{{"0", true, 0},
                                {"4294967295", true, 4294967295U},
                                // Beyond 32 bits: refused, never cut to the low bits.
                                {"4294967296", false, 7},
                                {"18446744073709551615", false, 7},
                                {"-1", false, 7},
                                {"01", false, 7},
                                {"", false, 7}};
  for (const auto& c : cases) {
    unsigned int value = 7;
    EXPECT_EQ(kr::string_to_uint(c.text, value), c.ok) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

// Inputs of 1, 2 and 3 bytes give "==", "=" and no padding, 4 bytes give padding again, and a NUL
// byte passes through. Each case is checked in both directions.
TEST(Conversions, Base64) {
  struct Case {
    std::string data;
    std::string encoded;
  };
  const std::vector<Case> cases{{"", ""},
                                {"a", "YQ=="},
                                {"ab", "YWI="},
                                {"abc", "YWJj"},
                                {"abcd", "YWJjZA=="},
                                {std::string("\0\xff\xfe", 3), "AP/+"},
                                {"any carnal pleasure.", "YW55IGNhcm5hbCBwbGVhc3VyZS4="}};
  for (const auto& c : cases) {
    EXPECT_EQ(kr::base64_encode(c.data), c.encoded) << c.data;
    // Padding never turns into trailing zero bytes.
    EXPECT_EQ(kr::base64_decode(c.encoded), c.data) << c.encoded;
  }
}

// Missing padding is tolerated and padding alone decodes to nothing. A foreign character, a
// newline, '=' inside the text or blanks throw invalid_argument. All 256 byte values survive a
// round trip.
TEST(Conversions, Base64DecodeEdges) {
  EXPECT_EQ(kr::base64_decode("YWI"), "ab");  // unpadded tail yields its whole bytes
  EXPECT_EQ(kr::base64_decode("YQ"), "a");
  EXPECT_EQ(kr::base64_decode("===="), "");
  for (const std::string bad : {"YW*j", "YWJj\n", "YW=j", "Y W J j"}) {
    EXPECT_THROW(kr::base64_decode(bad), std::invalid_argument) << bad;
  }
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  EXPECT_EQ(kr::base64_decode(kr::base64_encode(all_bytes)), all_bytes);
}

// Each unit is 1024 times the one before. Whole results print without decimals ("1 kB" even at
// precision 2); others use the precision ("1.50 kB"). 1023.999 stays below 1024, so it keeps the
// unit B and rounds to "1024 B". Past YB the label is Unknown while scaling goes on: 1024^10 gives
// "1 Unknown" just as 1024^9 does, and infinity gives "inf Unknown".
TEST(Formatting, SizeToHuman) {
  struct Case {
    float size;
    unsigned int precision;
    std::string expected;
  };
  const float yotta = 1208925819614629174706176.0F;  // 1024^8
  const std::vector<Case> cases{{1536, 2, "1.50 kB"},
                                {1024, 2, "1 kB"},
                                {1023.999F, 2, "1024 B"},
                                {5, 0, "5 B"},
                                {0, 2, "0 B"},
                                {1048576, 1, "1 MB"},
                                {1073741824.0F * 3, 3, "3 GB"},
                                {yotta, 2, "1 YB"},
                                {yotta * 1024, 2, "1 Unknown"},
                                {yotta * 1048576, 0, "1 Unknown"},
                                {std::numeric_limits<float>::infinity(), 2, "inf Unknown"}};
  for (const auto& c : cases) {
    EXPECT_EQ(kr::size_to_human(c.size, c.precision), c.expected) << c.size << " / " << c.precision;
  }
}

// digest_as_string writes two lowercase hex digits per byte, keeping leading zeros, and a length
// of 0 gives an empty string.
TEST(Formatting, Digests) {
  unsigned char digest[] = {0x00, 0x0f, 0xa0, 0xff, 0x12};
  EXPECT_EQ(kr::digest_as_string(digest, 5), "000fa0ff12");
  EXPECT_EQ(kr::digest_as_string(digest, 0), "");

  testing::internal::CaptureStdout();
  // 32 bits are 4 bytes, so the fifth byte is not printed; each byte is followed by a space and
  // the line ends with a newline.
  kr::print_digest(digest, 32);  // bits, not bytes
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "00 0f a0 ff \n");
}

// The message is written only on rejection and stays "untouched" when the password is accepted.
TEST(Password, Complexity) {
  const std::string requirement =
      "Password minimum length must be no shorter than 12 symbols and must contain at least 1 upper case "
      "letter, 1 special character, 1 digit";
  struct Case {
    std::string password;
    bool refuse;
    bool accepted;
  };
  const std::vector<Case> cases{{"Abcdefghij1!", false, true},
                                {"Abcdefghi1!", false, false},  // 11 bytes
                                {"abcdefghij1!", false, false},  // no upper case
                                {"Abcdefghijk1", false, false},  // no special character
                                {"Abcdefghijk!", false, false},  // no digit
                                {"Abcdefghij1!", true, false},
                                {"", false, false}};
  for (const auto& c : cases) {
    std::string message = "untouched";
    EXPECT_EQ(kr::check_password_complexity(c.password, message, c.refuse), c.accepted) << c.password;
    EXPECT_EQ(message, c.accepted ? "untouched" : requirement) << c.password;
  }
}

}  // namespace
