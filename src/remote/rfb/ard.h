#pragma once
// Apple Remote Desktop authentication (RFB security type 30), as macOS screen sharing speaks
// it: a Diffie-Hellman exchange whose shared secret, hashed with MD5, is the AES-128 key of a
// credential block in ECB mode. Weak by today's measure, and offered only when a caller
// configures an Apple user.

#include <openssl/types.h>

#include <string>
#include <string_view>

#include "base/http/http.h"
#include "remote/rfb/rfb.h"

namespace pelkar {

// The client side, after the choice 30 was sent: reads the host's group message from `r`,
// writes the encrypted credentials and its public value on `conn` in one write. Throws Error:
// "Apple-Anmeldung: ungültige Schlüsselparameter" for a generator below 2 or a key length
// outside 64 to 512 bytes (before reading further), the credential block's error for
// over-long credentials (before anything is sent), and the connection's errors.
void ardClientAuth(rfbReader& r, Conn& conn, std::string_view user, std::string_view password);

// The host side, with the RFC 2409 1024-bit group: sends the 260-byte group message, reads the
// client's 256 bytes and answers whether the user name and password equal the configured ones
// (never with an empty configured password). Throws only the connection's errors.
bool ardServerAuth(Conn& conn, rfbReader& r, std::string_view user, std::string_view password);

// The unsigned big-endian bytes of `n`, zero-padded on the left to `size`; of a longer value
// only the last `size` bytes.
std::string padBig(const BIGNUM* n, size_t size);

// The 128-byte credential block: random bytes with the user name and the password, each with
// a terminating zero, written over them at 0 and 64. Throws Error "Benutzername/Kennwort für
// die Bildschirmfreigabe zu lang (max. 63 Zeichen)" when either is longer than 63 bytes.
std::string ardCredBlock(std::string_view user, std::string_view password);

// AES-128/192/256 over each complete 16-byte block of `data` on its own (ECB); the output is
// as long as the input, an incomplete last block stays zero. Throws Error for a key of another
// length.
std::string ecbCrypt(std::string_view key, std::string_view data, bool encrypt);

}  // namespace pelkar
