#include "identify.hpp"

#include "lazy.hpp"

#include <algorithm>
#include <blkid/blkid.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <magic.h>
#include <sys/mman.h>
#include <unistd.h>

// clang-format off
#define LIBBLKID(F) \
	F(blkid_new_probe) F(blkid_free_probe) F(blkid_probe_set_device) \
	F(blkid_probe_lookup_value) F(blkid_partlist_numof_partitions) \
	F(blkid_partlist_get_partition) F(blkid_partition_get_start) \
	F(blkid_partition_get_size) F(blkid_partition_get_partno) \
	F(blkid_partition_get_type_string) F(blkid_partition_get_type) \
	F(blkid_partition_get_name) F(blkid_partition_get_uuid) F(blkid_do_probe) \
	F(blkid_do_safeprobe) F(blkid_probe_enable_superblocks) \
	F(blkid_probe_set_superblocks_flags) F(blkid_probe_enable_partitions) \
	F(blkid_probe_set_partitions_flags) F(blkid_probe_get_partitions)
// clang-format on
LAZY_TABLE(Libblkid, libblkid, "libblkid.so.1", LIBBLKID)

// clang-format off
#define LIBMAGIC(F) \
	F(magic_open) F(magic_load) F(magic_setparam) F(magic_error) F(magic_close) \
	F(magic_setflags) F(magic_buffer)
// clang-format on
LAZY_TABLE(Libmagic, libmagic, "libmagic.so.1", LIBMAGIC)

// The tables, once namer_open has loaded both: every other call comes
// through a Namer.
static const Libblkid &blk() { return *libblkid(); }
static const Libmagic &mag() { return *libmagic(); }

// libmagic is shown the first MiB, as `file -P bytes=1048576` is.
constexpr size_t magic_bytes = 1 << 20;

// What libblkid reads of a range, seen with strace of `blkid -p` (util-linux
// 2.38.1) on blank files of 16 MiB to 1 GiB: nothing past 4 MiB + 512 bytes
// from the start (LUKS2 keeps copies of its header up to 4 MiB in) and
// nothing before 1.5 MiB + 7.5 KiB from the end (RAID superblocks, ZFS
// labels). Both rounded up to 64 KiB; the head also holds libmagic's MiB.
constexpr uint64_t head_window = (4 << 20) + (64 << 10);
constexpr uint64_t tail_window = (3 << 19) + (64 << 10);

// A hostile table can claim thousands of partitions; each costs a probe.
constexpr size_t max_named = 64;

struct Namer {
	magic_t magic;
	std::unique_ptr<unsigned char[]> buf; // magic_bytes
};

void NamerDeleter::operator()(Namer *n) const
{
	mag().magic_close(n->magic);
	delete n;
}

NamerPtr namer_open()
{
	if (!libblkid() || !libmagic())
		return nullptr;
	magic_t m = mag().magic_open(MAGIC_NONE);
	size_t bytes = magic_bytes;

	if (!m || mag().magic_load(m, nullptr) != 0 ||
	    mag().magic_setparam(m, MAGIC_PARAM_BYTES_MAX, &bytes) != 0) {
		fprintf(stderr, "%s\n", m ? mag().magic_error(m) : strerror(errno));
		if (m)
			mag().magic_close(m);
		return nullptr;
	}
	return NamerPtr(new Namer{m, std::make_unique<unsigned char[]>(magic_bytes)});
}

struct ProbeDeleter {
	void operator()(blkid_probe p) const { blk().blkid_free_probe(p); }
};
using Probe = std::unique_ptr<std::remove_pointer_t<blkid_probe>, ProbeDeleter>;

// A probe of [off, off + len), which must not be empty: libblkid takes a
// size of 0 to mean "to the end of the file".
static Probe open_probe(int fd, uint64_t off, uint64_t len)
{
	Probe pr(blk().blkid_new_probe());
	if (pr &&
	    blk().blkid_probe_set_device(pr.get(), fd, blkid_loff_t(off), blkid_loff_t(len)) != 0)
		pr.reset();
	return pr;
}

// Errors of libblkid leave errno as the failed call set it, or 0.
static int probe_error() { return errno ? errno : EIO; }

static std::string value(blkid_probe pr, const char *name)
{
	const char *data;
	return blk().blkid_probe_lookup_value(pr, name, &data, nullptr) == 0 ? data : "";
}

static Signature signature(blkid_probe pr)
{
	return {value(pr, "TYPE"), value(pr, "USAGE"), value(pr, "VERSION"), value(pr, "LABEL"),
	        value(pr, "UUID")};
}

static uint64_t sectors_to_bytes(blkid_loff_t s)
{
	return uint64_t(s) > UINT64_MAX / 512 ? UINT64_MAX : uint64_t(s) * 512;
}

