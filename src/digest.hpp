// SHA-256 of a part's bytes, by OpenSSL's libcrypto, which takes the CPU's
// SHA instructions where it has them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

struct Digest;
struct DigestDeleter {
	void operator()(Digest *d) const;
};
using DigestPtr = std::unique_ptr<Digest, DigestDeleter>;

// Loads libcrypto, and what it reads to make a first digest. Returns false,
// having said why, where it cannot.
bool digest_load();

// A digest begun; null, with libcrypto's text in why, when it cannot start
// one.
DigestPtr digest_open(std::string &why);

void digest_add(Digest &d, const unsigned char *p, size_t n);

// The digest of all that was added, as 64 lowercase hex digits.
std::string digest_hex(Digest &d);
