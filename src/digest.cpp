// Digests of a part's bytes by OpenSSL's libcrypto, which takes the CPU's
// SHA instructions where it has them; several digests of one part share
// its reads, each digest but the first on a thread of its own.
#include "digest.hpp"

#include "interrupt.hpp"
#include "lazy.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <openssl/err.h>
#include <openssl/evp.h>

#if OPENSSL_VERSION_MAJOR != 3
#error "libcrypto is loaded as libcrypto.so.3"
#endif

// clang-format off
#define LIBCRYPTO(F) \
	F(EVP_MD_CTX_new) F(EVP_MD_CTX_free) F(EVP_DigestInit_ex) F(EVP_MD_fetch) \
	F(EVP_DigestUpdate) F(EVP_DigestFinal_ex) F(ERR_get_error) F(ERR_error_string_n) \
	F(EVP_get_digestbyname) F(EVP_MD_get0_name) F(EVP_MD_get_size) F(EVP_MD_free)
// clang-format on
LAZY_TABLE(Libcrypto, libcrypto, "libcrypto.so.3", LIBCRYPTO)

// The table, once digest_load has loaded it.
static const Libcrypto &ssl() { return *libcrypto(); }

// The run's digests, fetched once: each name as asked, and libcrypto's.
// Kept for the whole process, never destroyed: a thread may still be
// ending its digest when static objects are.
static auto &chosen = *new std::vector<std::pair<std::string, EVP_MD *>>;

// Copies of the bytes wait here for the helpers, a few blocks at most.
constexpr size_t block_size = 256 << 10;
constexpr unsigned blocks = 4;

struct Digest {
	std::vector<EVP_MD_CTX *> ctx;
	// The helpers, one for each digest after the first, and the blocks of
	// bytes they take in turn: made counts the blocks filled, taken[k]
	// those helper k has added.
	std::vector<std::thread> helpers;
	std::mutex lock;
	std::condition_variable changed;
	std::unique_ptr<unsigned char[]> ring;
	size_t length[blocks] = {};
	uint64_t made = 0;
	std::vector<uint64_t> taken;
	bool ending = false;

	void help(size_t k);
	void finish();
	~Digest()
	{
		finish();
		for (EVP_MD_CTX *c : ctx)
			ssl().EVP_MD_CTX_free(c);
	}
};

void DigestDeleter::operator()(Digest *d) const { delete d; }

static std::string text_of_error(const char *fallback)
{
	char text[256];
	snprintf(text, sizeof text, "%s", fallback);
	if (unsigned long e = ssl().ERR_get_error())
		ssl().ERR_error_string_n(e, text, sizeof text);
	return text;
}

// The digest a name stands for, by any name libcrypto knows it by: its
// provider's names (SHA2-256, SHA256) and the legacy aliases openssl dgst
// also takes (RSA-SHA256, sha256WithRSAEncryption), fetched from the
// provider that has it. Null where there is none.
static EVP_MD *fetch(const std::string &name)
{
	EVP_MD *md = ssl().EVP_MD_fetch(nullptr, name.c_str(), nullptr);
	const EVP_MD *alias = md ? nullptr : ssl().EVP_get_digestbyname(name.c_str());
	const char *known = alias ? ssl().EVP_MD_get0_name(alias) : nullptr;
	return known ? ssl().EVP_MD_fetch(nullptr, known, nullptr) : md;
}

bool digest_load(const std::vector<std::string> &names)
{
	if (!libcrypto())
		return false;
	for (const std::string &name : names) {
		// The first digest of each also reads OpenSSL's configuration and
		// loads its provider: done here, before the run is confined.
		EVP_MD *md = fetch(name);
		EVP_MD_CTX *ctx = md ? ssl().EVP_MD_CTX_new() : nullptr;
		bool ok = ctx && ssl().EVP_DigestInit_ex(ctx, md, nullptr) == 1;
		ssl().EVP_MD_CTX_free(ctx);
		// The null digest gives nothing whatever the bytes: no digest of them.
		bool empty = ok && ssl().EVP_MD_get_size(md) <= 0;
		if (!ok || empty) {
			fprintf(stderr,
			        empty ? "ERROR: Empty digest: %s\n" : "ERROR: Unknown digest: %s\n",
			        name.c_str());
			ssl().EVP_MD_free(md);
			return false;
		}
		chosen.emplace_back(name, md);
	}
	return true;
}