// The table's entries as partx lists them; a number stands in for a type
// that has no text of its own.
static std::vector<Partition> partitions(blkid_partlist ls)
{
	std::vector<Partition> list;
	int count = ls ? blk().blkid_partlist_numof_partitions(ls) : 0;

	for (int i = 0; i < count; i++) {
		blkid_partition par = blk().blkid_partlist_get_partition(ls, i);
		if (!par || blk().blkid_partition_get_start(par) < 0 ||
		    blk().blkid_partition_get_size(par) < 0)
			continue;
		Partition p = {unsigned(blk().blkid_partition_get_partno(par)),
		               sectors_to_bytes(blk().blkid_partition_get_start(par)),
		               sectors_to_bytes(blk().blkid_partition_get_size(par)),
		               "",
		               "",
		               "",
		               {}};
		if (const char *t = blk().blkid_partition_get_type_string(par))
			p.type = t;
		else {
			char num[16];
			snprintf(num, sizeof num, "0x%x",
			         unsigned(blk().blkid_partition_get_type(par)));
			p.type = num;
		}
		if (const char *name = blk().blkid_partition_get_name(par))
			p.name = name;
		if (const char *uuid = blk().blkid_partition_get_uuid(par))
			p.uuid = uuid;
		list.push_back(std::move(p));
	}
	return list;
}

// Where several superblocks match, each is had by probing on, as blkid
// lists them for udev.
static void candidates(blkid_probe pr, Content &c)
{
	while (blk().blkid_do_probe(pr) == 0) {
		Signature s = signature(pr);
		if (!s.type.empty() && !s.usage.empty())
			c.candidates.push_back(std::move(s));
	}
}

// What `blkid -p` asks of a range: superblocks with their labels, UUIDs,
// usage and version, and partition tables with their entries.
static int probe(int fd, uint64_t off, uint64_t len, Content &c)
{
	Probe pr = open_probe(fd, off, len);
	if (!pr)
		return probe_error();
	blk().blkid_probe_enable_superblocks(pr.get(), 1);
	blk().blkid_probe_set_superblocks_flags(
	    pr.get(), BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE |
	                  BLKID_SUBLKS_SECTYPE | BLKID_SUBLKS_USAGE | BLKID_SUBLKS_VERSION);
	blk().blkid_probe_enable_partitions(pr.get(), 1);
	blk().blkid_probe_set_partitions_flags(pr.get(), BLKID_PARTS_ENTRY_DETAILS);
	errno = 0;
	switch (blk().blkid_do_safeprobe(pr.get())) {
	case 0:
		break;
	case 1:
		return 0;
	case -2:
		candidates(pr.get(), c);
		return 0;
	default:
		return probe_error();
	}
	c.found = signature(pr.get());
	c.table_type = value(pr.get(), "PTTYPE");
	c.table_uuid = value(pr.get(), "PTUUID");
	c.has_table = !c.table_type.empty();
	if (c.has_table)
		c.partitions = partitions(blk().blkid_probe_get_partitions(pr.get()));
	return 0;
}

static int read_at(int fd, unsigned char *p, size_t n, uint64_t off, size_t &got)
{
	for (got = 0; got < n;) {
		ssize_t r = pread(fd, p + got, n - got, off_t(off + got));
		if (r == 0)
			break;
		if (r < 0 && errno != EINTR)
			return errno;
		got += size_t(std::max<ssize_t>(r, 0));
	}
	return 0;
}

static int describe(Namer &n, int fd, uint64_t off, uint64_t len, Content &c)
{
	size_t got;
	if (int err =
	        read_at(fd, n.buf.get(), size_t(std::min<uint64_t>(len, magic_bytes)), off, got))
		return err;
	mag().magic_setflags(n.magic, MAGIC_NONE);
	if (const char *d = mag().magic_buffer(n.magic, n.buf.get(), got))
		c.description = d;
	mag().magic_setflags(n.magic, MAGIC_MIME_TYPE);
	if (const char *d = mag().magic_buffer(n.magic, n.buf.get(), got))
		c.mime = d;
	return 0;
}

// Partitions are named within the range only: one that starts past its
// end is not named, one that runs past it is cut there.
static int name_at(Namer &n, int fd, uint64_t off, uint64_t len, bool with_partitions, Content &c)
{
	if (len > 0)
		if (int err = probe(fd, off, len, c))
			return err;
	if (int err = describe(n, fd, off, len, c))
		return err;
	for (size_t i = 0; with_partitions && i < c.partitions.size() && i < max_named; i++) {
		Partition &p = c.partitions[i];
		if (p.offset >= len)
			continue;
		p.content.emplace();
		if (int err = name_at(n, fd, off + p.offset, std::min(p.size, len - p.offset),
		                      false, *p.content))
			return err;
	}
	return 0;
}

int name_range(Namer &n, int fd, uint64_t off, uint64_t len, Content &c)
{
	return name_at(n, fd, off, len, true, c);
}

