// Digests of a part's bytes (SHA-256, SHA-1, MD5 and every other libcrypto
// knows), each on a core of its own where a part has several.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A digest's name as asked, and its value in lowercase hex.
using DigestValue = std::pair<std::string, std::string>;

struct Digest;
struct DigestDeleter {
	void operator()(Digest *d) const;
};
using DigestPtr = std::unique_ptr<Digest, DigestDeleter>;

// Loads libcrypto and the digests names asks for, in that order, for every
// part of the run. Returns false, having said why on one line, where it
// cannot (a name libcrypto does not know).
bool digest_load(const std::vector<std::string> &names);

// The run's digests begun on one part; null, with libcrypto's text in why,
// when they cannot be.
DigestPtr digest_open(std::string &why);

void digest_add(Digest &d, const unsigned char *p, size_t n);

// Each digest of all that was added, in the order they were asked for.
std::vector<DigestValue> digest_hex(Digest &d);