void Digest::help(size_t k)
{
	std::unique_lock<std::mutex> l(lock);
	for (;;) {
		changed.wait(l, [&] { return taken[k] < made || ending; });
		if (taken[k] == made)
			return;
		size_t slot = size_t(taken[k] % blocks);
		l.unlock();
		ssl().EVP_DigestUpdate(ctx[k + 1], ring.get() + slot * block_size, length[slot]);
		l.lock();
		taken[k]++;
		changed.notify_all();
	}
}

// Waits until the helpers have added every block, and ends them.
void Digest::finish()
{
	std::unique_lock<std::mutex> l(lock);
	ending = true;
	changed.notify_all();
	l.unlock();
	for (std::thread &t : helpers)
		t.join();
	helpers.clear();
}

// Helpers for every digest after the first, where threads can be had; else
// all are added in the caller's thread.
static void start_helpers(Digest &d)
{
	size_t n = d.ctx.size() - 1;
	if (n > 0)
		d.ring.reset(new (std::nothrow) unsigned char[blocks * block_size]);
	if (!d.ring)
		return;
	d.taken.assign(n, 0);
	try {
		for (size_t k = 0; k < n; k++)
			d.helpers.push_back(quiet_thread([&d, k] { d.help(k); }));
	} catch (const std::system_error &) {
		d.finish();
		d.ending = false;
	}
}

DigestPtr digest_open(std::string &why)
{
	if (!libcrypto())
		return nullptr;
	DigestPtr d(new Digest);
	for (auto &[name, md] : chosen) {
		EVP_MD_CTX *ctx = ssl().EVP_MD_CTX_new();
		if (ctx)
			d->ctx.push_back(ctx);
		if (!ctx || ssl().EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
			why = text_of_error((name + " cannot be had").c_str());
			return nullptr;
		}
	}
	start_helpers(*d);
	return d;
}

void digest_add(Digest &d, const unsigned char *p, size_t n)
{
	if (d.helpers.empty()) {
		for (EVP_MD_CTX *c : d.ctx)
			ssl().EVP_DigestUpdate(c, p, n);
		return;
	}
	// The caller's buffer is its own again once this returns: the helpers
	// take a copy, and the first digest is added here meanwhile.
	ssl().EVP_DigestUpdate(d.ctx[0], p, n);
	for (size_t k; n > 0; p += k, n -= k) {
		k = std::min(n, block_size);
		std::unique_lock<std::mutex> l(d.lock);
		d.changed.wait(l, [&] {
			return d.made - *std::min_element(d.taken.begin(), d.taken.end()) < blocks;
		});
		size_t slot = size_t(d.made % blocks);
		l.unlock();
		memcpy(d.ring.get() + slot * block_size, p, k);
		d.length[slot] = k;
		l.lock();
		d.made++;
		d.changed.notify_all();
	}
}

std::vector<DigestValue> digest_hex(Digest &d)
{
	d.finish();
	std::vector<DigestValue> values;
	for (size_t k = 0; k < d.ctx.size(); k++) {
		unsigned char md[EVP_MAX_MD_SIZE];
		unsigned int len = 0;
		std::string hex;
		ssl().EVP_DigestFinal_ex(d.ctx[k], md, &len);
		for (unsigned i = 0; i < len; i++) {
			static const char digits[] = "0123456789abcdef";
			hex += digits[md[i] >> 4];
			hex += digits[md[i] & 15];
		}
		values.emplace_back(chosen[k].first, hex);
	}
	return values;
}
