#include "digest.hpp"

#include <openssl/evp.h>

struct Digest {
	EVP_MD_CTX *ctx;
};

void DigestDeleter::operator()(Digest *d) const
{
	EVP_MD_CTX_free(d->ctx);
	delete d;
}

DigestPtr digest_open()
{
	EVP_MD_CTX *ctx = EVP_MD_CTX_new();
	if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
		EVP_MD_CTX_free(ctx);
		return nullptr;
	}
	return DigestPtr(new Digest{ctx});
}

void digest_add(Digest &d, const unsigned char *p, size_t n) { EVP_DigestUpdate(d.ctx, p, n); }

std::string digest_hex(Digest &d)
{
	unsigned char md[EVP_MAX_MD_SIZE];
	unsigned int len = 0;
	std::string hex;

	EVP_DigestFinal_ex(d.ctx, md, &len);
	for (unsigned i = 0; i < len; i++) {
		static const char digits[] = "0123456789abcdef";
		hex += digits[md[i] >> 4];
		hex += digits[md[i] & 15];
	}
	return hex;
}