struct Kept {
	Namer &namer;
	int fd; // a file in memory as long as the part; what is not kept is a hole
	uint64_t len, taken;
	bool windows_found;
	std::vector<std::pair<uint64_t, uint64_t>> windows; // [from, to) of the part
	std::vector<unsigned char> ring;                    // the last bytes taken
	int err;                                            // the first write that failed
};

void KeptDeleter::operator()(Kept *k) const
{
	close(k->fd);
	delete k;
}

KeptPtr keep_open(Namer &n, uint64_t len)
{
	int fd = memfd_create("partpeek-kept", MFD_CLOEXEC);
	if (fd < 0)
		return nullptr;
	if (ftruncate(fd, off_t(len)) != 0) {
		int err = errno;
		close(fd);
		errno = err;
		return nullptr;
	}
	KeptPtr k(new Kept{n, fd, len, 0, false, {}, std::vector<unsigned char>(tail_window), 0});
	k->windows.push_back({0, std::min(len, head_window)});
	return k;
}

// Stores bytes at their place in the part. Pages of zeros are left out:
// the hole there reads as zeros already, and takes no memory.
static void store(Kept &k, const unsigned char *p, size_t n, uint64_t at)
{
	const size_t page = 4096;
	for (size_t i = 0; i < n && !k.err;) {
		size_t from = i;
		while (i < n) {
			size_t step = std::min(page - size_t((at + i) % page), n - i);
			bool zero = p[i] == 0 && memcmp(p + i, p + i + 1, step - 1) == 0;
			if (zero && i > from)
				break;
			i += step;
			if (zero)
				from = i;
		}
		for (size_t done = from; done < i && !k.err;) {
			ssize_t w = pwrite(k.fd, p + done, i - done, off_t(at + done));
			if (w < 0 && errno != EINTR)
				k.err = errno;
			done += size_t(std::max<ssize_t>(w, 0));
		}
	}
}

// Once the start of the part is kept, its partition table says which other
// bytes naming will need: the start and the end of each partition.
static void find_windows(Kept &k)
{
	k.windows_found = true;
	if (k.len == 0)
		return;
	Probe pr = open_probe(k.fd, 0, k.len);
	if (!pr) {
		k.err = probe_error();
		return;
	}
	blk().blkid_probe_enable_superblocks(pr.get(), 0);
	blk().blkid_probe_enable_partitions(pr.get(), 1);
	errno = 0;
	int rc = blk().blkid_do_safeprobe(pr.get());
	if (rc < 0 && rc != -2)
		k.err = probe_error();
	if (rc != 0)
		return;
	std::vector<Partition> list = partitions(blk().blkid_probe_get_partitions(pr.get()));
	for (size_t i = 0; i < list.size() && i < max_named; i++) {
		uint64_t from = std::min(list[i].offset, k.len);
		uint64_t to = from + std::min(list[i].size, k.len - from);
		k.windows.push_back({from, std::min(to, from + head_window)});
		k.windows.push_back({to - std::min(to - from, tail_window), to});
	}
}

// The ring holds byte at of the part at at % its size; f(at, n) is called
// for each run of [from, to) that is in one piece there.
template <typename F> static void ring_pieces(const Kept &k, uint64_t from, uint64_t to, F f)
{
	for (uint64_t at = from, size = k.ring.size(); at < to;) {
		size_t n = size_t(std::min(to - at, size - at % size));
		f(at, n);
		at += n;
	}
}

static void take(Kept &k, const unsigned char *p, size_t n)
{
	for (auto [from, to] : k.windows) {
		uint64_t a = std::max(from, k.taken), b = std::min(to, k.taken + n);
		if (a < b)
			store(k, p + (a - k.taken), size_t(b - a), a);
	}
	uint64_t end = k.taken + n, size = k.ring.size();
	ring_pieces(k, end - std::min<uint64_t>(n, size), end, [&](uint64_t at, size_t piece) {
		memcpy(k.ring.data() + at % size, p + (at - k.taken), piece);
	});
	k.taken = end;
}

void keep_take(Kept &k, const unsigned char *p, size_t n)
{
	uint64_t head = k.windows.front().second;
	if (!k.windows_found && k.taken + n >= head) {
		size_t first = size_t(head - k.taken);
		take(k, p, first);
		find_windows(k);
		p += first, n -= first;
	}
	take(k, p, n);
}

int name_kept(Kept &k, Content &c)
{
	// The end of what came, which is the part's end unless the image ended.
	uint64_t size = k.ring.size();
	ring_pieces(k, k.taken - std::min(k.taken, size), k.taken,
	            [&](uint64_t at, size_t n) { store(k, k.ring.data() + at % size, n, at); });
	if (k.err)
		return k.err;
	return name_range(k.namer, k.fd, 0, k.taken, c);
}
