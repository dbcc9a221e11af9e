#include "digest.hpp"

#include "lazy.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#if OPENSSL_VERSION_MAJOR != 3
#error "libcrypto is loaded as libcrypto.so.3"
#endif

// clang-format off
#define LIBCRYPTO(F) \
	F(EVP_MD_CTX_new) F(EVP_MD_CTX_free) F(EVP_DigestInit_ex) F(EVP_sha256) \
	F(EVP_DigestUpdate) F(EVP_DigestFinal_ex) F(ERR_get_error) F(ERR_error_string_n)
// clang-format on
LAZY_TABLE(Libcrypto, libcrypto, "libcrypto.so.3", LIBCRYPTO)

// The table, once digest_open has loaded it.
static const Libcrypto &ssl() { return *libcrypto(); }

struct Digest {
	EVP_MD_CTX *ctx;
};

void DigestDeleter::operator()(Digest *d) const
{
	ssl().EVP_MD_CTX_free(d->ctx);
	delete d;
}

bool digest_load()
{
	if (!libcrypto())
		return false;
	// The first digest reads OpenSSL's configuration and loads its provider:
	// done here, before the run is confined, not at the first part.
	EVP_MD_CTX *ctx = ssl().EVP_MD_CTX_new();
	if (ctx)
		ssl().EVP_DigestInit_ex(ctx, ssl().EVP_sha256(), nullptr);
	ssl().EVP_MD_CTX_free(ctx);
	return true;
}

DigestPtr digest_open(std::string &why)
{
	if (!libcrypto())
		return nullptr;
	EVP_MD_CTX *ctx = ssl().EVP_MD_CTX_new();
	if (!ctx || ssl().EVP_DigestInit_ex(ctx, ssl().EVP_sha256(), nullptr) != 1) {
		char text[256] = "SHA-256 cannot be had";
		if (unsigned long e = ssl().ERR_get_error())
			ssl().ERR_error_string_n(e, text, sizeof text);
		why = text;
		ssl().EVP_MD_CTX_free(ctx);
		return nullptr;
	}
	return DigestPtr(new Digest{ctx});
}

void digest_add(Digest &d, const unsigned char *p, size_t n)
{
	ssl().EVP_DigestUpdate(d.ctx, p, n);
}

std::string digest_hex(Digest &d)
{
	unsigned char md[EVP_MAX_MD_SIZE];
	unsigned int len = 0;
	std::string hex;

	ssl().EVP_DigestFinal_ex(d.ctx, md, &len);
	for (unsigned i = 0; i < len; i++) {
		static const char digits[] = "0123456789abcdef";
		hex += digits[md[i] >> 4];
		hex += digits[md[i] & 15];
	}
	return hex;
}
