// Moving part bytes between descriptors, by the kernel where it can, leaving
// holes where the destination may have them.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <system_error>
#include <vector>

// Returned when the input ends before the bytes asked for.
constexpr int copy_short = -1;

// A hole_from that allows no hole anywhere.
constexpr uint64_t no_holes = UINT64_MAX;

// Where part bytes go. From position hole_from on, a run of zeros may be left
// as a hole; before it every zero is written. pos is where the next byte
// lands; skipped counts the bytes of a hole the descriptor is not yet past.
struct Sink {
	int fd;
	uint64_t pos;
	uint64_t hole_from;
	size_t block; // zeros from a stream become holes only in whole blocks
	uint64_t skipped;
	bool uncounted = false; // its bytes count on the progress line where read
};

// Shown the bytes of a part in order as they pass, saved or not; a hole as
// the zeros it holds, without reading it. shown counts them. err is set when
// a read made for the tap alone failed; it is then shown nothing more.
struct Tap {
	std::function<void(const unsigned char *p, size_t n)> take;
	uint64_t shown = 0;
	int err = 0;
};

// Copies len bytes at offset off of the file in to out; holes in the file
// are not read. tap, when given, is shown them too: what the kernel copied
// is read back from the page cache by a thread of its own. Returns 0, an
// errno value, or copy_short.
int copy_at(int in, uint64_t off, uint64_t len, Sink &out, Tap *tap = nullptr);

// Shows tap the len bytes at offset off of the file in, holes as zeros
// without reading them. Returns as copy_at does.
int show_at(int in, uint64_t off, uint64_t len, Tap &tap);

// Copies the next len bytes of the stream in to out, or drops them when out
// is null, showing them to tap when there is one; consumed grows by what
// was read. Returns as copy_at does.
int copy_on(int in, uint64_t len, Sink *out, uint64_t &consumed, Tap *tap = nullptr);

// A part's share of the bytes a stream gives: those of the image at [from,
// to) go to sink and tap, each where given. err is the share's own first
// error: a share that fails is given nothing more, the others go on.
struct Share {
	uint64_t from, to;
	Sink *sink;
	Tap *tap;
	int err = 0;
	std::vector<unsigned char> cut; // a block begun, waiting for its rest
};

// Gives each share its slice of the n bytes at p, those of the image at at.
void give_shares(std::vector<Share *> &shares, const unsigned char *p, uint64_t at, size_t n);

// Reads the next len bytes of the stream in, those of the image at at, once,
// giving each share its slice; consumed grows by what was read. Returns 0,
// copy_short where the stream ends first, or the errno of a read that failed.
int copy_shared(int in, uint64_t at, uint64_t len, std::vector<Share *> &shares,
                uint64_t &consumed);

// A share has been given all its bytes: what waited is written and its sink
// ends at its full length. Returns its err, 0 where all went well.
int share_done(Share &s);

// Runs f, which returns 0 or an errno value. A thread or memory that cannot
// be had is an errno value too: the part in hand fails, not the run.
template <typename F> int errno_of(F f)
{
	try {
		return f();
	} catch (const std::system_error &e) {
		return e.code().value() ? e.code().value() : EAGAIN;
	} catch (const std::bad_alloc &) {
		return ENOMEM;
	}
}
