// A fingerprint of the machine (host name, machine id and operating-system name) and a string
// encryption keyed by it: a text encrypted on one machine decrypts only on a machine with the
// same fingerprint. This hides texts from casual reading; it is no protection against anyone
// who can run code on the machine.
#pragma once

#include <string>

namespace kr_utils_common::server {

// HMAC-SHA-256 of node name + first line of /etc/machine-id + operating-system name under the
// built-in HMAC key, as 64 lower-case hexadecimal digits.
std::string hardware_id();

// Replaces `text` by its Kuznyechik-CTR encryption under this machine's fingerprint, in
// lower-case hexadecimal. The text is first extended with 1 to 16 zero bytes to the next
// multiple of 16 above its length.
void encrypt_string(std::string& text);

// Replaces a text made by encrypt_string on a machine with the same fingerprint by its plain
// text: the decrypted bytes up to the first zero byte. Returns false and empties `text` when it
// cannot be such a text: an odd number of digits, a character that is no hexadecimal digit, a
// length that is not a whole number of blocks, or a last decrypted byte that is not the zero
// byte every encryption ends with.
bool decrypt_string(std::string& text);

}  // namespace kr_utils_common::server
